// The shared text formatters and the asset resolver.
#include "ui/format.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zavri;

// Pins the exact text the formatters give for sizes, durations, clock times and path names, and
// checks where resource paths lead. The cases sit on the edges: unit limits, zero, negative and
// NaN input, midnight and noon, trailing slashes. The tests share no data, but the last one
// changes the working directory of the whole process and has to put it back.
TEST(FmtSize, UnitsAndBoundaries)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0.0 B"},
        {-1, "0.0 B"},
        {-1e12, "0.0 B"},
        {std::nan(""), "0.0 B"},
        {1, "1.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, // compared before rounding
        {1048576, "1.0 MB"},
        {123456789, "117.7 MB"},
        {std::ldexp(1.0, 30), "1.0 GB"},
        {std::ldexp(1.0, 40), "1.0 TB"},
        {std::ldexp(1.0, 50), "1024.0 TB"}, // TB is the last unit
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt_size(c.value).toStdString(), c.text) << "value " << c.value;
}

TEST(FmtSize, TakesByteCounts)
{
    const qint64 big = qint64(1) << 40;
    EXPECT_EQ(fmt_size(big), QStringLiteral("1.0 TB"));
    // The largest qint64, 2^63 - 1, rounds to 2^63 as a double, and 2^63 / 2^40 is 8388608.
    EXPECT_EQ(fmt_size(std::numeric_limits<qint64>::max()), QStringLiteral("8388608.0 TB"));
}

// Fractions are cut, not rounded, so 59.9 gives "00:59". Hours appear from 3600 seconds on and may
// grow past two digits. Zero, negative, NaN and infinite values give a dash.
TEST(FmtEta, Texts)
{
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "\u2014"},
        {-3, "\u2014"},
        {std::nan(""), "\u2014"},
        {std::numeric_limits<double>::infinity(), "\u2014"},
        {0.4, "00:00"}, // under a second but not zero
        {59.9, "00:59"},
        {61, "01:01"},
        {3599.5, "59:59"},
        {3600, "01:00:00"},
        {86399, "23:59:59"},
        {360000, "100:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt_eta(c.seconds).toStdString(), c.text) << "seconds " << c.seconds;
}

TEST(ClockText, TwelveHourClockWithoutSeconds)
{
    const QDate day(2025, 3, 7);
    // Hour 0 is written as 12 AM, and the 59 seconds are dropped without rounding up to 12:31.
    EXPECT_EQ(clock_text(QDateTime(day, QTime(0, 30, 59))), QStringLiteral("2025-03-07 12:30 AM"));
    EXPECT_EQ(clock_text(QDateTime(day, QTime(12, 30))), QStringLiteral("2025-03-07 12:30 PM"));
    EXPECT_EQ(clock_text(QDateTime(day, QTime(14, 5))), QStringLiteral("2025-03-07 02:05 PM"));
    EXPECT_EQ(clock_text(QDateTime(day, QTime(9, 0))), QStringLiteral("2025-03-07 09:00 AM"));
}

TEST(PathName, LastComponentIgnoringTrailingSeparators)
{
    EXPECT_EQ(path_name(QStringLiteral("/home/u/Downloads/file.iso")), QStringLiteral("file.iso"));
    EXPECT_EQ(path_name(QStringLiteral("/home/u/Downloads/")), QStringLiteral("Downloads"));
    EXPECT_EQ(path_name(QStringLiteral("/home/u/Downloads//")), QStringLiteral("Downloads"));
    EXPECT_EQ(path_name(QStringLiteral("file.bin")), QStringLiteral("file.bin"));
    // An empty path gives an empty name.
    EXPECT_EQ(path_name(QString()), QString());
}

TEST(ResourcePath, JoinsUnderOneRootWithNativeSeparators)
{
    const QString logo = resource_path(QStringLiteral("assets/quelvane_logo.png"));
    EXPECT_TRUE(logo.endsWith(QDir::toNativeSeparators(QStringLiteral("/assets/quelvane_logo.png"))))
        << logo.toStdString();
    EXPECT_TRUE(QDir::isAbsolutePath(logo));
    // The root does not depend on the working directory.
    const QString before = QDir::currentPath();
    // Moves away from the starting directory, so a root taken from the working directory would
    // give a different path below.
    QDir::setCurrent(QDir::tempPath());
    // The logo's folder is the assets folder, so the second asset must resolve to a neighbour of
    // the first. EXPECT lets the test go on after a mismatch, so the directory is still restored.
    EXPECT_EQ(resource_path(QStringLiteral("assets/1.png")),
              QDir::toNativeSeparators(QFileInfo(logo).absolutePath() + QStringLiteral("/1.png")));
    QDir::setCurrent(before);
}

