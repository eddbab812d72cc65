/*
 * Turns the engine's callbacks into one time-stamped list that tests can query. Each callback
 * packs its arguments into an EngineEvent and hands it to record(), which appends it under mutex_,
 * wakes waiters and then runs the hook. The list accessors return copies made under the same lock,
 * so a result stays stable while worker threads go on recording.
 */
#include "support/EngineRecorder.h"

#include <gtest/gtest.h>

namespace zavri::test {

namespace {

EngineEvent event(const char* name) {
    EngineEvent e;
    e.name = name;
    return e;
}

} // namespace

EngineCallbacks EngineRecorder::callbacks() {
    EngineCallbacks c;
    c.path_changed = [this](const std::string& path) {
        auto e = event("path_changed");
        e.text = path;
        record(std::move(e));
    };
    c.probed = [this](const ProbeResult& probe) {
        auto e = event("probed");
        e.probe = probe;
        record(std::move(e));
    };
    c.status = [this](const std::string& text) {
        auto e = event("status");
        e.text = text;
        record(std::move(e));
    };
    c.progress = [this](std::int64_t downloaded, std::int64_t total, double speed, double eta) {
        auto e = event("progress");
        e.a = downloaded;
        e.b = total;
        e.x = speed;
        e.y = eta;
        record(std::move(e));
    };
    c.segment = [this](int index, std::int64_t done, std::int64_t expected) {
        auto e = event("segment");
        e.index = index;
        e.a = done;
        e.b = expected;
        record(std::move(e));
    };
    c.completed = [this](const std::string& path, double seconds) {
        auto e = event("completed");
        e.text = path;
        e.x = seconds;
        record(std::move(e));
    };
    c.failed = [this](ErrorKind kind, const std::string& message) {
        auto e = event("failed");
        e.text = message;
        e.kind = kind;
        record(std::move(e));
    };
    c.cancelled = [this] { record(event("cancelled")); };
    return c;
}

void EngineRecorder::on_event(Hook hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
}

void EngineRecorder::record(EngineEvent event) {
    // Stamped before the lock is taken, so when two threads record at once the list order can
    // differ from the order of the times.
    event.at = std::chrono::steady_clock::now();
    Hook hook;
    {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
        // The hook is copied under the lock and called after its release: mutex_ is not recursive,
        // so a hook that calls events() or on_event() would otherwise deadlock.
        hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(event);
}

std::vector<EngineEvent> EngineRecorder::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<EngineEvent> EngineRecorder::named(const std::string& name) const {
    std::lock_guard guard(mutex_);
    std::vector<EngineEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<std::string> EngineRecorder::names() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
        if (e.name != "progress" && e.name != "segment") out.push_back(e.name);
    return out;
}

EngineEvent EngineRecorder::terminal() const {
    // Works on a copy, as events() locks by itself. Terminal events are counted over the whole
    // run; the check of the last event also catches a progress event that arrives after completed.
    const auto all = events();
    int count = 0;
    for (const auto& e : all)
        if (e.name == "completed" || e.name == "failed" || e.name == "cancelled") ++count;
    EXPECT_EQ(count, 1) << "terminal events";
    // The EXPECT above does not leave the function, so an empty list must return here before
    // all.back().
    if (all.empty()) {
        ADD_FAILURE() << "no events";
        return {};
    }
    const auto& last = all.back();
    EXPECT_TRUE(last.name == "completed" || last.name == "failed" || last.name == "cancelled")
        << "last event is " << last.name;
    return last;
}

bool EngineRecorder::wait_for(const std::string& name, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    // The predicate scans the list before the first sleep, so an event recorded before the call
    // returns true at once.
    return changed_.wait_for(guard, timeout, [&] {
        for (const auto& e : events_)
            if (e.name == name) return true;
        return false;
    });
}

} // namespace zavri::test
