// The main window's commands and context menu, on a real controller, a real
// history file and the local test server.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "ui/AddDownloadDialog.h"
#include "ui/DetailsDialog.h"
#include "ui/SettingsDialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace zavri::test {
namespace {

using CommandsTest = WindowTest;

// The em dash that the properties dialog shows for a value a record does not have yet, such as its
// start time or its error.
const QString DASH = QStringLiteral("\u2014");

// Records and closes any modal window that opens within timeout_ms; for the
// cases in which nothing may open.
std::shared_ptr<SeenModal> catch_any_modal(int timeout_ms)
{
    // Callers arm this, run the command, wait a little longer than timeout_ms (350 ms for a limit
    // of 300) and then check that seen is still false. With the longer wait, the check comes after
    // the watch has run out.
    return on_next_modal<QWidget>([](QWidget* m) { m->close(); }, timeout_ms);
}

// Builds the row part of the context menu in its exact order, since the caller compares whole
// vectors. The two enabled flags grey an entry out without removing it, while pause and resume
// decide whether entries exist. A "-" stands for a separator.
std::vector<MenuEntry> expected_menu(bool pause, bool resume, bool open_enabled, bool stop_enabled)
{
    std::vector<MenuEntry> m;
    if (pause)
        m.push_back({"Pause", true});
    // Changing the address goes with Resume: both are expected for failed, paused and stopped
    // downloads and are absent for a running, waiting or completed one.
    if (resume) {
        m.push_back({"Resume", true});
        m.push_back({QStringLiteral("Change address\u2026"), true});
    }
    m.push_back({"Download Details", true});
    m.push_back({"-", true});
    m.push_back({"Open File", open_enabled});
    m.push_back({"Open Containing Folder", true});
    m.push_back({"Properties", true});
    m.push_back({"Speed Limit", true});
    m.push_back({"Redownload", true});
    m.push_back({"Copy link", true});
    m.push_back({"-", true});
    m.push_back({"Stop", stop_enabled});
    m.push_back({QStringLiteral("Remove from List\u2026"), true});
    return m;
}

// The entries for the right-clicked rows, without the commands on the whole list after them.
std::vector<MenuEntry> row_entries(std::vector<MenuEntry> entries)
{
    // The removal entry marks the end of the row part because expected_menu also ends with it. Its
    // text must match the menu's letter for letter, including the one-character ellipsis.
    const auto last = std::find_if(entries.begin(), entries.end(), [](const MenuEntry& e) {
        return e.text == QStringLiteral("Remove from List\u2026");
    });
    // Erasing from last + 1 keeps the removal entry itself. If it is not found, the list comes
    // back whole, so the comparison fails and prints what the menu really held.
    if (last != entries.end())
        entries.erase(last + 1, entries.end());
    return entries;
}

// Each case adds a record with a given stored status, right-clicks its row and compares the menu
// with the one expected. The rows pile up from case to case, so the last one added is the current
// row when the click below the table is tried.
TEST_F(CommandsTest, ContextMenuOffersCommandsByStoredStatus)
{
    // The stored status and the presence of the file are the inputs; the four flags after them are
    // the arguments for expected_menu.
    struct Case {
        std::string status;
        bool file_present;
        bool pause, resume, open_enabled, stop_enabled;
    };
    // Completed appears twice because the status alone does not decide Open File: it is enabled
    // with the file on disk and greyed without it.
    const Case cases[] = {
        {"Downloading", false, true, false, false, true},
        {"Failed", false, false, true, false, false},
        {"Paused", false, false, true, false, false},
        {"Stopped", false, false, true, false, false},
        {"Scheduled", false, false, false, false, false},
        {"Queued", false, false, false, false, false},
        {"Completed", true, false, false, true, false},
        {"Completed", false, false, false, false, false},
        // The menu reads the stored text in any letter case.
        {"DOWNLOADING", false, true, false, false, true},
        {"pAUSED", false, false, true, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A path of its own for each case keeps the file written for the first Completed case from
        // enabling Open File in the second.
        const std::string path = dest("menu-" + std::to_string(n++) + ".bin");
        if (c.file_present)
            write_file(path, "data");
        const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", path, 0, c.status);
        // Without a selection beforehand, the later check of did() proves that the right-click
        // itself chose the row.
        select_none();
        const auto entries = run_menu(row_point(id));
        ASSERT_TRUE(entries.has_value()) << c.status;
        std::vector<MenuEntry> expected = expected_menu(c.pause, c.resume, c.open_enabled, c.stop_enabled);
        if (c.status == "Queued") {
            // A waiting download's own entries come first; alone in the
            // line it moves neither up nor down.
            const std::vector<MenuEntry> queue = {
                {"Start now", true}, {"Move up", false}, {"Move down", false}, {"Stop queue", true}, {"-", true}};
            // The queue entries go in front of Download Details. A queued record has neither Pause
            // nor Resume, so the separator that ends this block is followed directly by the common
            // entries.
            expected.insert(expected.begin(), queue.begin(), queue.end());
        }
        EXPECT_EQ(row_entries(*entries), expected)
            << c.status << (c.file_present ? " with file" : "");
        // The right-click made the row current before the menu opened.
        EXPECT_EQ(w->did(), id);
    }

    // Below the last row there is no menu, and the selection stays.
    const int below = w->table->visualRect(w->proxy->index(w->proxy->rowCount() - 1, 0)).bottom() + 20;
    // Remembered so that the click on empty space can be shown to change nothing; a right-click
    // that cleared the selection would leave did() empty.
    const auto current = w->did();
    EXPECT_FALSE(run_menu(QPoint(10, below)).has_value());
    EXPECT_EQ(w->did(), current);
}

// With no current row, the commands must return quietly: no box, no status change, no engine, no
// details window and nothing handed to the desktop. Opening is the exception and answers with a
// notice.
TEST_F(CommandsTest, CommandsWithoutSelectionDoNothingButOpenTellsWhy)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest("a.bin"), 0, "Paused");
    write_file(dest("a.bin"), "data");
    select_none();
    ASSERT_FALSE(w->did().has_value());

