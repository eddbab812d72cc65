#pragma once
// One token bucket for a whole download: every connection of it takes from the
// same bucket, so the sum of their rates stays at the cap. Thread-safe; take()
// is called from any transfer thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zavri {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // bytes_per_sec <= 0: no limit.
    explicit RateLimiter(std::int64_t bytes_per_sec);

    bool limited() const { return rate_ > 0; }
    // Accounts for n bytes just received and sleeps until the download is back
    // within its rate. Returns early (within 100 ms) once stop() is true.
    void take(std::int64_t n, const std::function<bool()>& stop);

private:
    std::int64_t rate_;
    std::mutex mutex_;
    // The moment at which every byte taken so far is paid for; never earlier
    // than now minus the burst allowance.
    Clock::time_point paid_until_{};
};

} // namespace zavri
