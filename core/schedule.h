#pragma once
// Parsing of stored schedule times and the choice of due downloads. Pure
// functions of their arguments; any thread.

#include "core/DownloadRecord.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavri {

// A stored schedule time as a local date and time. Accepts "yyyy-MM-ddTHH:mm:ss"
// (seconds and fractions optional), a space in place of the "T", and a date
// alone (midnight); a zone designator ("Z", "+02:00") is converted to local
// time. Nothing for an empty or unparsable text.
std::optional<QDateTime> parse_scheduled_at(const std::string& text);

// Ids of the records whose status is exactly "Scheduled" and whose
// scheduled_at parses to a time earlier than or equal to now, in list order.
std::vector<std::int64_t> due_downloads(const std::vector<DownloadRecord>& newest_first,
                                        const QDateTime& now);

} // namespace zavri
