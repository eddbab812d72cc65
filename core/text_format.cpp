#include "core/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace zavri {

std::string size_text(double value)
{
    if (!(value > 0)) // also NaN
        value = 0;
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // to_chars, not printf: the window's process runs under the user's locale,
    // and these texts keep their decimal point.
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1).ptr;
    return std::string(buf, end) + ' ' + units[unit];
}

std::string eta_text(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return "\u2014";
    // Far beyond any real estimate, but keeps the conversion defined.
    const auto total = static_cast<std::int64_t>(std::min(seconds, 9.0e15));
    const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    char buf[64];
    if (h != 0)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", h, m, s);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, s);
    return buf;
}

} // namespace zavri
