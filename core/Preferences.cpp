/*
 * Turns the loosely typed settings into a Preferences value that can be used without further
 * checks. from() starts with a default-constructed Preferences and passes each field's own default
 * as the fallback, so the header stays the one place where those defaults are set. Flags and texts
 * must have the exact JSON type, while counts are clamped into their range.
 */
#include "core/Preferences.h"

#include "core/config.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zavri {

namespace {

bool read_bool(const Settings& s, const char* key, bool fallback)
{
    const auto it = s.find(key);
    return it != s.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string read_text(const Settings& s, const char* key)
{
    const auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integral JSON number as int64, saturated; nothing for other values.
bool read_int(const Settings& s, const char* key, std::int64_t& out)
{
    const auto it = s.find(key);
    if (it == s.end())
        return false;
    // Tested before the signed case, because is_number_integer() is also true for unsigned
    // numbers. Read as int64, a value above INT64_MAX would turn negative, and read_count would
    // then clamp it to the low bound instead of the high one.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        out = v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    return false;
}

// Any number, clamped to [low, high] and cut to a whole count; numbers kept
// as written (1e400, beyond 64 bits) count too. Anything else: fallback.
int read_count(const Settings& s, const char* key, int fallback, int low, int high)
{
    std::int64_t n = 0;
    // Clamped while still 64 bits wide: 5000000000 for downloads_at_once gives 32, where narrowing
    // to int first would lose the value.
    if (read_int(s, key, n))
        return static_cast<int>(std::clamp<std::int64_t>(n, low, high));
    const auto it = s.find(key);
    if (it == s.end())
        return fallback;
    // Clamping comes before the cast, since converting a double beyond int's range is undefined.
    // With the range 1 to 32, 2.7 gives 2 and 0.5 gives 1.
    if (const std::optional<double> number = settings_number(*it))
        return static_cast<int>(std::clamp(*number, double{static_cast<double>(low)}, double{static_cast<double>(high)}));
    return fallback;
}

} // namespace

Preferences Preferences::from(const Settings& settings)
{
    Preferences p;
    p.start_with_windows = read_bool(settings, "start_with_windows", p.start_with_windows);
    p.clipboard_monitor = read_bool(settings, "clipboard_monitor", p.clipboard_monitor);
    p.browser_integration = read_bool(settings, "browser_integration", p.browser_integration);
    p.notifications = read_bool(settings, "notifications", p.notifications);
    p.download_folder = read_text(settings, "download_folder");
    p.proxy = read_text(settings, "proxy");

    p.keep_downloading_when_closed =
        read_bool(settings, "keep_downloading_when_closed", p.keep_downloading_when_closed);
    p.downloads_at_once = read_count(settings, "downloads_at_once", p.downloads_at_once, AT_ONCE_MIN, AT_ONCE_MAX);

    std::int64_t n = 0;
    // Not clamped like the counts: a number that is not among the choices, or one written as a
    // fraction, leaves the default 0 (Auto).
    if (read_int(settings, "default_threads", n) &&
        std::find(THREAD_CHOICES.begin(), THREAD_CHOICES.end(), n) != THREAD_CHOICES.end())
        p.default_threads = static_cast<int>(n);
    p.max_threads_per_host = read_count(settings, "max_threads_per_host", p.max_threads_per_host,
                                        MAX_PER_HOST_MIN, MAX_PER_HOST_MAX);
    p.retries = read_count(settings, "retries", p.retries, 0, RETRIES_MAX);
    p.retry_delay = read_count(settings, "retry_delay", p.retry_delay, RETRY_DELAY_MIN, RETRY_DELAY_MAX);
    p.speed_limit_enabled = read_bool(settings, "speed_limit_enabled", p.speed_limit_enabled);
    p.speed_limit = read_count(settings, "speed_limit", p.speed_limit, SPEED_LIMIT_MIN, SPEED_LIMIT_MAX);
    return p;
}

} // namespace zavri
