// The window in the system tray: the icon and its menu, closing into the tray
// while downloads run, and Quit. GUI thread only.
#include "ui/MainWindow.h"

#include "ui/TrayIcon.h"
#include "ui/guard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSystemTrayIcon>

#include <exception>

namespace zavri {

bool MainWindow::system_tray_available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::_build_tray(bool available)
{
    quit_app = [] { QCoreApplication::quit(); };
    if (!available)
        return;
    TrayIcon::Actions actions;
    actions.show = [this] { show_from_tray(); };
    // The list's own Pause all and Resume all, so both places do the same.
    actions.pause_all = [this] { pause_all(); };
    actions.resume_all = [this] { resume_all(); };
    actions.quit = [this] { quit(); };
    tray = new TrayIcon(c.signals, windowIcon(), actions, this);
    tray->set_visible(true);
    // Hidden in the tray, the window is no reason to end: a box closed
    // meanwhile must not end the downloads with it. Quit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

bool MainWindow::_close_to_tray()
{
    if (tray == nullptr || !prefs.keep_downloading_when_closed)
        return false;
    bool busy = c.running_count() > 0;
    if (!busy && c.queue_started()) {
        try {
            busy = !c.queued().empty();
        } catch (const std::exception&) {
        }
    }
    if (!busy)
        return false;
    hide();
    tray->tell_running_on();
    return true;
}

void MainWindow::show_from_tray()
{
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::quit()
{
    // As closing without a tray (closeEvent).
    hide();
    c.shut_down(CLOSE_DEADLINE);
    if (quit_app)
        quit_app();
}

} // namespace zavri
