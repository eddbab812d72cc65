#include "core/schedule.h"

#include <QString>

namespace zavri {

std::optional<QDateTime> parse_scheduled_at(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Qt's ISO reader takes the dialog's own form and also a space for the
    // "T", a date alone (midnight), fractions and a zone designator.
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    if (parsed.timeSpec() != Qt::LocalTime) {
        parsed = parsed.toLocalTime();
    }
    return parsed;
}

std::vector<std::int64_t> due_downloads(const std::vector<DownloadRecord>& newest_first,
                                        const QDateTime& now)
{
    std::vector<std::int64_t> due;
    for (const DownloadRecord& record : newest_first) {
        if (parse_status(record.status) != DownloadStatus::Scheduled || record.scheduled_at.empty()) {
            continue;
        }
        const std::optional<QDateTime> when = parse_scheduled_at(record.scheduled_at);
        if (when && *when <= now) {
            due.push_back(record.id);
        }
    }
    return due;
}

} // namespace zavri
