// The Add Download dialog driven as a user drives it: typing, Browse, the two
// buttons and the warning boxes, with real probes against local servers.
#include "core/filetypes.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ModalHelper.h"
#include "ui/format.h"
#include "ui/QtPrinters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace zavri {
namespace {

using test::TempDir;
using test::TestServer;

// A server that holds each answer back before its headers, so that a probe is
// still under way while the test acts. Answers like a range-serving server
// that names the file "slow-answer.bin".
class SlowServer {
public:
    // Binds first, so that port_ is known before the listening thread starts, and returns once the
    // server reports that it runs. A request sent right after construction is therefore accepted,
    // and the stop() in the destructor meets a running server.
    explicit SlowServer(std::chrono::milliseconds delay)
    {
        server_.Get(".*", [this, delay](const httplib::Request&, httplib::Response& res) {
            // Counted on entry, before the delay, so a test that drops its dialog while the answer
            // is held back still sees the request.
            ++requests;
            std::this_thread::sleep_for(delay);
            res.status = 206;
            // One byte out of ten: the range covers exactly the single byte "x" sent as the body,
            // and the total tells the client the file's size.
            res.set_header("Content-Range", "bytes 0-0/10");
            res.set_header("Content-Disposition", "attachment; filename=\"slow-answer.bin\"");
            res.set_content("x", "application/octet-stream");
        });
        // The system picks a free port and the call returns it; listen_after_bind() then serves on
        // this already bound socket.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // stop() makes listen_after_bind() return, which lets the join end. The handler uses this
    // object, so the thread must be over before the members go.
    ~SlowServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Atomic because the server's worker threads count while the test thread reads.
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Both limits lie below the 10 s most waits here allow, so a connection that hangs fails as a
// probe before the test gives up on it.
NetworkOptions quick_network()
{
    NetworkOptions n;
    n.connect_timeout = 3000ms;
    n.read_timeout = 5000ms;
    return n;
}

} // namespace

// The dialog's private state that the tests watch.
struct test::AddDownloadDialogAccess {
    // Tests stop this timer to keep a probe from leaving, and connect to its timeout to act at the
    // moment one starts. It is the dialog's own timer, not a copy, so stopping it changes what the
    // dialog does.
    static QTimer* timer(AddDownloadDialog& d) { return d._timer; }
    static bool user_changed_path(const AddDownloadDialog& d) { return d._user_changed_path; }
    // The tests read an empty list as "no probe under way". The reference is valid as long as the
    // dialog is, so a thread to be watched beyond that has to be copied out into a QPointer.
    static const QList<QThread*>& threads_alive(const AddDownloadDialog& d) { return d._threads_alive; }
};

namespace {

using Access = test::AddDownloadDialogAccess;

// Gives each test its own temporary home and builds dialogs on it, with helpers that act through
// key and mouse events. Probes run on threads of their own, so tests either stop the timer before
// a probe leaves or end with wait_for_probes().
class AddDialogTest : public ::testing::Test {
protected:
    // Declared before folder, whose initialiser reads it. The Downloads directory below it is not
    // created here; the test that needs it on disk makes it.
    TempDir home{"zavri-add-ui"};
    QString folder = QDir::toNativeSeparators(QString::fromStdString((home / "Downloads").string()));

    // Opens the dialog with show() rather than exec(), so the call returns and the test goes on
    // driving it; the outcome is read later from result() and isVisible(). The caller owns the
    // dialog, and ending its scope closes it.
    std::unique_ptr<AddDownloadDialog> make()
    {
        auto d = std::make_unique<AddDownloadDialog>(nullptr, quick_network(),
                                                     QString::fromStdString(home.str()));
        d->show();
        return d;
    }
    // Joins with the platform's separator, to match folder, which went through
    // toNativeSeparators(); the tests compare the path field as plain text.
    QString in_folder(const QString& name) const { return folder + QDir::separator() + name; }

