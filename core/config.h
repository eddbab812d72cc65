#pragma once
// Build-time constants and the application's paths. Constants are read-only
// and may be read from any thread; AppPaths values are plain data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zavri {

inline constexpr const char* APP_VERSION = ZAVRI_APP_VERSION;
inline constexpr const char* USER_AGENT = "ZAVRI/" ZAVRI_APP_VERSION " (+Quelvane Velloran)";
inline constexpr int CONNECT_TIMEOUT = 15;          // seconds to establish a connection
inline constexpr int READ_TIMEOUT = 60;             // seconds allowed between two receptions
inline constexpr std::int64_t BUFFER_SIZE = 1048576; // block a transfer gathers before it writes
// A range's retries, the defaults of EngineOptions: attempts, the first
// included; the pause after the n-th failure is n times the back-off, at most the cap.
inline constexpr int MAX_RETRIES = 4;
inline constexpr int RETRY_BACKOFF_MS = 1500;
inline constexpr int RETRY_BACKOFF_CAP_MS = 60000;
inline constexpr std::int64_t SEGMENT_TARGET_SIZE = 16777216; // smallest segment length
inline constexpr int MAX_SEGMENTS = 512;
// The connection counts the dialogs offer, after "Auto" (0).
inline constexpr std::array<int, 10> THREAD_CHOICES = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64};

// The data directory and what lies in it, formed from one home directory.
struct AppPaths {
    std::filesystem::path APP_DIR;       // ~/.zavri
    std::filesystem::path DB_PATH;       // ~/.zavri/zavri.db
    std::filesystem::path PARTS_DIR;     // ~/.zavri/parts
    std::filesystem::path SETTINGS_PATH; // ~/.zavri/settings.json
    std::filesystem::path LOCK_PATH;     // ~/.zavri/zavri.lock (one running window per data directory)

    static AppPaths for_home(const std::filesystem::path& home);
};

// The user's home directory (HOME, or USERPROFILE on Windows). Throws
// std::runtime_error when it cannot be determined.
std::filesystem::path home_directory();

// The paths for the current user's home directory; creates nothing.
AppPaths default_app_paths();

// Forms the paths and creates APP_DIR, then PARTS_DIR, with missing parents.
// Both are left readable by their user alone (0700; existing ones are
// tightened): the history and the records hold addresses with tokens in them.
// Throws std::system_error carrying the system's message on failure.
AppPaths prepare_app_paths(const std::filesystem::path& home = home_directory());

} // namespace zavri