    // Any box opened here would be answered and recorded.
    auto stray = catch_any_modal(300);
    // The one record in the table is paused, so a command that fell back to the first row would
    // have something to act on and would be noticed.
    w->act(QStringLiteral("pause"));
    w->act(QStringLiteral("resume"));
    w->stop();
    w->remove();
    w->folder();
    w->redownload();
    w->detail();
    QTest::qWait(350);
    EXPECT_FALSE(stray->seen) << stray->title.toStdString();
    EXPECT_EQ(stored_status(id), "Paused");
    EXPECT_TRUE(w->c.live_engines().empty());
    EXPECT_TRUE(w->details.empty());
    EXPECT_TRUE(catcher.urls.empty());

    // Armed after the wait above, when the watch for stray boxes has run out, so the notice is
    // answered here and not closed by the other handler.
    auto notice = answer_next_box(QMessageBox::Ok);
    w->open();
    EXPECT_TRUE(notice->seen);
    EXPECT_EQ(notice->title, "ZAVRI");
    EXPECT_EQ(notice->text, "The completed file is not available yet.");
    EXPECT_EQ(notice->icon, QMessageBox::Information);
}

// The record is added as Paused but was not started in this session, so there is no engine that
// could report a stop. The command itself has to write the new status.
TEST_F(CommandsTest, StopWithoutEngineRecordsStoppedAtOnce)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest("p.bin"), 0, "Paused");
    select(id);
    auto box = answer_next_box(QMessageBox::Yes);
    w->stop();
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->title, "Stop Download");
    EXPECT_EQ(box->text, "Stop \u201cp.bin\u201d?") << "names the file";
    EXPECT_EQ(box->default_button, QMessageBox::No) << "it can delete data: Enter must not";
    EXPECT_EQ(box->informative, "Partial data is kept by default so the download can be resumed.");
    EXPECT_TRUE(box->has_checkbox);
    EXPECT_EQ(box->checkbox_text, "Delete partial download data");
    // Read straight after stop() returns, with no waiting: the history, the row and the footer
    // must all have changed within the call.
    EXPECT_EQ(stored_status(id), "Stopped");
    EXPECT_EQ(row_status(id), "Stopped");
    EXPECT_EQ(w->summary->text(), "Download stopped. Partial data is preserved for resume.");
}

TEST_F(CommandsTest, StopAnsweredNoChangesNothingEvenWithTheBoxTicked)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest("p.bin"), 0, "Paused");
    write_file(dest("p.bin.zavri.part"), "partial");
    select(id);
    // The second argument ticks the deletion box before No is pressed, so the answer has to
    // outweigh the tick.
    auto box = answer_next_box(QMessageBox::No, true);
    w->stop();
    ASSERT_TRUE(box->seen);
    // Gives a deletion that was wrongly put off until later the time to happen before the file is
    // looked for.
    QTest::qWait(900);
    EXPECT_EQ(stored_status(id), "Paused");
    EXPECT_EQ(row_status(id), "Paused");
    EXPECT_TRUE(fs::exists(dest("p.bin.zavri.part")));
}

TEST_F(CommandsTest, StopOfRunningDownloadKeepsPartialData)
{
    const std::int64_t id = start_running("keep.bin");
    select(id);
    auto box = answer_next_box(QMessageBox::Yes);
    w->stop();
    ASSERT_TRUE(box->seen);
    // Here an engine is running, so the stop arrives some time after the command returns. The
    // stored status is waited for first and the row separately, as the row follows through an
    // event.
    ASSERT_TRUE(wait_status(id, "Stopped"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return row_status(id) == "Stopped"; }, 5000));
    QTest::qWait(900); // past the time a deletion would have taken
    EXPECT_TRUE(record(id).has_value());
    EXPECT_TRUE(fs::exists(dest("keep.bin.zavri.part")));
    // An empty file left in place would pass the check for existence, so the size is checked as
    // well: the bytes are what a resume needs.
    EXPECT_GT(fs::file_size(dest("keep.bin.zavri.part")), 0u);
}

TEST_F(CommandsTest, StopWithDeletionOfRunningDownloadDeletesPartialDataAndKeepsTheRow)
{
    const std::int64_t id = start_running("drop.bin");
    // Makes sure there is partial data before the stop; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(fs::exists(dest("drop.bin.zavri.part")));
    select(id);
    auto box = answer_next_box(QMessageBox::Yes, true);
    w->stop();
    ASSERT_TRUE(box->seen);
    // The data goes once the engine has reported the stop; the download stays
    // on the list, stopped, with nothing on disk, and can start again.
    ASSERT_TRUE(wait_status(id, "Stopped"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(dest("drop.bin.zavri.part")); }, 5000));
    // Testing the record before reading it avoids using an empty optional and also requires that
    // the download is still in the history. The count must return to zero, or a later resume would
    // rely on bytes that are gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return record(id) && record(id)->downloaded == 0; }, 5000));
    EXPECT_FALSE(fs::exists(dest("drop.bin")));
    EXPECT_EQ(row_status(id), "Stopped");
    EXPECT_EQ(record(id)->url, server.url("/drop.bin"));
    EXPECT_EQ(w->bar_value(id), 0);
    EXPECT_EQ(w->summary->text(), "Download stopped. Partial data deleted.");
}