    // Looks the button up by its standard role, so it is found whatever its caption is at the
    // moment: Ok reads "Add to queue" or "Schedule".
    static QPushButton* button(AddDownloadDialog& d, QDialogButtonBox::StandardButton which)
    {
        return d.findChild<QDialogButtonBox*>()->button(which);
    }
    // Sends real key events, one per character, so the field reports each intermediate text and
    // marks it as edited by the user, which setText() does not do. A delay_ms of -1 leaves the
    // pace to QtTest's default.
    static void type(QLineEdit* field, const QString& text, int delay_ms = -1)
    {
        field->setFocus();
        QTest::keyClicks(field, text, Qt::NoModifier, delay_ms);
    }
    // Selects everything and deletes it before typing. The path field starts out holding the
    // default folder, and plain typing would add to that text.
    static void replace(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }
    // Waits until no probe is pending and none is running. Both halves are needed: during the half
    // second after a key no thread exists yet but the timer is active, and once the timer has
    // fired only the thread list shows the probe. A time-out here fails the test but returns from
    // this helper only, so the caller carries on.
    static void wait_for_probes(AddDownloadDialog& d)
    {
        ASSERT_TRUE(test::eventually([&] { return !Access::timer(d)->isActive() && Access::threads_alive(d).isEmpty(); }, 10000));
        QTest::qWait(20); // let the last queued answers and deferred deletions run
    }
};

TEST_F(AddDialogTest, LayoutTextsAndChoices)
{
    auto d = make();
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Add Download — ZAVRI"));
    EXPECT_EQ(d->minimumWidth(), 620);

    // Labels top to bottom.
    QStringList labels;
    auto* layout = qobject_cast<QVBoxLayout*>(d->layout());
    ASSERT_NE(layout, nullptr);
    // Rows that are nested layouts have no widget, so the cast yields null and they are passed
    // over; only labels placed directly in the column count.
    for (int i = 0; i < layout->count(); ++i) {
        // A label kept hidden (the size a browser hand-off fills in) is not part of the plain dialog.
        auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget());
        if (label != nullptr && !label->isHidden()) {
            labels << label->text();
        }
    }
    // The last entry is an empty text: with no URL entered there is nothing detected to report.
    EXPECT_EQ(labels, (QStringList{"Download URL", "Save as", "Parallel threads",
                                   "Tip: ZAVRI automatically detects the file name and extension from the "
                                   "link/server. Auto threads adapts to file size.",
                                   ""}));
    EXPECT_EQ(layout->itemAt(1)->widget(), d->url);
    EXPECT_EQ(layout->itemAt(5)->widget(), d->threads);
    EXPECT_EQ(layout->itemAt(7)->widget(), d->detect);
    auto* tip = qobject_cast<QLabel*>(layout->itemAt(6)->widget());
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->wordWrap());
    EXPECT_EQ(tip->styleSheet(), QStringLiteral("color:#94a3b8"));
    EXPECT_EQ(d->detect->styleSheet(), QStringLiteral("color:#38bdf8"));

