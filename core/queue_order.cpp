/*
 * Works out the order of waiting downloads and the numbers that express it. queue_order filters
 * and sorts the records into a line, which the position functions and moved_in_line take as their
 * argument. Nothing is stored here: the functions return new positions, and the caller has to
 * apply them.
 */
#include "core/queue_order.h"

#include "core/DownloadStatus.h"

#include <algorithm>

namespace zavri {

std::vector<DownloadRecord> queue_order(const std::vector<DownloadRecord>& records)
{
    std::vector<DownloadRecord> line;
    for (const DownloadRecord& r : records)
        if (parse_status(r.status) == DownloadStatus::Queued)
            line.push_back(r);
    std::sort(line.begin(), line.end(), [](const DownloadRecord& a, const DownloadRecord& b) {
        // The id settles equal positions, because std::sort does not keep the input order of equal
        // elements.
        return a.queue_position != b.queue_position ? a.queue_position < b.queue_position : a.id < b.id;
    });
    return line;
}

std::int64_t position_behind(const std::vector<DownloadRecord>& line)
{
    std::int64_t last = 0;
    for (const DownloadRecord& r : line)
        last = std::max(last, r.queue_position);
    return last + 1;
}

std::int64_t position_ahead(const std::vector<DownloadRecord>& line)
{
    // Starting at 2 gives 1 for an empty line. A lowest position of 1 gives 0, and the next
    // download put ahead gets -1, so positions may be negative.
    std::int64_t first = 2;
    for (const DownloadRecord& r : line)
        first = std::min(first, r.queue_position);
    return first - 1;
}

std::vector<std::pair<std::int64_t, std::int64_t>> moved_in_line(const std::vector<DownloadRecord>& line,
                                                                  std::int64_t id, int step)
{
    const auto at = std::find_if(line.begin(), line.end(), [id](const DownloadRecord& r) { return r.id == id; });
    if (at == line.end() || step == 0)
        return {};
    const auto from = static_cast<std::ptrdiff_t>(at - line.begin());
    const auto last = static_cast<std::ptrdiff_t>(line.size()) - 1;
    // From index 1, a step of -5 ends at 0.
    const std::ptrdiff_t to = std::clamp<std::ptrdiff_t>(from + step, 0, last);
    if (to == from)
        return {};

    std::vector<std::int64_t> order;
    std::vector<std::int64_t> positions;
    for (const DownloadRecord& r : line) {
        order.push_back(r.id);
        positions.push_back(r.queue_position);
    }
    // Since id is taken out first, to is its index in the finished order, whichever way it moves.
    order.erase(order.begin() + from);
    order.insert(order.begin() + to, id);
    // Equal positions (an older history) would not tell the new order: the
    // places are then numbered afresh from the first one.
    std::sort(positions.begin(), positions.end());
    // Positions 4, 4, 7 become 4, 5, 6.
    if (std::adjacent_find(positions.begin(), positions.end()) != positions.end())
        for (std::size_t i = 1; i < positions.size(); ++i)
            positions[i] = positions[0] + static_cast<std::int64_t>(i);

    std::vector<std::pair<std::int64_t, std::int64_t>> changes;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto old = std::find_if(line.begin(), line.end(),
                                      [&](const DownloadRecord& r) { return r.id == order[i]; });
        // With ids 7, 8, 9 at positions 1, 2, 3, moving 9 by -1 returns (9, 2) and (8, 3); 7 keeps
        // its place and is left out.
        if (old->queue_position != positions[i])
            changes.emplace_back(order[i], positions[i]);
    }
    return changes;
}

int free_places(int running, int limit, int waiting)
{
    // Five running under a limit of 3 give 0, not -2.
    const int places = limit <= 0 ? waiting : std::max(0, limit - running);
    return std::min(places, std::max(0, waiting));
}

} // namespace zavri