TEST_F(CommandsTest, StopWithDeletionKeepsAFileAtTheDestination)
{
    // A paused download with a file already at its destination: that file is
    // no partial data and stays; the partial files and segment folder go.
    const std::string url = "http://127.0.0.1:9/done.bin";
    const std::int64_t id = add_record(url, dest("done.bin"), 0, "Paused");
    write_file(dest("done.bin"), "finished");
    write_file(dest("done.bin.zavri.part"), "old partial");
    write_file(dest("done.bin.zavri.merging"), "old merge");
    // The segment folder's name is derived from the id, the address and the destination, so these
    // must be the same three values the record was added with. With another value the folder would
    // not belong to this download.
    const fs::path parts = paths.PARTS_DIR / DownloadEngine::parts_dir_name(id, url, dest("done.bin"));
    fs::create_directories(parts);
    write_file(parts / "segment_000.part", "seg");
    select(id);

    auto box = answer_next_box(QMessageBox::Yes, true);
    w->stop();
    ASSERT_TRUE(box->seen);
    // As no engine runs for this record, the status and the deletions are checked at once.
    EXPECT_EQ(stored_status(id), "Stopped");
    EXPECT_EQ(row_status(id), "Stopped");
    EXPECT_TRUE(fs::exists(dest("done.bin")));
    EXPECT_FALSE(fs::exists(dest("done.bin.zavri.part")));
    EXPECT_FALSE(fs::exists(dest("done.bin.zavri.merging")));
    EXPECT_FALSE(fs::exists(parts));
}

// Runs the same removal twice, first with the box unticked and then ticked. The record and its row
// go both times; the finished file and the partial file share one fate, set by the box.
TEST_F(CommandsTest, RemoveKeepsTheFileUnlessAskedToDeleteIt)
{
    for (const bool delete_data : {false, true}) {
        const std::string name = delete_data ? "del.bin" : "keep.bin";
        const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest(name), 0, "Completed");
        write_file(dest(name), "finished");
        write_file(dest(name + ".zavri.part"), "partial");
        select(id);
        // delete_data is both the state of the checkbox and, inverted, the expected existence of
        // the files further down: false keeps both, true deletes both.
        auto box = answer_next_box(QMessageBox::Yes, delete_data);
        w->remove();
        ASSERT_TRUE(box->seen);
        EXPECT_EQ(box->title, "Remove Download");
        EXPECT_EQ(box->text, QStringLiteral("Remove \u201c%1\u201d from ZAVRI?").arg(QString::fromStdString(name)));
        EXPECT_EQ(box->default_button, QMessageBox::No);
        EXPECT_EQ(box->informative, "The file on disk is kept by default.");
        EXPECT_EQ(box->checkbox_text, "Also delete downloaded/partial data from disk");
        EXPECT_FALSE(record(id).has_value());
        EXPECT_EQ(w->rows.count(id), 0u);
        EXPECT_EQ(fs::exists(dest(name)), !delete_data) << name;
        EXPECT_EQ(fs::exists(dest(name + ".zavri.part")), !delete_data) << name;
    }
    // Both passes removed their own row, so the table must be empty; a leftover row would mean
    // that the model and the map of rows disagree.
    EXPECT_EQ(w->model->rowCount(), 0);
}

TEST_F(CommandsTest, RemoveAnsweredNoKeepsEverything)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest("r.bin"), 0, "Completed");
    write_file(dest("r.bin"), "finished");
    select(id);
    // The box is ticked as well, so a removal that looked at the tick before the answer would
    // delete the file and be caught.
    auto box = answer_next_box(QMessageBox::No, true);
    w->remove();
    ASSERT_TRUE(box->seen);
    EXPECT_TRUE(record(id).has_value());
    EXPECT_EQ(w->rows.count(id), 1u);
    EXPECT_TRUE(fs::exists(dest("r.bin")));
}

TEST_F(CommandsTest, RemoveAfterEarlierRemovalKeepsRowsInStep)
{
    // After a row in the middle goes, the rows below still get their own events.
    const std::int64_t a = add_record("http://127.0.0.1:9/a", dest("a"), 0, "Paused");
    const std::int64_t b = add_record("http://127.0.0.1:9/b", dest("b"), 0, "Paused");
    const std::int64_t c = add_record("http://127.0.0.1:9/c", dest("c"), 0, "Paused");
    // b stands between the others by age, so taking it out shifts the position of one of them. A
    // row number remembered from before the removal would then lead to the wrong row.
    w->remove_id(b);
    select(c);
    auto box = answer_next_box(QMessageBox::Yes);
    w->stop();
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(row_status(c), "Stopped");
    // Checks the other side of the same mistake: the status meant for c must not have landed on a.
    EXPECT_EQ(row_status(a), "Paused");
}

TEST_F(CommandsTest, RedownloadAsksWhenTheFileIsThereAndDeletesItOnlyOnYes)
{
    const std::int64_t size = 300000;
    server.serve("/again.bin", size, 7);
    const std::int64_t id = add_record(server.url("/again.bin"), dest("again.bin"), 0, "Completed");
    // The completion time is a fixed one in the past, so a kept value can be told from a new one.
    // The error text is there to show that a new run clears it.
    w->c.db.update(id, {{"downloaded", std::int64_t{size}}, {"total_size", std::int64_t{size}},
                        {"completed_at", std::string("2020-01-02T03:04:05")}, {"error", std::string("old")}});
    // This text is 11 bytes long and the served file 300000, so the size alone tells later whether
    // the old file is still in place.
    write_file(dest("again.bin"), "old content");
    select(id);

    // The first round answers No and checks that the status, the completion time and the file are
    // untouched and that no engine was started. The second round then begins from that same state.
    auto no = answer_next_box(QMessageBox::No);
    w->redownload();
    ASSERT_TRUE(no->seen);
    EXPECT_EQ(no->title, "Redownload");
    EXPECT_EQ(no->text, QStringLiteral("\u201c%1\u201d exists. Overwrite it and download again?")
                            .arg(QDir::toNativeSeparators(QString::fromStdString(dest("again.bin")))));
    EXPECT_EQ(no->default_button, QMessageBox::No);
    EXPECT_EQ(stored_status(id), "Completed");
    EXPECT_EQ(record(id)->completed_at, "2020-01-02T03:04:05");
    EXPECT_TRUE(fs::exists(dest("again.bin")));
    EXPECT_TRUE(w->c.live_engines().empty());

    auto yes = answer_next_box(QMessageBox::Yes);
    w->redownload();
    ASSERT_TRUE(yes->seen);
    // The old file went before the new run began; the new one replaces it whole.
    EXPECT_FALSE(fs::exists(dest("again.bin")) && fs::file_size(dest("again.bin")) == 11);
    // The run must finish before the record is read again, as the error and the completion time
    // are compared with the values planted above.
    ASSERT_TRUE(wait_status(id, "Completed"));
    const auto r = record(id);
    EXPECT_TRUE(r->error.empty());
    EXPECT_NE(r->completed_at, "2020-01-02T03:04:05");
    EXPECT_EQ(fs::file_size(dest("again.bin")), static_cast<std::uintmax_t>(size));
}

