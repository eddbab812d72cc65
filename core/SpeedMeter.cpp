#include "core/SpeedMeter.h"

#include <algorithm>

namespace zavri {

SpeedMeter::SpeedMeter(std::chrono::milliseconds window) : window_(std::max(window, std::chrono::milliseconds(1)))
{
}

void SpeedMeter::reset()
{
    samples_.clear();
    last_growth_ = {};
}

void SpeedMeter::add(Clock::time_point now, std::int64_t bytes)
{
    if (!samples_.empty() && bytes < samples_.back().bytes)
        reset();
    if (samples_.empty()) {
        samples_.push_back({now, bytes});
        last_growth_ = now;
        return;
    }
    if (bytes > samples_.back().bytes)
        last_growth_ = now;
    // The first sample is the start the rate counts from: it is never merged.
    // A sample takes later counts only while it lies within GRAIN of the one
    // before, so samples keep coming at least every GRAIN.
    if (samples_.size() > 1 && now - samples_[samples_.size() - 2].at < GRAIN)
        samples_.back() = {now, bytes};
    else
        samples_.push_back({now, bytes});
    // Keep one sample at or before the window's start: the count there.
    const Clock::time_point start = now - window_;
    while (samples_.size() > 2 && samples_[1].at <= start)
        samples_.pop_front();
}

double SpeedMeter::rate(Clock::time_point now) const
{
    if (samples_.size() < 2)
        return 0.0;
    const Clock::time_point start = now - window_;
    // The count is a step that rises at each sample: at the window's start it
    // is that of the last sample not after it.
    std::int64_t base = samples_.front().bytes;
    Clock::time_point from = samples_.front().at;
    if (from < start) {
        from = start;
        for (const Sample& s : samples_) {
            if (s.at > start)
                break;
            base = s.bytes;
        }
    }
    // Bytes that came within a millisecond of the start count as a millisecond's
    // worth: a transfer that moved bytes never reads as standing still.
    const double seconds = std::max(std::chrono::duration<double>(now - from).count(), 0.001);
    return static_cast<double>(std::max<std::int64_t>(samples_.back().bytes - base, 0)) / seconds;
}

double SpeedMeter::eta(Clock::time_point now, std::int64_t remaining) const
{
    const double v = rate(now);
    return v > 0 && remaining > 0 ? static_cast<double>(remaining) / v : 0.0;
}

SpeedMeter::Clock::duration SpeedMeter::quiet_for(Clock::time_point now) const
{
    if (samples_.empty())
        return Clock::duration::zero();
    return std::max(now - last_growth_, Clock::duration::zero());
}

} // namespace zavri
