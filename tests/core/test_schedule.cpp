/*
 * Tests how a stored schedule text is parsed and when it falls due. parse_scheduled_at yields a
 * local date and time, plus an instant if the text names a zone; due_at then compares a given
 * moment with the instant if there is one, and with the local clock otherwise. due_downloads
 * applies both to a list of records and returns the ids that are due. The daylight saving test
 * changes the process's time zone through an object that restores it at the end of the test.
 */
#include "core/schedule.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zavri {
namespace {

// A moment on the local clock. Parts left out are zero, so a date alone means midnight.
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
        // No zone in the text means no instant: date and time stay a reading of the local clock,
        // whatever zone that clock is in when the moment comes.
        EXPECT_FALSE(parsed->instant.has_value());
        EXPECT_EQ(parsed->date, c.expected.date());
        EXPECT_EQ(parsed->time, c.expected.time());
    }
}

TEST(ParseScheduledAt, ZoneDesignatorNamesAnInstant)
{
    const auto utc = parse_scheduled_at("2026-03-04T05:06:07Z");
    ASSERT_TRUE(utc.has_value());
    ASSERT_TRUE(utc->instant.has_value());
    EXPECT_EQ(*utc->instant, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
    // With a designator, date and time are filled too, converted to the machine's own zone and not
    // copied from the text.
    EXPECT_EQ(QDateTime(utc->date, utc->time, Qt::LocalTime), *utc->instant); // the local clock then

    const auto offset = parse_scheduled_at("2026-03-04T05:06:07+02:00");
    ASSERT_TRUE(offset.has_value());
    ASSERT_TRUE(offset->instant.has_value());
    // 05:06:07 at +02:00 is 03:06:07 UTC.
    EXPECT_EQ(offset->instant->toSecsSinceEpoch(),
              QDateTime(QDate(2026, 3, 4), QTime(3, 6, 7), Qt::UTC).toSecsSinceEpoch());
}

// The process's local zone for one test, restored afterwards.
class LocalZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library read the new zone. The change affects the whole process, not just
    // this thread.
    explicit LocalZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests get their own zone
    // back.
    ~LocalZone()
    {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time, and possibly too early.
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    // Empty if TZ was not set, which differs from set but empty: the destructor then removes the
    // variable.
    std::optional<std::string> old_;
};

// A time without zone is due when the local clock reads it, also across the
// clock changes; a time with a designator when its instant comes. In Berlin
// the clock jumps from 02:00 to 03:00 on 2026-03-29 (01:00 UTC) and goes back
// from 03:00 to 02:00 on 2026-10-25 (01:00 UTC).
TEST(ScheduledTime, DueByTheLocalClockAcrossDaylightSaving)
{
#ifdef _WIN32
    GTEST_SKIP() << "the zone is set through TZ";
#endif
    // Has to be in place before the first conversion to local time below.
    const LocalZone berlin("Europe/Berlin");
    // Moments are given in UTC, since a local time such as 02:30 on 2026-10-25 occurs twice and
    // would not say which one is meant.
    const auto utc = [](int mo, int d, int h, int mi, int s = 0) {
        return QDateTime(QDate(2026, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    struct Case {
        const char* name;
        const char* stored;
        QDateTime now;
        bool due;
    };
    // In March 00:59:59 UTC reads 01:59:59 in Berlin and a second later the clock reads 03:00,
    // past the 02:30 that never came. In October it reads 02:30 at 00:30 UTC and again at 01:30
    // UTC; a text without zone is due from the first, while an instant of 01:30Z waits for the
    // second.
    const Case cases[] = {
        {"gap: before the jump", "2026-03-29T02:30:00", utc(3, 29, 0, 59, 59), false},
        {"gap: the clock jumps past it", "2026-03-29T02:30:00", utc(3, 29, 1, 0, 0), true},
        {"gap start: the jump", "2026-03-29T02:00:00", utc(3, 29, 1, 0, 0), true},
        {"after the gap", "2026-03-29T03:00:01", utc(3, 29, 1, 0, 0), false},
        {"repeated hour: a second before its first time", "2026-10-25T02:30:00", utc(10, 25, 0, 29, 59), false},
        {"repeated hour: its first time", "2026-10-25T02:30:00", utc(10, 25, 0, 30, 0), true},
        {"repeated hour: its second time", "2026-10-25T02:30:00", utc(10, 25, 1, 30, 0), true},
        {"ordinary summer time", "2026-07-01T12:00:00", utc(7, 1, 10, 0, 0), true},
        {"ordinary summer time, a second early", "2026-07-01T12:00:00", utc(7, 1, 9, 59, 59), false},
        {"instant in the repeated hour, second time, not at the first", "2026-10-25T01:30:00Z", utc(10, 25, 0, 30, 0),
         false},
        {"instant in the repeated hour, second time", "2026-10-25T01:30:00Z", utc(10, 25, 1, 30, 0), true},
        {"instant with an offset", "2026-03-29T02:30:00+01:00", utc(3, 29, 1, 30, 0), true},
        {"instant with an offset, early", "2026-03-29T02:30:00+01:00", utc(3, 29, 1, 29, 59), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto when = parse_scheduled_at(c.stored);
        ASSERT_TRUE(when.has_value());
        EXPECT_EQ(when->due_at(c.now.toLocalTime()), c.due);
        EXPECT_EQ(when->due_at(c.now), c.due); // the same moment read as UTC
        DownloadRecord r;
        r.id = 1;
        r.status = "Scheduled";
        r.scheduled_at = c.stored;
        // The same decision through the list function, which starts from the stored text.
        EXPECT_EQ(due_downloads({r}, c.now.toLocalTime()).size(), c.due ? 1u : 0u);
    }
}

TEST(ParseScheduledAt, RejectsUnparsableText)
{
    // Some come close to an accepted form: a date with a T but no time after it, month and day
    // with one digit, or the form without separators. The 30th of February must be refused, not
    // moved into March.
    for (const char* text : {"", "   ", "soon", "2026-13-01T00:00:00", "2026-02-30T00:00:00",
                             "2026-03-04T25:00:00", "2026-3-4T05:06:07", "2026-03-04T", "20260304T050607",
                             "04.03.2026 05:06"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_scheduled_at(text).has_value());
    }
}

// Sets just the fields that due_downloads is tested on here.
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
    // The 400 ms lie past the second that record 9 names, so it must be due.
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
    // The order is that of the list, not of the times: record 3 has been due the longest and still
    // comes second.
    EXPECT_EQ(due_downloads(newest_first, now), (std::vector<std::int64_t>{9, 3, 1}));
    EXPECT_TRUE(due_downloads({}, now).empty());
}

} // namespace
} // namespace zavri
