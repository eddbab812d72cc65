/*
 * Turns statuses and passing messages into text and recognises them again. One switch holds the
 * stored texts and parse_status searches through it, so both directions agree. Each passing text
 * has a builder and a recogniser whose wording must match.
 */
#include "core/DownloadStatus.h"

namespace zavri {

std::string_view status_text(DownloadStatus status)
{
    switch (status) {
    case DownloadStatus::Queued: return "Queued";
    case DownloadStatus::Downloading: return "Downloading";
    case DownloadStatus::Paused: return "Paused";
    case DownloadStatus::Stopped: return "Stopped";
    case DownloadStatus::Completed: return "Completed";
    case DownloadStatus::Failed: return "Failed";
    case DownloadStatus::Scheduled: return "Scheduled";
    }
    return "Queued"; // not reached: every enumerator is listed above
}

std::optional<DownloadStatus> parse_status(std::string_view text)
{
    // A status left out of this array would still be written but never read back.
    for (const DownloadStatus status : ALL_DOWNLOAD_STATUSES)
        if (status_text(status) == text)
            return status;
    return std::nullopt;
}

std::string auto_selected_text(int threads)
{
    return "Auto selected " + std::to_string(threads) + " threads";
}

bool is_auto_selected_text(std::string_view text)
{
    constexpr std::string_view head = "Auto selected ";
    constexpr std::string_view tail = " threads";
    // "Auto selected threads" passes both affix tests because they share a space; its 21
    // characters against 14 + 8 would wrap the subtraction below.
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return false;
    const std::string_view number = text.substr(head.size(), text.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string_view::npos;
}

namespace {
constexpr std::string_view RETRYING_HEAD = "Retrying in ";
} // namespace

std::string retrying_text(long long seconds, int retry, int retries, std::string_view reason)
{
    return std::string(RETRYING_HEAD) + std::to_string(seconds) + " s (" + std::to_string(retry) + " of " +
           std::to_string(retries) + ") \u2014 " + std::string(reason);
}

bool is_retrying_text(std::string_view text)
{
    // Only the head is compared, so the numbers and reason may be anything.
    return text.starts_with(RETRYING_HEAD);
}

} // namespace zavri
