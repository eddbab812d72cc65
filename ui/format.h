#pragma once
// Shared text formatters and the asset resolver. Stateless: any thread may call
// fmt_size and fmt_eta; resource_path needs the QCoreApplication to exist.

#include <QDateTime>
#include <QString>

namespace zavri {

// A byte count or speed as "<value with one decimal> <unit>", units B to TB in
// steps of 1024; negative and NaN values count as 0.
QString fmt_size(double value);

// Seconds left as MM:SS, or HH:MM:SS from one hour on; "—" for zero, negative
// or non-finite values.
QString fmt_eta(double seconds);

// The full native path of an asset name such as "assets/1.png" under the
// resource root: the executable's directory when it holds the assets (build
// tree), else <prefix>/share/zavri of an installed tree. Does not check that
// the file exists.
QString resource_path(const QString& name);

// The footer clock's text for a local time, e.g. "2025-03-07 02:05 PM".
QString clock_text(const QDateTime& local);

// The last component of a path, separators at its end ignored.
QString path_name(const QString& path);

// The share of done in total in percent; 0 for a total of 0 or less. Not
// capped: more done than total reads above 100.
double percent_of(qint64 done, qint64 total);

// A progress bar's text, "<done> / <total> — <percent, one decimal>%"; while
// the total is unknown (0), "<done> / —".
QString progress_text(qint64 done, qint64 total, double percent);

// What a transfer that has had no byte for a while shows: "No data for 12 s".
QString no_data_text(int seconds);

// A progress bar's value on its 0 to 1000 scale (tenths of a percent), capped at 100 %.
int progress_value(double percent);

} // namespace zavri
