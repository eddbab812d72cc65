// The entry point: data directory, application identity, one instance per
// data directory, then the start-up sequence and the event loop.
#include "core/HttpClient.h"
#include "core/config.h"
#include "ui/DisplayCheck.h"
#include "ui/InstanceGuard.h"
#include "ui/MainWindow.h"
#include "ui/startup.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_WIN
// The taskbar identity. Looked up at run time so that a shell without the call
// still starts; every failure is ignored.
void set_application_identity()
{
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return;
    using SetAppId = HRESULT(WINAPI*)(PCWSTR);
    const auto set_id = reinterpret_cast<SetAppId>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    if (set_id)
        set_id(L"QuelvaneTechLTD.ZAVRI." ZAVRI_APP_VERSION);
}
#endif

// Ends the process at once: engine threads and segment workers, paused ones
// included, are abandoned; their partial data serves the next start.
[[noreturn]] void leave(int rc)
{
    std::fflush(nullptr);
    std::_Exit(rc);
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: without a display Qt would abort with a core dump.
    if (const auto msg = zavri::missing_display_message(argc, argv, [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        })) {
        std::fputs(msg->c_str(), stderr);
        return 1;
    }
    zavri::install_gui_failure_handler();

    zavri::AppPaths paths;
    try {
        paths = zavri::prepare_app_paths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZAVRI: %s\n", e.what());
        return 1;
    }
    zavri::http_global_init();

#ifdef Q_OS_WIN
    set_application_identity();
#endif

    QApplication app(argc, argv);

    // A second window on the same data would turn the first one's running
    // downloads to "Paused" and let two engines append to the same partial files.
    zavri::InstanceGuard guard(paths.LOCK_PATH);
    if (!guard.acquired()) {
        QMessageBox::critical(nullptr, QStringLiteral("ZAVRI"), guard.error());
        leave(1);
    }

    std::unique_ptr<zavri::MainWindow> window;
    try {
        window = zavri::start_up(app, paths);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZAVRI: %s\n", e.what());
        guard.release();
        leave(1);
    }

    const int rc = app.exec();
    guard.release();
    leave(rc);
}
