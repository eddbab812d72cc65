#pragma once
// A settable, clearable flag that threads can wait on with a timeout. Any thread
// may set, clear, test and wait; the mutex guards only the condition variable.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zavri {

class WaitableEvent {
public:
    explicit WaitableEvent(bool initially_set = false) : flag_(initially_set) {}
    void set();
    void clear();
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }
    // True when set, false when the timeout passed first.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::atomic<bool> flag_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

} // namespace zavri
