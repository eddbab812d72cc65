/*
 * Runs the start-up in a fixed order: names and icon, splash, theme, main window, hand-over. The
 * window is built between the 76 and 88 checkpoints; if its constructor throws, the unique_ptr
 * destroys the splash on the way out.
 */
#include "ui/startup.h"

#include "ui/MainWindow.h"
#include "ui/Splash.h"
#include "ui/format.h"
#include "ui/theme.h"

#include <QApplication>
#include <QIcon>

namespace zavri {

std::unique_ptr<MainWindow> start_up(QApplication& app, const AppPaths& paths,
                                     const std::function<void(ZAVRISplash&)>& observe)
{
    QApplication::setApplicationName(QStringLiteral("ZAVRI"));
    QApplication::setOrganizationName(QStringLiteral("Quelvane Tech LTD"));
    const QString logo = resource_path(QStringLiteral("assets/quelvane_logo.png"));
    QApplication::setWindowIcon(QIcon(logo));

    // Owned here until finish_with hands it to deleteLater.
    auto splash = std::make_unique<ZAVRISplash>(logo, QString::fromLatin1(APP_VERSION));
    splash->show();
    if (observe)
        observe(*splash);
    splash->checkpoint(5, QStringLiteral("Starting ZAVRI..."));
    splash->checkpoint(15, QStringLiteral("Loading configuration..."));
    // Done before the window exists, so its widgets are created under the theme.
    apply_theme(app);
    // Controller, dialogs and window need nothing prepared ahead of the
    // window's construction; the checkpoints keep their order and texts.
    splash->checkpoint(32, QStringLiteral("Initializing download engine..."));
    splash->checkpoint(48, QStringLiteral("Loading services and dialogs..."));
    splash->checkpoint(62, QStringLiteral("Preparing main interface..."));
    splash->checkpoint(76, QStringLiteral("Loading database and history..."));
    auto window = std::make_unique<MainWindow>(paths);
    splash->checkpoint(88, QStringLiteral("Starting scheduler and background services..."));
    QApplication::processEvents();
    splash->checkpoint(96, QStringLiteral("Loading main window..."));
    window->show();
    // Gives the window a chance to paint before the splash goes.
    QApplication::processEvents();
    // release, not get: finish_with schedules the deletion itself, and a pointer that still owned
    // the splash would delete it a second time.
    splash.release()->finish_with(window.get());
    return window;
}

} // namespace zavri
