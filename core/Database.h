#pragma once
// The download history: one SQLite file and a copy of its rows in memory that
// every read answers from. Any thread may call any operation; none waits on the
// disk (each holds the memory's mutex for the copy only). A writer thread of
// its own stores the changes through one long-lived connection: a change at
// once, progress (update_soon) at most once per progress_interval per download.
// A write the file refuses (locked, full) is tried again until it lands: while
// the process runs the memory is the truth and the file catches up.

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "core/config.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
    // Opens (creating when missing) in WAL mode with synchronous=NORMAL (a file
    // in the old rollback-journal mode is converted), prepares the table and
    // reads every row; the file is left readable and writable by its user alone
    // (0600). Throws DatabaseError, waiting up to busy_timeout_ms for a lock.
    explicit Database(std::filesystem::path path = default_app_paths().DB_PATH, int busy_timeout_ms = 5000,
                      std::chrono::milliseconds progress_interval = std::chrono::seconds(2));
    // Stores what is left (flush with close_deadline), then closes.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::int64_t add(const std::string& url, const std::string& output_path, std::int64_t threads,
                     const std::string& status = std::string(status_text(DownloadStatus::Queued)),
                     const std::string& scheduled_at = "");
    // Sets the given columns (names checked against the table's sixteen; any
    // other name throws std::invalid_argument) and updated_at, and has the row
    // stored at once. No-op for an empty list or an id without a row.
    void update(std::int64_t id, const Fields& fields);
    // As update, but the row is stored within progress_interval: for figures
    // that change many times a second (progress), coalesced per download.
    void update_soon(std::int64_t id, const Fields& fields);
    // update with the status's stored text first, then `more`.
    void set_status(std::int64_t id, DownloadStatus status, const Fields& more = {});
    std::optional<DownloadRecord> get(std::int64_t id) const;
    std::vector<DownloadRecord> list_all() const; // newest first
    // The records whose status is status, newest first.
    std::vector<DownloadRecord> list_with_status(DownloadStatus status) const;
    void delete_(std::int64_t id);
    // Deletes every record whose status is status; returns their ids, ascending.
    std::vector<std::int64_t> delete_with_status(DownloadStatus status);

    // Has every change stored now and waits up to `deadline` for the file to
    // hold them all; true when it does.
    bool flush(std::chrono::milliseconds deadline);
    // How long the destructor waits for the file to catch up.
    std::chrono::milliseconds close_deadline{std::chrono::seconds(3)};

    // The writer's work so far: transactions committed, attempts the file
    // refused, and whether changes wait to be stored.
    struct WriterStats {
        std::uint64_t transactions = 0;
        std::uint64_t refused = 0;
        bool pending = false;
    };
    WriterStats writer_stats() const;

    const std::filesystem::path path;

private:
    struct Store;
    std::unique_ptr<Store> store_;
};

// Local time without zone, "YYYY-MM-DDTHH:MM:SS".
std::string now_timestamp();

} // namespace zavri
