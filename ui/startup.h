#pragma once
// The start-up sequence from the application's names to the shown main
// window. GUI thread only, with the QApplication already created.

#include "core/config.h"

#include <functional>
#include <memory>

class QApplication;

namespace zavri {

class MainWindow;
class ZAVRISplash;

// Names the application, sets its icon, shows the splash through its
// checkpoints, applies the dark theme, constructs and shows the main window
// and ends the splash. observe, when given, sees the splash right after it is
// shown. Lets the window's construction errors (an unopenable history) pass;
// the splash is gone by then.
std::unique_ptr<MainWindow> start_up(QApplication& app, const AppPaths& paths,
                                     const std::function<void(ZAVRISplash&)>& observe = {});

} // namespace zavri
