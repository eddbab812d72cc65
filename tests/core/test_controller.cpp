#include "core/ConnectionPool.h"
#include "core/ControlFile.h"
#include "core/DatabaseError.h"
#include "core/DownloadController.h"
#include "core/DownloadEngine.h"

#include "support/FileBytes.h"
#include "support/Sha256.h"
#include "support/CoreEventLoop.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavri::test::Resource;
using zavri::test::TempDir;
using zavri::test::TestServer;

namespace zavri {
namespace {

using test::ensure_app;
using test::wait_until;

constexpr std::int64_t SMALL = 300000;
constexpr std::int64_t SLOW_SIZE = 8 * 1048576;
constexpr std::int64_t SLOW_RATE = 256 * 1024;

void drain_events()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
}

struct Event {
    std::string name;
    qint64 id = 0;
    std::string text = {};
    qint64 a = 0; // downloaded / done
    qint64 b = 0; // total / expected
    double speed = 0;
    ErrorKind kind = ErrorKind::Network; // failed
};

// Every signal of the controller as it reaches the GUI thread, in order.
class Recorder : public QObject {
public:
    explicit Recorder(DownloadSignals& s)
    {
        connect(&s, &DownloadSignals::probed, this, [this](qint64 id, const ProbeResult& p) {
            events.push_back({"probed", id, p.filename, p.total_size});
        });
        connect(&s, &DownloadSignals::progress, this, [this](qint64 id, qint64 d, qint64 t, double sp, double) {
            events.push_back({"progress", id, {}, d, t, sp});
        });
        connect(&s, &DownloadSignals::segment, this, [this](qint64 id, int index, qint64 done, qint64 expected) {
            events.push_back({"segment", id, std::to_string(index), done, expected});
        });
        connect(&s, &DownloadSignals::status, this,
                [this](qint64 id, const QString& t) { events.push_back({"status", id, t.toStdString()}); });
        connect(&s, &DownloadSignals::path_changed, this,
                [this](qint64 id, const QString& p) { events.push_back({"path_changed", id, p.toStdString()}); });
        connect(&s, &DownloadSignals::completed, this,
                [this](qint64 id, const QString& p, double) { events.push_back({"completed", id, p.toStdString()}); });
        connect(&s, &DownloadSignals::failed, this, [this](qint64 id, ErrorKind kind, const QString& m) {
            Event e{"failed", id, m.toStdString()};
            e.kind = kind;
            events.push_back(std::move(e));
        });
        connect(&s, &DownloadSignals::stopped, this, [this](qint64 id) { events.push_back({"stopped", id}); });
    }

    int count(const std::string& name, std::int64_t id) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.name == name && e.id == id;
        return n;
    }
    const Event* last(const std::string& name, std::int64_t id) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == name && it->id == id)
                return &*it;
        return nullptr;
    }
    // The signals that change what the row shows: statuses and final events.
    std::vector<std::string> lifecycle(std::int64_t id) const
    {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.id != id)
                continue;
            if (e.name == "status")
                out.push_back("status:" + e.text);
            else if (e.name == "completed" || e.name == "failed" || e.name == "stopped")
                out.push_back(e.name);
        }
        return out;
    }

    std::vector<Event> events;
};

