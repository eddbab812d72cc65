// The Schedule command and the scheduler tick of the main window, on a real
// controller, a real history file and the local test server.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "core/DownloadEngine.h"
#include "ui/ScheduleDialog.h"

#include <QDateTime>
#include <QDateTimeEdit>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QElapsedTimer>

namespace fs = std::filesystem;

namespace zavri::test {
namespace {

using SchedulingTest = WindowTest;

QString iso(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Runs the Schedule command; the dialog is accepted at `when` (or at the time
// it opened with), or rejected when accept is false. Returns what opened.
std::shared_ptr<SeenModal> run_schedule(MainWindow& w, std::optional<QDateTime> when, bool accept = true,
                                        QDateTime* opened_at = nullptr)
{
    auto seen = on_next_modal<ScheduleDialog>([when, accept, opened_at](ScheduleDialog* d) {
        if (opened_at != nullptr)
            *opened_at = d->when->dateTime();
        if (when)
            d->when->setDateTime(*when);
        if (accept)
            d->accept();
        else
            d->reject();
    });
    w.schedule();
    return seen;
}

TEST_F(SchedulingTest, WithoutSelectionTheCommandOnlyTellsTheUser)
{
    add_record("http://127.0.0.1:9/x", dest("x.bin"));
    select_none();
    auto box = answer_next_box(QMessageBox::Ok);
    w->schedule();
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->class_name, "QMessageBox");
    EXPECT_EQ(box->title, "Schedule");
    EXPECT_EQ(box->text, "Select a download first.");
    EXPECT_EQ(box->icon, QMessageBox::Information);
    EXPECT_EQ(w->summary->text(), "Ready");
}

TEST_F(SchedulingTest, AcceptedUnchangedSchedulesFiveMinutesAhead)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x", dest("x.bin"), 0, "Completed");
    select(id);
    const QDateTime before = QDateTime::currentDateTime();
    QDateTime opened;
    auto seen = run_schedule(*w, std::nullopt, true, &opened);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, QStringLiteral("Schedule Download \u2014 ZAVRI"));

    const auto r = record(id);
    EXPECT_EQ(r->status, "Scheduled");
    const QDateTime stored = QDateTime::fromString(QString::fromStdString(r->scheduled_at), Qt::ISODate);
    ASSERT_TRUE(stored.isValid()) << r->scheduled_at;
    EXPECT_EQ(QString::fromStdString(r->scheduled_at), iso(opened));
    EXPECT_GE(before.secsTo(stored), 299);
    EXPECT_LE(before.secsTo(stored), 302);
    EXPECT_EQ(row_status(id), "Scheduled");
    EXPECT_EQ(w->summary->text(), "Scheduled for " + QString::fromStdString(r->scheduled_at).replace('T', ' '));

    // Not due: the ticks leave it waiting.
    QTest::qWait(1300);
    EXPECT_EQ(stored_status(id), "Scheduled");
    EXPECT_TRUE(w->c.live_engines().empty());
}

TEST_F(SchedulingTest, CancelChangesNothing)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x", dest("x.bin"), 0, "Paused");
    select(id);
    const auto before = record(id);
    auto seen = run_schedule(*w, QDateTime::currentDateTime().addSecs(-60), false);
    ASSERT_TRUE(seen->seen);
    const auto after = record(id);
    EXPECT_EQ(after->status, "Paused");
    EXPECT_EQ(after->scheduled_at, "");
    EXPECT_EQ(after->updated_at, before->updated_at);
    EXPECT_EQ(row_status(id), "Paused");
    EXPECT_EQ(w->summary->text(), "Ready");
}

TEST_F(SchedulingTest, APastTimeStartsAtTheNextTick)
{
    const std::int64_t size = 250000;
    server.serve("/past.bin", size, 5);
    const std::int64_t id = add_record(server.url("/past.bin"), dest("past.bin"), 0, "Stopped");
    select(id);
    const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
    ASSERT_TRUE(run_schedule(*w, past)->seen);
    EXPECT_EQ(record(id)->scheduled_at, iso(past).toStdString());
    EXPECT_EQ(row_status(id), "Scheduled");

    // Within about one tick the download runs, and then finishes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored_status(id) != "Scheduled"; }, 2500));
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(fs::file_size(dest("past.bin")), static_cast<std::uintmax_t>(size));
    EXPECT_TRUE(wait_row_status(id, "Completed")) << row_status(id).toStdString();
    // The schedule stays in the record after it has served, and is not run again.
    EXPECT_EQ(record(id)->scheduled_at, iso(past).toStdString());
    QTest::qWait(1300);
    EXPECT_EQ(stored_status(id), "Completed");
}

