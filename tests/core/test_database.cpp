/*
 * Checks the download history database end to end: creating and upgrading its file, adding,
 * changing, listing and deleting records, storing them in the background, and refusing files it
 * cannot use. Tests act through `Database` and then look at the result from two sides: its own
 * reads, which reflect a change at once, and the file itself, opened through a separate SQLite
 * connection or read as raw bytes. Because storing happens on another thread, a test calls
 * `flush`, polls, or closes the `Database` before it relies on the file's content. Fixture tests
 * each get their own temporary folder, while the last test builds a whole home folder to check
 * access rights.
 */
#include "core/Database.h"
#include "core/DatabaseError.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace zavri;
using zavri::test::read_bytes;
using zavri::test::write_bytes;

namespace {

// A second, independent connection for setting up and inspecting files.
class RawDb {
public:
    // Creates the file when it is missing, so a test can seed an older schema before any
    // `Database` has touched the path.
    explicit RawDb(const fs::path& p)
    {
        if (sqlite3_open_v2(p.string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr)
            != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    ~RawDb() { sqlite3_close(db_); }

    // Runs one or more statements and drops any result rows. A failure becomes an exception
    // carrying SQLite's message, so a broken setup step ends the test instead of letting it
    // continue on a wrong file.
    void exec(const std::string& sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // The message is copied before it is freed: SQLite allocated the buffer, and
            // `sqlite3_free` has to run before the throw leaves this function.
            const std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }

    // Every row of a query, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql)
    {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite owns this text and may reuse it on the next step, so each value is copied
                // into a `std::string` straight away. A null pointer means SQL NULL, while an
                // empty text gives an empty string.
                const auto* t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        // The statement has to be finalized before the destructor runs: `sqlite3_close` refuses to
        // close a connection that still has open statements.
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// name, declared type, not null, default, as PRAGMA table_info reports them.
using ColumnInfo = std::vector<std::string>;

std::vector<ColumnInfo> columns_of(const fs::path& p)
{
    std::vector<ColumnInfo> out;
    // `table_info` yields cid, name, type, notnull, dflt_value and pk; the first and last are
    // dropped. The connection is a temporary that opens and closes within this call, so no handle
    // stays open on the file under test.
    for (auto& r : RawDb(p).rows("PRAGMA table_info(downloads)"))
        out.push_back({r[1], r[2], r[3], r[4]});
    return out;
}

// The full current schema in column order. Vectors compare element by element, so a column in the
// wrong place fails as much as a missing one. Defaults are the SQL text of the expression, hence
// the inner quotes in `'Queued'`, and NULL means that no default is declared. A new column has to
// be added here at the position where an upgraded file receives it.
const std::vector<ColumnInfo> ALL_COLUMNS = {
    {"id", "INTEGER", "0", "NULL"},
    {"url", "TEXT", "1", "NULL"},
    {"output_path", "TEXT", "1", "NULL"},
    {"total_size", "INTEGER", "1", "0"},
    {"downloaded", "INTEGER", "1", "0"},
    {"status", "TEXT", "1", "'Queued'"},
    {"threads", "INTEGER", "1", "8"},
    {"error", "TEXT", "1", "''"},
    {"created_at", "TEXT", "1", "NULL"},
    {"updated_at", "TEXT", "1", "NULL"},
    {"started_at", "TEXT", "1", "''"},
    {"completed_at", "TEXT", "1", "''"},
    {"scheduled_at", "TEXT", "1", "''"},
    {"last_speed", "REAL", "1", "0"},
    {"queue_position", "INTEGER", "1", "0"},
    {"speed_limit", "INTEGER", "1", "0"},
};

// The oldest layout the tests upgrade from; the fourteen-column test builds on it with ALTER
// TABLE. It describes files that already exist, so it stays fixed when the current schema grows.
const char* TEN_COLUMN_TABLE =
    "CREATE TABLE downloads (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
    "output_path TEXT NOT NULL, total_size INTEGER NOT NULL DEFAULT 0, "
    "downloaded INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'Queued', "
    "threads INTEGER NOT NULL DEFAULT 8, error TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";

// YYYY-MM-DDTHH:MM:SS with plausible field ranges.
bool is_timestamp(const std::string& s)
{
    // A `d` stands for any digit; the other characters must match literally, and the length must
    // be exactly 19.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (s.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i])
            return false;
    // Reads the two digits at a position: 5 is the month, 8 the day, 11 the hour, 14 the minute,
    // 17 the second. `stoi` cannot fail here because the loop above has already proved them
    // digits. For example, "2024-13-01T00:00:00" fits the shape but fails on month 13.
    const auto field = [&](std::size_t pos) { return std::stoi(s.substr(pos, 2)); };
    return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23
           && field(14) <= 59 && field(17) <= 59;
}

// Polls `done` for up to 30 s: the writer stores on its own thread.
template <class F>
bool eventually(F done)
{
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        // The condition is tested before the time, so `done` runs at least once and a late success
        // still counts.
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives each test a fresh folder and a path in it, but creates no database: tests decide whether
// the file starts out missing, old or damaged.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_path = dir / "zavri.db";
    }

    zavri::test::TempDir temp;
    // Initialized from `temp`, so it has to be declared after it; members are built in declaration
    // order.
    fs::path dir = temp.path();
    fs::path db_path;
};

TEST_F(DatabaseTest, NewFileGetsEveryColumnAndReopeningChangesNothing)
{
    Database db(db_path);
    EXPECT_EQ(db.path, db_path);
    EXPECT_EQ(columns_of(db_path), ALL_COLUMNS);
    db.add("https://example.test/a", "/tmp/a", 4);
    // Without this wait the background writer could still change the files between the byte
    // snapshots and the comparison.
    ASSERT_TRUE(db.flush(std::chrono::seconds(30)));

    const std::string before = read_bytes(db_path);
    // In WAL mode new commits land in this side file first, so comparing the main file alone would
    // miss a write made on reopening. `db` stays open throughout because closing the last
    // connection normally merges the log and removes it.
    const std::string log_before = read_bytes(dir / "zavri.db-wal");
    Database again(db_path);
    EXPECT_EQ(read_bytes(db_path), before);
    EXPECT_EQ(read_bytes(dir / "zavri.db-wal"), log_before);
    EXPECT_EQ(again.list_all().size(), 1u);
}

// The history runs in WAL mode with synchronous=NORMAL: a new file, and one an
// older version left in rollback-journal mode with rows in it, which keeps
// its rows. Header bytes 18 and 19 are 2 in WAL mode, 1 in the old one.
TEST_F(DatabaseTest, OpensInWalModeAndConvertsAnOlderFile)
{
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older file" : "new file");
        // The second pass reuses the path, so the database left by the first has to go or the old
        // table could not be created.
        fs::remove(db_path);
        if (older) {
            RawDb raw(db_path);
            raw.exec(TEN_COLUMN_TABLE);
            raw.exec("INSERT INTO downloads (url, output_path, created_at, updated_at)"
                     " VALUES ('u', '/o', '2024-01-02T03:04:05', '2024-01-02T03:04:05')");
            // Confirms that the seed really is in rollback-journal mode; otherwise the conversion
            // check below would prove nothing.
            ASSERT_EQ(read_bytes(db_path)[18], 1);
        }
        {
            Database db(db_path);
            EXPECT_EQ(db.list_all().size(), older ? 1u : 0u);
            db.add("https://example.test/w", "/tmp/w", 1);
            ASSERT_TRUE(db.flush(std::chrono::seconds(30)));
            const std::string header = read_bytes(db_path);
            ASSERT_GE(header.size(), 20u);
            EXPECT_EQ(header[18], 2);
            EXPECT_EQ(header[19], 2);
            EXPECT_EQ(RawDb(db_path).rows("PRAGMA journal_mode")[0][0], "wal");
        }
        // Counted after the `Database` has closed: the older file holds its seeded row plus the
        // one added, the new file just the added one.
        EXPECT_EQ(RawDb(db_path).rows("SELECT count(*) FROM downloads")[0][0], older ? "2" : "1");
        EXPECT_FALSE(fs::exists(dir / "zavri.db-journal"));
    }
}

TEST_F(DatabaseTest, TenColumnFileGainsTheLaterColumnsWithDefaults)
{
    {
        RawDb raw(db_path);
        raw.exec(TEN_COLUMN_TABLE);
        // Values differ from the column defaults wherever a default exists, so a migration that
        // rebuilt rows from defaults would show. Zero threads is the telling case, as the default
        // is 8.
        raw.exec("INSERT INTO downloads (url, output_path, total_size, downloaded, status, threads,"
                 " error, created_at, updated_at) VALUES ('u', '/o', 100, 40, 'Paused', 0, 'e',"
                 " '2024-01-02T03:04:05', '2024-01-02T03:04:06')");
    }
    Database db(db_path);
    EXPECT_EQ(columns_of(db_path), ALL_COLUMNS);

    const auto r = db.get(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "u");
    EXPECT_EQ(r->output_path, "/o");
    EXPECT_EQ(r->total_size, 100);
    EXPECT_EQ(r->downloaded, 40);
    EXPECT_EQ(r->status, "Paused");
    EXPECT_EQ(r->threads, 0);
    EXPECT_EQ(r->error, "e");
    EXPECT_EQ(r->created_at, "2024-01-02T03:04:05");
    EXPECT_EQ(r->updated_at, "2024-01-02T03:04:06");
    EXPECT_EQ(r->started_at, "");
    EXPECT_EQ(r->completed_at, "");
    EXPECT_EQ(r->scheduled_at, "");
    EXPECT_EQ(r->last_speed, 0.0);
    EXPECT_EQ(r->queue_position, 0);
}

// A file of the fourteen-column version: its rows, values and order stay, the
// queue's column and the speed limit's are added last; its waiting rows read
// position 0 and no limit.
TEST_F(DatabaseTest, FourteenColumnFileGainsTheQueuePositionAndSpeedLimit)
{
    {
        RawDb raw(db_path);
        raw.exec(TEN_COLUMN_TABLE);
        // These four additions bring the ten columns to fourteen, in the order `ALL_COLUMNS` lists
        // them.
        raw.exec("ALTER TABLE downloads ADD COLUMN started_at TEXT NOT NULL DEFAULT ''");
        raw.exec("ALTER TABLE downloads ADD COLUMN completed_at TEXT NOT NULL DEFAULT ''");
        raw.exec("ALTER TABLE downloads ADD COLUMN scheduled_at TEXT NOT NULL DEFAULT ''");
        raw.exec("ALTER TABLE downloads ADD COLUMN last_speed REAL NOT NULL DEFAULT 0");
        raw.exec("INSERT INTO downloads (url, output_path, status, created_at, updated_at, scheduled_at,"
                 " last_speed) VALUES ('u', '/o', 'Queued', 't', 't', '2030-01-01T00:00:00', 2.5)");
    }
    Database db(db_path);
    EXPECT_EQ(columns_of(db_path), ALL_COLUMNS);
    const auto r = db.get(1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "Queued");
    EXPECT_EQ(r->scheduled_at, "2030-01-01T00:00:00");
    EXPECT_EQ(r->last_speed, 2.5);
    EXPECT_EQ(r->queue_position, 0);
    EXPECT_EQ(r->speed_limit, 0); // no limit of its own
    // The added columns must be writable as well as readable, so both get a value other than their
    // default.
    db.update(1, {{"queue_position", std::int64_t{7}}, {"speed_limit", std::int64_t{512000}}});
    EXPECT_EQ(db.get(1)->queue_position, 7);
    EXPECT_EQ(db.get(1)->speed_limit, 512000);
}

TEST_F(DatabaseTest, AddFillsDefaultsAndIdsAreNeverReused)
{
    Database db(db_path);
    EXPECT_TRUE(db.list_all().empty());

    const auto a = db.add("https://example.test/1", "/dl/1", 0);
    // Status and schedule time are optional arguments; the calls around this one leave them out
    // and get Queued and an empty time.
    const auto b = db.add("https://example.test/2", "/dl/2", 16, "Scheduled", "2030-05-06T07:08:00");
    const auto c = db.add("https://example.test/3", "/dl/3", 8);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);

    const auto r = db.get(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, a);
    EXPECT_EQ(r->status, "Queued");
    EXPECT_EQ(r->threads, 0); // Auto is stored as chosen, not the column default 8
    EXPECT_EQ(r->total_size, 0);
    EXPECT_EQ(r->downloaded, 0);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->started_at, "");
    EXPECT_EQ(r->completed_at, "");
    EXPECT_EQ(r->scheduled_at, "");
    EXPECT_EQ(r->last_speed, 0.0);
    EXPECT_TRUE(is_timestamp(r->created_at)) << r->created_at;
    // Both stamps of a new record must be the same value, not two readings of the clock that could
    // fall on either side of a second.
    EXPECT_EQ(r->created_at, r->updated_at);

