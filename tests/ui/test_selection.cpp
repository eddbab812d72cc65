// Several rows at once, sorting, search, the Failed filter, categories, Copy
// link and Clear completed: the real window on a real controller, a history
// under a temporary HOME and the local test server.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "core/Database.h"
#include "ui/ClipboardWatcher.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace zavri::test {
namespace {

class SelectionTest : public WindowTest {
protected:
    // The ids of the rows shown, top to bottom.
    std::vector<std::int64_t> shown() const
    {
        std::vector<std::int64_t> ids;
        for (int row = 0; row < w->proxy->rowCount(); ++row)
            ids.push_back(w->proxy->index(row, MainWindow::COL_NAME).data(Qt::UserRole).toLongLong());
        return ids;
    }

    // A click on a row as the user makes it, with Ctrl or Shift held or not.
    void click_row(std::int64_t id, Qt::KeyboardModifiers keys = {})
    {
        QTest::mouseClick(w->table->viewport(), Qt::LeftButton, keys, row_point(id));
    }

    void click_header(int column)
    {
        QHeaderView* h = w->table->horizontalHeader();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
    }

    // The toolbar's selection commands as enabled once the event loop had its turn.
    std::map<std::string, bool> enabled()
    {
        QTest::qWait(20);
        std::map<std::string, bool> out;
        for (const char* name : {"Pause", "Resume", "Stop", "Open", "Folder", "Schedule"})
            out[name] = toolbar_button(name)->isEnabled();
        return out;
    }

    QString count_text(int category) const
    {
        return w->categories[static_cast<std::size_t>(category)]->findChild<QLabel*>("count")->text();
    }
};

TEST_F(SelectionTest, CommandsActOnEverySelectedRowTheyApplyTo)
{
    const std::int64_t a = start_running("a.bin");
    const std::int64_t b = start_running("b.bin");
    const std::int64_t done = add_record("http://127.0.0.1:9/done.bin", dest("done.bin"), 0, "Completed");
    serve_slow("/held.bin");
    const std::int64_t held = add_record(server.url("/held.bin"), dest("held.bin"), 1, "Paused");

    // Nothing selected: every command on the selection is greyed out.
    select_none();
    for (const auto& [name, on] : enabled())
        EXPECT_FALSE(on) << name;

    // Ctrl-click picks rows one by one; Shift-click a run of them.
    click_row(a);
    click_row(b, Qt::ControlModifier);
    click_row(done, Qt::ControlModifier);
    EXPECT_EQ(w->selected_ids(), (std::vector<std::int64_t>{a, b, done}));
    EXPECT_EQ(enabled(), (std::map<std::string, bool>{{"Pause", true}, {"Resume", false}, {"Stop", true},
                                                       {"Open", true}, {"Folder", true}, {"Schedule", true}}));
    // Open opens the current row's finished file: a running one has none.
    click_row(b);
    EXPECT_FALSE(enabled()["Open"]);
    click_row(a);
    click_row(b, Qt::ControlModifier);
    click_row(done, Qt::ControlModifier);

    // Pause holds both running ones; the completed one is not what it applies to.
    toolbar_button("Pause")->click();
    EXPECT_TRUE(wait_status(a, "Paused"));
    EXPECT_TRUE(wait_status(b, "Paused"));
    EXPECT_EQ(stored_status(done), "Completed");
    EXPECT_EQ(enabled()["Pause"], false);
    EXPECT_EQ(enabled()["Resume"], true);

    click_row(b);
    click_row(held, Qt::ShiftModifier);
    EXPECT_EQ(w->selected_ids(), (std::vector<std::int64_t>{b, done, held}));
    toolbar_button("Resume")->click();
    EXPECT_TRUE(wait_status(b, "Downloading"));
    EXPECT_TRUE(wait_status(held, "Downloading"));
    EXPECT_EQ(stored_status(a), "Paused");
    EXPECT_EQ(stored_status(done), "Completed");

    // Stop on several asks once and says how many.
    auto stop_box = answer_next_box(QMessageBox::Yes);
    toolbar_button("Stop")->click();
    ASSERT_TRUE(stop_box->seen);
    EXPECT_TRUE(stop_box->text.startsWith("Stop these 2 downloads: \u201c")) << stop_box->text.toStdString();
    EXPECT_TRUE(wait_row_status(b, "Stopped", 15000));
    EXPECT_TRUE(wait_row_status(held, "Stopped", 15000));
    EXPECT_EQ(stored_status(done), "Completed");

    // Pause all and Resume all: the whole list, whatever is selected.
    select(done);
    w->resume_all();
    for (const std::int64_t id : {a, b, held})
        EXPECT_TRUE(wait_row_status(id, "Downloading", 15000));
    w->pause_all();
    for (const std::int64_t id : {a, b, held})
        EXPECT_TRUE(wait_status(id, "Paused"));
    EXPECT_EQ(stored_status(done), "Completed");
}

TEST_F(SelectionTest, RemovingSeveralRowsAsksOnceAndKeepsTheFiles)
{
    std::vector<std::int64_t> ids;
    for (const char* name : {"r1.bin", "r2.bin", "r3.bin", "r4.bin"}) {
        write_file(dest(name), "data");
        ids.push_back(add_record("http://127.0.0.1:9/x.bin", dest(name), 0, "Completed"));
    }
    // Ctrl+A selects every row shown, from the table as from elsewhere in the window.
    w->activateWindow();
    w->table->setFocus();
    QTest::keyClick(w->table, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w->selected_ids(), ids);
    click_row(ids[0]);
    w->fa->setFocus();
    QTest::keyClick(w->fa, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w->selected_ids(), ids);

    select(ids[1]);
    click_row(ids[3], Qt::ControlModifier);
    auto no = answer_next_box(QMessageBox::No);
    w->remove();
    ASSERT_TRUE(no->seen);
    EXPECT_EQ(no->title, "Remove Downloads");
    EXPECT_TRUE(no->text.startsWith("Remove these 2 downloads from ZAVRI: \u201c")) << no->text.toStdString();
    EXPECT_EQ(no->default_button, QMessageBox::No);
    EXPECT_EQ(no->checkbox_text, "Also delete downloaded/partial data from disk");
    EXPECT_EQ(w->rows.size(), 4u);

    auto yes = answer_next_box(QMessageBox::Yes);
    w->remove();
    ASSERT_TRUE(yes->seen);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{ids[0], ids[2]}));
    EXPECT_FALSE(record(ids[1]).has_value());
    EXPECT_FALSE(record(ids[3]).has_value());
    EXPECT_TRUE(record(ids[0]).has_value());
    EXPECT_TRUE(fs::exists(dest("r2.bin")));
    EXPECT_TRUE(fs::exists(dest("r4.bin")));
    // Signals still reach the rows that moved up.
    w->status(ids[2], QStringLiteral("Paused"));
    EXPECT_EQ(row_status(ids[2]), "Paused");
}