TEST_F(SchedulingTest, DueDownloadsStartNewestFirst)
{
    serve_slow("/a.bin");
    serve_slow("/b.bin");
    serve_slow("/c.bin");
    const std::int64_t a = add_record(server.url("/a.bin"), dest("a.bin"), 1);
    const std::int64_t b = add_record(server.url("/b.bin"), dest("b.bin"), 1);
    const std::int64_t later = add_record(server.url("/c.bin"), dest("c.bin"), 1);
    const std::string past = iso(QDateTime::currentDateTime().addSecs(-5)).toStdString();
    const std::string future = iso(QDateTime::currentDateTime().addSecs(3600)).toStdString();
    w->c.db.update(a, {{"status", std::string("Scheduled")}, {"scheduled_at", past}});
    w->c.db.update(b, {{"status", std::string("Scheduled")}, {"scheduled_at", past}});
    w->c.db.update(later, {{"status", std::string("Scheduled")}, {"scheduled_at", future}});

    std::vector<int> started;
    const auto spy = QObject::connect(&w->c.signals, &DownloadSignals::status, w.get(), [&](qint64 id, const QString& s) {
        if (s == "Downloading")
            started.push_back(id);
    });
    w->check_schedules(); // no event is processed in between: one tick, in order
    QObject::disconnect(spy);
    EXPECT_EQ(started, (std::vector<int>{static_cast<int>(b), static_cast<int>(a)}));
    EXPECT_EQ(stored_status(a), "Downloading");
    EXPECT_EQ(stored_status(b), "Downloading");
    EXPECT_EQ(row_status(b), "Downloading");
    EXPECT_EQ(stored_status(later), "Scheduled");
    EXPECT_EQ(w->c.live_engines().size(), 2u);
}

TEST_F(SchedulingTest, OnlyParsableDueTimesOfScheduledRecordsStart)
{
    struct Case {
        std::string status;
        std::string scheduled_at;
        bool starts;
    };
    const std::string future = iso(QDateTime::currentDateTime().addSecs(3600)).toStdString();
    const Case cases[] = {
        {"Scheduled", "2020-01-01T00:00:00", true},
        {"Scheduled", "2020-01-01 00:00:00", true},
        {"Scheduled", "2020-01-01", true},
        {"Scheduled", "", false},
        {"Scheduled", "not a time", false},
        {"Scheduled", "2020-13-45T99:00:00", false},
        {"Scheduled", future, false},
        {"scheduled", "2020-01-01T00:00:00", false}, // the status must match exactly
        {"Paused", "2020-01-01T00:00:00", false},
    };
    std::vector<std::int64_t> ids;
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "/s" + std::to_string(n++) + ".bin";
        serve_slow(name);
        const std::int64_t id = add_record(server.url(name), dest(name.substr(1)), 1);
        w->c.db.update(id, {{"status", c.status}, {"scheduled_at", c.scheduled_at}});
        ids.push_back(id);
    }
    w->check_schedules();
    QTest::qWait(1300); // and the timer's own ticks
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        const std::string now = stored_status(ids[i]);
        if (c.starts)
            EXPECT_EQ(now, "Downloading") << c.status << " / " << c.scheduled_at;
        else
            EXPECT_EQ(now, c.status) << c.status << " / " << c.scheduled_at;
        EXPECT_EQ(w->c.engine(ids[i]) != nullptr, c.starts) << c.scheduled_at;
    }
}

// A running download cannot be "Scheduled" and go on transferring: it is
// stopped first, its partial data kept, and starts from that data when due.
TEST_F(SchedulingTest, ARunningDownloadScheduledStopsFirstAndContinuesWhenDue)
{
    const std::int64_t id = start_running("busy.bin");
    ASSERT_NE(w->c.engine(id), nullptr);
    const std::string started_at = record(id)->started_at;
    select(id);
    ASSERT_TRUE(run_schedule(*w, std::nullopt)->seen); // five minutes ahead
    ASSERT_TRUE(wait_status(id, "Scheduled"));
    EXPECT_TRUE(wait_row_status(id, "Scheduled"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->c.engine(id) == nullptr; }, 5000)) << "nothing runs";
    EXPECT_FALSE(record(id)->scheduled_at.empty());

    // Nothing transfers while it waits; its bytes stay on disk.
    const auto at = record(id)->downloaded;
    EXPECT_GT(at, 0);
    QTest::qWait(1200);
    EXPECT_EQ(record(id)->downloaded, at);
    EXPECT_EQ(stored_status(id), "Scheduled");
    EXPECT_TRUE(fs::exists(dest("busy.bin.zavri.part")));

    // When the time comes it goes on from there.
    w->c.db.update(id, {{"scheduled_at", iso(QDateTime::currentDateTime().addSecs(-1)).toStdString()}});
    ASSERT_TRUE(wait_status(id, "Downloading", 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return record(id)->downloaded > at; }, 10000));
    EXPECT_EQ(record(id)->started_at, started_at);
}

