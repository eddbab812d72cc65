// The queue in the window: the limit from the settings file, the rows' places,
// the context menu's queue entries and the footer's toggle, and the line
// across a restart, against the real engine and the local test server.
#include "WindowFixture.h"

#include "core/settings.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace zavri::test {
namespace {

class QueueWindowTest : public WindowTest {
protected:
    void set_limit(int at_once)
    {
        Settings s = DEFAULTS();
        s["downloads_at_once"] = at_once;
        save_settings(s, paths.SETTINGS_PATH);
        w->apply_preferences();
    }

    // A slow download, added and started as the Add command starts it.
    std::int64_t add_slow(const std::string& name)
    {
        serve_slow("/" + name);
        const std::int64_t id = add_record(server.url("/" + name), dest(name), 1);
        w->c.start(id);
        return id;
    }

    int downloading_rows(const std::vector<std::int64_t>& ids) const
    {
        int n = 0;
        for (const std::int64_t id : ids)
            n += row_status(id) == QLatin1String("Downloading");
        return n;
    }
};

TEST_F(QueueWindowTest, LimitPlacesMenuAndFooter)
{
    set_limit(2);
    const std::vector<std::int64_t> ids = {add_slow("a.bin"), add_slow("b.bin"), add_slow("c.bin"), add_slow("d.bin")};
    const std::int64_t a = ids[0], c = ids[2], d = ids[3];
    EXPECT_EQ(downloading_rows(ids), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return row_status(c) == "Queued #1" && row_status(d) == "Queued #2"; }, 5000))
        << row_status(c).toStdString() << " / " << row_status(d).toStdString();
    EXPECT_EQ(w->queue_label->text(), "Queue: 2 waiting, 2 at once");
    EXPECT_EQ(w->queue_toggle->text(), "Stop queue");

    // The second moves up through the context menu.
    ASSERT_TRUE(run_menu(row_point(d), QStringLiteral("Move up")).has_value());
    EXPECT_TRUE(QTest::qWaitFor([&] { return row_status(d) == "Queued #1" && row_status(c) == "Queued #2"; }, 5000));
    EXPECT_EQ(w->c.queued(), (std::vector<std::int64_t>{d, c}));

    // A paused download gives its place to the first in line.
    select(a);
    w->act(QStringLiteral("pause"));
    EXPECT_TRUE(wait_row_status(d, "Downloading"));
    EXPECT_TRUE(wait_row_status(c, "Queued #1"));

    // Start now runs beyond the limit.
    const auto entries = run_menu(row_point(c), QStringLiteral("Start now"));
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(wait_row_status(c, "Downloading"));
    EXPECT_EQ(w->c.running_count(), 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->queue_label->isVisible(); }, 5000));

    // The footer's toggle holds the line: a resumed download waits.
    QTest::mouseClick(w->queue_toggle, Qt::LeftButton);
    EXPECT_FALSE(w->c.queue_started());
    EXPECT_EQ(w->queue_toggle->text(), "Start queue");
    select(a);
    w->act(QStringLiteral("resume"));
    EXPECT_EQ(stored_status(a), "Queued");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->queue_label->text() == "Queue stopped: 1 waiting"; }, 5000));
    EXPECT_TRUE(wait_row_status(a, "Queued #1"));
    QTest::mouseClick(w->queue_toggle, Qt::LeftButton);
    EXPECT_TRUE(w->c.queue_started());
    EXPECT_EQ(stored_status(a), "Queued"); // three run, two at once: it waits its turn
}

// The line is in the history: a new window on the same home lists it in the
// order the user left it and starts it within the limit; what the close
// paused stays paused.
TEST_F(QueueWindowTest, LineSurvivesARestart)
{
    set_limit(1);
    const std::int64_t a = add_slow("a.bin");
    const std::int64_t b = add_slow("b.bin");
    const std::int64_t c = add_slow("c.bin");
    w->c.move_in_queue(c, -1);
    ASSERT_EQ(w->c.queued(), (std::vector<std::int64_t>{c, b}));

    const auto old_engines = w->c.live_engines();
    w->close();
    EXPECT_EQ(stored_status(a), "Paused");
    w.reset();
    open_window(); // the settings file says one at once

    EXPECT_EQ(row_status(a), "Paused");
    EXPECT_TRUE(wait_row_status(c, "Downloading"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return row_status(b) == "Queued #1"; }, 5000)) << row_status(b).toStdString();
    EXPECT_EQ(w->c.running_count(), 1);

    // The first window's engine, held at its gate, ends before the server does.
    for (const auto& [id, engine] : old_engines)
        engine->cancel();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(old_engines.begin(), old_engines.end(),
                           [](const auto& entry) { return entry.second.use_count() == 1; });
    }, 15000));
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
