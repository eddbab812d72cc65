#include "core/RateLimiter.h"

#include <algorithm>
#include <thread>

namespace zavri {

namespace {
// Idle time that may be spent later as a burst: short, so that the rate holds
// over any second, and long enough that a sleep's lateness is not lost.
constexpr auto BURST = std::chrono::milliseconds(50);
constexpr auto STEP = std::chrono::milliseconds(100);
} // namespace

RateLimiter::RateLimiter(std::int64_t bytes_per_sec) : rate_(bytes_per_sec) {}

void RateLimiter::take(std::int64_t n, const std::function<bool()>& stop)
{
    if (rate_ <= 0 || n <= 0)
        return;
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = Clock::now();
        paid_until_ = std::max(paid_until_, now - BURST);
        paid_until_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate_)));
        due = paid_until_;
    }
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
        if (stop && stop())
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, STEP));
    }
}

} // namespace zavri
