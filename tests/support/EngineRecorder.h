#pragma once
// Records every event of a DownloadEngine run in arrival order and lets a test
// act at a chosen event (pause, cancel, delete a file) from the engine's own
// thread. Events arrive on engine and segment worker threads; mutex_ guards
// the list, and the hook runs outside it.

#include "core/EngineCallbacks.h"
#include "core/ErrorKind.h"
#include "core/ProbeResult.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zavri::test {

struct EngineEvent {
    std::string name;   // path_changed, probed, status, progress, segment, completed, failed, cancelled
    std::string text;   // path, status text or failure message
    std::int64_t a = 0; // progress: downloaded; segment: bytes on disk
    std::int64_t b = 0; // progress: total; segment: expected length
    double x = 0;       // progress: speed; completed: seconds
    double y = 0;       // progress: time left
    int index = -1;     // segment index
    ErrorKind kind = ErrorKind::Network; // failed: the kind handed with the message
    ProbeResult probe;
    std::chrono::steady_clock::time_point at;
};

class EngineRecorder {
public:
    using Hook = std::function<void(const EngineEvent&)>;

    // Callbacks that record into this object; it must outlive the engine's run.
    EngineCallbacks callbacks();
    // Called with every event after it is recorded, on the event's thread.
    void on_event(Hook hook);

    std::vector<EngineEvent> events() const;
    std::vector<EngineEvent> named(const std::string& name) const;
    std::vector<std::string> names() const; // without progress and segment, in order
    // The one terminal event; fails the test when there is not exactly one.
    EngineEvent terminal() const;
    // Waits until an event of that name arrived.
    bool wait_for(const std::string& name, std::chrono::milliseconds timeout) const;

private:
    void record(EngineEvent event);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EngineEvent> events_;
    Hook hook_;
};

} // namespace zavri::test
