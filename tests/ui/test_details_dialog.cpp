// The details dialog fed by the controller's signals, over a real history
// database in a temporary directory.
#include "core/DownloadController.h"
#include "support/TempDir.h"
#include "ui/DetailsDialog.h"
#include "ui/format.h"
#include "ui/QtPrinters.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace zavri {
namespace {

using test::TempDir;

// Writes download records into a controller's database, opens dialogs on them, emits the
// controller's signals by hand and reads the widgets back. No transfer is started: the id from
// record() ties a stored row, a dialog and the emitted signals together. Call record() before
// building the dialog, because the constructor fills the widgets from the stored row and later
// changes come through signals or show_speed(). Every test gets a new fixture, so rows and ids do
// not carry over between tests.
class DetailsDialogTest : public ::testing::Test {
protected:
    // Must stay declared before the controller. Members are built in order and destroyed in
    // reverse, so the directory is there when the database path under it is used, and the
    // controller goes first at the end.
    TempDir home{"zavri-details-ui"};
    DownloadController c{home / "zavri.db", EngineOptions{.parts_dir = home / "parts"}};

    // Adds the row, then overwrites its counters so that it looks like a download with a past. The
    // dialog takes its name from the path, not the URL, so a test that needs another name passes
    // another path.
    std::int64_t record(std::int64_t total, std::int64_t downloaded, double speed,
                        const std::string& path = "/data/films/movie.mkv")
    {
        const std::int64_t id = c.db.add("http://127.0.0.1:1/movie.mkv", path, 8);
        c.db.update(id, {{"total_size", total}, {"downloaded", downloaded}, {"last_speed", speed}});
        return id;
    }