TEST_F(SchedulingTest, ADatabaseFailureEndsOnlyThatTick)
{
    const std::int64_t size = 100000;
    server.serve("/late.bin", size, 2);
    const std::int64_t id = add_record(server.url("/late.bin"), dest("late.bin"), 0);
    w->c.db.update(id, {{"status", std::string("Scheduled")}, {"scheduled_at", std::string("2020-01-01T00:00:00")}});

    // The history becomes unreadable for a while: the ticks fail quietly.
    const fs::path aside = paths.APP_DIR / "aside.db";
    fs::rename(paths.DB_PATH, aside);
    fs::create_directory(paths.DB_PATH);
    EXPECT_NO_THROW(w->check_schedules());
    QTest::qWait(1300);
    EXPECT_TRUE(w->c.live_engines().empty());

    // Once it is back, the next tick starts the due download.
    fs::remove(paths.DB_PATH);
    fs::rename(aside, paths.DB_PATH);
    ASSERT_TRUE(wait_status(id, "Completed", 15000));
    EXPECT_EQ(fs::file_size(dest("late.bin")), static_cast<std::uintmax_t>(size));
}

// A due download whose start cannot work (its parts folder cannot be made)
// fails with the reason, shown in its row without a box, and is not tried
// again on later ticks; the other due downloads still start.
TEST_F(SchedulingTest, AStartThatCannotWorkFailsOnceWithItsReason)
{
    server.serve("/ok.bin", 1000, 3);
    const std::int64_t ok = add_record(server.url("/ok.bin"), dest("ok.bin"), 1);
    const std::int64_t doomed = add_record(server.url("/ok.bin"), dest("doomed.bin"), 1);
    for (const std::int64_t id : {ok, doomed})
        w->c.db.update(id, {{"status", std::string("Scheduled")}, {"scheduled_at", std::string("2020-01-01T00:00:00")}});
    // Only the doomed download's parts folder is in the way.
    const fs::path blocker = paths.PARTS_DIR / DownloadEngine::parts_dir_name(doomed, server.url("/ok.bin"), dest("doomed.bin"));
    write_file(blocker, "a file where a folder must go");

    auto box = answer_next_box(QMessageBox::Ok, false, 300);
    w->check_schedules();
    QTest::qWait(400);
    EXPECT_FALSE(box->seen); // no box: the row tells
    const auto r = record(doomed);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "Failed");
    EXPECT_FALSE(r->error.empty());
    EXPECT_EQ(status_tip(doomed).toStdString(), r->error);
    EXPECT_EQ(row_status(doomed), "Failed");
    ASSERT_TRUE(wait_status(ok, "Completed"));

    // Later ticks leave it alone.
    QTest::qWait(2500);
    EXPECT_EQ(stored_status(doomed), "Failed");
}

// A history file that someone else keeps locked does not hold the tick: the
// due download starts and ends from memory, and the file catches up once free.
TEST_F(SchedulingTest, ALockedHistoryFileDoesNotHoldTheTick)
{
    server.serve("/busy.bin", 100000, 4);
    const std::int64_t id = add_record(server.url("/busy.bin"), dest("busy.bin"), 0);
    w->c.db.update(id, {{"status", std::string("Scheduled")}, {"scheduled_at", std::string("2020-01-01T00:00:00")}});
    w->scheduler->stop();
    ASSERT_TRUE(w->c.db.flush(std::chrono::seconds(30)));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(paths.DB_PATH.string().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NO_THROW(w->check_schedules());
    EXPECT_TRUE(wait_status(id, "Completed", 15000));
    EXPECT_FALSE(w->c.db.flush(std::chrono::milliseconds(200))); // the file still waits
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    ASSERT_TRUE(w->c.db.flush(std::chrono::seconds(30)));
    EXPECT_EQ(Database(paths.DB_PATH).get(id)->status, "Completed");
}

TEST_F(SchedulingTest, SchedulingAgainReplacesTheTime)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x", dest("x.bin"), 0, "Paused");
    select(id);
    const QDateTime first = QDateTime::currentDateTime().addDays(2);
    const QDateTime second = QDateTime::currentDateTime().addDays(3);
    ASSERT_TRUE(run_schedule(*w, first)->seen);
    ASSERT_TRUE(run_schedule(*w, second)->seen);
    EXPECT_EQ(record(id)->scheduled_at, iso(second).toStdString());
    EXPECT_EQ(w->summary->text(), "Scheduled for " + iso(second).replace('T', ' '));
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