    const auto s = db.get(b);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "Scheduled");
    EXPECT_EQ(s->scheduled_at, "2030-05-06T07:08:00");
    EXPECT_EQ(s->threads, 16);

    std::vector<std::int64_t> order;
    for (const auto& rec : db.list_all())
        order.push_back(rec.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 1}));

    // Deletes the highest id, 3, and still expects 4 next. Taking the largest remaining id plus
    // one would give 3 again, and anything still holding the old id would then reach a different
    // download.
    db.delete_(c);
    EXPECT_EQ(db.add("https://example.test/4", "/dl/4", 1), 4);
    db.delete_(4);
    db.delete_(b);
    db.delete_(a);
    // The table is empty at this point, yet numbering continues at 5, so the counter cannot be
    // derived from the rows present.
    EXPECT_EQ(db.add("https://example.test/5", "/dl/5", 1), 5);
}

TEST_F(DatabaseTest, UpdateSetsFieldsAndUpdatedAtOnlyWhenGivenFields)
{
    const std::string old_stamp = "2001-02-03T04:05:06";
    {
        // The inner scope closes this `Database` first, so the row is in the file before the raw
        // UPDATE below changes it. The second one is opened only afterwards and therefore starts
        // from the old stamp.
        Database first(db_path);
        first.add("https://example.test/f", "/dl/f", 4);
    }
    RawDb(db_path).exec("UPDATE downloads SET updated_at = '" + old_stamp + "'");
    Database db(db_path);
    const std::int64_t id = 1;

    // An empty field list is no write at all: the stamp must stay at the 2001 value.
    db.update(id, {});
    EXPECT_EQ(db.get(id)->updated_at, old_stamp);

    // Writing the value the row already holds still counts as a write.
    db.update(id, {{"status", std::string("Queued")}});
    auto r = db.get(id);
    EXPECT_NE(r->updated_at, old_stamp);
    EXPECT_TRUE(is_timestamp(r->updated_at)) << r->updated_at;

    // 5000000000 does not fit in 32 bits, so a narrowing anywhere on the way would show.
    // `last_speed` is passed as an integer on purpose and has to read back as the real number 0.0.
    db.update(id, {{"total_size", std::int64_t{5000000000}},
                   {"downloaded", std::int64_t{123}},
                   {"last_speed", std::int64_t{0}},
                   {"output_path", std::string("/dl/f.bin")},
                   {"started_at", std::string("2024-06-01T10:00:00")}});
    r = db.get(id);
    EXPECT_EQ(r->total_size, 5000000000);
    EXPECT_EQ(r->downloaded, 123);
    EXPECT_EQ(r->last_speed, 0.0);
    EXPECT_EQ(r->output_path, "/dl/f.bin");
    EXPECT_EQ(r->started_at, "2024-06-01T10:00:00");
    // A column that was not named in the update keeps its value.
    EXPECT_EQ(r->url, "https://example.test/f");

    // 1536.25 has an exact binary form, so plain equality is a fair test of the round trip.
    db.update(id, {{"last_speed", 1536.25}});
    EXPECT_EQ(db.get(id)->last_speed, 1536.25);
}

