#pragma once
// The speed of a transfer as the rate over the last few seconds, from the byte
// counts seen at moments, and the time left at that rate. The one rule behind
// every speed the program shows. A value type without a lock: its owner keeps
// it on one thread or guards it.

#include <chrono>
#include <cstdint>
#include <deque>

namespace zavri {

class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough to smooth the bursts of several connections, short enough
    // that a stall reads 0 within it.
    static constexpr std::chrono::milliseconds WINDOW{2000};

    explicit SpeedMeter(std::chrono::milliseconds window = WINDOW);

    // The count of bytes on hand at now. The first count is the start the
    // rate is measured from (bytes resumed from disk are no speed); a count
    // below the last one starts the meter over from it.
    void add(Clock::time_point now, std::int64_t bytes);
    // Bytes per second over the window that ends at now (over the time since
    // the first count while the meter is younger); 0 once no byte arrived for
    // a whole window, and 0 without two counts to compare.
    double rate(Clock::time_point now) const;
    // Seconds until `remaining` more bytes are in at rate(now); 0 when that
    // cannot be told (no rate, or nothing remaining).
    double eta(Clock::time_point now, std::int64_t remaining) const;
    // How long the count has not grown: since the last growth, or since the
    // first count when it never grew; zero without any count.
    Clock::duration quiet_for(Clock::time_point now) const;
    bool empty() const { return samples_.empty(); }
    void reset();

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t bytes;
    };
    // Counts closer together than this share one sample, so that a fast
    // transfer reporting every block keeps only a few dozen per window.
    static constexpr std::chrono::milliseconds GRAIN{50};

    Clock::duration window_;
    std::deque<Sample> samples_; // oldest first; the first one may lie before the window
    Clock::time_point last_growth_{};
};

} // namespace zavri
