// Getting several links in at once: dropped on the window, pasted as several
// lines into the Add dialog; the batch Add dialog probes them and adds them
// into one folder. Real window, controller, engine and the local test server.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "support/FileBytes.h"
#include "ui/AddDownloadDialog.h"
#include "ui/BatchAddDialog.h"
#include "ui/format.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace zavri::test {
namespace {

using LinksInTest = WindowTest;

// What the batch dialog showed once every probe had answered.
struct BatchSeen {
    // One pair per table row, in row order, holding the texts as displayed rather than raw byte
    // counts.
    std::vector<std::pair<QString, QString>> names_and_sizes;
    QString skipped;
    // Kept apart from the text, because the label's text is recorded whether or not the label is
    // hidden.
    bool skipped_shown = false;
    int most_at_once = 0;
};

// Answers the next batch dialog: waits for the probes, records the rows, puts
// folder into the folder field and presses the button.
std::shared_ptr<SeenModal> answer_batch(BatchSeen& seen, const QString& folder, bool start_all)
{
    // The handler runs after this function has returned, so folder and start_all are copied, while
    // seen is held by reference and must outlive the dialog.
    return on_next_modal<BatchAddDialog>([&seen, folder, start_all](BatchAddDialog* d) {
        const bool answered = QTest::qWaitFor([&] {
            return std::all_of(d->rows().begin(), d->rows().end(), [](const auto& r) { return r.answered; });
        }, 15000);
        // Not an assertion: after a time-out the handler still records the rows and presses the
        // button.
        EXPECT_TRUE(answered);
        for (int r = 0; r < d->table->rowCount(); ++r)
            seen.names_and_sizes.emplace_back(d->table->item(r, BatchAddDialog::COL_NAME)->text(),
                                              d->table->item(r, BatchAddDialog::COL_SIZE)->text());
        seen.skipped = d->skipped->text();
        // isHidden() reports the label's own hidden flag, so the result does not depend on the
        // dialog being on screen.
        seen.skipped_shown = !d->skipped->isHidden();
        seen.most_at_once = d->most_probes_at_once();
        d->folder->setText(folder);
        (start_all ? d->start_all : d->add_to_queue)->click();
    });
}

// The count is checked first, because all_of over an empty history would be true. Each call reads
// the history afresh, so it can be polled.
bool all_completed(MainWindow& w, std::size_t count)
{
    const auto all = w.c.db.list_all();
    return all.size() == count &&
           std::all_of(all.begin(), all.end(), [](const DownloadRecord& r) { return r.status == "Completed"; });
}

TEST_F(LinksInTest, TwoDroppedLinksAreProbedAndStartedIntoOneFolder)
{
    // The last argument is the content seed. It differs per file, so swapped contents would fail
    // the byte comparison at the end.
    server.serve("/a.bin", 300000, 1);
    server.serve("/b.bin", 500000, 2);
    // The events keep only a pointer to this object, so it has to outlive both of them.
    QMimeData mime;
    mime.setUrls({QUrl(QString::fromStdString(server.url("/a.bin"))), QUrl(QString::fromStdString(server.url("/b.bin")))});

    QDragEnterEvent enter(QPoint(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());

    BatchSeen seen;
    const QString folder = QString::fromStdString(dest("batch")); // made when the downloads are added
    // Registered before the drop is sent, so the handler is already waiting whenever the dialog
    // opens.
    auto dialog = answer_batch(seen, folder, true);
    QDropEvent drop(QPointF(200, 200), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &drop);
    // Allows 20 s, longer than the 15 s the handler may spend waiting for probes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->seen && w->c.db.list_all().size() == 2; }, 20000));
    EXPECT_EQ(dialog->title, QStringLiteral("Add Downloads — ZAVRI"));
    // Rows follow the order of the dropped URLs. Sizes count in 1024s: 300000 / 1024 gives "293.0
    // KB".
    const std::vector<std::pair<QString, QString>> expected = {{"a.bin", fmt_size(300000)}, {"b.bin", fmt_size(500000)}};
    EXPECT_EQ(seen.names_and_sizes, expected);
    EXPECT_FALSE(seen.skipped_shown);
    EXPECT_LE(seen.most_at_once, BatchAddDialog::PARALLEL_PROBES);

    ASSERT_TRUE(QTest::qWaitFor([&] { return all_completed(*w, 2); }, 30000));
    EXPECT_EQ(read_bytes(home.path() / "batch" / "a.bin"), TestServer::content(300000, 1));
    EXPECT_EQ(read_bytes(home.path() / "batch" / "b.bin"), TestServer::content(500000, 2));
}

TEST_F(LinksInTest, SeveralLinesPastedIntoTheAddDialogListTheInvalidOnesAndJoinTheQueue)
{
    server.serve("/one.bin", 200000, 3);
    server.serve("/two.bin", 250000, 4);
    // Five lines: a link, a padded non-link, an empty line, a link ending in CR LF, and an ftp
    // address. Two should be added and two reported.
    const QString pasted = QString::fromStdString(server.url("/one.bin")) + QStringLiteral("\n  not a link  \n\n") +
                           QString::fromStdString(server.url("/two.bin")) + QStringLiteral("\r\nftp://old.example/x\n");

    BatchSeen seen;
    // Null until the Add dialog's handler fills it, hence the null check in the wait below.
    std::shared_ptr<SeenModal> batch;
    const QString folder = QString::fromStdString(dest("pasted"));
    auto add = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        // The batch handler is armed from inside the Add dialog's handler, before the paste that
        // leads to the batch dialog.
        batch = answer_batch(seen, folder, false);
        QGuiApplication::clipboard()->setText(pasted);
        d->url->setFocus();
        d->url->paste();
    });
    w->add();
    // Checked without waiting, so add() must have shown the dialog before it returned.
    ASSERT_TRUE(add->seen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return batch && batch->seen && w->c.db.list_all().size() == 2; }, 20000));
    EXPECT_EQ(seen.names_and_sizes.size(), 2u);
    EXPECT_TRUE(seen.skipped_shown);
    // Skipped entries appear trimmed and in pasted order; the empty line is not reported.
    EXPECT_EQ(seen.skipped, QStringLiteral("Skipped, not an HTTP or HTTPS link:\n• not a link\n• ftp://old.example/x"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return all_completed(*w, 2); }, 30000));
    const auto all = w->c.db.list_all(); // newest first
    // The first pasted link is the older record, so the batch was added in pasted order.
    EXPECT_EQ(all[1].url, server.url("/one.bin"));
    EXPECT_EQ(all[0].url, server.url("/two.bin"));
    EXPECT_EQ(read_bytes(home.path() / "pasted" / "one.bin"), TestServer::content(200000, 3));
    EXPECT_EQ(read_bytes(home.path() / "pasted" / "two.bin"), TestServer::content(250000, 4));
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