// The stored texts are in users' history files: the table below is the
// contract, written out rather than derived from the code under test.
TEST_F(DatabaseTest, SetStatusStoresTheFixedTextsAndParsingReadsOnlyThose)
{
    const std::vector<std::pair<DownloadStatus, std::string>> stored = {
        {DownloadStatus::Queued, "Queued"},       {DownloadStatus::Downloading, "Downloading"},
        {DownloadStatus::Paused, "Paused"},       {DownloadStatus::Stopped, "Stopped"},
        {DownloadStatus::Completed, "Completed"}, {DownloadStatus::Failed, "Failed"},
        {DownloadStatus::Scheduled, "Scheduled"},
    };
    // Makes a newly added status fail here until its stored text is written into the table above.
    ASSERT_EQ(stored.size(), ALL_DOWNLOAD_STATUSES.size());
    Database db(db_path);
    const auto id = db.add("https://example.test/s", "/dl/s", 4);
    for (const auto& [status, text] : stored) {
        // The status and its extra fields go in one call; the error text differs per status, so a
        // row left over from the previous round cannot pass.
        db.set_status(id, status, {{"error", std::string("e-" + text)}});
        ASSERT_TRUE(db.flush(std::chrono::seconds(30)));
        EXPECT_EQ(RawDb(db_path).rows("SELECT status, error FROM downloads")[0],
                  (std::vector<std::string>{text, "e-" + text}));
        EXPECT_EQ(parse_status(text), status) << text;
    }
    // Parsing is exact: a change of case, a trailing space or free progress text gives no status
    // instead of a near match.
    for (const char* other : {"", "downloading", "PAUSED", "Completed ", "Merging segments\u2026"})
        EXPECT_EQ(parse_status(other), std::nullopt) << other;
    EXPECT_EQ(auto_selected_text(1), "Auto selected 1 threads");
    for (int n : {1, 2, 16})
        EXPECT_TRUE(is_auto_selected_text(auto_selected_text(n))) << n;
    // There has to be a number between the fixed words, and nothing after them.
    for (const char* other : {"Auto selected  threads", "Auto selected x threads", "Auto selected 2 threads ",
                              "Downloading", "Auto selected threads"})
        EXPECT_FALSE(is_auto_selected_text(other)) << other;
}