// A history on disk, as the window finds it at start-up.
class SeededTest : public SelectionTest {
protected:
    struct Seed {
        const char* name;
        std::int64_t total;
        std::int64_t done;
        const char* status;
        const char* created;
        const char* url;
    };

    std::vector<std::int64_t> seed(const std::vector<Seed>& seeds)
    {
        w.reset();
        std::vector<std::int64_t> ids;
        {
            Database db(paths.DB_PATH);
            for (const Seed& s : seeds) {
                const std::int64_t id = db.add(s.url, dest(s.name), 0);
                db.update(id, {{"total_size", s.total},
                               {"downloaded", s.done},
                               {"status", std::string(s.status)},
                               {"created_at", std::string(s.created)}});
                ids.push_back(id);
            }
        }
        open_window();
        return ids;
    }
};

TEST_F(SeededTest, HeaderClicksSortByValueAndAThirdGivesTheListsOrderBack)
{
    // Texts that sort otherwise than their values: "10.0 KB" < "2.0 MB" < "900.0 B";
    // "5.0%" > "25.0%"; a missing time left reads "—".
    const auto ids = seed({
        {"b-medium.iso", 10240, 5120, "Paused", "2025-03-07T10:00:00", "http://h/1"},
        {"A-big.zip", 2 << 20, 104858, "Paused", "2025-11-01T10:00:00", "http://h/2"},
        {"c-small.mp4", 900, 900, "Completed", "2024-12-31T10:00:00", "http://h/3"},
    });
    const std::int64_t medium = ids[0], big = ids[1], small = ids[2];

    click_header(MainWindow::COL_SIZE);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{small, medium, big}));
    click_header(MainWindow::COL_SIZE);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{big, medium, small}));
    click_header(MainWindow::COL_SIZE);
    EXPECT_EQ(shown(), ids);

    click_header(MainWindow::COL_PROGRESS); // 5 %, 50 %, 100 %
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{big, medium, small}));
    click_header(MainWindow::COL_DATE);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{small, medium, big}));
    click_header(MainWindow::COL_NAME); // in any letter case
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{big, medium, small}));

    // Events still reach their rows, which stay put until the next click; a
    // new download comes at the bottom.
    w->progress(small, 1, 900000, 10, 5);
    EXPECT_EQ(w->row_text(small, MainWindow::COL_SIZE), "878.9 KB");
    EXPECT_EQ(shown().back(), small);
    const std::int64_t added = add_record("http://h/4", dest("0-first.bin"));
    EXPECT_EQ(shown().back(), added);
    w->status(medium, QStringLiteral("Completed"));
    EXPECT_EQ(row_status(medium), "Completed");

    // The selection follows its rows through a sort.
    select(medium);
    click_row(small, Qt::ControlModifier);
    click_header(MainWindow::COL_SIZE);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{added, medium, small, big}));
    EXPECT_EQ(w->selected_ids(), (std::vector<std::int64_t>{medium, small}));
}

