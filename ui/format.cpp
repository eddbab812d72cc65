#include "ui/format.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zavri {

QString fmt_size(double value)
{
    if (!(value > 0)) // also NaN
        value = 0;
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString fmt_eta(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return QStringLiteral("\u2014");
    // Far beyond any real estimate, but keeps the conversion defined.
    const double capped = std::min(seconds, 9.0e15);
    const auto total = static_cast<std::int64_t>(capped);
    const std::int64_t h = total / 3600;
    const std::int64_t m = (total % 3600) / 60;
    const std::int64_t s = total % 60;
    const auto two = [](std::int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h != 0)
        return two(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
    return two(m) + QLatin1Char(':') + two(s);
}

namespace {

QString resource_root()
{
    const QString exe_dir = QCoreApplication::applicationDirPath();
    if (QFileInfo(exe_dir + QStringLiteral("/assets")).isDir())
        return exe_dir;
    const QString installed = QDir::cleanPath(exe_dir + QStringLiteral("/../share/zavri"));
    if (QFileInfo(installed + QStringLiteral("/assets")).isDir())
        return installed;
    return exe_dir;
}

} // namespace

QString resource_path(const QString& name)
{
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
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

} // namespace zavri