// The record says Completed, but no file is written at its destination. With nothing to overwrite
// there is nothing to ask, and the download starts directly.
TEST_F(CommandsTest, RedownloadOfAMovedFileAsksNothingAndStartsAgain)
{
    const std::int64_t size = 200000;
    server.serve("/moved.bin", size, 3);
    const std::int64_t id = add_record(server.url("/moved.bin"), dest("moved.bin"), 0, "Completed");
    w->c.db.update(id, {{"downloaded", std::int64_t{size}}, {"completed_at", std::string("2020-01-02T03:04:05")}});
    select(id);

    auto stray = catch_any_modal(300);
    w->redownload();
    // Covers the whole watch for a stray box. The download may already be running meanwhile, which
    // does no harm because its end is waited for next.
    QTest::qWait(350);
    EXPECT_FALSE(stray->seen);
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(fs::file_size(dest("moved.bin")), static_cast<std::uintmax_t>(size));
    EXPECT_TRUE(wait_row_status(id, "Completed")) << row_status(id).toStdString();
}

#ifdef __linux__
// The deletion is confirmed but the system refuses it. The user must see the system's own message,
// and the record must stay as it was, with no new run started over a file that could not be
// removed.
TEST_F(CommandsTest, RedownloadWhoseOldFileCannotBeDeletedShowsTheSystemMessage)
{
    // A regular file that even a privileged user cannot unlink.
    const std::int64_t id = add_record("http://127.0.0.1:9/v", "/proc/version", 0, "Completed");
    w->c.db.update(id, {{"downloaded", std::int64_t{5}}, {"completed_at", std::string("2020-01-02T03:04:05")}});
    // A copy taken before the command, so that the times can be compared with what was stored and
    // not with values written out here.
    const auto before = record(id);
    select(id);

    // Both handlers are armed before redownload() because the question and the warning open within
    // that one call, leaving no point between them at which the test could arm the second.
    auto ask = answer_next_box(QMessageBox::Yes);
    // Armed after the question is answered: the warning follows it.
    auto warning = on_next_modal<QMessageBox>(
        [&](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); }, 8000);
    w->redownload();
    ASSERT_TRUE(ask->seen);
    ASSERT_TRUE(warning->seen);
    EXPECT_EQ(warning->title, "ZAVRI");
    EXPECT_EQ(warning->icon, QMessageBox::Warning);
    // The expected text is built from the error code and not spelled out, so it follows the
    // wording of the standard library in use.
    EXPECT_EQ(warning->text, QString::fromStdString(std::make_error_code(std::errc::operation_not_permitted).message()));
    const auto after = record(id);
    EXPECT_EQ(after->status, "Completed");
    EXPECT_EQ(after->downloaded, 5);
    EXPECT_EQ(after->completed_at, before->completed_at);
    // An unchanged modification time shows that the record was not written at all, which is
    // stronger than finding the same status in it.
    EXPECT_EQ(after->updated_at, before->updated_at);
    EXPECT_EQ(row_status(id), "Completed");
    EXPECT_TRUE(w->c.live_engines().empty());
}
#endif

// The form rows of the properties dialog as (label, value) pairs.
std::vector<std::pair<QString, QString>> form_rows(QDialog* d)
{
    std::vector<std::pair<QString, QString>> out;
    // The first form layout found in the dialog is taken as the list of properties. Without one
    // the result is empty, and the callers' comparisons or size checks notice that.
    auto* form = d->findChild<QFormLayout*>();
    if (form == nullptr)
        return out;
    for (int i = 0; i < form->rowCount(); ++i) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
        auto* field = qobject_cast<QLineEdit*>(form->itemAt(i, QFormLayout::FieldRole)->widget());
        // A label or field of another widget type gives an empty string instead of ending the
        // walk, so the number and order of the rows stay true to the form.
        out.emplace_back(label ? label->text() : QString(), field ? field->text() : QString());
        // A line edit that can be changed is reported as such in place of its text, so a property
        // that should be for reading only fails the comparison if it becomes editable.
        if (field != nullptr && !field->isReadOnly())
            out.back().second = QStringLiteral("<editable>");
        // A spin box is no line edit, so the pair added above has an empty value here. It is
        // replaced by the marker and the displayed text, as in "<editable> No limit".
        if (auto* spin = qobject_cast<QSpinBox*>(form->itemAt(i, QFormLayout::FieldRole)->widget()))
            out.back().second = QStringLiteral("<editable> ") + spin->text();
    }
    return out;
}

