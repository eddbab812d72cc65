// The line of waiting downloads: its order as a table of cases, and the
// controller keeping at most N transfers against the local test server.
#include "core/DownloadController.h"
#include "core/queue_order.h"

#include "support/CoreEventLoop.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zavri::test::Resource;
using zavri::test::TempDir;
using zavri::test::TestServer;

namespace zavri {
namespace {

using test::ensure_app;
using test::wait_until;

DownloadRecord waiting(std::int64_t id, std::int64_t position, const char* status = "Queued")
{
    DownloadRecord r;
    r.id = id;
    r.queue_position = position;
    r.status = status;
    return r;
}

std::vector<std::int64_t> ids_of(const std::vector<DownloadRecord>& line)
{
    std::vector<std::int64_t> ids;
    for (const auto& r : line)
        ids.push_back(r.id);
    return ids;
}

TEST(QueueOrder, LinePlacesMovesAndFreePlaces)
{
    // Position first, then id; other statuses are not in line.
    const auto line = queue_order({waiting(5, 2), waiting(1, 9), waiting(3, 2), waiting(4, 0, "Paused"),
                                   waiting(2, -1), waiting(6, 1, "queued")});
    EXPECT_EQ(ids_of(line), (std::vector<std::int64_t>{2, 3, 5, 1}));
    EXPECT_EQ(position_behind(line), 10);
    EXPECT_EQ(position_ahead(line), -2);
    EXPECT_EQ(position_behind({}), 1);
    EXPECT_EQ(position_ahead({}), 1);

    using Changes = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const auto distinct = queue_order({waiting(1, 1), waiting(2, 2), waiting(3, 5)});
    const auto old_file = queue_order({waiting(7, 0), waiting(8, 0), waiting(9, 0)});
    const struct {
        const char* what;
        std::vector<DownloadRecord> line;
        std::int64_t id;
        int step;
        Changes changes;
    } cases[] = {
        {"up swaps with the one ahead", distinct, 2, -1, {{2, 1}, {1, 2}}},
        {"down swaps with the one behind", distinct, 2, 1, {{3, 2}, {2, 5}}},
        {"the first does not move up", distinct, 1, -1, {}},
        {"the last does not move down", distinct, 3, 1, {}},
        {"a long step stops at the end", distinct, 1, 10, {{2, 1}, {3, 2}, {1, 5}}},
        {"not in line", distinct, 4, -1, {}},
        {"equal positions are numbered afresh", old_file, 9, -1, {{8, 2}, {9, 1}}},
    };
    for (const auto& c : cases) {
        Changes got = moved_in_line(c.line, c.id, c.step);
        Changes want = c.changes;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
    }
    // Applied, the changes give the new order.
    std::vector<DownloadRecord> applied = old_file;
    for (const auto& [id, position] : moved_in_line(old_file, 9, -1))
        for (auto& r : applied)
            if (r.id == id)
                r.queue_position = position;
    EXPECT_EQ(ids_of(queue_order(applied)), (std::vector<std::int64_t>{7, 9, 8}));

    EXPECT_EQ(free_places(1, 3, 5), 2);
    EXPECT_EQ(free_places(3, 3, 5), 0);
    EXPECT_EQ(free_places(4, 3, 5), 0); // one started over the limit holds the line
    EXPECT_EQ(free_places(0, 3, 1), 1);
    EXPECT_EQ(free_places(9, 0, 4), 4); // no limit
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_app();
        c = std::make_unique<DownloadController>(home.path() / "zavri.db",
                                                 EngineOptions{.parts_dir = home.path() / "parts"});
        // Each start is told in order, with the number running at that moment.
        QObject::connect(&c->signals, &DownloadSignals::status, &c->signals, [this](qint64 id, const QString& t) {
            if (t == QLatin1String("Downloading")) {
                started.push_back(id);
                most_running = std::max(most_running, c->running_count());
            }
        });
    }
    void TearDown() override
    {
        c->stop_queue(); // no waiting download takes a cancelled one's place
        for (const auto& [id, engine] : c->live_engines())
            engine->cancel();
        EXPECT_TRUE(wait_until([&] { return c->live_engines().empty(); }));
        c.reset();
    }

