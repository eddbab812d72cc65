#pragma once
// The preferences of the settings file as the program uses them: typed, with
// a value of another type (or out of range) read as the setting's default.
// Plain value; any thread.

#include "core/settings.h"

#include <string>

namespace zavri {

struct Preferences {
    bool start_with_windows = false;
    bool clipboard_monitor = false;
    bool browser_integration = false;
    int default_threads = 0;        // 0 (Auto) or one of THREAD_CHOICES
    int max_threads_per_host = 32;  // 1 to 64
    bool notifications = true;
    std::string download_folder;    // empty: the home Downloads folder
    std::string proxy;              // as typed; empty: the environment's
    int downloads_at_once = 3;      // 1 to 32: how many transfer at once, the rest wait
    int retries = 5;                // attempts after a failure that may pass
    int retry_delay = 10;           // seconds before the first of them; doubles after each
    bool keep_downloading_when_closed = true; // where a system tray exists
    bool speed_limit_enabled = false; // one limit over all downloads
    int speed_limit = 1024;         // that limit in KiB per second

    static constexpr int MAX_PER_HOST_MIN = 1;
    static constexpr int MAX_PER_HOST_MAX = 64;
    static constexpr int AT_ONCE_MIN = 1;
    static constexpr int AT_ONCE_MAX = 32;
    static constexpr int RETRIES_MAX = 100;
    static constexpr int RETRY_DELAY_MIN = 1;
    static constexpr int RETRY_DELAY_MAX = 300; // the longest wait between two attempts
    static constexpr int SPEED_LIMIT_MIN = 1;        // KiB/s
    static constexpr int SPEED_LIMIT_MAX = 1048576;  // KiB/s: 1 GiB/s

    // A default_threads that is no offered count reads as Auto; a
    // max_threads_per_host, downloads_at_once, retries, retry_delay or
    // speed_limit outside its range as the nearest bound, a fraction cut to
    // the whole count below it.
    static Preferences from(const Settings& settings);
};

} // namespace zavri
