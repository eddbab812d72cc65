#include "core/Database.h"

#include "core/DatabaseError.h"
#include "core/utf8_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace zavri {

namespace {

constexpr std::array<std::string_view, 16> COLUMNS = {
    "id",         "url",        "output_path", "total_size",   "downloaded",
    "status",     "threads",    "error",       "created_at",   "updated_at",
    "started_at", "completed_at", "scheduled_at", "last_speed", "queue_position", "speed_limit",
};

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS downloads ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL, "
    "output_path TEXT NOT NULL, "
    "total_size INTEGER NOT NULL DEFAULT 0, "
    "downloaded INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'Queued', "
    "threads INTEGER NOT NULL DEFAULT 8, "
    "error TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

// Columns that later versions added; an older file gains them in this order.
// queue_position orders the waiting ("Queued") downloads; rows of a file that
// predates it all read 0 and wait in the order they were added. speed_limit
// caps one download in bytes per second; 0, as in older files, is none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ADDED_COLUMNS = {{
    {"started_at", "TEXT NOT NULL DEFAULT ''"},
    {"completed_at", "TEXT NOT NULL DEFAULT ''"},
    {"scheduled_at", "TEXT NOT NULL DEFAULT ''"},
    {"last_speed", "REAL NOT NULL DEFAULT 0"},
    {"queue_position", "INTEGER NOT NULL DEFAULT 0"},
    {"speed_limit", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr const char* SELECT_COLUMNS =
    "SELECT id, url, output_path, total_size, downloaded, status, threads, error, "
    "created_at, updated_at, started_at, completed_at, scheduled_at, last_speed, queue_position, speed_limit "
    "FROM downloads";

bool is_column(std::string_view name)
{
    for (auto c : COLUMNS)
        if (c == name)
            return true;
    return false;
}

// One prepared statement; finalised on every path out.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr)
            != SQLITE_OK)
            throw DatabaseError(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const FieldValue& value)
    {
        int rc = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(stmt_, index, *i);
        else if (const auto* d = std::get_if<double>(&value))
            rc = sqlite3_bind_double(stmt_, index, *d);
        else {
            const auto& s = std::get<std::string>(value);
            rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK)
            throw DatabaseError(sqlite3_errmsg(db_));
    }

    // True while a row is available; false once the statement is done.
    bool step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw DatabaseError(sqlite3_errmsg(db_));
    }

    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (p == nullptr)
            return {};
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection for one operation, closed when the operation ends.
class Connection {
public:
    Connection(const std::filesystem::path& path, int busy_timeout_ms)
    {
        // SQLite takes file names in UTF-8 on every platform.
        const std::string name = path_utf8(path);
        const int rc = sqlite3_open_v2(name.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw DatabaseError(message);
        }
        sqlite3_busy_timeout(db_, busy_timeout_ms);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }

    void exec(const char* sql)
    {
        Statement stmt(db_, sql);
        while (stmt.step()) {
        }
    }

