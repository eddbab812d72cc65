// The window's live figures against the test server: a transfer that goes
// silent shows its speed gone and how long nothing came, between events too;
// a download held back by the per-host cap shows the connections it has.
#include "ui/WindowFixture.h"

#include <QLabel>

#include <chrono>

namespace zavri::test {
namespace {

using namespace std::chrono_literals;

class LiveFiguresTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Long enough that the stall, not the read time-out, is what shows.
        network.read_timeout = 120s;
        w.reset();
        open_window();
    }
    QString cell(std::int64_t id, int column) const { return w->row_text(id, column); }
};

TEST_F(LiveFiguresTest, SilentTransferShowsNoSpeedAndHowLongNothingCame)
{
    Resource r;
    r.size = 8 << 20;
    r.rate = 512 << 10;
    r.stall_after = 256 << 10;
    r.stall_for = 120s;
    server.set("/stall.bin", r);
    const std::int64_t id = add_record(server.url("/stall.bin"), dest("stall.bin"), 1);
    w->c.start(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_SPEED) != QStringLiteral("\u2014"); }, 20000))
        << "bytes never showed a speed";

    // No event comes any more; the window's own tick has to tell.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_STATUS).startsWith("No data for"); }, 30000))
        << cell(id, MainWindow::COL_STATUS).toStdString();
    EXPECT_EQ(cell(id, MainWindow::COL_SPEED), QStringLiteral("\u2014")) << "a silent transfer has no speed";
    EXPECT_EQ(cell(id, MainWindow::COL_TIME), QStringLiteral("\u2014")) << "and no time left";
    EXPECT_TRUE(w->summary->text().contains("at 0.0 B/s")) << w->summary->text().toStdString();
    EXPECT_TRUE(w->summary->text().contains("No data for")) << w->summary->text().toStdString();
    // The count goes on while the silence lasts.
    const QString first = cell(id, MainWindow::COL_STATUS);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_STATUS) != first; }, 10000));
    EXPECT_EQ(stored_status(id), "Downloading");

    // Pausing ends the count: the row says what it is again.
    w->c.pause(id);
    EXPECT_TRUE(wait_row_status(id, QStringLiteral("Paused")));
}

TEST_F(LiveFiguresTest, CappedHostShowsConnectionsInUseOfPlanned)
{
    w->c.host_limiter().set_max_per_origin(3);
    serve_slow("/capped.bin", 32 << 20, 32 << 10);
    const std::int64_t id = add_record(server.url("/capped.bin"), dest("capped.bin"), 8);
    EXPECT_EQ(cell(id, MainWindow::COL_THREADS), QStringLiteral("8")) << "as chosen, before it runs";
    w->c.start(id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_THREADS) == QStringLiteral("3 of 8"); }, 20000))
        << cell(id, MainWindow::COL_THREADS).toStdString();
    w->c.pause(id);
    EXPECT_TRUE(wait_row_status(id, QStringLiteral("Paused")));
    // A download that no longer runs shows the count it was given.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_THREADS) == QStringLiteral("8"); }, 5000))
        << cell(id, MainWindow::COL_THREADS).toStdString();
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