// Holds the database's write lock from a connection of its own, as another
// process would; readers still get through.
class WriteLock {
public:
    explicit WriteLock(const fs::path& db_path)
    {
        if (sqlite3_open(db_path.string().c_str(), &db_) != SQLITE_OK
            || sqlite3_busy_timeout(db_, 5000) != SQLITE_OK
            || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot lock the database: " << sqlite3_errmsg(db_);
    }
    ~WriteLock()
    {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    sqlite3* db_ = nullptr;
};

void write_file(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// YYYY-MM-DDTHH:MM:SS
bool is_timestamp(const std::string& s)
{
    const std::string form = "dddd-dd-ddTdd:dd:dd";
    if (s.size() != form.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
            return false;
    return true;
}

class ControllerTest : public ::testing::Test {
public:
    ControllerTest()
    {
        ensure_app();
        server.serve("/small.bin", SMALL, 7);
        Resource slow;
        slow.size = SLOW_SIZE;
        slow.seed = 9;
        slow.rate = SLOW_RATE;
        server.set("/slow.bin", slow);
        Resource missing;
        missing.size = 1000;
        missing.statuses = {{zavri::test::match::all(), 404}};
        server.set("/missing.bin", missing);
        make_controller();
    }

    ~ControllerTest() override
    {
        // No engine may outlive its test: cancel stragglers and let them end.
        if (c && !idle()) {
            ADD_FAILURE() << "engines still live at the end of the test";
            for (const auto& [id, e] : c->live_engines())
                e->cancel();
            idle();
        }
        rec.reset();
        c.reset();
    }

    void make_controller(int busy_timeout_ms = 5000, fs::path parts = {})
    {
        rec.reset();
        c.reset();
        if (parts.empty())
            parts = tmp / "parts";
        c = std::make_unique<DownloadController>(tmp / "zavri.db", EngineOptions{.parts_dir = parts}, nullptr,
                                                 busy_timeout_ms);
        rec = std::make_unique<Recorder>(c->signals);
    }

    bool idle(std::chrono::milliseconds timeout = 30s)
    {
        const bool done = wait_until([&] { return c->live_engines().empty(); }, timeout);
        drain_events();
        return done;
    }

    // A destination typed by the user: a file there is replaced.
    std::int64_t add(const std::string& resource, std::int64_t threads = 1)
    {
        const std::int64_t id = c->add_download(server.url(resource), dest().string(), threads);
        c->set_destination_typed(id, true);
        return id;
    }
    fs::path dest() const { return tmp / "out.bin"; }

    DownloadRecord record(std::int64_t id)
    {
        auto r = c->db.get(id);
        EXPECT_TRUE(r) << "no record " << id;
        return r.value_or(DownloadRecord{});
    }

    bool wait_progress(std::int64_t id, int at_least = 1)
    {
        return wait_until([&] { return rec->count("progress", id) >= at_least; });
    }

    TempDir tmp{"zavri-controller"};
    TestServer server;
    std::unique_ptr<DownloadController> c;
    std::unique_ptr<Recorder> rec;
};

// ---------------------------------------------------------------------------
// Status transitions: one row per trigger of the controller.

struct Transition {
    const char* name;
    const char* resource;
    std::string from; // status written before the trigger; "" removes the record
    std::function<void(ControllerTest&, std::int64_t)> trigger;
    std::string status; // at the end; "" means no record
    std::vector<std::string> signals;
    std::function<void(ControllerTest&, const DownloadRecord&)> check;
};

class StatusTransitions : public ControllerTest {
public:
    void run_row(const Transition& row);
};

void StatusTransitions::run_row(const Transition& row)
{
    SCOPED_TRACE(row.name);
    // Rows share the destination: an earlier row's partial file would be
    // announced as untrusted ("Starting again from zero: …").
    DownloadEngine::delete_partial_files(dest());
    const std::int64_t id = add(row.resource);
    if (row.from.empty())
        c->db.delete_(id);
    else
        c->db.update(id, {{"status", row.from}, {"error", std::string("earlier failure")}, {"last_speed", 42.5}});

    row.trigger(*this, id);
    ASSERT_TRUE(idle());

    const auto got = c->db.get(id);
    if (row.status.empty()) {
        EXPECT_FALSE(got);
    } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, row.status);
        if (row.check)
            row.check(*this, *got);
    }
    EXPECT_EQ(rec->lifecycle(id), row.signals);
    EXPECT_EQ(c->engine(id), nullptr);
}

TEST_F(StatusTransitions, EveryTriggerWritesItsStatusAndSignal)
{
    const auto pause = [](ControllerTest& t, std::int64_t id) { t.c->pause(id); };
    const auto stop = [](ControllerTest& t, std::int64_t id) { t.c->stop(id); };
    const auto start = [](ControllerTest& t, std::int64_t id) { t.c->start(id); };
    const auto untouched = [](ControllerTest&, const DownloadRecord& r) {
        EXPECT_EQ(r.error, "earlier failure");
        EXPECT_EQ(r.last_speed, 42.5);
        EXPECT_EQ(r.started_at, "");
    };
    const auto completed = [](ControllerTest&, const DownloadRecord& r) {
        EXPECT_EQ(r.downloaded, SMALL);
        EXPECT_EQ(r.total_size, SMALL);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.last_speed, 0.0);
        EXPECT_TRUE(is_timestamp(r.started_at)) << r.started_at;
        EXPECT_TRUE(is_timestamp(r.completed_at)) << r.completed_at;
    };
    // Starts and stops once the engine has written its first block.
    const auto start_then_stop = [](ControllerTest& t, std::int64_t id) {
        t.c->start(id);
        ASSERT_TRUE(t.wait_progress(id));
        t.c->stop(id);
        // Until the engine reports the cancellation nothing changes.
        EXPECT_EQ(t.record(id).status, "Downloading");
        EXPECT_NE(t.c->engine(id), nullptr);
    };
    // start on a paused live engine only resumes it; stop then ends it.
    const auto start_live = [](ControllerTest& t, std::int64_t id) {
        t.c->start(id);
        ASSERT_TRUE(t.wait_progress(id));
        t.c->pause(id);
        EXPECT_EQ(t.record(id).status, "Paused");
        t.c->db.update(id, {{"error", std::string("stale")}});
        t.c->start(id);
        const DownloadRecord r = t.record(id);
        EXPECT_EQ(r.status, "Downloading");
        EXPECT_EQ(r.error, "");
        t.c->stop(id);
    };
    const auto remove = [](ControllerTest& t, std::int64_t id) { t.c->remove(id); };
    const auto add_only = [](ControllerTest&, std::int64_t) {};

    const std::vector<Transition> rows = {
        {"add_download", "/small.bin", "Queued", add_only, "Queued", {},
         [](ControllerTest&, const DownloadRecord& r) {
             EXPECT_TRUE(is_timestamp(r.created_at));
             EXPECT_EQ(r.started_at, "");
             EXPECT_EQ(r.downloaded, 0);
         }},
        // A pause that comes once the completion is recorded has nothing to hold.
        {"pause without engine, from Completed", "/small.bin", "Completed", pause, "Completed", {}, untouched},
        {"pause without engine, from Failed", "/small.bin", "Failed", pause, "Paused", {"status:Paused"},
         untouched},
        {"pause without record", "/small.bin", "", pause, "", {"status:Paused"}, {}},
        {"stop without engine, from Paused", "/small.bin", "Paused", stop, "Stopped", {"stopped"}, untouched},
        {"stop without engine, from Completed", "/small.bin", "Completed", stop, "Stopped", {"stopped"},
         untouched},
        {"stop without record", "/small.bin", "", stop, "", {"stopped"}, {}},
        {"start without record", "/small.bin", "", start, "", {}, {}},
        {"start, engine completes", "/small.bin", "Queued", start, "Completed",
         {"status:Downloading", "completed"}, completed},
        {"start of a Completed download downloads again", "/small.bin", "Completed", start, "Completed",
         {"status:Downloading", "completed"}, completed},
        {"start, engine fails", "/missing.bin", "Failed", start, "Failed", {"status:Downloading", "failed"},
         [](ControllerTest& t, const DownloadRecord& r) {
             const Event* failed = t.rec->last("failed", r.id);
             ASSERT_NE(failed, nullptr);
             EXPECT_EQ(failed->text, "HTTP error 404 (Not Found)");
             EXPECT_EQ(failed->kind, ErrorKind::HttpStatus);
             EXPECT_EQ(r.error, failed->text);
             EXPECT_EQ(r.last_speed, 0.0);
             EXPECT_EQ(r.completed_at, "");
         }},
        {"stop, engine live, reports cancelled", "/slow.bin", "Queued", start_then_stop, "Stopped",
         {"status:Downloading", "stopped"},
         [](ControllerTest&, const DownloadRecord& r) {
             EXPECT_EQ(r.last_speed, 0.0);
             EXPECT_GT(r.downloaded, 0);
             EXPECT_EQ(r.total_size, SLOW_SIZE);
         }},
        {"start, engine live", "/slow.bin", "Queued", start_live, "Stopped",
         {"status:Downloading", "status:Paused", "status:Downloading", "stopped"}, {}},
        {"remove", "/small.bin", "Paused", remove, "", {}, {}},
    };
    for (const auto& row : rows) {
        run_row(row);
        if (HasFatalFailure())
            return;
    }
}

// ---------------------------------------------------------------------------

// A destination the user did not type (proposed, or chosen by an earlier
// engine) never replaces a file: the engine takes a free name and the record
// follows it. A typed one is replaced, also after a restart.
TEST_F(ControllerTest, OnlyTypedDestinationsReplaceAFile)
{
    test::write_bytes(dest(), "mine");
    const std::int64_t chosen = c->add_download(server.url("/small.bin"), dest().string(), 1);
    c->start(chosen);
    ASSERT_TRUE(idle());
    const fs::path free = tmp / "out (1).bin";
    EXPECT_EQ(record(chosen).status, "Completed");
    EXPECT_EQ(record(chosen).output_path, free.string());
    EXPECT_EQ(test::read_bytes(dest()), "mine");
    EXPECT_EQ(test::Sha256::of_file(free), TestServer::content_sha256(SMALL, 7));

    const std::int64_t typed = c->add_download(server.url("/small.bin"), dest().string(), 1);
    c->set_destination_typed(typed, true);
    make_controller(); // the mark is kept beside the history
    c->start(typed);
    ASSERT_TRUE(idle());
    EXPECT_EQ(record(typed).status, "Completed");
    EXPECT_EQ(record(typed).output_path, dest().string());
    EXPECT_EQ(test::Sha256::of_file(dest()), TestServer::content_sha256(SMALL, 7));

    // A name the user did not type may not be one of ZAVRI's partial-data names.
    const fs::path hostile = tmp / "big.bin.zavri.part";
    const std::int64_t named = c->add_download(server.url("/small.bin"), hostile.string(), 1);
    c->start(named);
    ASSERT_TRUE(idle());
    EXPECT_EQ(record(named).status, "Failed");
    EXPECT_NE(record(named).error.find("partial data"), std::string::npos) << record(named).error;
    EXPECT_FALSE(fs::exists(hostile));
}

TEST_F(ControllerTest, StartOfPausedEngineResumesItInPlace)
{
    const std::int64_t id = add("/slow.bin");
    c->start(id);
    ASSERT_TRUE(wait_progress(id));
    c->pause(id);
    const auto paused = c->engine(id);
    ASSERT_NE(paused, nullptr);
    c->db.update(id, {{"started_at", std::string("2001-02-03T04:05:06")}, {"error", std::string("old")}});
    drain_events();
    const int before = rec->count("progress", id);

    c->start(id);
    EXPECT_EQ(c->engine(id), paused);
    const DownloadRecord r = record(id);
    EXPECT_EQ(r.status, "Downloading");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.started_at, "2001-02-03T04:05:06");
    // The same transfer goes on: more bytes, counted on from where it was.
    ASSERT_TRUE(wait_progress(id, before + 2));
    EXPECT_EQ(c->engine(id), paused);
    EXPECT_EQ(server.requests("/slow.bin").size(), 2u); // probe and one transfer, no new engine

