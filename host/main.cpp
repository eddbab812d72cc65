// zavri-host: the browser's native-messaging host. The browser starts it and
// talks on stdin/stdout; it hands each message to the running ZAVRI window.
#include "core/config.h"
#include "core/native_messaging.h"
#include "host/HostSession.h"

#include <QCoreApplication>
#include <QDir>

#include <exception>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Text mode would turn the length bytes' 0x0A into 0x0D 0x0A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    QCoreApplication app(argc, argv);
    zavri::AppPaths paths;
    try {
        paths = zavri::default_app_paths();
    } catch (const std::exception& e) {
        zavri::write_native_message(std::cout, zavri::native_error_answer(e.what()));
        return 1;
    }
    zavri::HostSession::Options options;
    options.app_dir = paths.APP_DIR;
    // How long a hand-off waits for the user's decision; tests shorten it.
    bool set = false;
    const qint64 wait_ms = qEnvironmentVariableIntValue("ZAVRI_HANDOFF_TIMEOUT_MS", &set);
    if (set && wait_ms > 0)
        options.decision_wait = std::chrono::milliseconds(wait_ms);
    options.lock_path = paths.LOCK_PATH;
    options.settings_path = paths.SETTINGS_PATH;
#ifdef _WIN32
    const QString exe = QStringLiteral("zavri.exe");
#else
    const QString exe = QStringLiteral("zavri");
#endif
    // The window's executable is installed beside the host.
    options.app_exe = QDir(QCoreApplication::applicationDirPath()).filePath(exe);
    zavri::HostSession session(options);
    return session.run(std::cin, std::cout);
}
