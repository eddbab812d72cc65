#pragma once
// Readable GoogleTest output for Qt values, and a wait that GoogleTest sees.
// Qt's QTRY_* macros report through QtTest's own logger and return quietly,
// so a failed QTRY inside a GoogleTest body does not fail the test: wait with
// eventually() and assert on its result instead. GUI thread only. Header-only.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTest>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        *os << (i ? ", " : "") << '"' << list[i].toStdString() << '"';
    }
    *os << '}';
}

namespace zavri::test {

// Runs the event loop until done() holds or timeout_ms passed; true when it held.
template <typename Predicate>
bool eventually(Predicate done, int timeout_ms = 10000)
{
    return QTest::qWaitFor(done, timeout_ms);
}

} // namespace zavri::test
