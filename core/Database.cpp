/*
 * Keeps the downloads table as a map in memory and copies changes to SQLite from one background
 * thread. The constructor prepares the table, loads its rows and only then starts the writer, so
 * no lock is needed until that point. A change edits the map under the mutex and marks its id with
 * a due time; the writer collects due ids, copies their rows, releases the mutex and stores the
 * batch in one transaction. A refused batch is marked again and retried after a pause. Shutdown
 * has to flush, set the stop flag and join the writer before the connection closes.
 */
#include "core/Database.h"

#include "core/DatabaseError.h"
#include "core/utf8_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace zavri {

namespace {

// The names check_columns accepts, apart from id. A new column also has to go into ADDED_COLUMNS,
// SELECT_COLUMNS, read_record, set_field, UPSERT and bind_record, or it would be refused, not
// loaded or not stored.
constexpr std::array<std::string_view, 16> COLUMNS = {
    "id",         "url",        "output_path", "total_size",   "downloaded",
    "status",     "threads",    "error",       "created_at",   "updated_at",
    "started_at", "completed_at", "scheduled_at", "last_speed", "queue_position", "speed_limit",
};

// Only the ten oldest columns stand here. A brand new file gets the other six through the same
// ALTER TABLE steps as an older one, so both take one path.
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

// Names the columns instead of using *, because added columns stand at the end of the table in
// whatever order the file gained them. read_record relies on this order by position.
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
        // The length is passed, so the text needs no terminating NUL. Only the first SQL statement
        // in the text is compiled. When this fails SQLite leaves stmt_ null, so throwing from the
        // constructor, which skips the destructor, leaks nothing.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr)
            != SQLITE_OK)
            throw DatabaseError(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, while the column readers below count from 0.
    void bind(int index, const FieldValue& value)
    {
        int rc = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&value))
            rc = sqlite3_bind_int64(stmt_, index, *i);
        else if (const auto* d = std::get_if<double>(&value))
            rc = sqlite3_bind_double(stmt_, index, *d);
        else {
            const auto& s = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go away before
            // step(). An empty string is bound as empty text, not as NULL, which the NOT NULL
            // columns would refuse.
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
        // The text is asked for before its length: sqlite3_column_text may convert the value, and
        // sqlite3_column_bytes then counts the converted form. Taking the length from SQLite keeps
        // embedded NULs, and a NULL column reads as an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (p == nullptr)
            return {};
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The writer's connection: opened once, used by one thread at a time (the
// constructor's, then the writer's).
class Connection {
public:
    Connection(const std::filesystem::path& path, int busy_timeout_ms)
    {
        // SQLite takes file names in UTF-8 on every platform.
        const std::string name = path_utf8(path);
        const int rc = sqlite3_open_v2(name.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails, and that handle holds
            // the detailed message. It is null when there was no memory for one, hence the
            // fallback to the text for the code. The message is copied before the close, which
            // frees it, and the close is done here because a throwing constructor runs no
            // destructor.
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

    // Runs a write inside a transaction that takes the write lock at once:
    // committed when it succeeds, rolled back when the write or the commit fails.
    template <typename Write>
    void write(Write&& body)
    {
        // Outside the try: if the lock cannot be had, no transaction is open and there is nothing
        // to roll back.
        exec("BEGIN IMMEDIATE");
        try {
            body();
            exec("COMMIT");
        } catch (...) {
            // SQLite ends the transaction by itself on some errors, a full disk among them, and a
            // ROLLBACK would then fail. A COMMIT refused as busy leaves it open. The plain
            // sqlite3_exec throws nothing, so the caller gets the original exception.
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// The positions are those of SELECT_COLUMNS, from 0 to 15; the two must change together.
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
    // The reentrant variants are used because threads may ask for the time at once and
    // std::localtime shares one buffer. The two platforms take the arguments in opposite order.
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}


namespace {

// Converts whatever the caller passed: a double loses its fraction (2.9 gives 2), and text is read
// up to the first character that is no digit ("12abc" gives 12, "abc" gives 0).
std::int64_t as_int(const FieldValue& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return *i;
    if (const auto* d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    return std::strtoll(std::get<std::string>(v).c_str(), nullptr, 10);
}

double as_real(const FieldValue& v)
{
    if (const auto* d = std::get_if<double>(&v))
        return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    return std::strtod(std::get<std::string>(v).c_str(), nullptr);
}

std::string as_text(const FieldValue& v)
{
    if (const auto* s = std::get_if<std::string>(&v))
        return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    // std::to_string writes six decimals, so 1.5 becomes "1.500000".
    return std::to_string(std::get<double>(v));
}

// The column's value in the record, as the file's column would hold it.
void set_field(DownloadRecord& r, const std::string& name, const FieldValue& v)
{
    if (name == "url") r.url = as_text(v);
    else if (name == "output_path") r.output_path = as_text(v);
    else if (name == "total_size") r.total_size = as_int(v);
    else if (name == "downloaded") r.downloaded = as_int(v);
    else if (name == "status") r.status = as_text(v);
    else if (name == "threads") r.threads = as_int(v);
    else if (name == "error") r.error = as_text(v);
    else if (name == "created_at") r.created_at = as_text(v);
    else if (name == "updated_at") r.updated_at = as_text(v);
    else if (name == "started_at") r.started_at = as_text(v);
    else if (name == "completed_at") r.completed_at = as_text(v);
    else if (name == "scheduled_at") r.scheduled_at = as_text(v);
    else if (name == "last_speed") r.last_speed = as_real(v);
    else if (name == "queue_position") r.queue_position = as_int(v);
    else if (name == "speed_limit") r.speed_limit = as_int(v);
    else throw std::invalid_argument("not a column of downloads: " + name);
}

// Inserts the row or overwrites the one with its id, so the writer need not know whether the file
// already holds it, and storing the same row again does no harm.
constexpr const char* UPSERT =
    "INSERT INTO downloads (id, url, output_path, total_size, downloaded, status, threads, error, "
    "created_at, updated_at, started_at, completed_at, scheduled_at, last_speed, queue_position, speed_limit) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "url = excluded.url, output_path = excluded.output_path, total_size = excluded.total_size, "
    "downloaded = excluded.downloaded, status = excluded.status, threads = excluded.threads, "
    "error = excluded.error, created_at = excluded.created_at, updated_at = excluded.updated_at, "
    "started_at = excluded.started_at, completed_at = excluded.completed_at, "
    "scheduled_at = excluded.scheduled_at, last_speed = excluded.last_speed, "
    "queue_position = excluded.queue_position, speed_limit = excluded.speed_limit";

void bind_record(Statement& stmt, const DownloadRecord& r)
{
    // In the order of UPSERT's column list: the first value goes to parameter 1 and speed_limit to
    // parameter 16. An entry out of place would land in the wrong column.
    const FieldValue values[] = {
        r.id,         r.url,          r.output_path,  r.total_size, r.downloaded,     r.status,
        r.threads,    r.error,        r.created_at,   r.updated_at, r.started_at,     r.completed_at,
        r.scheduled_at, r.last_speed, r.queue_position, r.speed_limit,
    };
    int index = 1;
    for (const FieldValue& v : values)
        stmt.bind(index++, v);
}

using Clock = std::chrono::steady_clock;

} // namespace

// The rows in memory, what is still to be stored, and the writer thread.
// `mutex` guards everything but `conn`, which only the writer thread uses
// once construction is over.
struct Database::Store {
    std::unique_ptr<Connection> conn;
    std::chrono::milliseconds progress_interval{};

    mutable std::mutex mutex;
    std::condition_variable wake;    // the writer: something is due, or stop
    std::condition_variable settled; // flush: the writer has nothing left
    // Ordered by id, and ids only grow, so walking it backwards gives the newest first.
    std::map<std::int64_t, DownloadRecord> rows;
    std::int64_t next_id = 1;
    // Ids whose row (or its absence) the file does not hold yet, with the
    // moment it is due to be stored.
    std::map<std::int64_t, Clock::time_point> dirty;
    // When the writer last picked up each id, whether or not the file then took it; update_soon
    // counts its interval from here. Rows loaded at startup have no entry, so their first progress
    // is stored at once.
    std::map<std::int64_t, Clock::time_point> stored_at;
    // How many flush calls are waiting, a count because threads may flush at the same time. While
    // it is above 0 the writer ignores due times.
    int flushing = 0;
    // True while a batch has left `dirty` but is not yet known to be in the file. Without it flush
    // could see an empty `dirty` and report success too early.
    bool writing = false;
    bool stop = false;
    WriterStats stats;
    std::thread writer;

    // The fields and updated_at into the row in memory; false without a row.
    bool apply(std::int64_t id, const Fields& fields, const std::string& stamp)
    {
        const auto it = rows.find(id);
        if (it == rows.end())
            return false;
        for (const auto& [name, value] : fields)
            set_field(it->second, name, value);
        it->second.updated_at = stamp;
        return true;
    }

    // The caller holds the mutex. A due time only ever moves earlier: with a row due at 2000 ms, a
    // change due at 500 brings it to 500, and progress due at 2500 then leaves it there. The
    // writer is woken only when the time is new or earlier, since it must then shorten its wait.
    void mark(std::int64_t id, Clock::time_point due)
    {
        const auto [it, inserted] = dirty.try_emplace(id, due);
        if (!inserted && due >= it->second)
            return;
        it->second = due;
        wake.notify_one();
    }

    // The rows of `ids` as memory holds them now (none: deleted) into the file,
    // in one transaction. False when the file refused it.
    bool store(const std::vector<std::pair<std::int64_t, std::optional<DownloadRecord>>>& batch)
    {
        // Works on copies and is called without the mutex. Every standard exception becomes false,
        // because one that left the writer thread would end the process. As the transaction is all
        // or nothing, the caller can put the whole batch back.
        try {
            conn->write([&] {
                for (const auto& [id, row] : batch) {
                    if (row) {
                        Statement stmt(conn->handle(), UPSERT);
                        bind_record(stmt, *row);
                        stmt.step();
                    } else {
                        // Deleting an id the file never held, one added and deleted before it was
                        // stored, changes nothing and still succeeds.
                        Statement stmt(conn->handle(), "DELETE FROM downloads WHERE id = ?");
                        stmt.bind(1, id);
                        stmt.step();
                    }
                }
            });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void run()
    {
        // Held all through the loop except while a batch is being stored and during the waits,
        // which release it.
        std::unique_lock lock(mutex);
        auto backoff = std::chrono::milliseconds(0);
        while (!stop) {
            const auto now = Clock::now();
            std::vector<std::pair<std::int64_t, std::optional<DownloadRecord>>> batch;
            std::optional<Clock::time_point> next;
            for (auto it = dirty.begin(); it != dirty.end();) {
                if (flushing > 0 || it->second <= now) {
                    const auto row = rows.find(it->first);
                    // The row is copied so that memory can change while the batch is stored. An id
                    // in `dirty` without a row means it was deleted.
                    batch.emplace_back(it->first, row == rows.end() ? std::nullopt
                                                                    : std::optional<DownloadRecord>(row->second));
                    stored_at[it->first] = now;
                    // Taken out before the write, not after it: a change that arrives while the
                    // mutex is released marks the id anew and is not lost when this batch lands.
                    it = dirty.erase(it);
                } else {
                    if (!next || it->second < *next)
                        next = it->second;
                    ++it;
                }
            }
            if (batch.empty()) {
                // Reached also when later rows still wait for their time, so flush tests its own
                // condition after waking.
                settled.notify_all();
                if (next)
                    wake.wait_until(lock, *next);
                else
                    wake.wait(lock);
                continue;
            }
            // Set before the mutex is released, so a flush never finds the batch in neither place.
            writing = true;
            lock.unlock();
            const bool landed = store(batch);
            lock.lock();
            writing = false;
            if (landed) {
                ++stats.transactions;
                backoff = std::chrono::milliseconds(0);
                // The writer is done with a deleted id, so its time is dropped; otherwise the map
                // would keep an entry for every download ever deleted.
                for (const auto& [id, row] : batch)
                    if (!row)
                        stored_at.erase(id);
                continue;
            }
            // Refused (locked by someone else, disk full): the same rows again
            // later, unless a newer change has marked them meanwhile.
            ++stats.refused;
            // `now` has already passed, so the rows are due as soon as the pause ends. Only the
            // ids go back: the next round copies the rows afresh and stores their latest values,
            // not the refused ones.
            for (const auto& [id, row] : batch)
                dirty.try_emplace(id, now);
            // From 0 the pauses grow to 50, 100, 200, 400, 800 and then 1000 ms, and stay there
            // until a batch lands.
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
            // Only stop cuts the pause short. New changes also notify `wake`, and without the
            // condition each would set off another attempt against a file that has just refused
            // one.
            wake.wait_for(lock, backoff, [this] { return stop; });
        }
        // Releases a flush that is still waiting when the writer ends.
        settled.notify_all();
    }
};

Database::Database(std::filesystem::path path_, int busy_timeout_ms, std::chrono::milliseconds progress_interval)
    : path(std::move(path_)), store_(std::make_unique<Store>())
{
    store_->progress_interval = progress_interval;
    store_->conn = std::make_unique<Connection>(path, busy_timeout_ms);
    Connection& conn = *store_->conn;
    // Readers never wait for the writer and a commit does not sync the disk
    // (a checkpoint does): a crash may lose the last commits, never the file.
    // An older file in rollback-journal mode is converted here, once.
    conn.exec("PRAGMA journal_mode=WAL");
    conn.exec("PRAGMA synchronous=NORMAL");
    conn.exec(CREATE_TABLE);
    // The history holds addresses with tokens and the browser's hand-offs: its
    // user's alone (SQLite gives its -wal and -shm files the same mode). An
    // older file is tightened; a file whose mode cannot change stays usable.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);

    std::vector<std::string> present;
    {
        Statement info(conn.handle(), "PRAGMA table_info(downloads)");
        // Column 1 of table_info is the column's name.
        while (info.step())
            present.push_back(info.text(1));
    }
    for (const auto& [name, declaration] : ADDED_COLUMNS) {
        if (std::find(present.begin(), present.end(), name) == present.end()) {
            const std::string sql = "ALTER TABLE downloads ADD COLUMN " + std::string(name) + " "
                                    + std::string(declaration);
            conn.exec(sql.c_str());
        }
    }

    {
        Statement stmt(conn.handle(), std::string(SELECT_COLUMNS));
        while (stmt.step()) {
            DownloadRecord r = read_record(stmt);
            // With rows up to id 5 this gives 6; if the sequence below stands at 9, because later
            // rows were deleted, the next id becomes 10.
            store_->next_id = std::max(store_->next_id, r.id + 1);
            store_->rows.emplace(r.id, std::move(r));
        }
    }
    {
        // Ids are never given out twice, not even the highest one deleted.
        Statement seq(conn.handle(), "SELECT seq FROM sqlite_sequence WHERE name = 'downloads'");
        // There is no sequence row until the table has had its first insert.
        if (seq.step())
            store_->next_id = std::max(store_->next_id, seq.int64(0) + 1);
    }
    // The writer waits no longer than a second for another connection's lock
    // before it tries again: a close must not wait behind it for long.
    sqlite3_busy_timeout(conn.handle(), std::min(busy_timeout_ms, 1000));
    // Started last, since from here on the connection belongs to the writer. It gets the address
    // of the Store, which stays put on the heap until the destructor has joined the thread.
    store_->writer = std::thread([s = store_.get()] { s->run(); });
}

Database::~Database()
{
    // Bounds the wait for a file that keeps refusing; changes it has not taken by then are not
    // stored.
    flush(close_deadline);
    {
        std::lock_guard lock(store_->mutex);
        // Set under the mutex, so the writer cannot test the flag, miss the notification and then
        // sleep on. The join has to come before store_ is released, which closes the connection
        // the writer uses.
        store_->stop = true;
    }
    store_->wake.notify_all();
    store_->writer.join();
}

bool Database::flush(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(store_->mutex);
    // Makes every waiting row due now, including progress whose interval has not passed. It stays
    // raised during the wait, so changes made meanwhile are stored at once too.
    ++store_->flushing;
    store_->wake.notify_all();
    const bool done = store_->settled.wait_for(lock, deadline, [this] {
        return store_->stop || (store_->dirty.empty() && !store_->writing);
    });
    --store_->flushing;
    // Checked again because stop also ends the wait, and changes may then be left over.
    return done && store_->dirty.empty() && !store_->writing;
}

Database::WriterStats Database::writer_stats() const
{
    std::lock_guard lock(store_->mutex);
    WriterStats s = store_->stats;
    // Worked out on each call; the writer keeps only the two counters up to date.
    s.pending = !store_->dirty.empty() || store_->writing;
    return s;
}

std::int64_t Database::add(const std::string& url, const std::string& output_path,
                           std::int64_t threads, const std::string& status,
                           const std::string& scheduled_at)
{
    DownloadRecord r;
    r.url = url;
    r.output_path = output_path;
    r.threads = threads;
    r.status = status;
    r.scheduled_at = scheduled_at;
    r.created_at = r.updated_at = now_timestamp();
    std::lock_guard lock(store_->mutex);
    r.id = store_->next_id++;
    // Kept apart because r is moved into the map on the next line.
    const std::int64_t id = r.id;
    store_->rows.emplace(id, std::move(r));
    store_->mark(id, Clock::now());
    return id;
}

namespace {

// id is refused although it is a column: it is the key of the maps in memory, and changing it
// inside a row would part the row from its key.
void check_columns(const Fields& fields)
{
    for (const auto& field : fields)
        if (!is_column(field.first) || field.first == "id")
            throw std::invalid_argument("not a column of downloads: " + field.first);
}

} // namespace

void Database::update(std::int64_t id, const Fields& fields)
{
    if (fields.empty())
        return;
    // Checked before anything is touched, so a wrong name in the middle of the list cannot leave a
    // row half changed.
    check_columns(fields);
    const std::string now = now_timestamp();
    std::lock_guard lock(store_->mutex);
    // An id without a row must not be marked, as the writer would take it for a deletion.
    if (store_->apply(id, fields, now))
        store_->mark(id, Clock::now());
}

void Database::update_soon(std::int64_t id, const Fields& fields)
{
    if (fields.empty())
        return;
    check_columns(fields);
    const std::string now = now_timestamp();
    std::lock_guard lock(store_->mutex);
    if (!store_->apply(id, fields, now))
        return;
    const auto last = store_->stored_at.find(id);
    // With an interval of 2 s and a row last picked up at 10 s, calls at 10.1 and 10.5 s both give
    // 12 s and end in one write. A call at 15 s gives 12 s again, which has passed, so the row is
    // stored at once.
    store_->mark(id, last == store_->stored_at.end() ? Clock::now() : last->second + store_->progress_interval);
}

std::optional<DownloadRecord> Database::get(std::int64_t id) const
{
    std::lock_guard lock(store_->mutex);
    const auto it = store_->rows.find(id);
    if (it == store_->rows.end())
        return std::nullopt;
    // Returns a copy made under the mutex, so the caller's record does not follow later changes.
    return it->second;
}

std::vector<DownloadRecord> Database::list_all() const
{
    std::lock_guard lock(store_->mutex);
    std::vector<DownloadRecord> records;
    records.reserve(store_->rows.size());
    for (auto it = store_->rows.rbegin(); it != store_->rows.rend(); ++it)
        records.push_back(it->second);
    return records;
}

std::vector<DownloadRecord> Database::list_with_status(DownloadStatus status) const
{
    // Rows hold the status as text, so the comparison is with the exact stored wording.
    const std::string_view text = status_text(status);
    std::lock_guard lock(store_->mutex);
    std::vector<DownloadRecord> records;
    for (auto it = store_->rows.rbegin(); it != store_->rows.rend(); ++it)
        if (it->second.status == text)
            records.push_back(it->second);
    return records;
}

void Database::set_status(std::int64_t id, DownloadStatus status, const Fields& more)
{
    Fields fields{{"status", std::string(status_text(status))}};
    // Fields are applied in order, so a "status" inside `more` would win over the argument. One
    // update call gives them a single timestamp and a single mark.
    fields.insert(fields.end(), more.begin(), more.end());
    update(id, fields);
}

void Database::delete_(std::int64_t id)
{
    std::lock_guard lock(store_->mutex);
    // The row leaves memory at once, and the mark tells the writer to remove it from the file. An
    // unknown id marks nothing.
    if (store_->rows.erase(id) != 0)
        store_->mark(id, Clock::now());
}

std::vector<std::int64_t> Database::delete_with_status(DownloadStatus status)
{
    const std::string_view text = status_text(status);
    std::lock_guard lock(store_->mutex);
    std::vector<std::int64_t> ids;
    for (auto it = store_->rows.begin(); it != store_->rows.end();) {
        if (it->second.status == text) {
            ids.push_back(it->first);
            // Marked before the erase, which invalidates `it`. The writer cannot see the row still
            // present in between, because the mutex is held for the whole loop.
            store_->mark(it->first, Clock::now());
            it = store_->rows.erase(it);
        } else {
            ++it;
        }
    }
    return ids;
}

} // namespace zavri