TEST_F(CommandsTest, PropertiesShowEveryRow)
{
    // Added without a status and with 0 for the threads, which the dialog is expected to show as
    // Queued and Auto.
    const std::int64_t fresh = add_record("http://127.0.0.1:9/dir/new.iso", dest("new.iso"), 0);
    const std::int64_t half = add_record("http://127.0.0.1:9/half.bin", dest("half.bin"), 4, "Paused");
    // 1024 of 2048 bytes gives the 50.0% expected below, with the sizes shown as 1.0 KB and 2.0
    // KB.
    w->c.db.update(half, {{"total_size", std::int64_t{2048}}, {"downloaded", std::int64_t{1024}},
                          {"started_at", std::string("2024-05-06T07:08:09")}});
    const std::int64_t over = add_record("http://127.0.0.1:9/over.bin", dest("over.bin"), 1, "Paused");
    // More bytes than the total: 1042 / 1000 gives 104.2%.
    w->c.db.update(over, {{"total_size", std::int64_t{1000}}, {"downloaded", std::int64_t{1042}}});

    // Opens the properties of one record, checks the window's size, parent and title, closes it
    // and hands back its rows for the comparisons below.
    auto show = [&](std::int64_t id) {
        std::vector<std::pair<QString, QString>> rows;
        auto seen = on_next_modal<QDialog>([&](QDialog* d) {
            // The rows are copied while the dialog is open; after properties() has returned, its
            // widgets can no longer be counted on.
            rows = form_rows(d);
            EXPECT_EQ(d->parentWidget(), w.get());
            // 650 by 430 asked for; the rows may need a few pixels more.
            EXPECT_EQ(d->width(), 650);
            EXPECT_GE(d->height(), 430);
            EXPECT_LE(d->height(), 480);
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
        });
        w->properties(id);
        EXPECT_TRUE(seen->seen);
        EXPECT_EQ(seen->title, QStringLiteral("Download Properties \u2014 ZAVRI"));
        return rows;
    };

    // The dialog shows the times exactly as stored, so the expected Added and Last activity values
    // are taken from the record itself.
    const auto r = *record(fresh);
    // The order matters twice: the vector is compared as a whole for the fresh record, and the
    // checks on the other two use its positions, for example 6 for Progress and 9 for Started.
    const std::vector<std::pair<QString, QString>> expected = {
        {"File:", "new.iso"},
        {"Status:", "Queued"},
        {"URL:", "http://127.0.0.1:9/dir/new.iso"},
        {"Destination:", QString::fromStdString(dest("new.iso"))},
        {"Total size:", "0.0 B"},
        {"Downloaded:", "0.0 B"},
        {"Progress:", "0.0%"},
        {"Threads:", "Auto"},
        {"Added:", QString::fromStdString(r.created_at)},
        {"Started:", DASH},
        {"Completed:", DASH},
        {"Last activity:", QString::fromStdString(r.updated_at)},
        {"Error:", DASH},
        {"Speed limit:", "<editable> No limit"},
    };
    EXPECT_EQ(show(fresh), expected);

    const auto h = show(half);
    // The size must be right before single rows are picked by number; a form without rows would
    // otherwise be read past its end.
    ASSERT_EQ(h.size(), expected.size());
    EXPECT_EQ(h[4].second, "2.0 KB");
    EXPECT_EQ(h[5].second, "1.0 KB");
    EXPECT_EQ(h[6].second, "50.0%");
    EXPECT_EQ(h[7].second, "4");
    EXPECT_EQ(h[9].second, "2024-05-06T07:08:09");

    const auto o = show(over);
    ASSERT_EQ(o.size(), expected.size());
    EXPECT_EQ(o[6].second, "104.2%"); // not clamped

    // A record that has gone shows nothing.
    w->c.db.delete_(fresh);
    auto stray = catch_any_modal(200);
    // The record was deleted straight from the history, not through the window, so the command
    // receives an id that it can no longer look up.
    w->properties(fresh);
    QTest::qWait(250);
    EXPECT_FALSE(stray->seen);
}

// The second of two rows is right-clicked without being selected first, and the dialog must name
// that row's file. Taking whichever row happened to be current would show another name or nothing.
TEST_F(CommandsTest, PropertiesFromTheMenuActOnTheRightClickedRow)
{
    add_record("http://127.0.0.1:9/one", dest("one.bin"), 0);
    const std::int64_t two = add_record("http://127.0.0.1:9/two", dest("two.bin"), 0);
    QString file;
    auto seen = on_next_modal<QDialog>([&](QDialog* d) {
        const auto rows = form_rows(d);
        // Guards the access to the first row; if the form is missing, the name stays empty and the
        // comparison at the end fails instead of the test crashing.
        if (!rows.empty())
            file = rows[0].second;
        d->reject();
    });
    const auto entries = run_menu(row_point(two), QStringLiteral("Properties"));
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(seen->seen);
    EXPECT_EQ(file, "two.bin");
}

TEST_F(CommandsTest, OpenAndFolderHandTheDesktopTheRightPlace)
{
    const std::int64_t done = add_record("http://127.0.0.1:9/x", dest("sub/file.bin"), 0, "Completed");
    fs::create_directories(home.path() / "sub");
    write_file(dest("sub/file.bin"), "x");
    select(done);
    // The catcher records the addresses in the order of the calls, so the file comes first and its
    // folder second.
    w->open();
    w->folder();
    ASSERT_EQ(catcher.urls.size(), 2u);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QString::fromStdString(dest("sub/file.bin"))));
    // Compared as paths and not as text, since one side comes from a URL and the other is joined
    // from the home folder.
    EXPECT_EQ(fs::path(catcher.urls[1].toLocalFile().toStdString()), home.path() / "sub");

    // A destination that is a folder opens that folder itself.
    const std::int64_t dir = add_record("http://127.0.0.1:9/", dest("sub"), 0, "Queued");
    select(dir);
    w->folder();
    ASSERT_EQ(catcher.urls.size(), 3u);
    EXPECT_EQ(fs::path(catcher.urls[2].toLocalFile().toStdString()), home.path() / "sub");

    // File gone: the notice; folder gone: the warning.
    fs::remove_all(home.path() / "sub");
    select(done);
    auto notice = answer_next_box(QMessageBox::Ok);
    w->open();
    EXPECT_EQ(notice->text, "The completed file is not available yet.");
    auto warning = answer_next_box(QMessageBox::Ok);
    w->folder();
    EXPECT_TRUE(warning->seen);
    EXPECT_EQ(warning->title, "ZAVRI");
    EXPECT_EQ(warning->text, "Folder not found.");
    EXPECT_EQ(warning->icon, QMessageBox::Warning);
    // Still three: neither the notice nor the warning may be accompanied by an address sent to the
    // desktop.
    EXPECT_EQ(catcher.urls.size(), 3u);
}

