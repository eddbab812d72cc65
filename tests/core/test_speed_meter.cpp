// The one speed rule: the rate over the last window of counts, on a clock the
// test sets, so nothing here depends on the machine's pace.
#include "core/SpeedMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

using namespace zavri;
using namespace std::chrono_literals;

namespace {

using Clock = SpeedMeter::Clock;
const Clock::time_point T0 = Clock::time_point() + 1000s;

struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> counts; // time after T0, bytes on hand
    std::chrono::milliseconds at;                                          // when the rate is read
    double rate;                                                           // bytes per second
};

TEST(SpeedMeter, RateIsThatOfTheLastWindow)
{
    const std::vector<Case> cases = {
        {"no count yet", {}, 1000ms, 0.0},
        {"one count: nothing to compare", {{0ms, 5000}}, 1000ms, 0.0},
        // Resumed bytes on hand at the start are no speed.
        // A small file whole in its first block moved bytes: never "standing still".
        {"bytes at the very start", {{0ms, 0}, {0ms, 1000}}, 0ms, 1'000'000.0},
        {"young meter: since its first count", {{0ms, 1'000'000}, {500ms, 1'050'000}}, 1000ms, 50'000.0},
        {"steady 100 KB/s", {{0ms, 0}, {1000ms, 100'000}, {2000ms, 200'000}, {3000ms, 300'000}, {4000ms, 400'000}},
         4000ms, 100'000.0},
        // Fast at first, slow at the end: the start no longer counts.
        {"slowing down", {{0ms, 0}, {1000ms, 1'000'000}, {2000ms, 2'000'000}, {3000ms, 2'100'000}, {4000ms, 2'200'000}},
         4000ms, 100'000.0},
        {"silent for half a window", {{0ms, 0}, {1000ms, 100'000}, {2000ms, 200'000}}, 3000ms, 50'000.0},
        {"silent for a whole window", {{0ms, 0}, {1000ms, 100'000}, {2000ms, 200'000}}, 4000ms, 0.0},
        // Started over from zero: the old bytes do not make a negative rate.
        {"count falls: starts over", {{0ms, 500'000}, {1000ms, 600'000}, {2000ms, 0}, {3000ms, 40'000}}, 3000ms,
         40'000.0},
    };
    for (const Case& c : cases) {
        SpeedMeter m(2000ms);
        for (const auto& [t, bytes] : c.counts)
            m.add(T0 + t, bytes);
        EXPECT_NEAR(m.rate(T0 + c.at), c.rate, 1.0) << c.what;
    }
}

TEST(SpeedMeter, ManyCountsKeepTheRateAndTheSilence)
{
    // A block every millisecond for five seconds, then nothing.
    SpeedMeter m(2000ms);
    for (int i = 0; i <= 5000; ++i)
        m.add(T0 + std::chrono::milliseconds(i), std::int64_t(i) * 100);
    EXPECT_NEAR(m.rate(T0 + 5000ms), 100'000.0, 3'000.0);
    EXPECT_EQ(m.quiet_for(T0 + 5000ms), Clock::duration::zero());
    EXPECT_EQ(m.quiet_for(T0 + 17s), 12s);
    EXPECT_EQ(m.rate(T0 + 8s), 0.0);
    EXPECT_NEAR(m.eta(T0 + 5000ms, 500'000), 5.0, 0.2);
    EXPECT_EQ(m.eta(T0 + 8s, 500'000), 0.0) << "no rate, no time left";
    EXPECT_EQ(m.eta(T0 + 5000ms, 0), 0.0);
}

TEST(SpeedMeter, SilenceCountsFromTheFirstCountWhenNoByteCame)
{
    SpeedMeter m;
    EXPECT_EQ(m.quiet_for(T0), Clock::duration::zero());
    m.add(T0, 4096);
    m.add(T0 + 1s, 4096);
    EXPECT_EQ(m.quiet_for(T0 + 3s), 3s);
    m.add(T0 + 4s, 8192);
    EXPECT_EQ(m.quiet_for(T0 + 5s), 1s);
}

} // namespace