    static QStringList row(const QTableWidget* table, int r)
    {
        QStringList cells;
        for (int col = 0; col < table->columnCount(); ++col) {
            cells << (table->item(r, col) ? table->item(r, col)->text() : QStringLiteral("<none>"));
        }
        return cells;
    }
};

TEST_F(DetailsDialogTest, OpensFromTheStoredRecord)
{
    const std::int64_t id = record(0, 0, 2048.0);
    DetailsDialog dialog(id, c);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Download Details — ZAVRI"));
    EXPECT_EQ(dialog.size(), QSize(780, 560));
    EXPECT_FALSE(dialog.isModal());
    EXPECT_EQ(dialog.name->text(), QStringLiteral("movie.mkv"));
    // The bar counts in thousandths, one step for each 0.1%, so 1000 is full and 25.0% is 250.
    EXPECT_EQ(dialog.overall->maximum(), 1000);
    EXPECT_EQ(dialog.overall->value(), 0);
    // A stored total of 0 means the size is not known: a dash stands for the total and no
    // percentage is printed.
    EXPECT_EQ(dialog.overall->format(), QStringLiteral("%1 / —").arg(fmt_size(0))) << "an unknown size";
    // With no signal received yet, the speed comes from the record's last_speed.
    EXPECT_EQ(dialog.info->text(), QStringLiteral("Overall speed: %1/s").arg(fmt_size(2048.0)));

    ASSERT_EQ(dialog.table->columnCount(), 4);
    EXPECT_EQ(dialog.table->rowCount(), 0);
    const QStringList headers = {"Segment", "Downloaded", "Progress", "Status"};
    for (int col = 0; col < 4; ++col) {
        EXPECT_EQ(dialog.table->horizontalHeaderItem(col)->text(), headers[col]);
    }
    EXPECT_TRUE(dialog.table->horizontalHeader()->stretchLastSection());

    // A completed download: full on both sides, no speed, no segments.
    const std::int64_t done = record(5 * 1048576, 5 * 1048576, 0.0);
    DetailsDialog completed(done, c);
    EXPECT_EQ(completed.overall->value(), 1000);
    // QString::arg replaces both %1 markers with the same text, as downloaded and total are equal
    // here.
    EXPECT_EQ(completed.overall->format(), QStringLiteral("%1 / %1 — 100.0%").arg(fmt_size(5 * 1048576.0)));
    EXPECT_EQ(completed.info->text(), QStringLiteral("Overall speed: %1/s").arg(fmt_size(0)));
    EXPECT_EQ(completed.table->rowCount(), 0);

    // No record: the widgets stay empty.
    DetailsDialog missing(9999, c);
    // No row has this id, so the constructor has to cope with a failed lookup.
    EXPECT_TRUE(missing.name->text().isEmpty());
    EXPECT_TRUE(missing.info->text().isEmpty());
}

TEST_F(DetailsDialogTest, FollowsOnlyItsOwnDownloadsProgress)
{
    const std::int64_t a = record(1000, 0, 0.0);
    const std::int64_t b = record(1000, 0, 0.0);
    DetailsDialog da(a, c);
    // Two dialogs share one id and a third has its own. All are connected to the same controller,
    // so each must pick out its signals by id.
    DetailsDialog da2(a, c);
    DetailsDialog db(b, c);

    // The signal takes an int while the database id is 64-bit, hence the cast. Emitted on the
    // dialogs' own thread, the slots run before the emit returns, so the checks need no waiting.
    // 250 of 1000 bytes gives 250 on the bar and 25.0% in the text.
    Q_EMIT c.signals.progress(static_cast<int>(a), 250, 1000, 4096.0, 3.0);
    for (DetailsDialog* d : {&da, &da2}) {
        EXPECT_EQ(d->overall->value(), 250);
        EXPECT_EQ(d->overall->format(),
                  QStringLiteral("%1 / %2 — 25.0%").arg(fmt_size(250), fmt_size(1000)));
        EXPECT_EQ(d->info->text(), QStringLiteral("Overall speed: %1/s").arg(fmt_size(4096.0)));
    }
    EXPECT_EQ(db.overall->value(), 0);

    // More than the total: the bar stops full, the text does not.
    Q_EMIT c.signals.progress(static_cast<int>(b), 1500, 1000, 0.0, 0.0);
    EXPECT_EQ(db.overall->value(), 1000);
    EXPECT_EQ(db.overall->format(), QStringLiteral("%1 / %2 — 150.0%").arg(fmt_size(1500), fmt_size(1000)));
    EXPECT_EQ(da.overall->value(), 250);

    // Unknown total.
    Q_EMIT c.signals.progress(static_cast<int>(a), 777, 0, 1.0, 0.0);
    // A total of 0 must not be divided by. The bar drops from 250 back to 0, while the text still
    // gives the bytes received.
    EXPECT_EQ(da.overall->value(), 0);
    EXPECT_EQ(da.overall->format(), QStringLiteral("%1 / —").arg(fmt_size(777)));

    // Once the window's live figures come, they are the speed shown.
    da.show_speed(0.0, 12);
    EXPECT_EQ(da.info->text(), QStringLiteral("Overall speed: %1/s \u00b7 No data for 12 s").arg(fmt_size(0)));
    // This signal carries a speed of 4096.0, yet the label must keep the zero speed and the 12
    // seconds set by show_speed().
    Q_EMIT c.signals.progress(static_cast<int>(a), 800, 1000, 4096.0, 3.0);
    EXPECT_EQ(da.info->text(), QStringLiteral("Overall speed: %1/s \u00b7 No data for 12 s").arg(fmt_size(0)));
}

TEST_F(DetailsDialogTest, SegmentRowsAppearInOrderOfFirstReport)
{
    const std::int64_t id = record(3000, 0, 0.0);
    const std::int64_t other = record(3000, 0, 0.0);
    DetailsDialog dialog(id, c);
    const int me = static_cast<int>(id);

    // Segment workers report from their own threads; Qt queues the events.
    std::thread worker([&] {
        Q_EMIT c.signals.segment(me, 5, 100, 1000);
        Q_EMIT c.signals.segment(static_cast<int>(other), 7, 1, 10);
        Q_EMIT c.signals.segment(me, 2, 0, 1000);
    });
    // After the join all three events have been posted, but the rows appear only once this thread
    // processes them, so the next check polls.
    worker.join();
    ASSERT_TRUE(test::eventually([&] { return dialog.table->rowCount() == 2; }));
    // Segment indexes count from 0 and the first column from 1, so index 5 reads "6". It has the
    // top row because it reported first; 100 of 1000 bytes is 10.0%.
    EXPECT_EQ(row(dialog.table, 0),
              (QStringList{"6", QStringLiteral("%1 / %2").arg(fmt_size(100), fmt_size(1000)), "10.0%", "Downloading"}));
    EXPECT_EQ(row(dialog.table, 1),
              (QStringList{"3", QStringLiteral("%1 / %2").arg(fmt_size(0), fmt_size(1000)), "0.0%", "Downloading"}));

    // Later events of a segment update its own row; a segment with all its
    // bytes reads "Completed".
    Q_EMIT c.signals.segment(me, 5, 1000, 1000);
    // A segment of unknown size shows 0.0% and is not taken as complete, although 5 is more than
    // 0. Its row goes last despite having the lowest index.
    Q_EMIT c.signals.segment(me, 0, 5, 0);
    ASSERT_EQ(dialog.table->rowCount(), 3);
    EXPECT_EQ(row(dialog.table, 0),
              (QStringList{"6", QStringLiteral("%1 / %1").arg(fmt_size(1000)), "100.0%", "Completed"}));
    EXPECT_EQ(row(dialog.table, 2), (QStringList{"1", QStringLiteral("%1 / %2").arg(fmt_size(5), fmt_size(0)),
                                                 "0.0%", "Downloading"}));
    // The percentage is not capped: 1200 of 1000 reads 120.0%.
    Q_EMIT c.signals.segment(me, 2, 1200, 1000);
    EXPECT_EQ(dialog.table->item(1, 2)->text(), QStringLiteral("120.0%"));
    // Maps a segment index to its table row, which is how later reports find their row: 5 came
    // first, then 2, then 0.
    EXPECT_EQ((std::map<int, int>{{0, 2}, {2, 1}, {5, 0}}), dialog.rows);

    // A closed dialog is only hidden and keeps following.
    dialog.show();
    // Closing must not delete the dialog, which lives on the stack here and is used again below.
    dialog.close();
    Q_EMIT c.signals.segment(me, 9, 1, 2);
    EXPECT_EQ(dialog.table->rowCount(), 4);
}

// The segments' Status follows the download to its end; nothing in the
// window is editable; a folder destination is named as the table names it.
TEST_F(DetailsDialogTest, SegmentStatusFollowsTheDownloadAndCellsAreReadOnly)
{
    const std::int64_t id = record(3000, 0, 0.0, "/data/films/");
    DetailsDialog dialog(id, c);
    // The trailing slash is ignored, so the last folder gives the name.
    EXPECT_EQ(dialog.name->text(), QStringLiteral("films"));
    EXPECT_EQ(dialog.table->editTriggers(), QAbstractItemView::NoEditTriggers);

    Q_EMIT c.signals.segment(id, 0, 1000, 1000);
    Q_EMIT c.signals.segment(id, 1, 400, 1000);
    const auto statuses = [&] {
        return QStringList{dialog.table->item(0, 3)->text(), dialog.table->item(1, 3)->text()};
    };
    EXPECT_EQ(statuses(), (QStringList{"Completed", "Downloading"}));
    // The order matters, as each step starts from the statuses the one before left. "Merging
    // segments…" changes nothing, so "Paused" stays from the first step. The finished segment
    // keeps "Completed" through the failure and the stop, and only the unfinished one changes. The
    // last step completes that one too, though it reported just 400 of 1000 bytes.
    const std::vector<std::pair<std::function<void()>, QStringList>> steps = {
        {[&] { Q_EMIT c.signals.status(id, QStringLiteral("Paused")); }, {"Completed", "Paused"}},
        {[&] { Q_EMIT c.signals.status(id, QStringLiteral("Merging segments\u2026")); }, {"Completed", "Paused"}},
        {[&] { Q_EMIT c.signals.status(id, QStringLiteral("Downloading")); }, {"Completed", "Downloading"}},
        {[&] { Q_EMIT c.signals.stopped(id + 1); }, {"Completed", "Downloading"}}, // another download
        {[&] { Q_EMIT c.signals.failed(id, ErrorKind::HttpStatus, QStringLiteral("HTTP 503")); }, {"Completed", "Failed"}},
        {[&] { Q_EMIT c.signals.stopped(id); }, {"Completed", "Stopped"}},
        {[&] { Q_EMIT c.signals.completed(id, QStringLiteral("/data/films/a.mkv"), 1.0); }, {"Completed", "Completed"}},
    };
    for (const auto& [step, expected] : steps) {
        step();
        EXPECT_EQ(statuses(), expected);
    }

    // A double-click opens no editor.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The rectangle is in viewport coordinates, so the clicks go to the viewport and not to the
    // table itself.
    const QRect cell = dialog.table->visualItemRect(dialog.table->item(1, 1));
    QTest::mouseClick(dialog.table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(dialog.table->viewport(), Qt::LeftButton, {}, cell.center());
    // Qt's default editor for a text cell is a QLineEdit placed inside the viewport, and
    // findChildren searches all levels below the table.
    EXPECT_TRUE(dialog.table->findChildren<QLineEdit*>().isEmpty());
    // The completed signal changed the status only; the byte counts remain as last reported.
    EXPECT_EQ(dialog.table->item(1, 1)->text(), QStringLiteral("%1 / %2").arg(fmt_size(400), fmt_size(1000)));
}

} // namespace
} // namespace zavri