    c->stop(id);
    ASSERT_TRUE(idle());
    EXPECT_EQ(record(id).status, "Stopped");
}

TEST_F(ControllerTest, SecondStartKeepsFirstStartedAtAndNamesTheThread)
{
    std::string thread_name;
    QObject::connect(
        &c->signals, &DownloadSignals::probed, &c->signals,
        [&](int, const ProbeResult&) {
#ifdef __linux__
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            thread_name = buf;
#endif
        },
        Qt::DirectConnection);

    const std::int64_t id = add("/small.bin");
    c->start(id);
    ASSERT_TRUE(idle());
    const DownloadRecord first = record(id);
    EXPECT_EQ(first.status, "Completed");
    EXPECT_TRUE(is_timestamp(first.started_at));
#ifdef __linux__
    EXPECT_EQ(thread_name, "zavri-" + std::to_string(id));
#endif

    // An earlier first start than this run could produce.
    c->db.update(id, {{"started_at", std::string("2001-02-03T04:05:06")}});
    c->start(id);
    EXPECT_EQ(record(id).started_at, "2001-02-03T04:05:06");
    ASSERT_TRUE(idle());
    EXPECT_EQ(rec->count("completed", id), 2);
    EXPECT_EQ(record(id).started_at, "2001-02-03T04:05:06");
    EXPECT_EQ(record(id).status, "Completed");
}