// The scheduler's read: exactly the records of one stored status, newest
// first, as list_all would give them.
TEST_F(DatabaseTest, ListWithStatusGivesThoseRecordsNewestFirst)
{
    Database db(db_path);
    std::vector<std::int64_t> scheduled;
    for (int i = 0; i < 6; ++i) {
        const auto id = db.add("https://example.test/" + std::to_string(i), "/dl/" + std::to_string(i), 1);
        if (i % 2 == 0) {
            db.set_status(id, DownloadStatus::Scheduled, {{"scheduled_at", std::string("2030-01-01T00:00:00")}});
            // Inserting at the front builds the newest-first order expected of the listing. In a
            // new file the even rounds give ids 1, 3 and 5, so this ends as 5, 3, 1.
            scheduled.insert(scheduled.begin(), id);
        }
    }
    // The oldest of them, id 1, gets a lower-case status and must drop out of the result, leaving
    // 5, 3.
    db.update(scheduled.back(), {{"status", std::string("scheduled")}}); // not the stored text
    scheduled.pop_back();
    const auto listed = db.list_with_status(DownloadStatus::Scheduled);
    std::vector<std::int64_t> ids;
    for (const auto& r : listed) {
        ids.push_back(r.id);
        EXPECT_EQ(r.scheduled_at, "2030-01-01T00:00:00");
    }
    EXPECT_EQ(ids, scheduled);
    EXPECT_TRUE(db.list_with_status(DownloadStatus::Failed).empty());
}

