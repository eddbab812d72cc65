#pragma once
// The download history in one SQLite file. Holds only its path: every operation
// opens its own connection (5 s busy time-out) and closes it, so any thread may
// call any operation at any time; SQLite's file locking serialises writers.

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "core/config.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zavri {

using FieldValue = std::variant<std::int64_t, double, std::string>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

class Database {
public:
    // Opens (creating when missing) and prepares the table; the file is left
    // readable and writable by its user alone (0600). Throws DatabaseError.
    explicit Database(std::filesystem::path path = default_app_paths().DB_PATH,
                      int busy_timeout_ms = 5000);

    std::int64_t add(const std::string& url, const std::string& output_path, std::int64_t threads,
                     const std::string& status = std::string(status_text(DownloadStatus::Queued)),
                     const std::string& scheduled_at = "");
    // Sets the given columns (names checked against the table's sixteen; any
    // other name throws std::invalid_argument) and updated_at last. No-op for
    // an empty list.
    void update(std::int64_t id, const Fields& fields);
    // update with the status's stored text first, then `more`.
    void set_status(std::int64_t id, DownloadStatus status, const Fields& more = {});
    std::optional<DownloadRecord> get(std::int64_t id) const;
    std::vector<DownloadRecord> list_all() const; // newest first
    // The records whose stored status is status, newest first: what list_all
    // would give of them, without reading every other record.
    std::vector<DownloadRecord> list_with_status(DownloadStatus status) const;
    void delete_(std::int64_t id);
    // Deletes every record whose stored status is status, in one statement;
    // returns their ids, ascending.
    std::vector<std::int64_t> delete_with_status(DownloadStatus status);

    const std::filesystem::path path;

private:
    void _init_db();
    int busy_timeout_ms_;
};

// Local time without zone, "YYYY-MM-DDTHH:MM:SS".
std::string now_timestamp();

} // namespace zavri
