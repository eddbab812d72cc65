#include "core/schedule.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace zavri {
namespace {

QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

TEST(ParseScheduledAt, AcceptedForms)
{
    struct Case {
        const char* text;
        QDateTime expected;
    };
    const Case cases[] = {
        {"2026-03-04T05:06:07", local(2026, 3, 4, 5, 6, 7)},        // the dialog's own form
        {"2026-03-04 05:06:07", local(2026, 3, 4, 5, 6, 7)},        // space for the T
        {"2026-03-04", local(2026, 3, 4)},                          // date alone: midnight
        {"2026-03-04T05:06", local(2026, 3, 4, 5, 6)},              // no seconds
        {"2026-03-04T05:06:07.250", local(2026, 3, 4, 5, 6, 7, 250)}, // fraction
        {"  2026-03-04T05:06:07\n", local(2026, 3, 4, 5, 6, 7)},    // blanks around a hand edit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_scheduled_at(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->timeSpec(), Qt::LocalTime);
        EXPECT_EQ(parsed->date(), c.expected.date());
        EXPECT_EQ(parsed->time(), c.expected.time());
    }
}

TEST(ParseScheduledAt, ZoneDesignatorIsConvertedToLocalTime)
{
    const auto utc = parse_scheduled_at("2026-03-04T05:06:07Z");
    ASSERT_TRUE(utc.has_value());
    EXPECT_EQ(utc->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(*utc, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(utc->toSecsSinceEpoch(), QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC).toSecsSinceEpoch());

    const auto offset = parse_scheduled_at("2026-03-04T05:06:07+02:00");
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(offset->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(offset->toSecsSinceEpoch(),
              QDateTime(QDate(2026, 3, 4), QTime(3, 6, 7), Qt::UTC).toSecsSinceEpoch());
}

TEST(ParseScheduledAt, RejectsUnparsableText)
{
    for (const char* text : {"", "   ", "soon", "2026-13-01T00:00:00", "2026-02-30T00:00:00",
                             "2026-03-04T25:00:00", "2026-3-4T05:06:07", "2026-03-04T", "20260304T050607",
                             "04.03.2026 05:06"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_scheduled_at(text).has_value());
    }
}

DownloadRecord record(std::int64_t id, std::string status, std::string scheduled_at)
{
    DownloadRecord r;
    r.id = id;
    r.status = std::move(status);
    r.scheduled_at = std::move(scheduled_at);
    return r;
}

TEST(DueDownloads, OnlyScheduledRecordsWhoseTimeHasComeInListOrder)
{
    const QDateTime now = local(2026, 6, 1, 12, 0, 0, 400);
    const std::vector<DownloadRecord> newest_first = {
        record(9, "Scheduled", "2026-06-01T12:00:00"), // equal to now to the second: due
        record(8, "Scheduled", "2026-06-01T12:00:01"), // a second ahead: not yet
        record(7, "Scheduled", ""),                    // no time: never
        record(6, "Scheduled", "garbage"),             // unparsable: skipped
        record(5, "Paused", "2026-01-01T00:00:00"),    // not scheduled any more
        record(4, "scheduled", "2026-01-01T00:00:00"), // status compared exactly
        record(3, "Scheduled", "2020-01-01"),          // long past, date alone
        record(2, "Completed", "2026-01-01T00:00:00"),
        record(1, "Scheduled", "2026-06-01 11:59:59"),
    };
    EXPECT_EQ(due_downloads(newest_first, now), (std::vector<std::int64_t>{9, 3, 1}));
    EXPECT_TRUE(due_downloads({}, now).empty());
}

} // namespace
} // namespace zavri