TEST_F(SeededTest, SearchFailedFilterAndCategoriesWithLiveCounts)
{
    const auto ids = seed({
        {"Ubuntu-24.04.iso", 0, 0, "Completed", "2025-01-01T00:00:00", "https://releases.example/ubuntu/u.iso"},
        {"notes.pdf", 0, 0, "Failed", "2025-01-02T00:00:00", "https://docs.example/Manual/notes.pdf"},
        {"song.mp3", 0, 0, "Paused", "2025-01-03T00:00:00", "https://music.example/s.mp3"},
        {"backup.tar.gz", 0, 0, "Failed", "2025-01-04T00:00:00", "https://files.example/b.tgz"},
        {"clip.mkv", 0, 0, "Completed", "2025-01-05T00:00:00", "https://video.example/clip.mkv"},
        {"readme", 0, 0, "Queued", "2025-01-06T00:00:00", "https://files.example/readme"},
    });
    const std::int64_t iso = ids[0], pdf = ids[1], mp3 = ids[2], tgz = ids[3], mkv = ids[4], plain = ids[5];
    using Ids = std::vector<std::int64_t>;

    // Compressed, Documents, Music, Programs, Video.
    ASSERT_EQ(w->categories[0]->text(), "Compressed");
    EXPECT_EQ((QStringList{count_text(0), count_text(1), count_text(2), count_text(3), count_text(4)}),
              (QStringList{"1", "1", "1", "1", "1"}));

    // The search matches the name or the URL, in any letter case, as typed.
    QTest::keyClicks(w->find, "UBUNTU");
    EXPECT_EQ(shown(), (Ids{iso}));
    w->find->clear();
    QTest::keyClicks(w->find, "manual");
    EXPECT_EQ(shown(), (Ids{pdf}));
    w->find->clear();
    QTest::keyClicks(w->find, "files.example");
    EXPECT_EQ(shown(), (Ids{tgz, plain}));
    w->find->clear();
    EXPECT_EQ(shown(), ids);

    // Failed: by the stored status, also under a passing text.
    w->status(tgz, QStringLiteral("Auto selected 4 threads"));
    QTest::mouseClick(w->ff, Qt::LeftButton);
    EXPECT_EQ(shown(), (Ids{pdf, tgz}));
    // With the search on top: both must hold.
    QTest::keyClicks(w->find, "notes");
    EXPECT_EQ(shown(), (Ids{pdf}));
    w->find->clear();

    // A category, with the filter; a second click on it lets it go.
    QTest::mouseClick(w->fa, Qt::LeftButton);
    QTest::mouseClick(w->categories[4], Qt::LeftButton); // Video
    EXPECT_EQ(shown(), (Ids{mkv}));
    QTest::mouseClick(w->categories[1], Qt::LeftButton); // Documents instead
    EXPECT_EQ(shown(), (Ids{pdf}));
    EXPECT_FALSE(w->categories[4]->isChecked());
    QTest::mouseClick(w->ff, Qt::LeftButton);
    EXPECT_EQ(shown(), (Ids{pdf}));
    QTest::mouseClick(w->categories[1], Qt::LeftButton);
    EXPECT_EQ(shown(), (Ids{pdf, tgz}));
    // "All Downloads" means every download: the category goes too.
    QTest::mouseClick(w->categories[2], Qt::LeftButton);
    QTest::mouseClick(w->fa, Qt::LeftButton);
    EXPECT_EQ(shown(), ids);
    EXPECT_FALSE(w->categories[2]->isChecked());

    // The counts follow rows that come, go and change their file name.
    add_record("http://h/x.mp4", dest("x.mp4"));
    EXPECT_EQ(count_text(4), "2");
    w->path(plain, QString::fromStdString(dest("readme.zip")));
    EXPECT_EQ(count_text(0), "2");
    w->remove_id(mp3);
    EXPECT_EQ(count_text(2), "0");
}

