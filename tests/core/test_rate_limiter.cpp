// The token bucket under a live rate change and shared between buckets: a
// waiter held by a low rate goes on soon after the rate is raised or lifted,
// from another thread. Only upper bounds on waiting are asserted, each far
// above what the bucket itself asks for.
#include "core/RateLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace zavri;
using namespace std::chrono_literals;

namespace {

// Runs take(n) on its own thread; the future is ready when it returned.
std::future<void> taking(RateLimiter& bucket, std::int64_t n, std::atomic<bool>* stop = nullptr)
{
    return std::async(std::launch::async, [&bucket, n, stop] {
        bucket.take(n, [stop] { return stop != nullptr && stop->load(); });
    });
}

} // namespace

TEST(RateLimiter, AWaiterFeelsARaisedOrLiftedRateAtOnce)
{
    const struct {
        const char* name;
        std::int64_t to;
    } cases[] = {{"lifted", 0}, {"raised", 1 << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiter bucket(100); // 100 KB wait 1000 s at this rate
        auto first = taking(bucket, 100000);
        EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout);
        bucket.set_rate(c.to);
        EXPECT_EQ(bucket.rate(), c.to);
        EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
        // The next bytes pay the new rate only.
        auto next = taking(bucket, 100000);
        EXPECT_EQ(next.wait_for(5s), std::future_status::ready);
    }
}

TEST(RateLimiter, ALoweredRateHoldsTheNextBytes)
{
    RateLimiter bucket(0);
    bucket.take(1 << 20, {}); // no limit: at once
    bucket.set_rate(100);
    std::atomic<bool> stop{false};
    auto held = taking(bucket, 100000, &stop);
    EXPECT_EQ(held.wait_for(500ms), std::future_status::timeout);
    stop = true; // a stop ends the wait within its step
    EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
}

// Two downloads on one shared bucket: both wait for it while it is low, even
// with no limit of their own, and both go on when it is lifted; a download's
// own lower limit still holds it alone.
TEST(RateLimiter, ASharedBucketHoldsEveryBucketOnIt)
{
    auto shared = std::make_shared<RateLimiter>(100);
    RateLimiter a(0, shared);
    RateLimiter b(0, shared);
    RateLimiter slow(100, shared);
    auto ta = taking(a, 100000);
    auto tb = taking(b, 100000);
    EXPECT_EQ(ta.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(tb.wait_for(0ms), std::future_status::timeout);

    shared->set_rate(0);
    EXPECT_EQ(ta.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(tb.wait_for(5s), std::future_status::ready);

    std::atomic<bool> stop{false};
    auto own = taking(slow, 100000, &stop);
    EXPECT_EQ(own.wait_for(300ms), std::future_status::timeout);
    stop = true;
    EXPECT_EQ(own.wait_for(5s), std::future_status::ready);
}

// Many takers and a changer at once: nothing is lost or torn (run under TSan
// by bench/sanitize), and every taker ends.
TEST(RateLimiter, ConcurrentTakesAndChangesEnd)
{
    auto shared = std::make_shared<RateLimiter>(50 << 20);
    RateLimiter bucket(50 << 20, shared);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            bucket.set_rate(i % 3 == 0 ? 0 : (64 << 20) + i);
            shared->set_rate(i % 2 == 0 ? 0 : (64 << 20) + i);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::future<void>> takers;
    for (int t = 0; t < 4; ++t)
        takers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 200; ++i)
                bucket.take(16 << 10, {});
        }));
    for (auto& f : takers)
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    done = true;
    changer.join();
}
