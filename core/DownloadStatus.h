#pragma once
// The seven statuses a download record stores, and the texts that stand for
// them in the history file. Plain enum and pure functions; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zavri {

enum class DownloadStatus {
    Queued,
    Downloading,
    Paused,
    Stopped,
    Completed,
    Failed,
    Scheduled,
};

inline constexpr std::array<DownloadStatus, 7> ALL_DOWNLOAD_STATUSES = {
    DownloadStatus::Queued,    DownloadStatus::Downloading, DownloadStatus::Paused,    DownloadStatus::Stopped,
    DownloadStatus::Completed, DownloadStatus::Failed,      DownloadStatus::Scheduled,
};

// The stored text ("Queued", "Downloading", ...). These texts are in users'
// history files and in the window's Status column: they never change.
std::string_view status_text(DownloadStatus status);

// The status a stored text names, matched exactly; none for any other text
// (a record written by hand or by another version may hold anything).
std::optional<DownloadStatus> parse_status(std::string_view text);

// The engine's passing status text after an automatic connection count:
// shown in the Status column, never stored. "Auto selected {threads} threads",
// the plural also for 1.
std::string auto_selected_text(int threads);
// Whether text is one of those "Auto selected …" texts.
bool is_auto_selected_text(std::string_view text);

// The passing status text while a failed download waits for its next
// attempt, never stored: "Retrying in {seconds} s ({retry} of {retries}) —
// {reason}" (an em dash).
std::string retrying_text(long long seconds, int retry, int retries, std::string_view reason);
// Whether text is one of those "Retrying in …" texts.
bool is_retrying_text(std::string_view text);

} // namespace zavri
