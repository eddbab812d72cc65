#pragma once
// One row of the table `downloads`, copied out of the database: later changes of
// the row do not reach it. Plain value.

#include "core/DownloadStatus.h"

#include <cstdint>
#include <string>

namespace zavri {

struct DownloadRecord {
    std::int64_t id = 0;
    std::string url;
    std::string output_path;
    std::int64_t total_size = 0;
    std::int64_t downloaded = 0;
    std::string status{status_text(DownloadStatus::Queued)}; // a stored text, see parse_status
    std::int64_t threads = 8;
    std::string error;
    std::string created_at;
    std::string updated_at;
    std::string started_at;
    std::string completed_at;
    std::string scheduled_at;
    double last_speed = 0.0;
    // Place in the line of waiting downloads (lower first, then lower id);
    // meaningful only while status is "Queued".
    std::int64_t queue_position = 0;
    std::int64_t speed_limit = 0; // bytes per second for this download alone; 0: none
};

} // namespace zavri