namespace {

// Holds the engine thread in the final progress event, which comes after the
// engine's last look at a pause or stop request and before `completed`: at_final
// turns true there, and the thread goes on once go does.
void hold_at_final_progress(DownloadSignals& signals, std::atomic<bool>& at_final, std::atomic<bool>& go)
{
    QObject::connect(
        &signals, &DownloadSignals::progress, &signals,
        [&](int, qint64 done, qint64 total, double speed, double) {
            if (done == total && speed == 0.0) {
                at_final = true;
                while (!go)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        Qt::DirectConnection);
}

} // namespace

TEST_F(ControllerTest, StopThatLosesTheRaceToCompletionRecordsCompleted)
{
    const std::int64_t id = add("/small.bin");
    // The final progress event comes after the engine's last look at the stop
    // request and before `completed`: hold the engine thread there.
    std::atomic<bool> at_final{false}, go{false};
    hold_at_final_progress(c->signals, at_final, go);

    c->start(id);
    ASSERT_TRUE(wait_until([&] { return at_final.load(); }));
    c->stop(id);
    go = true;
    ASSERT_TRUE(idle());

    EXPECT_EQ(record(id).status, "Completed");
    EXPECT_EQ(rec->lifecycle(id), (std::vector<std::string>{"status:Downloading", "completed"}));
    EXPECT_EQ(zavri::test::read_bytes(dest()), TestServer::content(SMALL, 7));
}

TEST_F(ControllerTest, PauseAtTheMomentOfCompletionLeavesTheRowCompleted)
{
    const std::int64_t id = add("/small.bin");
    std::atomic<bool> at_final{false}, go{false};
    hold_at_final_progress(c->signals, at_final, go);
    c->start(id);
    ASSERT_TRUE(wait_until([&] { return at_final.load(); }));
    c->pause(id); // past the engine's last gate
    go = true;
    ASSERT_TRUE(idle());
    EXPECT_EQ(record(id).status, "Completed");
    // A pause that arrives once the completion is recorded changes nothing.
    c->pause(id);
    EXPECT_EQ(record(id).status, "Completed");
    EXPECT_FALSE(record(id).completed_at.empty());
    EXPECT_EQ(zavri::test::read_bytes(dest()), TestServer::content(SMALL, 7));
}

TEST_F(ControllerTest, StartMeetingAnEndingEngineStartsAfresh)
{
    const std::int64_t id = add("/small.bin");
    // Hold the first run inside its final handler, after "Completed" is written
    // and before the id leaves the maps, while the window presses Resume.
    std::atomic<int> finals{0};
    QObject::connect(
        &c->signals, &DownloadSignals::completed, &c->signals,
        [&](int, const QString&, double) {
            if (finals++ == 0)
                std::this_thread::sleep_for(300ms);
        },
        Qt::DirectConnection);

    c->start(id);
    ASSERT_TRUE(wait_until([&] { return finals.load() > 0; }));
    c->start(id);
    ASSERT_TRUE(idle());

    // Never "Downloading" with nothing running: the start ran a new engine.
    EXPECT_EQ(finals.load(), 2);
    EXPECT_EQ(record(id).status, "Completed");
}

TEST_F(ControllerTest, CompletionWithUnknownSize)
{
    Resource unsized;
    unsized.size = SMALL;
    unsized.seed = 3;
    unsized.honour_range = false;
    unsized.length_mode = Resource::Length::Chunked;
    server.set("/unsized.bin", unsized);

    const std::int64_t id = add("/unsized.bin", 0);
    c->start(id);
    ASSERT_TRUE(idle());

    const DownloadRecord r = record(id);
    EXPECT_EQ(r.status, "Completed");
    EXPECT_EQ(r.total_size, 0);
    EXPECT_EQ(r.downloaded, 0); // the record's size, which was never learned
    EXPECT_EQ(r.threads, 0);
    EXPECT_EQ(zavri::test::read_bytes(dest()), TestServer::content(SMALL, 3));
    const Event* last = rec->last("progress", id);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->a, SMALL);
    EXPECT_EQ(last->b, 0);
    // One connection carries a file of unknown size: no "Auto selected" text
    // claims more.
    EXPECT_EQ(rec->lifecycle(id),
              (std::vector<std::string>{"status:Downloading", "completed"}));
}

// ---------------------------------------------------------------------------
// remove

TEST_F(ControllerTest, RemoveWhileRunningCancelsSilentlyAndKeepsOrDeletesData)
{
    for (const bool delete_data : {false, true}) {
        SCOPED_TRACE(delete_data ? "with data" : "without data");
        rec->events.clear();
        const std::int64_t id = add("/slow.bin");
        c->start(id);
        ASSERT_TRUE(wait_progress(id));
        // Paused, the engine holds its next block at the gate; the cancel lets
        // it write that block (one more progress event) before it ends.
        c->pause(id);
        std::this_thread::sleep_for(500ms);
        drain_events();
        const auto engine = c->engine(id);
        ASSERT_NE(engine, nullptr);
        const fs::path parts = engine->parts_root();
        const std::size_t seen = rec->events.size();

        c->remove(id, delete_data);
        EXPECT_FALSE(c->db.get(id));
        EXPECT_EQ(c->engine(id), nullptr);
        // The engine thread lets go of its engine when it ends.
        ASSERT_TRUE(wait_until([&] { return engine.use_count() == 1; }));
        drain_events();

        int late_progress = 0;
        for (std::size_t i = seen; i < rec->events.size(); ++i) {
            EXPECT_NE(rec->events[i].name, "stopped");
            EXPECT_NE(rec->events[i].name, "failed");
            late_progress += rec->events[i].name == "progress";
        }
        EXPECT_GE(late_progress, 1);
        EXPECT_FALSE(c->db.get(id)); // the late events wrote nothing back

        const fs::path part = tmp / "out.bin.zavri.part";
        EXPECT_FALSE(fs::exists(dest()));
        EXPECT_EQ(fs::exists(part), !delete_data);
        EXPECT_EQ(fs::exists(parts), !delete_data);
        if (!delete_data) {
            EXPECT_GT(fs::file_size(part), 0u);
        }
        std::error_code ec;
        fs::remove(part, ec);
        fs::remove_all(parts, ec);
    }
}

struct RemoveCase {
    const char* name;
    bool delete_data;
    bool keep_destination;
    bool destination_is_folder;
    bool dest_stays, part_stays, merging_stays, parts_stay;
};

// Removed from the list without its data and added again, the download has
// a new id and finds the record the old one left: it resumes.
TEST_F(ControllerTest, ReAddedAfterARemoveWithoutDataResumes)
{
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        fs::remove(dest());
        const std::int64_t old = add("/slow.bin", threads);
        c->start(old);
        ASSERT_TRUE(wait_until([&] { return rec->count("progress", old) >= 3; }));
        c->stop(old);
        ASSERT_TRUE(wait_until([&] { return c->db.get(old)->status == "Stopped"; }));
        ASSERT_TRUE(idle());
        const fs::path old_parts =
            tmp / "parts" / DownloadEngine::parts_dir_name(old, server.url("/slow.bin"), dest().string());
        const auto left = ControlFile::read(old_parts / ControlFile::NAME);
        ASSERT_TRUE(left.has_value());
        ASSERT_GT(left->ranges.prefix(), 0);
        c->remove(old, false);

        server.update("/slow.bin", [](Resource& r) { r.rate = 0; });
        server.clear_requests();
        const std::int64_t again = add("/slow.bin", threads);
        ASSERT_NE(again, old);
        c->start(again);
        ASSERT_TRUE(wait_until([&] { return c->db.get(again)->status == "Completed"; }));
        ASSERT_TRUE(idle());
        for (const auto& q : server.requests("/slow.bin")) {
            if (q.is_probe())
                continue;
            EXPECT_GE(std::stoll(q.header("Range").substr(6)), left->ranges.prefix()) << q.header("Range");
        }
        EXPECT_TRUE(zavri::test::read_bytes(dest()) == TestServer::content(SLOW_SIZE, 9));
        EXPECT_FALSE(fs::exists(old_parts));
        server.update("/slow.bin", [](Resource& r) { r.rate = SLOW_RATE; });
        c->remove(again, false);
    }
}

