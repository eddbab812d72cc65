#pragma once
// A stored schedule time, read from its text. Plain value; any thread.

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <optional>

namespace zavri {

// A time without zone is a local date and clock time: it is due once the
// local clock reads it or later, compared field by field, so that no zone rule
// moves it (a time in the spring-forward gap is due when the clock jumps past
// it; one in the repeated autumn hour at its first occurrence). A text with a
// zone designator names an instant, due once that instant has come.
struct ScheduledTime {
    QDate date;                       // as written, or the local date of the instant
    QTime time;                       // as written, or the local clock time of the instant
    std::optional<QDateTime> instant; // only for a text with a zone designator

    bool due_at(const QDateTime& now) const;
};

} // namespace zavri
