// The queue in the window: the limit from the settings file, the rows' places,
// the context menu's queue entries and the footer's toggle, and the line
// across a restart, against the real engine and the local test server.
#include "ModalHelper.h"
#include "WindowFixture.h"

#include "core/settings.h"
#include "ui/AddDownloadDialog.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QLineEdit>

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

    // Adds name through the Add dialog, pressing the button `press` returns
    // (after `prepare`); the new download's id.
    std::int64_t add_through_dialog(const std::string& name, std::function<QAbstractButton*(AddDownloadDialog*)> press,
                                    std::function<void(AddDownloadDialog*)> prepare = {})
    {
        serve_slow("/" + name);
        auto seen = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
            d->url->setText(QString::fromStdString(server.url("/" + name)));
            d->path->setText(QString::fromStdString(dest(name)));
            if (prepare)
                prepare(d);
            press(d)->click();
        });
        w->add();
        EXPECT_TRUE(seen->seen);
        const int last = w->model->rowCount() - 1;
        return last < 0 ? 0 : w->model->at(last).id;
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

// The Add dialog's buttons with one place taken: "Add to queue" waits,
// "Start now" goes beyond the limit, "Add paused" and a time to start record
// the download without starting it; the due time starts it ahead of the line.
TEST_F(QueueWindowTest, AddDialogChoosesHowTheDownloadStarts)
{
    set_limit(1);
    const std::int64_t running = add_slow("running.bin");
    const auto ok = [](AddDownloadDialog* d) { return d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok); };

    const std::int64_t queued = add_through_dialog("queued.bin", ok);
    EXPECT_EQ(stored_status(queued), "Queued");
    EXPECT_EQ(w->c.queued(), (std::vector<std::int64_t>{queued}));

    const std::int64_t now = add_through_dialog("now.bin", [](AddDownloadDialog* d) { return d->start_now; });
    EXPECT_EQ(stored_status(now), "Downloading");
    EXPECT_EQ(w->c.running_count(), 2);

    const std::int64_t paused = add_through_dialog("paused.bin", [](AddDownloadDialog* d) { return d->add_paused; });
    EXPECT_EQ(stored_status(paused), "Paused");
    EXPECT_EQ(row_status(paused), "Paused");
    EXPECT_EQ(w->summary->text(), "Added paused: paused.bin");

    // Scheduled two seconds ahead: recorded with its time, then due at a
    // tick, when it waits ahead of the one queued earlier.
    const QDateTime at = QDateTime::currentDateTime().addSecs(2);
    const std::int64_t later = add_through_dialog("later.bin", ok, [&](AddDownloadDialog* d) {
        d->schedule->setChecked(true);
        d->when->setDateTime(at);
    });
    const std::string iso = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    EXPECT_EQ(stored_status(later), "Scheduled");
    EXPECT_EQ(record(later)->scheduled_at, iso);
    EXPECT_EQ(w->summary->text().toStdString(), "Scheduled for " + QString::fromStdString(iso).replace('T', ' ').toStdString());
    ASSERT_TRUE(wait_status(later, "Queued", 10000));
    EXPECT_EQ(w->c.queued(), (std::vector<std::int64_t>{later, queued}));

    // The one started beyond the limit counts: one ending frees no place.
    w->c.stop(running);
    ASSERT_TRUE(wait_status(running, "Stopped"));
    QTest::qWait(200);
    EXPECT_EQ(stored_status(later), "Queued");
    w->c.stop(now);
    ASSERT_TRUE(wait_status(later, "Downloading"));
    EXPECT_EQ(stored_status(queued), "Queued");
    EXPECT_EQ(stored_status(paused), "Paused");
}

// A redownload while every place is taken waits behind the line, whatever
// place it held when it waited once before.
TEST_F(QueueWindowTest, RedownloadWaitsBehindTheLine)
{
    set_limit(1);
    const std::int64_t old = add_record(server.url("/old.bin"), dest("old.bin"), 1);
    w->c.db.update(old, {{"status", std::string("Completed")}, {"queue_position", std::int64_t{-50}}});
    w->status(old, QStringLiteral("Completed"));
    add_slow("running.bin");
    const std::int64_t waiting = add_slow("waiting.bin");
    serve_slow("/old.bin");
    select(old);
    w->redownload();
    EXPECT_EQ(w->c.queued(), (std::vector<std::int64_t>{waiting, old}));
    EXPECT_TRUE(wait_row_status(old, "Queued #2"));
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
