#pragma once
// Whether the window can be shown at all, decided before QApplication exists,
// and the one message a user sees when it cannot. Main thread, before Qt starts.

#include <functional>
#include <optional>
#include <string>

namespace zavri {

// Reads one environment variable; empty when unset.
using EnvReader = std::function<std::string(const char* name)>;

// The message to print when no display session can host the window, or
// nothing when one can (or when QT_QPA_PLATFORM or -platform chose a platform
// explicitly: Qt's own failure is then caught by install_gui_failure_handler).
std::optional<std::string> missing_display_message(int argc, char** argv, const EnvReader& env);

// Makes a fatal Qt message (no platform plugin, say) end the process with the
// same advice, Qt's reason appended, and exit status 1 instead of an abort.
void install_gui_failure_handler();

// The advice both paths print, with an optional reason line.
std::string gui_unavailable_message(const std::string& reason);

} // namespace zavri
