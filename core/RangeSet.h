#pragma once
// A set of byte offsets kept as sorted, disjoint, non-adjacent half-open
// ranges [start, end). Plain value; one thread at a time (callers lock).

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zavri {

class RangeSet {
public:
    using Range = std::pair<std::int64_t, std::int64_t>; // [first, second)

    // Adds [start, end); empty or inverted ranges are ignored.
    void add(std::int64_t start, std::int64_t end);
    // Removes everything at or beyond `limit`.
    void clip(std::int64_t limit);
    void clear() { ranges_.clear(); }
    bool empty() const { return ranges_.empty(); }

    // Bytes held in all.
    std::int64_t size() const;
    // Bytes held within [start, end).
    std::int64_t covered(std::int64_t start, std::int64_t end) const;
    // The length of the run that starts at 0 (0 when offset 0 is not held).
    std::int64_t prefix() const;
    // Whether every byte of [0, total) is held.
    bool covers(std::int64_t total) const { return total <= 0 || (ranges_.size() == 1 && prefix() >= total); }
    // The ranges of [0, total) that are not held, in order.
    std::vector<Range> missing(std::int64_t total) const;
    std::vector<Range> ranges() const;

    bool operator==(const RangeSet&) const = default;

private:
    std::map<std::int64_t, std::int64_t> ranges_; // start -> end
};

} // namespace zavri