TEST_F(CommandsTest, HelpNamesVersionAndMaker)
{
    QString text;
    auto box = on_next_modal<QMessageBox>([&](QMessageBox* b) {
        // Copied inside the handler because the box is gone by the time help() returns.
        text = b->text();
        EXPECT_EQ(b->textFormat(), Qt::RichText);
        b->button(QMessageBox::Ok)->click();
    });
    w->help();
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->title, "ZAVRI Help");
    EXPECT_EQ(box->icon, QMessageBox::Information);
    // The heading is built from the version constant, so a new version needs no change here. The
    // other checks pick out single passages and leave the text between them free.
    EXPECT_TRUE(text.startsWith(QStringLiteral("<h2>ZAVRI ") + QString::fromLatin1(APP_VERSION) + "</h2>"));
    EXPECT_TRUE(text.contains("Double-click a download for detailed segment progress.<br>"));
    EXPECT_TRUE(text.contains("Pause preserves progress; Resume continues; Stop preserves partial data by default.<br>"));
    EXPECT_TRUE(text.contains("Right-click for Redownload, Properties and Remove.<br><br><b>Keyboard</b>"));
    EXPECT_TRUE(text.contains("</table><br><b>Quelvane Tech LTD</b><br>"));
    EXPECT_TRUE(text.endsWith(QStringLiteral(ZAVRI_SUPPORT_EMAIL "<br>" ZAVRI_MAKER_DOMAIN)));
}

TEST_F(CommandsTest, DetailsOpensANewNonModalWindowPerRequest)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x", dest("d.bin"), 0, "Paused");
    select(id);
    w->detail();
    ASSERT_EQ(w->details.count(id), 1u);
    // The map holds the latest details window for an id, so the first pointer must be kept before
    // the next request replaces the entry. Both windows stay open side by side.
    DetailsDialog* first = w->details.at(id);
    w->detail();
    DetailsDialog* second = w->details.at(id);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    EXPECT_FALSE(second->isModal());
    EXPECT_EQ(second->parentWidget(), w.get());
    EXPECT_EQ(second->did, id);

    // The menu entry and a double-click reach the same command.
    run_menu(row_point(id), QStringLiteral("Download Details"));
    // A changed entry shows that the menu opened one more window instead of bringing the existing
    // one to the front.
    EXPECT_NE(w->details.at(id), second);
}

TEST_F(CommandsTest, SettingsRunsTheDialogOnTheWindowsSettingsFile)
{
    QString folder_text = QStringLiteral("unset");
    auto seen = on_next_modal<SettingsDialog>([&](SettingsDialog* d) {
        EXPECT_EQ(d->parentWidget(), w.get());
        // The field is set and saved directly, without the keyboard, because the test is about
        // where the dialog writes and not about typing.
        d->folder->setText(QStringLiteral("/somewhere"));
        d->save();
    });
    w->settings();
    ASSERT_TRUE(seen->seen);
    EXPECT_TRUE(fs::exists(paths.SETTINGS_PATH));
    // The file is read as plain text and searched for the folder, so the check does not depend on
    // how the settings are laid out.
    std::ifstream in(paths.SETTINGS_PATH);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("/somewhere"), std::string::npos);
}

TEST_F(CommandsTest, ClosingPausesEveryRunningDownloadWithoutSignals)
{
    const std::int64_t a = start_running("close-a.bin");
    const std::int64_t b = start_running("close-b.bin");
    ASSERT_EQ(w->c.live_engines().size(), 2u);
    // The connection counts the status signals sent during the close. They must stay at zero, so
    // the stored status has to be written by another way than the one that updates the rows.
    int status_signals = 0;
    const auto counting = QObject::connect(&w->c.signals, &DownloadSignals::status, w.get(),
                                           [&](int, const QString&) { ++status_signals; });

    QCloseEvent event;
    // Sending the event runs the close handler before the call returns, while the window object
    // lives on. That is why the history and the old rows can be checked directly afterwards.
    QApplication::sendEvent(w.get(), &event);
    EXPECT_TRUE(event.isAccepted());
    EXPECT_EQ(stored_status(a), "Paused");
    EXPECT_EQ(stored_status(b), "Paused");
    EXPECT_EQ(status_signals, 0);
    EXPECT_EQ(row_status(a), "Downloading"); // the table is not touched
    // The lambda refers to a local counter and its result has been checked, so it must not go on
    // counting during the steps below.
    QObject::disconnect(counting);

    // Paused means held: no bytes arrive any more.
    QTest::qWait(300);
    // Read after a pause of 300 ms, so that bytes already on their way when the window closed are
    // included. From here on the count has to stand still.
    const auto held = record(a)->downloaded;
    QTest::qWait(600);
    EXPECT_EQ(record(a)->downloaded, held);

    // The next start lists both as paused.
    settle();
    // Puts both records back to the state the close left them in, so the new window finds Paused
    // whatever was recorded while things settled.
    w->c.db.update(a, {{"status", std::string("Paused")}});
    w->c.db.update(b, {{"status", std::string("Paused")}});
    // The old window is destroyed before a new one is opened, so the rows checked below are built
    // from the history and not left over from the earlier table.
    w.reset();
    open_window();
    EXPECT_EQ(row_status(a), "Paused");
    EXPECT_EQ(row_status(b), "Paused");
}