TEST_F(DatabaseTest, MissingIdsAreNoError)
{
    Database db(db_path);
    const auto id = db.add("https://example.test/m", "/dl/m", 2);
    EXPECT_FALSE(db.get(999).has_value());
    EXPECT_FALSE(db.get(0).has_value());
    // Neither call may throw, and the update must not create a row either: the listing below still
    // has just the one record.
    EXPECT_NO_THROW(db.update(999, {{"status", std::string("Failed")}}));
    EXPECT_NO_THROW(db.delete_(999));
    const auto all = db.list_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, id);
    EXPECT_EQ(all[0].status, "Queued");
}

TEST_F(DatabaseTest, UpdateRejectsNamesThatAreNotColumns)
{
    Database db(db_path);
    const auto id = db.add("https://example.test/x", "/dl/x", 2);
    const auto before = db.get(id);
    // A name has to equal a column name exactly, so other case, a table prefix and SQL fragments
    // are all refused.
    for (const std::string name : {"", "nope", "STATUS", "status = 'Done', url",
                                   "status; DROP TABLE downloads; --", "downloads.status"}) {
        SCOPED_TRACE(name);
        // The valid `error` field comes before the bad name, so names have to be checked before
        // anything is applied. A field-by-field update would leave "x" behind, which the check
        // after the loop would catch.
        EXPECT_THROW(db.update(id, {{"error", std::string("x")}, {name, std::string("y")}}),
                     std::invalid_argument);
    }
    const auto after = db.get(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->error, "");
    EXPECT_EQ(after->updated_at, before->updated_at);
}

