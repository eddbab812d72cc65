// The entry point: data directory, application identity, one instance per
// data directory, then the start-up sequence and the event loop.
#include "core/HttpClient.h"
#include "core/allocator.h"
#include "core/browser_hosts.h"
#include "core/config.h"
#include "core/process_limits.h"
#include "ui/DisplayCheck.h"
#include "ui/InstanceGuard.h"
#include "ui/MainWindow.h"
#include "ui/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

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

// --install-browser-host / --uninstall-browser-host: the host manifests in
// the user's browser folders, one line per browser. Needs no display.
int browser_host_command(int argc, char** argv, bool install)
{
    QCoreApplication app(argc, argv);
    std::filesystem::path home;
    try {
        home = zavri::home_directory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZAVRI: %s\n", e.what());
        return 1;
    }
#ifdef Q_OS_WIN
    const QString host_name = QStringLiteral("zavri-host.exe");
#else
    const QString host_name = QStringLiteral("zavri-host");
#endif
    const std::filesystem::path host =
        QDir(QCoreApplication::applicationDirPath()).filePath(host_name).toStdU16String();
    const std::vector<zavri::BrowserHostChange> changes =
        install ? zavri::install_browser_host(home, host) : zavri::uninstall_browser_host(home);
    int rc = 0;
    for (const auto& change : changes) {
        const std::u8string where = change.manifest.u8string();
        const std::string manifest(where.begin(), where.end());
        if (change.error.empty()) {
            std::printf("%s: %s %s\n", change.browser.c_str(), install ? "wrote" : "removed", manifest.c_str());
        } else {
            std::fprintf(stderr, "%s: %s: %s\n", change.browser.c_str(), manifest.c_str(), change.error.c_str());
            rc = 1;
        }
    }
    return rc;
}

// The exit status of a browser-host command among the arguments, if any.
std::optional<int> browser_host_option(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const bool install = std::strcmp(argv[i], "--install-browser-host") == 0;
        if (!install && std::strcmp(argv[i], "--uninstall-browser-host") != 0)
            continue;
        try {
            return browser_host_command(argc, argv, install);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ZAVRI: %s\n", e.what());
            return 1;
        }
    }
    return std::nullopt;
}

// --version: one line, before anything needs a display or the data folder.
bool version_option(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("zavri %s\n", ZAVRI_APP_VERSION);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (version_option(argc, argv))
        return 0;
    if (const auto rc = browser_host_option(argc, argv))
        return *rc;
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
    zavri::return_large_blocks_at_once();
    zavri::raise_open_file_limit();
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

    // Without the socket the window works on; the browser keeps its downloads.
    QString browser_error;
    if (!window->listen_for_browser(&browser_error))
        std::fprintf(stderr, "ZAVRI: browser hand-offs are off: %s\n", browser_error.toLocal8Bit().constData());

    const int rc = app.exec();
    window->close_browser();
    guard.release();
    leave(rc);
}
