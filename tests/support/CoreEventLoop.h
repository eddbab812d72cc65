#pragma once
// The event loop that core tests need for the controller's queued signals.
// GUI-thread (the test's own thread) only.

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace zavri::test {

// Queued signals need a running application object; one for the whole process.
inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "zavri-core-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

// Spins the event loop until pred holds or the time runs out.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace zavri::test
