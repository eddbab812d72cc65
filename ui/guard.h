#pragma once
// The one guard around everything a user can trigger in the window: a failure
// (a history that cannot be read or written, an engine that cannot prepare its
// files) is shown in a warning box and ends that action, never the program.
// GUI thread only.

#include <QString>
#include <QWidget>

#include <exception>
#include <utility>

namespace zavri {

// The text the user sees for an error.
QString user_error_text(const std::exception& e);

// Shows the warning box titled "ZAVRI" with text, parented to parent.
void show_error(QWidget* parent, const QString& text);

// Runs step; on a failure shows it and returns false.
template <typename Step>
bool guarded(QWidget* parent, Step&& step)
{
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const std::exception& e) {
        show_error(parent, user_error_text(e));
    } catch (...) {
        show_error(parent, QStringLiteral("The action failed for an unknown reason."));
    }
    return false;
}

} // namespace zavri
