/*
 * Turns numbers, times and paths into short display texts and locates the assets. Sizes and
 * remaining times are worded by the core formatters and only converted to QString here, so
 * progress_text takes its units from fmt_size. The resource root is the one piece of state: it is
 * looked up once and then kept.
 */
#include "ui/format.h"

#include "core/text_format.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

namespace zavri {

QString fmt_size(double value)
{
    return QString::fromStdString(size_text(value));
}

QString fmt_eta(double seconds)
{
    return QString::fromStdString(eta_text(seconds));
}

namespace {

QString resource_root()
{
    QString exe_dir = QCoreApplication::applicationDirPath();
    if (QFileInfo(exe_dir + QStringLiteral("/assets")).isDir())
        return exe_dir;
    QString installed = QDir::cleanPath(exe_dir + QStringLiteral("/../share/zavri"));
    if (QFileInfo(installed + QStringLiteral("/assets")).isDir())
        return installed;
    // With no assets folder in either place the executable's directory is still returned, so
    // callers get a well-formed path.
    return exe_dir;
}

} // namespace

QString resource_path(const QString& name)
{
    // Worked out on the first call only; an assets folder that appears later goes unnoticed.
    static const QString root = resource_root();
    return QDir::toNativeSeparators(root + QLatin1Char('/') + name);
}

QString clock_text(const QDateTime& local)
{
    // The C locale keeps "AM"/"PM" whatever the user's language.
    return QLocale::c().toString(local, QStringLiteral("yyyy-MM-dd hh:mm AP"));
}

QString path_name(const QString& path)
{
    QString p = QDir::fromNativeSeparators(path);
    // "docs/report//" is cut to "docs/report" and yields "report"; a lone "/" yields an empty
    // name.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

double percent_of(qint64 done, qint64 total)
{
    return total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
}

QString no_data_text(int seconds)
{
    return QStringLiteral("No data for %1 s").arg(seconds);
}

QString progress_text(qint64 done, qint64 total, double percent)
{
    if (total <= 0)
        return fmt_size(static_cast<double>(done)) + QStringLiteral(" / \u2014");
    return fmt_size(static_cast<double>(done)) + QStringLiteral(" / ") + fmt_size(static_cast<double>(total)) +
           QStringLiteral(" \u2014 ") + QString::number(percent, 'f', 1) + QLatin1Char('%');
}

int progress_value(double percent)
{
    // The cast drops the rest: 37.56 gives 375.
    return static_cast<int>(std::min(100.0, percent) * 10.0);
}

} // namespace zavri
