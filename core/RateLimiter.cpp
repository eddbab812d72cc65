#include "core/RateLimiter.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zavri {

namespace {
// Idle time that may be spent later as a burst: short, so that the rate holds
// over any second, and long enough that a sleep's lateness is not lost.
constexpr auto BURST = std::chrono::milliseconds(50);
constexpr auto STEP = std::chrono::milliseconds(100);
} // namespace

RateLimiter::RateLimiter(std::int64_t bytes_per_sec, std::shared_ptr<RateLimiter> shared)
    : shared_(std::move(shared)), rate_(bytes_per_sec)
{
}

void RateLimiter::set_rate(std::int64_t bytes_per_sec)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = Clock::now();
    if (rate_ > 0 && bytes_per_sec > 0 && paid_until_ > now) {
        // The bytes still owed, at the new rate.
        const double owed = std::chrono::duration<double>(paid_until_ - now).count() * double(rate_);
        paid_until_ = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(owed / double(bytes_per_sec)));
    } else {
        paid_until_ = now;
    }
    rate_ = bytes_per_sec;
}

std::int64_t RateLimiter::rate() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return rate_;
}

RateLimiter::Clock::time_point RateLimiter::_reserve(std::int64_t n, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (rate_ <= 0)
        return Clock::time_point::min();
    paid_until_ = std::max(paid_until_, now - BURST);
    paid_until_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate_)));
    return paid_until_;
}

RateLimiter::Clock::time_point RateLimiter::_bound(Clock::time_point due) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Later takes only push paid_until_ on; it falls below a waiter's moment
    // only when the rate went up (or away).
    return rate_ <= 0 ? Clock::time_point::min() : std::min(due, paid_until_);
}

void RateLimiter::take(std::int64_t n, const std::function<bool()>& stop)
{
    if (n <= 0)
        return;
    const auto now = Clock::now();
    auto own = _reserve(n, now);
    auto shared = shared_ ? shared_->_reserve(n, now) : Clock::time_point::min();
    for (;;) {
        own = _bound(own);
        if (shared_)
            shared = shared_->_bound(shared);
        const auto due = std::max(own, shared);
        const auto t = Clock::now();
        if (t >= due || (stop && stop()))
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - t, STEP));
    }
}

} // namespace zavri
