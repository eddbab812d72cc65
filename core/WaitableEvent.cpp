/*
 * A flag that threads can wait on with a time limit until it is set.
 */
#include "core/WaitableEvent.h"

namespace zavri {

void WaitableEvent::set()
{
    {
        // Without the lock, a waiter could miss the notification between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> guard(mutex_);
        flag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

void WaitableEvent::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    flag_.store(false, std::memory_order_release);
}

bool WaitableEvent::wait_for(std::chrono::milliseconds timeout)
{
    if (is_set())
        return true;
    std::unique_lock<std::mutex> guard(mutex_);
    return cv_.wait_for(guard, timeout, [this] { return flag_.load(std::memory_order_acquire); });
}

} // namespace zavri