TEST_F(DatabaseTest, TextsRoundTripUnchanged)
{
    Database db(db_path);
    const std::vector<std::string> texts = {
        "it's \"quoted\"",
        "a; DROP TABLE downloads; --",
        "'); DELETE FROM downloads; --",
        "Größe – Загрузки – 日本語 – 😀",
        std::string("nul\0inside", 10),
        "",
        std::string(1 << 20, 'x') + "ü",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.substr(0, 40));
        // The text also goes in as status, which shows that `add` stores a status as given, even
        // one `parse_status` does not know.
        const auto id = db.add("https://example.test/?q=" + t, "/dl/" + t, 3, t, t);
        auto r = db.get(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->url, "https://example.test/?q=" + t);
        EXPECT_EQ(r->output_path, "/dl/" + t);
        EXPECT_EQ(r->status, t);
        EXPECT_EQ(r->scheduled_at, t);

        db.update(id, {{"error", t}, {"output_path", t + "/2"}});
        r = db.get(id);
        EXPECT_EQ(r->error, t);
        EXPECT_EQ(r->output_path, t + "/2");
    }
    EXPECT_EQ(db.list_all().size(), texts.size());
}

TEST_F(DatabaseTest, ManyThreadsWritingAtOnceAllSucceed)
{
    Database db(db_path);
    constexpr int THREADS = 12;
    constexpr int UPDATES = 25;
    std::vector<std::int64_t> ids(THREADS);
    // Each worker gets a record of its own, so the final values depend on that worker's order
    // alone and not on how the threads interleave.
    for (auto& id : ids)
        id = db.add("https://example.test/t", "/dl/t", 8, "Downloading");

    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        // `t` is captured by value because the loop changes it while workers are already running;
        // the rest is shared by reference and outlives them through the joins below.
        workers.emplace_back([&, t] {
            // Holds the workers back until all have been created, so that their writes overlap
            // instead of running one after another.
            while (!go)
                std::this_thread::yield();
            try {
                for (int i = 1; i <= UPDATES; ++i) {
                    db.update(ids[t], {{"downloaded", std::int64_t{i}}, {"last_speed", 1.5 * i}});
                    // Mixes full reads in among the writes, five per worker.
                    if (i % 5 == 0)
                        (void)db.list_all();
                }
                const auto extra = db.add("https://example.test/extra", "/dl/e", 1);
                db.delete_(extra);
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole test program, so it
                // is counted and reported here instead.
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    go = true;
    for (auto& w : workers)
        w.join();

    EXPECT_EQ(failures.load(), 0);
    for (auto id : ids) {
        const auto r = db.get(id);
        ASSERT_TRUE(r);
        // The last update has to win: 25 for the bytes and 1.5 * 25 = 37.5 for the speed, a value
        // that is exact in binary.
        EXPECT_EQ(r->downloaded, UPDATES);
        EXPECT_EQ(r->last_speed, 1.5 * UPDATES);
    }
    // Each worker deleted the extra record it had added, so the twelve first records remain.
    EXPECT_EQ(db.list_all().size(), static_cast<std::size_t>(THREADS));
}

// A file that someone else keeps locked holds up no caller: every change
// answers at once and reads see it; the file takes them all once it is free.
TEST_F(DatabaseTest, LockedFileHoldsUpNoCallerAndCatchesUpOnceFree)
{
    Database db(db_path, 500);
    const auto id = db.add("https://example.test/l", "/dl/l", 4);
    const auto gone = db.add("https://example.test/g", "/dl/g", 4);
    // Both records must be in the file before it is locked; the check through the locker below
    // relies on finding the stored status Queued.
    ASSERT_TRUE(db.flush(std::chrono::seconds(30)));

    auto locker = std::make_unique<RawDb>(db_path);
    // Holds the write lock until the ROLLBACK below, so the writer cannot commit anything in
    // between.
    locker->exec("BEGIN EXCLUSIVE");
    db.update(id, {{"status", std::string("Completed")}, {"downloaded", std::int64_t{9}}});
    db.update_soon(id, {{"last_speed", 2.5}});
    db.delete_(gone);
    // Even a new record gets its id while the file is locked, so handing out ids cannot wait for
    // an insert into it.
    const auto added = db.add("https://example.test/n", "/dl/n", 2);
    EXPECT_EQ(db.get(id)->status, "Completed");
    EXPECT_FALSE(db.get(gone));
    EXPECT_EQ(db.list_all().size(), 2u);
    // `flush` reports false when its time runs out with changes still waiting. It does not drop
    // them: they are pending here and reach the file later.
    EXPECT_FALSE(db.flush(std::chrono::milliseconds(700)));
    EXPECT_TRUE(db.writer_stats().pending);
    EXPECT_GE(db.writer_stats().refused, 1u);
    // Read through the locking connection itself, this shows that the file still has the old
    // status while `db` already answers Completed.
    EXPECT_EQ(locker->rows("SELECT status FROM downloads WHERE id = " + std::to_string(id))[0][0], "Queued");

    locker->exec("ROLLBACK");
    locker.reset();
    ASSERT_TRUE(db.flush(std::chrono::seconds(30)));
    // A second `Database` starts from the file, so these checks prove what was stored and not what
    // the first one remembers. The list is newest first: the added record, then the updated one.
    Database reopened(db_path);
    const auto all = reopened.list_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, added);
    EXPECT_EQ(all[1].status, "Completed");
    EXPECT_EQ(all[1].downloaded, 9);
    EXPECT_EQ(all[1].last_speed, 2.5);
}

// Progress is stored at most once per interval per download, state changes
// at once: many progress updates cost a few transactions, not one each.
TEST_F(DatabaseTest, ProgressIsCoalescedAndAStateChangeStoredAtOnce)
{
    // With an interval of one hour, passing time cannot store the progress during the test; only
    // the state change can bring it to the file.
    Database db(db_path, 5000, std::chrono::hours(1));
    const auto id = db.add("https://example.test/p", "/dl/p", 4);
    ASSERT_TRUE(db.flush(std::chrono::seconds(30)));
    // Taken after the flush, so the transactions for adding the record are not counted.
    const auto before = db.writer_stats().transactions;
    for (std::int64_t i = 1; i <= 500; ++i)
        db.update_soon(id, {{"downloaded", i}});
    EXPECT_EQ(db.get(id)->downloaded, 500);
    db.set_status(id, DownloadStatus::Completed);
    RawDb raw(db_path);
    const auto stored = [&] { return raw.rows("SELECT downloaded, status FROM downloads")[0]; };
    // Polls the file instead of calling `flush`, so the state change has to get there without
    // being pushed.
    ASSERT_TRUE(eventually([&] { return stored()[1] == "Completed"; }));
    // One transaction carries both the status and the latest progress: of 500 updates only the
    // last value, 500, is written.
    EXPECT_EQ(db.writer_stats().transactions - before, 1u);
    EXPECT_EQ(stored()[0], "500");
}

TEST_F(DatabaseTest, FileThatIsNoDatabaseFailsAndStaysAsItWas)
{
    std::string binary;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (int i = 0; i < 8192; ++i)
        binary += static_cast<char>(gen() & 0xFF);
    // Three ways to be no database: a file shorter than a database header, one of 4096 bytes whose
    // first 16 nearly match SQLite's signature, and plain noise.
    const std::vector<std::string> contents = {
        "not a database",
        "SQLite format 2\n" + std::string(4080, 'z'),
        binary,
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 16));
        write_bytes(db_path, content);
        try {
            Database db(db_path);
            ADD_FAILURE() << "opened a file that is no database";
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.what(), "file is not a database");
        }
        // A refused file must stay byte for byte the same, as it may be something else of the
        // user's; no rollback journal may be left beside it either.
        EXPECT_EQ(read_bytes(db_path), content);
        EXPECT_FALSE(fs::exists(dir / "zavri.db-journal"));
    }

}