    // Runs a write inside a deferred transaction: committed when it succeeds,
    // rolled back (leaving the row as it was) when the write or the commit fails.
    template <typename Write>
    void write(Write&& body)
    {
        exec("BEGIN DEFERRED");
        try {
            body();
            exec("COMMIT");
        } catch (...) {
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

DownloadRecord read_record(const Statement& s)
{
    DownloadRecord r;
    r.id = s.int64(0);
    r.url = s.text(1);
    r.output_path = s.text(2);
    r.total_size = s.int64(3);
    r.downloaded = s.int64(4);
    r.status = s.text(5);
    r.threads = s.int64(6);
    r.error = s.text(7);
    r.created_at = s.text(8);
    r.updated_at = s.text(9);
    r.started_at = s.text(10);
    r.completed_at = s.text(11);
    r.scheduled_at = s.text(12);
    r.last_speed = s.real(13);
    r.queue_position = s.int64(14);
    r.speed_limit = s.int64(15);
    return r;
}

} // namespace

std::string now_timestamp()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

Database::Database(std::filesystem::path path_, int busy_timeout_ms)
    : path(std::move(path_)), busy_timeout_ms_(busy_timeout_ms)
{
    _init_db();
}

void Database::_init_db()
{
    Connection conn(path, busy_timeout_ms_);
    conn.exec(CREATE_TABLE);
    // The history holds addresses with tokens and the browser's hand-offs: its
    // user's alone (SQLite gives its journal the same mode). An older file is
    // tightened; a file whose mode cannot change stays usable.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);

    std::vector<std::string> present;
    {
        Statement info(conn.handle(), "PRAGMA table_info(downloads)");
        while (info.step())
            present.push_back(info.text(1));
    }
    for (const auto& [name, declaration] : ADDED_COLUMNS) {
        bool found = false;
        for (const auto& p : present)
            found = found || p == name;
        if (!found) {
            const std::string sql = "ALTER TABLE downloads ADD COLUMN " + std::string(name) + " "
                                    + std::string(declaration);
            conn.exec(sql.c_str());
        }
    }
}

std::int64_t Database::add(const std::string& url, const std::string& output_path,
                           std::int64_t threads, const std::string& status,
                           const std::string& scheduled_at)
{
    const std::string now = now_timestamp();
    Connection conn(path, busy_timeout_ms_);
    std::int64_t id = 0;
    conn.write([&] {
        Statement stmt(conn.handle(),
                       "INSERT INTO downloads (url, output_path, threads, status, scheduled_at, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        stmt.bind(1, url);
        stmt.bind(2, output_path);
        stmt.bind(3, threads);
        stmt.bind(4, status);
        stmt.bind(5, scheduled_at);
        stmt.bind(6, now);
        stmt.bind(7, now);
        stmt.step();
        id = sqlite3_last_insert_rowid(conn.handle());
    });
    return id;
}

void Database::update(std::int64_t id, const Fields& fields)
{
    if (fields.empty())
        return;
    // Column names are spliced into the SQL, so only the table's own names pass.
    std::string sql = "UPDATE downloads SET ";
    for (const auto& [name, value] : fields) {
        if (!is_column(name))
            throw std::invalid_argument("not a column of downloads: " + name);
        sql += name;
        sql += " = ?, ";
    }
    sql += "updated_at = ? WHERE id = ?";

    const std::string now = now_timestamp();
    Connection conn(path, busy_timeout_ms_);
    conn.write([&] {
        Statement stmt(conn.handle(), sql);
        int index = 1;
        for (const auto& field : fields)
            stmt.bind(index++, field.second);
        stmt.bind(index++, now);
        stmt.bind(index, id);
        stmt.step();
    });
}

std::optional<DownloadRecord> Database::get(std::int64_t id) const
{
    Connection conn(path, busy_timeout_ms_);
    Statement stmt(conn.handle(), std::string(SELECT_COLUMNS) + " WHERE id = ?");
    stmt.bind(1, id);
    if (!stmt.step())
        return std::nullopt;
    return read_record(stmt);
}

std::vector<DownloadRecord> Database::list_all() const
{
    Connection conn(path, busy_timeout_ms_);
    Statement stmt(conn.handle(), std::string(SELECT_COLUMNS) + " ORDER BY id DESC");
    std::vector<DownloadRecord> records;
    while (stmt.step())
        records.push_back(read_record(stmt));
    return records;
}

std::vector<DownloadRecord> Database::list_with_status(DownloadStatus status) const
{
    Connection conn(path, busy_timeout_ms_);
    Statement stmt(conn.handle(), std::string(SELECT_COLUMNS) + " WHERE status = ? ORDER BY id DESC");
    stmt.bind(1, std::string(status_text(status)));
    std::vector<DownloadRecord> records;
    while (stmt.step())
        records.push_back(read_record(stmt));
    return records;
}

void Database::set_status(std::int64_t id, DownloadStatus status, const Fields& more)
{
    Fields fields{{"status", std::string(status_text(status))}};
    fields.insert(fields.end(), more.begin(), more.end());
    update(id, fields);
}

void Database::delete_(std::int64_t id)
{
    Connection conn(path, busy_timeout_ms_);
    conn.write([&] {
        Statement stmt(conn.handle(), "DELETE FROM downloads WHERE id = ?");
        stmt.bind(1, id);
        stmt.step();
    });
}

std::vector<std::int64_t> Database::delete_with_status(DownloadStatus status)
{
    Connection conn(path, busy_timeout_ms_);
    std::vector<std::int64_t> ids;
    conn.write([&] {
        Statement stmt(conn.handle(), "DELETE FROM downloads WHERE status = ? RETURNING id");
        stmt.bind(1, std::string(status_text(status)));
        while (stmt.step())
            ids.push_back(stmt.int64(0));
    });
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace zavri
