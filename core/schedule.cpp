#include "core/schedule.h"

#include <QRegularExpression>
#include <QString>

namespace zavri {

std::optional<ScheduledTime> parse_scheduled_at(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const qsizetype split = trimmed.indexOf(QRegularExpression(QStringLiteral("[T ]")));
    const QString time_part = split < 0 ? QString() : trimmed.mid(split + 1);
    if (time_part.contains(QRegularExpression(QStringLiteral("[Zz+-]")))) {
        // A zone designator: Qt's ISO reader gives the instant.
        const QDateTime instant = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
        if (!instant.isValid() || instant.timeSpec() == Qt::LocalTime) {
            return std::nullopt;
        }
        const QDateTime local = instant.toLocalTime();
        return ScheduledTime{local.date(), local.time(), instant};
    }
    // Without zone the fields are read on their own: as a local QDateTime a
    // clock time in the spring-forward gap would not even be valid.
    const QDate date = QDate::fromString(split < 0 ? trimmed : trimmed.left(split), Qt::ISODate);
    const QTime time = split < 0 ? QTime(0, 0) : QTime::fromString(time_part, Qt::ISODateWithMs);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return ScheduledTime{date, time, std::nullopt};
}

std::vector<std::int64_t> due_downloads(const std::vector<DownloadRecord>& newest_first,
                                        const QDateTime& now)
{
    std::vector<std::int64_t> due;
    for (const DownloadRecord& record : newest_first) {
        if (parse_status(record.status) != DownloadStatus::Scheduled || record.scheduled_at.empty()) {
            continue;
        }
        const std::optional<ScheduledTime> when = parse_scheduled_at(record.scheduled_at);
        if (when && when->due_at(now)) {
            due.push_back(record.id);
        }
    }
    return due;
}

} // namespace zavri