TEST_F(DatabaseTest, UnopenablePathFails)
{
    // The constructor creates a missing file but not a missing folder, and the failed attempt must
    // not leave one behind.
    EXPECT_THROW(Database(dir / "missing" / "zavri.db"), DatabaseError);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

} // namespace

#ifndef _WIN32
// The history and the partial records hold addresses with tokens in them:
// other users of the machine read none of them, new or left by older versions.
TEST(DataPrivacy, DataFolderAndHistoryAreTheirUsersAlone) {
    namespace fs = std::filesystem;
    // Keeps just the read, write and execute bits for owner, group and others, so they compare
    // directly with the octal values below.
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "left open by an older version" : "new");
        zavri::test::TempDir home;
        const zavri::AppPaths expected = zavri::AppPaths::for_home(home.path());
        if (older) {
            fs::create_directories(expected.PARTS_DIR);
            // Set explicitly because the rights of newly created folders depend on the umask of
            // whoever runs the tests.
            fs::permissions(expected.APP_DIR, fs::perms(0755));
            fs::permissions(expected.PARTS_DIR, fs::perms(0755));
            // This temporary creates the history file and closes it at once; only then can its
            // rights be widened as in an older installation.
            zavri::Database{expected.DB_PATH};
            fs::permissions(expected.DB_PATH, fs::perms(0644));
        }
        // Has to come before the `Database`, which does not create missing folders. The rights are
        // checked only after both have run, and must come out the same for new and existing files.
        const zavri::AppPaths paths = zavri::prepare_app_paths(home.path());
        zavri::Database db(paths.DB_PATH);
        EXPECT_EQ(mode(paths.APP_DIR), fs::perms(0700));
        EXPECT_EQ(mode(paths.PARTS_DIR), fs::perms(0700));
        EXPECT_EQ(mode(paths.DB_PATH), fs::perms(0600));
    }
}
#endif