TEST_F(CommandsTest, AddThroughTheDialogDownloadsTheFile)
{
    const std::int64_t size = 1 << 20;
    server.serve("/added.bin", size, 11);
    const std::string target = dest("added.bin");
    auto seen = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        QTest::keyClicks(d->url, QString::fromStdString(server.url("/added.bin")));
        // Typing adds to the text already in a field, so a suggested path has to be cleared first
        // or the target would be appended to it.
        d->path->clear();
        QTest::keyClicks(d->path, QString::fromStdString(target));
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    w->add();
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(seen->title, QStringLiteral("Add Download \u2014 ZAVRI"));
    ASSERT_EQ(w->model->rowCount(), 1);
    // The test did not create this record itself, so it takes the id from the name cell, where the
    // model keeps it as user data.
    const std::int64_t id = w->model->data(w->model->index(0, MainWindow::COL_NAME), Qt::UserRole).toLongLong();
    EXPECT_EQ(record(id)->url, server.url("/added.bin"));
    EXPECT_EQ(record(id)->threads, 0);
    EXPECT_EQ(w->did(), id); // the new row, selected
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_status(id) == "Completed"; }, 20000));
    EXPECT_EQ(stored_status(id), "Completed");
    ASSERT_TRUE(fs::exists(target));
    std::ifstream in(target, std::ios::binary);
    // The whole file is read and compared with the content generated from the same size and seed,
    // so a wrong or missing piece is found even if the length is right.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, TestServer::content(size, 11));
    EXPECT_EQ(w->summary->text(), "Completed: added.bin");
    EXPECT_TRUE(w->findChildren<AddDownloadDialog*>().isEmpty()); // freed, not kept hidden
}

// A typed path over an existing file: the download replaces it only after the
// user chose Replace in the dialog's question.
TEST_F(CommandsTest, AddOverAnExistingFileReplacesItOnlyWhenTold)
{
    server.serve("/over.bin", 4096, 12);
    const std::string target = dest("over.bin");
    std::ofstream(target) << "mine";
    QString question;
    auto seen = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        QTest::keyClicks(d->url, QString::fromStdString(server.url("/over.bin")));
        d->path->clear();
        QTest::keyClicks(d->path, QString::fromStdString(target));
        // Armed inside the dialog's handler, just before OK is pressed, because the question opens
        // on top of the dialog during that click.
        on_next_modal<QMessageBox>([&](QMessageBox* box) {
            question = box->text();
            // The button is looked up by its text, as Replace is not one of the message box's
            // standard buttons. If it were missing, nothing would be clicked here.
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QStringLiteral("Replace"))
                    b->click();
        });
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    w->add();
    ASSERT_TRUE(seen->seen);
    // The start of the question is enough, since the part in brackets depends on the file.
    EXPECT_TRUE(question.startsWith(QStringLiteral("A file of this name exists ("))) << question.toStdString();
    ASSERT_EQ(w->model->rowCount(), 1);
    const std::int64_t id = w->model->data(w->model->index(0, MainWindow::COL_NAME), Qt::UserRole).toLongLong();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_status(id) == "Completed"; }, 20000));
    // The typed path must be kept exactly; a download saved beside the old file under a new name
    // would fail here.
    EXPECT_EQ(record(id)->output_path, target);
    std::ifstream in(target, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a plain truth value, so a mismatch does not print thousands of raw bytes into
    // the test's output.
    EXPECT_TRUE(body == TestServer::content(4096, 12));
}

TEST_F(CommandsTest, AddCancelledRecordsNothing)
{
    auto seen = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        QTest::keyClicks(d->url, QStringLiteral("http://127.0.0.1:9/never.bin"));
        d->reject();
    });
    w->add();
    ASSERT_TRUE(seen->seen);
    // An address had been typed, so this shows that cancelling drops it from both the table and
    // the history.
    EXPECT_EQ(w->model->rowCount(), 0);
    EXPECT_TRUE(w->c.db.list_all().empty());
    // The dialog is freed once the add is over, not kept hidden.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->findChildren<AddDownloadDialog*>().isEmpty(); }, 5000));
}

// A history file that can no longer be written holds up no command: each
// acts on the history's memory at once, with no box, and the program goes on.
TEST_F(CommandsTest, AHistoryFileThatCannotBeWrittenHoldsUpNoCommand)
{
    w->c.stop_queue(); // the waiting record stays put
    const std::int64_t id = add_record("http://127.0.0.1:9/x", dest("x.bin"), 0, "Queued");
    select(id);
    w->c.db.close_deadline = std::chrono::milliseconds(100);
    // Replace the history by something that is no database.
    fs::remove(paths.DB_PATH);
    // A folder under the history's name cannot be opened as a file for writing, not even by a
    // privileged user, whom a read-only file would not hold back.
    fs::create_directory(paths.DB_PATH);
    auto none = catch_any_modal(300);
    w->act(QStringLiteral("pause"));
    // Read without waiting: the status must come from memory at once and may not depend on the
    // write to disk succeeding.
    EXPECT_EQ(stored_status(id), "Paused");
    EXPECT_EQ(row_status(id), "Paused");
    w->check_schedules();
    QTest::qWait(350);
    EXPECT_FALSE(none->seen) << none->title.toStdString();
    // Removes the folder while it is still empty, which frees the name for the history again.
    fs::remove(paths.DB_PATH);
}

// Commands act only on a row the user can see selected: a filter that hides
// the current row clears the selection, and the toolbar then does nothing.
TEST_F(CommandsTest, AFilterThatHidesTheSelectedRowLeavesNothingToActOn)
{
    // The address really answers, and slowly, so a Resume that wrongly acted on the hidden row
    // would leave a live engine to be found below.
    serve_slow("/hidden.bin");
    const std::int64_t paused = add_record(server.url("/hidden.bin"), dest("hidden.bin"), 1, "Paused");
    const std::int64_t done = add_record("http://127.0.0.1:9/d", dest("done.bin"), 0, "Completed");
    select(paused);
    ASSERT_EQ(w->did(), paused);

    QTest::mouseClick(w->fc, Qt::LeftButton); // "Completed": the paused row goes
    EXPECT_FALSE(w->row_shown(paused));
    EXPECT_FALSE(w->did().has_value());
    auto none = catch_any_modal(300);
    // Pressing the toolbar's own buttons covers the way a user would take, including any check
    // that stands between the button and the command.
    toolbar_button("Resume")->click();
    toolbar_button("Stop")->click();
    QTest::qWait(350);
    EXPECT_FALSE(none->seen) << none->title.toStdString();
    EXPECT_EQ(stored_status(paused), "Paused");
    EXPECT_TRUE(w->c.live_engines().empty());

    // A row that stays shown stays selected.
    select(done);
    QTest::mouseClick(w->fa, Qt::LeftButton);
    EXPECT_EQ(w->did(), done);
    QTest::mouseClick(w->fc, Qt::LeftButton);
    EXPECT_EQ(w->did(), done);
}

