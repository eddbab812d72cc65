#pragma once
// One token bucket for a whole download: every connection of it takes from the
// same bucket, so the sum of their rates stays at the cap. A bucket may also
// draw on a shared one (the process-wide limit): a byte then waits for both.
// Thread-safe: take() from any transfer thread, set_rate() from any thread
// while others take; mutex_ guards the rate and the debt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zavri {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // bytes_per_sec <= 0: no limit of its own. shared: a bucket every byte of
    // this one also passes, or null.
    explicit RateLimiter(std::int64_t bytes_per_sec = 0, std::shared_ptr<RateLimiter> shared = nullptr);

    // A new rate, for the bytes already paid for too: a waiting take() sees a
    // higher rate (or none) within 100 ms, a lower one from its next bytes.
    void set_rate(std::int64_t bytes_per_sec);
    std::int64_t rate() const;
    // Accounts for n bytes just received and sleeps until the download is back
    // within its rate and the shared one. Returns early (within 100 ms) once
    // stop() is true.
    void take(std::int64_t n, const std::function<bool()>& stop);

private:
    // The moment by which n more bytes are paid for, or Clock::time_point::min()
    // without a limit.
    Clock::time_point _reserve(std::int64_t n, Clock::time_point now);
    // A waiter's moment, brought forward when the rate went up meanwhile.
    Clock::time_point _bound(Clock::time_point due) const;

    const std::shared_ptr<RateLimiter> shared_;
    mutable std::mutex mutex_;
    std::int64_t rate_;
    // The moment at which every byte taken so far is paid for; never earlier
    // than now minus the burst allowance.
    Clock::time_point paid_until_{};
};

} // namespace zavri
