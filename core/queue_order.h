#pragma once
// The line of waiting downloads: the order in which they start, where a
// download joins it, how moving one changes it, and how many may start. Pure
// functions of their arguments; any thread.

#include "core/DownloadRecord.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zavri {

// The records that wait ("Queued", exactly) in the order they start: lower
// queue_position first, equal positions by lower id (a history written before
// positions existed waits in the order it was added). Others are left out.
std::vector<DownloadRecord> queue_order(const std::vector<DownloadRecord>& records);

// The position that puts a download behind every one of line, or ahead of
// every one; 1 for an empty line.
std::int64_t position_behind(const std::vector<DownloadRecord>& line);
std::int64_t position_ahead(const std::vector<DownloadRecord>& line);

// The new positions, as (id, position), of the records whose position changes
// when id moves `step` places (negative: towards the front) in line, which is
// in queue_order. The positions line already uses are handed out again in the
// new order, so nothing else in the history moves. Empty when id is not in
// line or is at that end already; a step beyond an end stops at the end.
std::vector<std::pair<std::int64_t, std::int64_t>> moved_in_line(const std::vector<DownloadRecord>& line,
                                                                  std::int64_t id, int step);

// How many waiting downloads may start while `running` transfer and at most
// `limit` may (0: no limit): never below 0, so a download started over the
// limit only holds the line until enough others end.
int free_places(int running, int limit, int waiting);

} // namespace zavri