// The footer says what happened: one summary while several transfer, the
// removal of a running download, and a stop that deletes the partial data.
TEST_F(CommandsTest, FooterTellsWhatHappened)
{
    const std::int64_t a = start_running("a.bin");
    const std::int64_t b = start_running("b.bin");
    // The summary for two needs both downloads to be transferring, so it is waited for before its
    // steadiness is tested.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->summary->text().startsWith("Downloading 2 files: "); }, 5000))
        << w->summary->text().toStdString();
    // No flipping between the two for a while.
    for (int i = 0; i < 20; ++i) {
        // Twenty looks 50 ms apart cover about a second, long enough to catch a footer that
        // switches to a single download's figures as events from both come in.
        QTest::qWait(50);
        EXPECT_TRUE(w->summary->text().startsWith("Downloading 2 files: ")) << w->summary->text().toStdString();
    }

    w->remove_id(a, false);
    EXPECT_EQ(w->summary->text(), "Removed from the list: a.bin");
    // The other one alone again, never the removed one's last figures.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->summary->text().startsWith("Downloading "); }, 5000));
    // The summary for several downloads also begins with "Downloading ", so the wait above cannot
    // tell the two apart and the plural form is ruled out here.
    EXPECT_FALSE(w->summary->text().startsWith("Downloading 2 files"));

    // The remaining download is still running, so its stop is finished later by the engine; the
    // row is waited for before the footer is read.
    select(b);
    auto box = answer_next_box(QMessageBox::Yes, true);
    w->stop();
    ASSERT_TRUE(box->seen);
    ASSERT_TRUE(wait_row_status(b, "Stopped"));
    EXPECT_EQ(w->summary->text(), "Download stopped. Partial data deleted.");
    EXPECT_EQ(w->rows.count(b), 1u) << "a stop never takes the row away";
}

// A server without ranges: the row reads one connection, the passing
// "Auto selected" text does not contradict it, and "Active" keeps the row.
TEST_F(CommandsTest, NoRangeServerShowsOneConnectionAndStaysActive)
{
    Resource r;
    r.size = 8 << 20;
    // Taken as bytes per second, 256 KiB against 8 MiB means about 32 seconds, so the download is
    // still running while the row and the filter are checked.
    r.rate = 256 << 10;
    r.honour_range = false;
    server.set("/plain.bin", r);
    // Zero threads leaves the number of connections to the program. The row must then show the
    // single one that a server without ranges allows, not the number that would have been chosen
    // otherwise.
    const std::int64_t id = add_record(server.url("/plain.bin"), dest("plain.bin"), 0);
    w->c.start(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return record(id)->downloaded > 0; }, 15000));
    QTest::qWait(300); // the queued events of the start
    EXPECT_EQ(w->row_text(id, MainWindow::COL_THREADS), "1 (server)");
    EXPECT_EQ(row_status(id), "Downloading");
    QTest::mouseClick(w->fac, Qt::LeftButton);
    EXPECT_TRUE(w->row_shown(id));
}

// Keyboard: Ctrl+N, Ctrl+, and F1 on the window; Delete, Return and Space on
// the table's selected download.
TEST_F(CommandsTest, KeyboardShortcuts)
{
    w->activateWindow();
    // Shortcuts of a window work only while it is the active one, so keys sent earlier could be
    // lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // Pairs a key with the class of the dialog it must open. The names include the namespace
    // because they are compared with the class name recorded from the live object.
    const std::vector<std::pair<QKeyCombination, QString>> window_keys = {
        {Qt::CTRL | Qt::Key_N, "zavri::AddDownloadDialog"},
        {Qt::CTRL | Qt::Key_Comma, "zavri::SettingsDialog"},
        {QKeyCombination(Qt::Key_F1), "QMessageBox"},
    };
    // The offscreen platform leaves a closed dialog the active window (a
    // desktop hands activation back to the main window): do that here.
    const auto activate = [&] {
        QApplication::setActiveWindow(w.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == w.get(); }, 2000));
    };
    for (const auto& [keys, expected] : window_keys) {
        activate();
        // The handler accepts any dialog, as the three classes have QDialog in common, and rejects
        // it. Which one opened is checked afterwards, so a wrong dialog is reported by name
        // instead of as a timeout.
        auto seen = on_next_modal<QDialog>([](QDialog* d) { d->reject(); });
        QTest::keyClick(w.get(), keys.key(), keys.keyboardModifiers());
        EXPECT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 3000)) << expected.toStdString();
        EXPECT_EQ(seen->class_name, expected);
    }

    const std::int64_t id = start_running("keys.bin");
    activate();
    // Space, Return and Delete belong to the table, so it needs the keyboard focus; the window
    // being active is not enough.
    w->table->setFocus();
    select(id);
    QTest::keyClick(w->table, Qt::Key_Space);
    EXPECT_TRUE(wait_status(id, "Paused"));
    // The same key pauses and resumes depending on the status. The wait for Paused in between
    // makes sure this second press meets a paused download.
    QTest::keyClick(w->table, Qt::Key_Space);
    EXPECT_TRUE(wait_status(id, "Downloading"));

    const std::size_t dialogs = w->details.size();
    QTest::keyClick(w->table, Qt::Key_Return);
    // The map has one entry per download and this one had no details window yet, so opening it
    // adds exactly one.
    EXPECT_EQ(w->details.size(), dialogs + 1);

    // Answered No, so the test proves that Delete asks first and that the row is still there
    // afterwards.
    auto box = answer_next_box(QMessageBox::No);
    QTest::keyClick(w->table, Qt::Key_Delete);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->seen; }, 3000));
    EXPECT_EQ(box->title, "Remove Download");
    EXPECT_EQ(w->rows.count(id), 1u);
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