TEST_F(SelectionTest, CopyLinkPutsTheStoredAddressesOnTheClipboard)
{
    // The address as stored, a password in it included: the masking of
    // passwords is for what the window shows, not for what the user copies.
    const std::string secret = "http://user:s3cret@127.0.0.1:9/private/file.zip?sig=a%20b";
    const std::int64_t a = add_record(secret, dest("file.zip"));
    const std::int64_t b = add_record("https://mirror.example/other.iso", dest("other.iso"), 0, "Completed");
    // The clipboard monitor on: the program's own copy offers no download.
    w->clipboard->set_enabled(true);
    auto stray = on_next_modal<QWidget>([](QWidget* m) { m->close(); }, 800);

    ASSERT_TRUE(run_menu(row_point(a), QStringLiteral("Copy link")).has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(secret));

    select(a);
    click_row(b, Qt::ControlModifier);
    ASSERT_TRUE(run_menu(row_point(b), QStringLiteral("Copy link")).has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QString::fromStdString(secret) + QStringLiteral("\nhttps://mirror.example/other.iso"));
    // The right-click on a selected row kept the selection.
    EXPECT_EQ(w->selected_ids(), (std::vector<std::int64_t>{a, b}));
    QTest::qWait(850);
    EXPECT_FALSE(stray->seen) << stray->class_name.toStdString();
}

TEST_F(SelectionTest, ClearCompletedTakesOnlyCompletedRowsAndKeepsTheirFiles)
{
    write_file(dest("one.zip"), "1");
    write_file(dest("two.mp3"), "2");
    const std::int64_t one = add_record("http://127.0.0.1:9/1", dest("one.zip"), 0, "Completed");
    const std::int64_t paused = add_record("http://127.0.0.1:9/p", dest("p.zip"), 0, "Paused");
    const std::int64_t two = add_record("http://127.0.0.1:9/2", dest("two.mp3"), 0, "Completed");
    const std::int64_t failed = add_record("http://127.0.0.1:9/f", dest("f.bin"), 0, "Failed");

    auto no = answer_next_box(QMessageBox::No);
    const auto offered = run_menu(row_point(paused));
    ASSERT_TRUE(offered.has_value());
    EXPECT_NE(std::find(offered->begin(), offered->end(), MenuEntry{"Clear completed", true}), offered->end());
    w->clear_completed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return no->seen; }, 3000));
    EXPECT_EQ(no->title, "Clear Completed");
    EXPECT_EQ(no->text, "Remove the 2 completed downloads from the list?");
    EXPECT_EQ(no->informative, "Their files on disk are kept.");
    EXPECT_EQ(w->rows.size(), 4u);

    auto yes = answer_next_box(QMessageBox::Yes);
    w->clear_completed();
    ASSERT_TRUE(yes->seen);
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{paused, failed}));
    EXPECT_FALSE(record(one).has_value());
    EXPECT_FALSE(record(two).has_value());
    EXPECT_EQ(stored_status(paused), "Paused");
    EXPECT_TRUE(fs::exists(dest("one.zip")));
    EXPECT_TRUE(fs::exists(dest("two.mp3")));
    EXPECT_EQ(count_text(0), "1"); // p.zip is left of the archives
    EXPECT_EQ(count_text(2), "0");

    // Nothing completed is left: the entry is greyed out.
    const auto entries = run_menu(row_point(paused));
    ASSERT_TRUE(entries.has_value());
    EXPECT_NE(std::find(entries->begin(), entries->end(), MenuEntry{"Clear completed", false}), entries->end());
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
