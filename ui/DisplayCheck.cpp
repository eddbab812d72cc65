/*
 * Builds the text shown when no desktop can host the window, and reaches it by two paths. The
 * first looks at the arguments and environment and returns the text to its caller. The second is a
 * Qt message handler that prints it and ends the process on a fatal message, passing other
 * messages to the handler it replaced.
 */
#include "ui/DisplayCheck.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zavri {

std::string gui_unavailable_message(const std::string& reason)
{
    std::string msg = "ZAVRI: the window needs a desktop session, and none was found";
    if (!reason.empty())
        msg += " (" + reason + ")";
    msg += ".\n"
           "Start ZAVRI from a terminal inside your desktop (X11 or Wayland), or from its menu entry.\n"
           "In a terminal without a desktop, zavri-get URL [DEST] does the same downloads.\n";
    return msg;
}

std::optional<std::string> missing_display_message(int argc, char** argv, const EnvReader& env)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    for (int i = 1; i < argc; ++i) {
        // The 10 is the length of "-platform=", so any value after the equals sign matches.
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0 ||
            std::strncmp(argv[i], "-platform=", 10) == 0)
            return std::nullopt;
    }
    if (!env("QT_QPA_PLATFORM").empty())
        return std::nullopt;
    // One non-empty variable is enough; one set to an empty string counts as unset.
    if (!env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty())
        return std::nullopt;
    return gui_unavailable_message("neither DISPLAY nor WAYLAND_DISPLAY is set");
#else
    (void)argc;
    (void)argv;
    (void)env;
    return std::nullopt; // Windows and macOS always have their own window system
#endif
}

namespace {

QtMessageHandler previous_handler = nullptr;

void gui_failure_handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        if (previous_handler)
            previous_handler(type, context, text);
        return;
    }
    // Qt's text for a missing plugin runs over several lines; its first says why.
    std::string reason = text.toStdString();
    if (const auto nl = reason.find('\n'); nl != std::string::npos)
        reason.resize(nl);
    // The message puts its own ")." after the reason, so "no plugin. " is cut to "no plugin"
    // first.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    const std::string msg = gui_unavailable_message(reason);
    std::fputs(msg.c_str(), stderr);
    // _Exit flushes no streams and runs no destructors or atexit handlers, so buffered output must
    // go out here.
    std::fflush(nullptr);
    std::_Exit(1); // not abort(): a user's first command leaves no core dump
}

} // namespace

void install_gui_failure_handler()
{
    // Call once: a second call would store this handler as its own predecessor, and the next
    // non-fatal message would recurse without end.
    previous_handler = qInstallMessageHandler(&gui_failure_handler);
}

} // namespace zavri