// A parts folder that holds nothing goes when its download fails or is removed.
TEST_F(ControllerTest, NoEmptyPartsFolderIsLeftBehind)
{
    const std::int64_t failed = c->add_download(server.url("/missing.bin"), dest().string(), 1);
    c->start(failed);
    ASSERT_TRUE(wait_until([&] { return c->db.get(failed)->status == "Failed"; }));
    ASSERT_TRUE(idle());
    const auto parts_of = [&](std::int64_t id, const std::string& path) {
        return tmp / "parts" / DownloadEngine::parts_dir_name(id, server.url(path), dest().string());
    };
    EXPECT_FALSE(fs::exists(parts_of(failed, "/missing.bin")));

    const std::int64_t left = add("/small.bin");
    fs::create_directories(parts_of(left, "/small.bin")); // as an earlier version left it
    c->remove(left, false);
    EXPECT_FALSE(fs::exists(parts_of(left, "/small.bin")));
    c->remove(failed, false);
}

TEST_F(ControllerTest, RemoveWithoutEngineDeletesWhatItIsAskedTo)
{
    const std::vector<RemoveCase> cases = {
        {"keep data", false, false, false, true, true, true, true},
        {"delete data", true, false, false, false, false, false, false},
        {"delete partial data, keep the destination", true, true, false, true, false, false, false},
        {"destination is a folder", true, false, true, true, false, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const TempDir dir{"zavri-remove"};
        const fs::path out = dir / "file.iso";
        const std::string url = server.url("/file.iso");
        const std::int64_t id = c->add_download(url, out.string(), 4);
        if (k.destination_is_folder)
            fs::create_directories(out / "inner");
        else
            write_file(out, "complete");
        write_file(dir / "file.iso.zavri.part", "partial");
        write_file(dir / "file.iso.zavri.merging", "merging");
        const fs::path parts = tmp / "parts" / DownloadEngine::parts_dir_name(id, url, out.string());
        write_file(parts / "segment_000.part", "segment");

        c->remove(id, k.delete_data, k.keep_destination);

        EXPECT_FALSE(c->db.get(id));
        EXPECT_EQ(fs::exists(out), k.dest_stays);
        EXPECT_EQ(fs::exists(dir / "file.iso.zavri.part"), k.part_stays);
        EXPECT_EQ(fs::exists(dir / "file.iso.zavri.merging"), k.merging_stays);
        EXPECT_EQ(fs::exists(parts), k.parts_stay);
        std::error_code ec;
        fs::remove_all(parts, ec);
    }
    drain_events();
    EXPECT_TRUE(rec->events.empty()); // remove emits nothing
}

// Clear completed: every "Completed" record goes in one step, whatever else
// the history holds stays, and what the controller kept for them is dropped.
TEST_F(ControllerTest, ClearCompletedTakesOnlyTheCompletedRecords)
{
    const std::int64_t done = add("/small.bin");
    const std::int64_t paused = add("/small.bin");
    const std::int64_t also_done = add("/small.bin");
    const std::int64_t failed = add("/small.bin");
    c->db.set_status(done, DownloadStatus::Completed);
    c->db.set_status(paused, DownloadStatus::Paused);
    c->db.set_status(also_done, DownloadStatus::Completed);
    c->db.set_status(failed, DownloadStatus::Failed);
    c->set_request_headers(also_done, {"Cookie: a=b"});
    write_file(dest(), "the finished file");

    EXPECT_EQ(c->clear_completed(), (std::vector<std::int64_t>{done, also_done}));
    EXPECT_FALSE(c->db.get(done));
    EXPECT_FALSE(c->db.get(also_done));
    EXPECT_EQ(record(paused).status, "Paused");
    EXPECT_EQ(record(failed).status, "Failed");
    EXPECT_FALSE(c->has_request_headers(also_done));
    EXPECT_TRUE(fs::exists(dest())); // files stay
    EXPECT_TRUE(c->clear_completed().empty());
    drain_events();
    EXPECT_TRUE(rec->events.empty());
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(ControllerTest, EngineConstructionErrorReachesStartBeforeAnythingIsStored)
{
    write_file(tmp / "not-a-folder", "x");
    make_controller(5000, tmp / "not-a-folder" / "parts");
    const std::int64_t id = add("/small.bin");
    EXPECT_THROW(c->start(id), std::system_error);
    EXPECT_EQ(c->engine(id), nullptr);
    EXPECT_EQ(record(id).status, "Queued");
    EXPECT_EQ(record(id).started_at, "");
    drain_events();
    EXPECT_TRUE(rec->events.empty());
}

// The status the history file holds for id, read past the controller.
std::string stored_status(const fs::path& db_path, std::int64_t id)
{
    sqlite3* db = nullptr;
    std::string status;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(db_path.string().c_str(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT status FROM downloads WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, id);
        if (sqlite3_step(st) == SQLITE_ROW)
            status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return status;
}

// A history file that someone else keeps locked for 10 s holds up no
// download: each runs to its own end and no failure is made of the lock,
// while the file waits; once free it takes every final status. (A progress
// write that met a locked file used to fail the download.)
TEST_F(ControllerTest, AHistoryLockedForTenSecondsFailsNoDownloadAndCatchesUp)
{
    Resource refused;
    refused.size = 1000;
    refused.statuses = {{zavri::test::match::not_probe(), 403}}; // final at once, no retry
    server.set("/refused.bin", refused);
    Resource medium;
    medium.size = 2 * 1048576;
    medium.seed = 5;
    medium.rate = 1024 * 1024;
    server.set("/medium.bin", medium);
    struct Case {
        const char* name;
        const char* resource;
        bool stop;
        const char* signal;
        const char* landed;
    };
    const Case cases[] = {
        {"completes", "/medium.bin", false, "completed", "Completed"},
        {"fails on its own", "/refused.bin", false, "failed", "Failed"},
        {"stopped", "/slow.bin", true, "stopped", "Stopped"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& k : cases) {
        ids.push_back(c->add_download(server.url(k.resource), (tmp / (std::string(k.name) + ".bin")).string(), 2));
        c->set_destination_typed(ids.back(), true);
    }
    ASSERT_TRUE(c->db.flush(30s));

    const auto locked_at = std::chrono::steady_clock::now();
    auto lock = std::make_unique<WriteLock>(tmp / "zavri.db");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        c->start(ids[i]);
        if (cases[i].stop) {
            ASSERT_TRUE(wait_progress(ids[i]));
            c->stop(ids[i]);
        }
    }
    ASSERT_TRUE(idle(60s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rec->count(cases[i].signal, ids[i]), 1);
        EXPECT_EQ(rec->count("failed", ids[i]), std::string(cases[i].signal) == "failed" ? 1 : 0);
        EXPECT_EQ(record(ids[i]).status, cases[i].landed);
        EXPECT_EQ(stored_status(tmp / "zavri.db", ids[i]), "Queued"); // the file still waits
    }
    EXPECT_EQ(zavri::test::read_bytes(tmp / "completes.bin"), TestServer::content(2 * 1048576, 5));

    std::this_thread::sleep_until(locked_at + 10s);
    lock.reset();
    ASSERT_TRUE(c->db.flush(60s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(stored_status(tmp / "zavri.db", ids[i]), cases[i].landed);
    }
    const DownloadRecord done = record(ids[0]);
    EXPECT_EQ(done.downloaded, 2 * 1048576);
    EXPECT_TRUE(is_timestamp(done.completed_at)) << done.completed_at;
}

#ifdef __linux__
int open_descriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Every download of the window draws on one pool: a batch from one server
// reuses warm connections, never holds more open than the cap (idle ones
// included), and an ended download keeps no descriptor: once the pool lets
// its waiting connections go, the process holds what it held before.
TEST_F(ControllerTest, BatchSharesConnectionsUnderTheCapAndKeepsNothing)
{
    constexpr int FILES = 40;
    c->host_limiter().set_max_per_origin(3);
    fs::create_directories(tmp / "batch");
    const int before = open_descriptors();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < FILES; ++i) {
        const std::string path = "/batch" + std::to_string(i) + ".bin";
        server.serve(path, i % 8 == 0 ? (3 << 20) + i : 20000 + i, static_cast<std::uint64_t>(i + 1));
        ids.push_back(c->add_download(server.url(path), (tmp / "batch").string(), 0));
    }
    for (const std::int64_t id : ids)
        c->start(id);
    ASSERT_TRUE(idle(120s));
    for (int i = 0; i < FILES; ++i) {
        ASSERT_EQ(record(ids[static_cast<std::size_t>(i)]).status, "Completed") << i;
        EXPECT_EQ(zavri::test::read_bytes(tmp / "batch" / ("batch" + std::to_string(i) + ".bin")),
                  TestServer::content(i % 8 == 0 ? (3 << 20) + i : 20000 + i, static_cast<std::uint64_t>(i + 1)));
    }
    EXPECT_LE(server.max_open_connections(), 3);
    std::set<int> ports;
    for (const auto& request : server.requests())
        ports.insert(request.remote_port);
    EXPECT_LT(static_cast<int>(ports.size()), FILES / 2) << "connections were not reused across downloads";
    // Each waiting connection: its socket, its client's wake-up pair, and the
    // server's end, which is in this process too (the server closes its end
    // of the others once it has read the client's close).
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before + 4 * 3; }, 15s))
        << open_descriptors() << " > " << before << " + 12";
    c->connection_pool().close_idle();
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; }, 15s)) << open_descriptors() << " > " << before;
}
#endif

} // namespace
} // namespace zavri
