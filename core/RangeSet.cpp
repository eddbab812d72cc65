/*
 * Keeps a map from start to end in which no two ranges overlap or touch. add() upholds this by
 * merging, and covers() relies on it: a wholly held [0, total) must be a single entry. The queries
 * walk the map in key order.
 */
#include "core/RangeSet.h"

#include <algorithm>

namespace zavri {

void RangeSet::add(std::int64_t start, std::int64_t end)
{
    if (start >= end)
        return;
    // Merge with every range that overlaps or touches [start, end).
    auto it = ranges_.upper_bound(start);
    // Only the nearest earlier range can reach start, as the ranges are disjoint. With [0, 10) and
    // [20, 30) held, adding [10, 20) takes in the first here and the second in the loop below,
    // leaving [0, 30).
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = ranges_.erase(prev);
        }
    }
    while (it != ranges_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
}

void RangeSet::clip(std::int64_t limit)
{
    auto it = ranges_.lower_bound(limit);
    ranges_.erase(it, ranges_.end());
    if (!ranges_.empty()) {
        // The last range left starts below limit but may run past it: clipping [20, 30) at 25
        // leaves [20, 25).
        auto last = std::prev(ranges_.end());
        last->second = std::min(last->second, limit);
        if (last->first >= last->second)
            ranges_.erase(last);
    }
}

std::int64_t RangeSet::size() const
{
    std::int64_t n = 0;
    for (const auto& [s, e] : ranges_)
        n += e - s;
    return n;
}

std::int64_t RangeSet::covered(std::int64_t start, std::int64_t end) const
{
    std::int64_t n = 0;
    auto it = ranges_.upper_bound(start);
    // The range before may reach into [start, end).
    if (it != ranges_.begin())
        --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
        const std::int64_t s = std::max(start, it->first), e = std::min(end, it->second);
        if (s < e)
            n += e - s;
    }
    return n;
}

std::int64_t RangeSet::prefix() const
{
    if (ranges_.empty() || ranges_.begin()->first != 0)
        return 0;
    return ranges_.begin()->second;
}

std::vector<RangeSet::Range> RangeSet::missing(std::int64_t total) const
{
    std::vector<Range> out;
    std::int64_t at = 0;
    for (const auto& [s, e] : ranges_) {
        if (s >= total)
            break;
        // With only [5, 10) held and a total of 12, this gives [0, 5) and the tail below [10, 12).
        if (s > at)
            out.emplace_back(at, s);
        at = std::max(at, e);
    }
    if (at < total)
        out.emplace_back(at, total);
    return out;
}

std::vector<RangeSet::Range> RangeSet::ranges() const
{
    return {ranges_.begin(), ranges_.end()};
}

} // namespace zavri
