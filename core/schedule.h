#pragma once
// Parsing of stored schedule times and the choice of due downloads. Pure
// functions of their arguments; any thread.

#include "core/DownloadRecord.h"
#include "core/ScheduledTime.h"

#include <QDateTime>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavri {

// A stored schedule time. Accepts "yyyy-MM-ddTHH:mm:ss" (seconds and
// fractions optional), a space in place of the "T", and a date alone
// (midnight), each as a local date and clock time; with a zone designator
// ("Z", "+02:00") the instant it names. Nothing for an empty or unparsable text.
std::optional<ScheduledTime> parse_scheduled_at(const std::string& text);

// Ids of the records whose status is exactly "Scheduled" and whose
// scheduled_at parses to a time that is due at now, in list order.
std::vector<std::int64_t> due_downloads(const std::vector<DownloadRecord>& newest_first,
                                        const QDateTime& now);

} // namespace zavri