    std::int64_t add(const std::string& name, std::int64_t size, std::int64_t rate)
    {
        Resource r;
        r.size = size;
        r.rate = rate;
        server.set("/" + name, r);
        return c->add_download(server.url("/" + name), (home.path() / name).string(), 1);
    }
    std::string status(std::int64_t id) const { return c->db.get(id)->status; }

    TempDir home{"zavri-queue"};
    TestServer server;
    std::unique_ptr<DownloadController> c;
    std::vector<std::int64_t> started;
    int most_running = 0;
};

// Five downloads, two at once: never more than two transfer, and they start
// in the order they were asked to, each as another ends.
TEST_F(QueueTest, NeverMoreThanTheLimitAndStartedInOrder)
{
    c->set_max_running(2);
    std::vector<std::int64_t> ids;
    // Added and started one after the other, as the Add command does: an
    // added download waits in line until it is started.
    for (int i = 0; i < 5; ++i) {
        ids.push_back(add("f" + std::to_string(i) + ".bin", 200000, 400000));
        c->start(ids.back());
    }
    EXPECT_EQ(c->running_count(), 2);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{ids[2], ids[3], ids[4]}));
    EXPECT_EQ(status(ids[2]), "Queued");

    ASSERT_TRUE(wait_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return status(id) == "Completed"; });
    }, 60s));
    EXPECT_EQ(started, ids);
    EXPECT_LE(most_running, 2);
    EXPECT_TRUE(c->queued().empty());
}

// Pausing, stopping and failing all free a place; moving changes who takes
// it; start_now runs beyond the limit; a stopped queue starts no one.
TEST_F(QueueTest, PlacesFreedMovedAndTakenOverTheLimit)
{
    c->set_max_running(1);
    std::vector<std::int64_t> ids;
    for (const char* name : {"a.bin", "b.bin", "d.bin", "e.bin"}) {
        ids.push_back(add(name, 8 << 20, 64 << 10));
        c->start(ids.back());
    }
    const std::int64_t a = ids[0], b = ids[1], d = ids[2], e = ids[3];
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{b, d, e}));
    Resource missing;
    missing.statuses = {{zavri::test::match::all(), 404}};
    server.set("/gone.bin", missing);
    // An added download waits behind the others until it is started, and
    // starting it keeps its place.
    const std::int64_t gone = c->add_download(server.url("/gone.bin"), (home.path() / "gone.bin").string(), 1);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{b, d, e, gone}));
    c->start(gone);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{b, d, e, gone}));

    c->move_in_queue(gone, -3);
    c->move_in_queue(e, -1);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{gone, b, e, d}));

    // a pauses: gone takes its place, fails, and b takes that place.
    c->pause(a);
    ASSERT_TRUE(wait_until([&] { return status(gone) == "Failed" && status(b) == "Downloading"; }));
    EXPECT_EQ(c->running_count(), 1);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{e, d}));

    // Over the limit on request; the line waits until both places are free.
    c->start_now(d);
    EXPECT_EQ(status(d), "Downloading");
    EXPECT_EQ(c->running_count(), 2);
    c->stop(b);
    ASSERT_TRUE(wait_until([&] { return status(b) == "Stopped"; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(status(e), "Queued");

    // A stopped queue holds e even with a free place; a resume joins the line.
    c->stop_queue();
    c->stop(d);
    ASSERT_TRUE(wait_until([&] { return status(d) == "Stopped"; }));
    c->start(a);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{e, a}));
    EXPECT_EQ(c->running_count(), 0);
    c->start_queue();
    EXPECT_EQ(status(e), "Downloading");
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{a}));

    // A due download waits ahead of the others.
    const std::int64_t due = add("due.bin", 8 << 20, 64 << 10);
    c->db.update(due, {{"status", std::string("Scheduled")}});
    c->start_due(due);
    EXPECT_EQ(c->queued(), (std::vector<std::int64_t>{due, a}));
    EXPECT_LE(most_running, 2);
}

} // namespace
} // namespace zavri