    EXPECT_TRUE(d->url->placeholderText().startsWith(QStringLiteral("https://example.")));
    EXPECT_TRUE(d->url->placeholderText().endsWith(QStringLiteral(".iso")));
    EXPECT_EQ(d->path->text(), folder);
    // Only direct children are searched, which passes over the buttons that belong to the button
    // box; the first one left is Browse.
    auto* browse = d->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->text(), QStringLiteral("Browse…"));
    // The default waits its turn in the queue; the others start beyond the
    // limit or not at all. A time to start leaves one way: "Schedule".
    EXPECT_EQ(button(*d, QDialogButtonBox::Ok)->text(), QStringLiteral("Add to queue"));
    EXPECT_TRUE(button(*d, QDialogButtonBox::Ok)->isDefault());
    EXPECT_EQ(d->start_now->text(), QStringLiteral("Start now"));
    EXPECT_EQ(d->add_paused->text(), QStringLiteral("Add paused"));
    EXPECT_EQ(d->schedule->text(), QStringLiteral("Start at:"));
    EXPECT_FALSE(d->schedule->isChecked());
    EXPECT_FALSE(d->when->isEnabled());
    EXPECT_EQ(d->when->displayFormat(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The proposed start is five minutes ahead. The margin covers the time since the dialog was
    // built: two seconds later the difference is 298, still within 300 ± 5.
    EXPECT_NEAR(QDateTime::currentDateTime().secsTo(d->when->dateTime()), 300, 5);
    // Ticking the box must switch three things together: the time field, the caption of Ok and the
    // two other ways to add. Unticking it has to bring the caption and the buttons back.
    d->schedule->setChecked(true);
    EXPECT_TRUE(d->when->isEnabled());
    EXPECT_EQ(button(*d, QDialogButtonBox::Ok)->text(), QStringLiteral("Schedule"));
    EXPECT_TRUE(d->start_now->isHidden());
    EXPECT_TRUE(d->add_paused->isHidden());
    d->schedule->setChecked(false);
    EXPECT_EQ(button(*d, QDialogButtonBox::Ok)->text(), QStringLiteral("Add to queue"));
    EXPECT_FALSE(d->start_now->isHidden());
    EXPECT_NE(button(*d, QDialogButtonBox::Cancel), nullptr);

    const QStringList texts = {"Auto (recommended)", "1", "2", "4", "8", "12", "16", "24", "32", "48", "64"};
    const QList<int> counts = {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
    ASSERT_EQ(d->threads->count(), texts.size());
    // The caption is for the user, the item data is what counts: "Auto (recommended)" carries 0,
    // and the item at index 3 reads "4" and carries 4.
    for (int i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(d->threads->itemText(i), texts[i]);
        EXPECT_EQ(d->threads->itemData(i).toInt(), counts[i]);
    }
    EXPECT_EQ(d->threads->currentData().toInt(), 0);
    EXPECT_EQ(d->threads->toolTip(),
              QStringLiteral("More threads are not always faster. Servers may throttle or reject excessive connections."));
    const QString style = d->threads->styleSheet();
    // Checks for fragments rather than the whole sheet, so other rules in it can change without
    // breaking the test; the failing fragment is printed.
    for (const char* part : {"QComboBox {", "QComboBox QAbstractItemView {", "QComboBox QAbstractItemView::item {",
                             "QComboBox QAbstractItemView::item:selected {", "selection-background-color: #2563eb",
                             "min-height: 30px", "border-radius: 6px", "outline: 0"}) {
        EXPECT_TRUE(style.contains(QLatin1String(part))) << part;
    }
    // No URL has been entered, so no probe may be pending. Single shot with 500 ms means one probe
    // for each pause in typing, not a repeating one.
    EXPECT_FALSE(Access::timer(*d)->isActive());
    EXPECT_TRUE(Access::timer(*d)->isSingleShot());
    EXPECT_EQ(Access::timer(*d)->interval(), 500);
}

TEST_F(AddDialogTest, UrlFileNameIsProposedAtOnce)
{
    struct Case {
        const char* url;
        const char* name; // nullptr: no name, the fields keep what they held
        bool probes;
    };
    // The cases cover an upper-case scheme, percent escapes decoded as UTF-8 (%C3%A9 becomes é), a
    // query and fragment cut off, and a trailing slash, where the last non-empty segment
    // "releases" is taken. An address without a path gives no name but is still probed, since the
    // server may supply one. Another scheme, or none, gives neither.
    const Case cases[] = {
        {"HTTPS://host.invalid/iso/Ubuntu%20Desktop%C3%A9.iso", "Ubuntu Desktopé.iso", true},
        {"http://host.invalid/a/b/archive.tar.gz?x=1&y=2#frag", "archive.tar.gz", true},
        {"http://host.invalid/pub/releases/", "releases", true},
        {"http://host.invalid/", nullptr, true},
        {"http://host.invalid", nullptr, true},
        {"  http://host.invalid/spaced.zip  ", "spaced.zip", true},
        {"ftp://host.invalid/file.zip", nullptr, false},
        {"host.invalid/file.zip", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto d = make();
        d->url->setText(QString::fromUtf8(c.url));
        // Must be read before the stop below: an active timer is the evidence that this text would
        // have led to a probe.
        EXPECT_EQ(Access::timer(*d)->isActive(), c.probes);
        Access::timer(*d)->stop(); // no probe: only the URL's own name is under test
        if (c.name != nullptr) {
            EXPECT_EQ(d->path->text(), in_folder(QString::fromUtf8(c.name)));
            EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: %1").arg(QString::fromUtf8(c.name)));
        } else {
            EXPECT_EQ(d->path->text(), folder);
            EXPECT_EQ(d->detect->text(), QString());
        }
    }
}

TEST_F(AddDialogTest, NameWhileTypingThenTheServersName)
{
    TestServer server;
    test::Resource r;
    r.size = 4096;
    r.content_disposition = "attachment; filename=\"Server Name.iso\"";
    // The server looks resources up by the target as sent, so the key keeps the %20; the dialog
    // shows the decoded "some file.iso".
    server.set("/files/some%20file.iso", r);
    const QString url = QString::fromStdString(server.url("/files/some%20file.iso"));

    auto d = make();
    type(d->url, url);
    // Checked before waiting for the server: the name comes from the URL alone and is later
    // replaced by the one in Content-Disposition.
    EXPECT_EQ(d->path->text(), in_folder(QStringLiteral("some file.iso")));
    EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: some file.iso"));

    EXPECT_TRUE(test::eventually([&] { return d->detect->text() == QStringLiteral("Detected from server: Server Name.iso"); }, 10000)) << d->detect->text().toStdString();
    EXPECT_EQ(d->path->text(), in_folder(QStringLiteral("Server Name.iso")));
    wait_for_probes(*d);
    // Typing the whole address, with many valid URLs on the way, has led to a single request. The
    // wait above makes sure that no second one is still to come.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AddDialogTest, FastTypingStartsOneProbeHalfASecondAfterTheLastKey)
{
    TestServer server;
    server.serve("/f.bin", 100);
    const QString url = QString::fromStdString(server.url("/f.bin"));

    auto d = make();
    int probes_started = 0;
    // Each timeout of this timer starts a probe, so counting them shows starts that the server's
    // log might miss.
    QObject::connect(Access::timer(*d), &QTimer::timeout, d.get(), [&] { ++probes_started; });
    // With a five-digit port the URL has 28 characters, so typing takes about 1.1 s, more than
    // twice the 500 ms interval. A timer that was not restarted by each key would have fired by
    // the end.
    type(d->url, url, 40); // a keystroke every 40 ms
    EXPECT_TRUE(Access::timer(*d)->isActive());
    EXPECT_EQ(probes_started, 0);
    // 300 ms after the last key is still inside the 500 ms, so nothing may have left yet.
    QTest::qWait(300);
    EXPECT_EQ(probes_started, 0);
    EXPECT_TRUE(server.requests().empty());

    EXPECT_TRUE(test::eventually([&] { return d->detect->text() == QStringLiteral("Detected from server: f.bin"); }, 10000)) << d->detect->text().toStdString();
    wait_for_probes(*d);
    // Longer than the interval, so a second probe wrongly scheduled by the answer or by the
    // changed path field would have fired before the count is checked.
    QTest::qWait(600);
    EXPECT_EQ(probes_started, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    // The request asks for bytes=0-0: the dialog learns name and size without fetching the file.
    EXPECT_TRUE(server.requests()[0].is_probe());
}

TEST_F(AddDialogTest, AnswerForAnEarlierUrlIsIgnored)
{
    // One slow answer and one fast failure, each arriving after the URL was
    // edited and with no newer probe ever started.
    SlowServer slow(700ms);
    std::string refused_url;
    {
        // Takes a free port and gives it up at the end of the block, which leaves an address where
        // connections are refused at once.
        TestServer gone;
        refused_url = gone.url("/gone.bin");
    } // nothing listens there any more

    for (const std::string& first : {slow.url("/first.bin"), refused_url}) {
        SCOPED_TRACE(first);
        auto d = make();
        // The user edits the URL right as the probe leaves, then stops typing
        // with a text that never gets its own probe.
        QObject::connect(Access::timer(*d), &QTimer::timeout, d.get(), [&d] {
            QTest::keyClick(d->url, Qt::Key_Backspace); // "...first.bin" -> "...first.bi"
            // The Backspace has restarted the timer. Without this stop a newer probe would follow,
            // and the test could not tell whether the old answer was dropped for its URL or merely
            // overtaken.
            Access::timer(*d)->stop();
        });
        type(d->url, QString::fromStdString(first));
        // The thread is started and the URL edited within the same timeout, so once the thread is
        // seen here the edit has been made too.
        ASSERT_TRUE(test::eventually([&] { return !Access::threads_alive(*d).isEmpty(); }, 5000));
        // The last path segment less one character: "first.bin" gives "first.bi", "gone.bin" gives
        // "gone.bi".
        const QString edited_name = QString::fromStdString(first).section('/', -1).chopped(1);
        EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: %1").arg(edited_name));
        wait_for_probes(*d);
        // The same expectation as before the wait: neither the late success, which names
        // "slow-answer.bin", nor the failure may touch the label or the path.
        EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: %1").arg(edited_name));
        EXPECT_EQ(d->path->text(), in_folder(edited_name));
    }
    // Only the first round of the loop reaches this server, and the shortened URL was not sent to
    // it.
    EXPECT_EQ(slow.requests.load(), 1);
}

TEST_F(AddDialogTest, UsersOwnDestinationIsNeverOverwritten)
{
    TestServer server;
    test::Resource r;
    r.size = 10;
    r.content_disposition = "attachment; filename=\"from-server.bin\"";
    server.set("/one.bin", r);
    server.set("/two.bin", r);
    const QString mine = QString::fromStdString((home / "mine.dat").string());

    // Typed by hand.
    auto d = make();
    // The path is typed before the URL, so both the name from the URL and the later one from the
    // server meet a destination the user has already chosen.
    replace(d->path, mine);
    type(d->url, QString::fromStdString(server.url("/one.bin")));
    EXPECT_EQ(d->path->text(), mine);
    EXPECT_TRUE(test::eventually([&] { return d->detect->text() == QStringLiteral("Detected from server: from-server.bin"); }, 10000)) << d->detect->text().toStdString();
    EXPECT_EQ(d->path->text(), mine);

    // Picked with Browse: the save dialog starts at the field, offers the
    // recognised-files filter first, and its answer sticks.
    auto b = make();
    const QString picked = QString::fromStdString((home / "picked.iso").string());
    QString caption, first_filter, start;
    // Armed before the click, because the click does not return until the file dialog is closed.
    // For the same reason the action can safely write to these locals by reference.
    auto seen = test::on_next_modal<QFileDialog>([&](QFileDialog* fd) {
        caption = fd->windowTitle();
        first_filter = fd->selectedNameFilter();
        start = fd->directory().absolutePath();
        fd->selectFile(picked);
        // Queued, so the dialog is accepted from its own event loop after this action has
        // returned, not in the middle of it.
        QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
    });
    QTest::mouseClick(b->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly), Qt::LeftButton);
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(caption, QStringLiteral("Save Download As"));
    // Filters are separated by ";;"; section 0 is the first, which the dialog must preselect.
    EXPECT_EQ(first_filter, QString::fromStdString(save_dialog_filter()).section(QStringLiteral(";;"), 0, 0));
    EXPECT_EQ(b->path->text(), picked);
    EXPECT_TRUE(Access::user_changed_path(*b));
    type(b->url, QString::fromStdString(server.url("/two.bin")));
    EXPECT_EQ(b->path->text(), picked);
    // The label still takes the server's name: a chosen destination blocks changes to the path,
    // not the detection itself.
    EXPECT_TRUE(test::eventually([&] { return b->detect->text() == QStringLiteral("Detected from server: from-server.bin"); }, 10000)) << b->detect->text().toStdString();
    EXPECT_EQ(b->path->text(), picked);

    // A cancelled Browse changes nothing, not even the flag.
    auto c = make();
    auto cancelled = test::reject_next_dialog<QFileDialog>();
    QTest::mouseClick(c->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly), Qt::LeftButton);
    ASSERT_TRUE(cancelled->seen);
    EXPECT_EQ(c->path->text(), folder);
    EXPECT_FALSE(Access::user_changed_path(*c));
    // The answers are in, but their threads may still be finishing. The third dialog was given no
    // URL and has no probe to wait for.
    wait_for_probes(*d);
    wait_for_probes(*b);
}

TEST_F(AddDialogTest, FailedProbeFallsBackToTheUrlsName)
{
    TestServer server;
    test::Resource missing;
    missing.statuses.push_back({test::match::all(), 404});
    server.set("/missing.iso", missing);
    // The root path names no file, so when its probe fails there is no name to fall back to and
    // the path keeps the default folder.
    server.set("/", missing);

    struct Case {
        std::string url;
        QString label;
        QString path_name; // empty: the default folder
    };
    const Case cases[] = {
        {server.url("/missing.iso"), QStringLiteral("Using URL file name: missing.iso"), QStringLiteral("missing.iso")},
        {server.url("/"), QStringLiteral("File name will be resolved when download starts."), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto d = make();
        type(d->url, QString::fromStdString(c.url));
        // The label first reads "Detected: ..." or is empty; the expected text appears only after
        // the probe has failed.
        EXPECT_TRUE(test::eventually([&] { return d->detect->text() == c.label; }, 10000)) << d->detect->text().toStdString();
        EXPECT_EQ(d->path->text(), c.path_name.isEmpty() ? folder : in_folder(c.path_name));
        wait_for_probes(*d);
    }
}

// What the probe learned is shown as it is: the name's source, the size,
// whether the download can resume, and a failure's reason in plain words.
TEST_F(AddDialogTest, TheProbesAnswerIsShown)
{
    TestServer server;
    test::Resource ranges;
    // 3 << 20 is 3145728 bytes, which the dialog shows as "3.0 MB", counting 1024 to the step.
    ranges.size = 3 << 20;
    server.set("/ranges.bin", ranges);
    test::Resource plain = ranges;
    // The server now answers the probe's Range with a 200 and the full length, from which the
    // dialog concludes that the download cannot resume while the size stays known.
    plain.honour_range = false;
    plain.content_disposition = "attachment; filename=\"report.pdf\"";
    server.set("/plain", plain);
    test::Resource missing;
    missing.statuses.push_back({test::match::all(), 404});
    server.set("/missing-report.pdf", missing);

    struct Case {
        std::string url;
        QString learned;
    };
    const Case cases[] = {
        {server.url("/ranges.bin"), QStringLiteral("Name from the address \u00b7 Size: 3.0 MB \u00b7 resumable")},
        {server.url("/plain"),
         QStringLiteral("Name given by the server \u00b7 Size: 3.0 MB \u00b7 cannot resume (the server sends no ranges)")},
        {server.url("/missing-report.pdf"), QStringLiteral("The server answered HTTP 404 (Not Found): the download would fail.")},
        // Port 9 on the loopback: nothing listens.
        {"http://127.0.0.1:9/x.bin",
         QStringLiteral("The server refused the connection: nothing answers at that address and port.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto d = make();
        type(d->url, QString::fromStdString(c.url));
        // The label has to be both shown and right: text set on a label that stays hidden would
        // not reach the user. isVisibleTo() asks about the label relative to the dialog.
        EXPECT_TRUE(test::eventually([&] { return d->learned->isVisibleTo(d.get()) && d->learned->text() == c.learned; },
                                     10000))
            << d->learned->text().toStdString();
        wait_for_probes(*d);
    }
}

TEST_F(AddDialogTest, ValidationWarningsKeepTheDialogOpen)
{
    struct Case {
        QString url;
        QString path;
        QString title; // empty: accepted
        QString text;
    };
    // The last two cases are accepted: a file in a folder that does not exist yet, and an existing
    // folder instead of a file. The blank path consists of spaces, so it shows that the check
    // looks at the trimmed text.
    const Case cases[] = {
        {QString(), QStringLiteral("/tmp/x.bin"), QStringLiteral("Invalid URL"), QStringLiteral("Enter a valid HTTP or HTTPS URL.")},
        {QStringLiteral("www.host.invalid/a"), QStringLiteral("/tmp/x.bin"), QStringLiteral("Invalid URL"),
         QStringLiteral("Enter a valid HTTP or HTTPS URL.")},
        // A scheme and nothing else names no server: refused before a row exists.
        {QStringLiteral("http://"), QStringLiteral("/tmp/x.bin"), QStringLiteral("Invalid URL"),
         QStringLiteral("Enter a valid HTTP or HTTPS URL.")},
        {QStringLiteral("https:///a.bin"), QStringLiteral("/tmp/x.bin"), QStringLiteral("Invalid URL"),
         QStringLiteral("Enter a valid HTTP or HTTPS URL.")},
        {QStringLiteral("http://host.invalid/a.bin"), QStringLiteral("   "), QStringLiteral("Missing path"),
         QStringLiteral("Choose where the file should be saved.")},
#ifndef _WIN32
        {QStringLiteral("http://host.invalid/a.bin"), QStringLiteral("/dev/null"), QStringLiteral("Invalid destination"),
         QStringLiteral("Choose a valid file or folder destination.")},
#endif
        {QStringLiteral("http://host.invalid/a.bin"), QString::fromStdString((home / "no" / "such.bin").string()), {}, {}},
        {QStringLiteral("http://host.invalid/a.bin"), QString::fromStdString(home.str()), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.url + " | " + c.path).toStdString());
        auto d = make();
        d->url->setText(c.url);
        Access::timer(*d)->stop();
        replace(d->path, c.path);
        std::shared_ptr<test::SeenModal> box;
        // Armed only when a box is expected. Otherwise the poll would go on for up to 5 s and
        // could answer the box of a later case.
        if (!c.title.isEmpty()) {
            box = test::answer_next_box(QMessageBox::Ok);
        }
        // With a warning this returns after the armed helper has closed the box, so the record is
        // complete on the next line.
        QTest::mouseClick(button(*d, QDialogButtonBox::Ok), Qt::LeftButton);
        if (c.title.isEmpty()) {
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_FALSE(d->isVisible());
            continue;
        }
        ASSERT_TRUE(box->seen);
        EXPECT_EQ(box->icon, QMessageBox::Warning);
        EXPECT_EQ(box->title, c.title);
        EXPECT_EQ(box->text, c.text);
        EXPECT_TRUE(d->isVisible());
        EXPECT_NE(d->result(), QDialog::Accepted);
        // The fields keep exactly what was entered, the blank path included, so the user can
        // correct it.
        EXPECT_EQ(d->url->text(), c.url);
        EXPECT_EQ(d->path->text(), c.path);
    }
}

// A proposed name (from the URL, the server or a browser) that exists gives
// way to the next free one, and the dialog says so; a typed path that exists
// is replaced only after the user says so.
TEST_F(AddDialogTest, ExistingFileIsNeverReplacedWithoutAsking)
{
    std::filesystem::create_directories(home / "Downloads");
    // Three bytes, the size that the question about replacing must state further down. The
    // temporary stream is closed at the end of the statement, so the file is complete before a
    // dialog looks at it.
    std::ofstream(home / "Downloads" / "report.pdf") << "old";
    const QString note = QStringLiteral("report.pdf exists; saving as report (1).pdf");
    {
        auto d = make();
        d->url->setText(QStringLiteral("http://host.invalid/report.pdf"));
        Access::timer(*d)->stop();
        // The path moves on to the free name while the label still reports the detected one, with
        // the note explaining the difference.
        EXPECT_EQ(d->path->text(), in_folder(QStringLiteral("report (1).pdf")));
        EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: report.pdf\n") + note);
        QTest::mouseClick(button(*d, QDialogButtonBox::Ok), Qt::LeftButton); // no question
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_FALSE(d->destination_typed());
    }
    {
        auto d = make(); // as a browser's hand-off fills it
        // The name handed over wins over the URL's own, which would be "x", and goes through the
        // same search for a free name.
        d->prefill(QStringLiteral("http://host.invalid/x?id=3"), QStringLiteral("report.pdf"));
        Access::timer(*d)->stop();
        EXPECT_EQ(d->path->text(), in_folder(QStringLiteral("report (1).pdf")));
        EXPECT_EQ(d->detect->text(), QStringLiteral("Detected: report.pdf\n") + note);
    }
    const QString typed = in_folder(QStringLiteral("report.pdf"));
    struct Case {
        QString answer;
        bool accepted;
        QString path;
        bool typed;
    };
    // A destination counts as typed only once the user has agreed to replace the file. Taking the
    // free name turns it back into a proposed one, and after Cancel the typed text stays in the
    // field but destination_typed() is false.
    const Case cases[] = {
        {QStringLiteral("Replace"), true, typed, true},
        {QStringLiteral("Save as report (1).pdf"), true, in_folder(QStringLiteral("report (1).pdf")), false},
        {QStringLiteral("Cancel"), false, typed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        auto d = make();
        d->url->setText(QStringLiteral("http://host.invalid/report.pdf"));
        Access::timer(*d)->stop();
        replace(d->path, typed);
        QStringList buttons;
        const auto box = test::on_next_modal<QMessageBox>([&](QMessageBox* b) {
            // All captions are collected before a button is pressed, since the click below closes
            // the box and leaves the action.
            for (QAbstractButton* each : b->buttons()) {
                buttons << each->text();
            }
            for (QAbstractButton* each : b->buttons()) {
                if (each->text() == c.answer) {
                    each->click();
                    return;
                }
            }
            // Reached when no caption matches. The box must still be closed, or the click that
            // opened it would not return; the checks below then fail instead.
            b->reject();
        });
        QTest::mouseClick(button(*d, QDialogButtonBox::Ok), Qt::LeftButton);
        ASSERT_TRUE(box->seen);
        EXPECT_EQ(box->title, QStringLiteral("Replace File — ZAVRI"));
        // fmt_size(3) is the size of the "old" written above, so the box describes the existing
        // file and not the download.
        EXPECT_TRUE(box->text.startsWith(QStringLiteral("A file of this name exists (%1, ").arg(fmt_size(3)))) << box->text.toStdString();
        EXPECT_TRUE(box->text.contains(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
        EXPECT_TRUE(box->text.endsWith(QLatin1Char(')')));
        EXPECT_EQ(buttons.size(), 3);
        EXPECT_EQ(d->result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(d->isVisible(), !c.accepted);
        EXPECT_EQ(QDir::toNativeSeparators(d->path->text()), c.path);
        EXPECT_EQ(d->destination_typed(), c.typed);
    }
}

TEST_F(AddDialogTest, ValuesAreTrimmedAndCancelAddsNothing)
{
    auto d = make();
    d->url->setText(QStringLiteral("  http://host.invalid/a.bin \t"));
    Access::timer(*d)->stop();
    replace(d->path, QStringLiteral("  /data/out.bin  "));
    d->threads->setFocus();
    // End goes to the last entry, "64", and Up from there one back.
    QTest::keyClick(d->threads, Qt::Key_End);
    QTest::keyClick(d->threads, Qt::Key_Up); // "48"
    QTest::mouseClick(button(*d, QDialogButtonBox::Ok), Qt::LeftButton);
    ASSERT_EQ(d->result(), QDialog::Accepted);
    // Spaces and the tab around both texts are gone here, and the thread count comes from the
    // chosen item's data as a number.
    const AddDownloadDialog::Values v = d->values();
    EXPECT_EQ(v.url, QStringLiteral("http://host.invalid/a.bin"));
    EXPECT_EQ(v.path, QStringLiteral("/data/out.bin"));
    EXPECT_EQ(v.threads, 48);

    auto fresh = make();
    // An untouched dialog stands at Auto, which is passed on as 0.
    EXPECT_EQ(fresh->values().threads, 0);
    fresh->url->setText(QStringLiteral("http://host.invalid/b.bin"));
    Access::timer(*fresh)->stop();
    QTest::mouseClick(button(*fresh, QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_EQ(fresh->result(), QDialog::Rejected);
}

TEST_F(AddDialogTest, DestroyedWhileAProbeRuns)
{
    SlowServer slow(600ms);
    // A QPointer turns null when the thread object is deleted, which lets the test follow the
    // thread after the dialog that listed it is gone.
    QPointer<QThread> thread;
    {
        auto d = make();
        type(d->url, QString::fromStdString(slow.url("/late.bin")));
        ASSERT_TRUE(test::eventually([&] { return !Access::threads_alive(*d).isEmpty(); }, 5000));
        // Copied out now, because the list belongs to the dialog and ends with it.
        thread = Access::threads_alive(*d).first();
        ASSERT_TRUE(thread->isRunning());
    } // the dialog goes while its probe waits for the server
    // Destroying the dialog must leave the thread object alive: its request is still waiting for
    // the server.
    ASSERT_FALSE(thread.isNull());
    // The thread finishes on its own and is deleted without touching the dialog.
    ASSERT_TRUE(test::eventually([&] { return thread.isNull(); }, 10000));
    // The request did reach the server, so the thread ended after real work and not because the
    // probe was called off before it was sent.
    EXPECT_EQ(slow.requests.load(), 1);
}

} // namespace
} // namespace zavri
