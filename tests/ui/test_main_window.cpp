// The main window's frame and its download table: construction, the
// promotional panel, rows built from records, every table slot, removal,
// filters, history loading, and a real download seen through the window.
#include "core/Database.h"
#include "core/DownloadRecord.h"
#include "core/config.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "ui/ClickableAdLabel.h"
#include "ui/MainWindow.h"
#include "ui/DetailsDialog.h"
#include "ui/ProgressBarDelegate.h"
#include "ui/format.h"
#include "ui/theme.h"

#include "Contrast.h"
#include "ModalHelper.h"

#include <QDate>
#include <QHeaderView>
#include <QDesktopServices>
#include <QNetworkInformation>
#include <QImage>
#include <QTableWidget>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QItemSelectionModel>
#include <QTableView>
#include "ui/DownloadTableModel.h"
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

using namespace zavri;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

class UrlSink : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public Q_SLOTS:
    void handle(const QUrl& url) { urls.push_back(url); }
};

namespace {

const QString DASH = QStringLiteral("\u2014");

DownloadRecord make_record(std::int64_t id, const std::string& path, std::int64_t total, std::int64_t done,
                           std::int64_t threads = 0, const std::string& status = "Queued",
                           const std::string& created = "2024-01-02T03:04:05", const std::string& completed = "")
{
    DownloadRecord r;
    r.id = id;
    r.url = "http://127.0.0.1:9/x";
    r.output_path = path;
    r.total_size = total;
    r.downloaded = done;
    r.threads = threads;
    r.status = status;
    r.created_at = created;
    r.completed_at = completed;
    return r;
}

} // namespace

class MainWindowTest : public ::testing::Test {
protected:
    test::TempDir home{"zavri-mainwindow"};
    AppPaths paths;
    std::unique_ptr<MainWindow> w;

    void SetUp() override
    {
        qputenv("HOME", QByteArray::fromStdString(home.str()));
        paths = prepare_app_paths(home.path());
    }

    void TearDown() override
    {
        if (!w)
            return;
        for (const auto& [id, engine] : w->c.live_engines())
            engine->cancel();
        (void)QTest::qWaitFor([&] { return w->c.live_engines().empty(); }, 15000);
        QTest::qWait(50);
        w.reset();
    }

    MainWindow& open(NetworkOptions network = {})
    {
        w = std::make_unique<MainWindow>(paths, network);
        return *w;
    }

    QString cell(std::int64_t id, int col) const
    {
        return w->rows.count(id) ? w->row_text(id, col) : QStringLiteral("<no row>");
    }
    // The progress bar of a download's row: its value and its text.
    struct Bar {
        int value;
        QString text;
    };
    Bar bar(std::int64_t id) const { return {w->bar_value(id), w->row_text(id, MainWindow::COL_PROGRESS)}; }
    // A model cell's data for a role.
    QVariant data(int row, int col, int role) const { return w->model->data(w->model->index(row, col), role); }
};

TEST_F(MainWindowTest, FrameSizesTitleAndFooter)
{
    MainWindow& win = open();
    EXPECT_EQ(win.windowTitle(), QStringLiteral("Quelvane Velloran (ZAVRI) - Personal Edition v") +
                                     QString::fromLatin1(APP_VERSION));
    EXPECT_EQ(win.size(), QSize(1024, 620));
    EXPECT_EQ(win.minimumSize(), QSize(980, 600));
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    win.resize(500, 300);
    QTest::qWait(20);
    EXPECT_GE(win.width(), 980);
    EXPECT_GE(win.height(), 600);

    EXPECT_EQ(win.fa->text(), QStringLiteral("All Downloads"));
    EXPECT_EQ(win.fac->text(), QStringLiteral("Active"));
    EXPECT_EQ(win.fc->text(), QStringLiteral("Completed"));
    for (QPushButton* b : {win.fa, win.fac, win.fc}) {
        EXPECT_EQ(b->height(), 30);
        EXPECT_EQ(b->styleSheet(), win.fa->styleSheet());
    }
    EXPECT_EQ(win.summary->text(), QStringLiteral("Ready"));
    EXPECT_EQ(win.connected->text(), QStringLiteral("\u25cf Connected"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d (0[1-9]|1[0-2]):\\d\\d (AM|PM)$"))
                    .match(win.clock->text())
                    .hasMatch())
        << win.clock->text().toStdString();

    // The clock, the scheduler and the promotion keep running (what each tick
    // does is tested by its own behaviour, not by its interval).
    for (QTimer* t : {win.scheduler, win.ad_timer, win.clock_timer}) {
        EXPECT_TRUE(t->isActive());
        EXPECT_FALSE(t->isSingleShot());
    }
    ASSERT_EQ(win.ads.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(win.ads[i], resource_path(QStringLiteral("assets/%1.png").arg(i + 1)));
    EXPECT_EQ(win.ad_index, 0);
    // The promotion gives way to the categories in a short window, and is
    // 235 high where there is room.
    EXPECT_GE(win.ad->height(), MainWindow::AD_MIN_HEIGHT);
    EXPECT_LE(win.ad->height(), 235);
    win.resize(1024, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win.ad->height() == 235; }, 2000)) << win.ad->height();
    for (QPushButton* b : win.categories) // none squeezed at the least height either
        EXPECT_EQ(b->height(), 22) << b->text().toStdString();

    EXPECT_EQ(win.table->model()->columnCount(), 8);
    QStringList headers;
    for (int c = 0; c < 8; ++c)
        headers << win.table->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({"File", "Size", "Progress", "Speed", "Time Left", "Threads", "Date", "Status"}));
}

// The toolbar as the user meets it: its nine buttons left to right, each with
// an icon and a whole label, readable on the button's own colour; with no row
// selected the commands that need one look disabled: dimmer, still legible.
TEST_F(MainWindowTest, ToolbarButtonsInOrderWithIconsAndReadableLabels)
{
    MainWindow& win = open();
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    std::vector<QToolButton*> buttons;
    for (QToolButton* b : win.findChildren<QToolButton*>())
        if (b->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
            buttons.push_back(b);
    ASSERT_EQ(buttons.size(), 9u);
    const QStringList texts = {"Add URL", "Pause", "Resume", "Stop", "Open", "Folder", "Schedule", "Settings", "Help"};
    QApplication::processEvents();
    double dimmest_enabled = 100, brightest_disabled = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QToolButton* b = buttons[i];
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_EQ(b->text(), texts[static_cast<int>(i)]);
        EXPECT_FALSE(b->icon().isNull());
        if (i > 0) {
            EXPECT_LT(buttons[i - 1]->x(), b->x()); // left to right in the header row
        }
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width()); // the label is not cut
        // The label's band, below the icon.
        const QImage shot = b->grab().toImage();
        const int band_top = std::min((b->height() + b->iconSize().height()) / 2, b->height() - 14);
        const test::TextSample label =
            test::sample_text(shot, QRect(2, band_top, b->width() - 4, b->height() - band_top - 2));
        if (b->isEnabled()) {
            EXPECT_GE(label.ratio, 4.5) << label;
            dimmest_enabled = std::min(dimmest_enabled, label.ratio);
        } else {
            EXPECT_GE(label.ratio, 3.0) << label;
            brightest_disabled = std::max(brightest_disabled, label.ratio);
        }
    }
    const std::vector<QString> need_a_row = {"Pause", "Resume", "Stop", "Open", "Folder", "Schedule"};
    for (QToolButton* b : buttons)
        EXPECT_EQ(b->isEnabled(), std::find(need_a_row.begin(), need_a_row.end(), b->text()) == need_a_row.end())
            << b->text().toStdString();
    EXPECT_LT(brightest_disabled, dimmest_enabled);
}

TEST_F(MainWindowTest, PromotionRotatesAndSkipsAMissingImage)
{
    MainWindow& win = open();
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow}; // blue is never written
    QStringList ads;
    for (int i = 0; i < 4; ++i) {
        const QString file = QString::fromStdString((home.path() / ("ad" + std::to_string(i + 1) + ".png")).string());
        if (i != 2) { // the third one is missing
            QImage img(60, 90, QImage::Format_RGB32);
            img.fill(colours[i]);
            ASSERT_TRUE(img.save(file));
        }
        ads << file;
    }
    win.ads = ads;
    win.ad_index = 0;
    win.set_ad_image();
    const auto shown = [&] {
        const QPixmap p = win.ad->pixmap();
        return p.isNull() ? QColor() : p.toImage().pixelColor(p.width() / 2, p.height() / 2);
    };
    EXPECT_EQ(shown(), QColor(Qt::red));
    // Scaled to fit the panel less 8 pixels, aspect kept.
    EXPECT_LE(win.ad->pixmap().height(), win.ad->height() - 8);
    EXPECT_LE(win.ad->pixmap().width(), win.ad->width() - 8);

    const std::vector<std::pair<int, QColor>> steps = {
        {1, Qt::green}, {2, Qt::green}, {3, Qt::yellow}, {0, Qt::red}, {1, Qt::green}};
    for (const auto& [index, colour] : steps) {
        win.rotate_ad();
        EXPECT_EQ(win.ad_index, index);
        EXPECT_EQ(shown(), QColor(colour)) << "index " << index;
    }

    // A resize scales the image again to the panel's size.
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    win.resize(1300, 900);
    QTest::qWait(20);
    EXPECT_EQ(shown(), QColor(Qt::green));
    EXPECT_NEAR(win.ad->pixmap().height(), win.ad->height() - 8, 1);
}

// Each promotional picture paints a button; a left click does what it says
// (the last one's "Visit us" is the site), other buttons nothing.
TEST_F(MainWindowTest, ThePromotionsButtonsDoWhatTheySay)
{
    MainWindow& win = open();
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    UrlSink sink;
    const QString scheme = QUrl(QStringLiteral(ZAVRI_MAKER_WEBSITE)).scheme();
    QDesktopServices::setUrlHandler(scheme, &sink, "handle");
    const char* const opens[] = {"zavri::AddDownloadDialog", "zavri::SettingsDialog", "QMessageBox"};
    for (int i = 0; i < 3; ++i) {
        win.ad_index = i;
        QTest::mouseClick(win.ad, Qt::RightButton);
        auto seen = test::on_next_modal<QDialog>([](QDialog* d) { d->reject(); });
        QTest::mouseClick(win.ad, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen->seen; }, 5000)) << i;
        // The schedule of nothing selected asks for a selection first.
        EXPECT_EQ(seen->class_name, QString::fromLatin1(opens[i])) << i;
    }
    EXPECT_TRUE(sink.urls.empty());
    win.ad_index = 3;
    QTest::mouseClick(win.ad, Qt::MiddleButton);
    EXPECT_TRUE(sink.urls.empty());
    QTest::mouseClick(win.ad, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(scheme);
    ASSERT_EQ(sink.urls.size(), 1u);
    EXPECT_EQ(sink.urls[0], QUrl(QStringLiteral(ZAVRI_MAKER_WEBSITE)));
    EXPECT_EQ(win.ad->cursor().shape(), Qt::PointingHandCursor);
}

// The connection indicator claims nothing the network backend does not say.
TEST_F(MainWindowTest, ConnectionIndicatorFollowsTheNetworkBackendOrHides)
{
    MainWindow& win = open();
    const QNetworkInformation* info = QNetworkInformation::instance();
    const bool known = info != nullptr && info->reachability() != QNetworkInformation::Reachability::Unknown;
    EXPECT_EQ(win.connected->isVisibleTo(&win), known);
    if (known && info->reachability() != QNetworkInformation::Reachability::Online) {
        EXPECT_NE(win.connected->text(), QStringLiteral("\u25cf Connected"));
    }
}

TEST_F(MainWindowTest, RowsFromRecordsWithOddValues)
{
    MainWindow& win = open();
    const std::string dir = home.str();
    win.addrow(make_record(1, dir + "/file.iso", 2048, 1024, 0, "Paused"));
    win.addrow(make_record(2, dir + "/empty.bin", 0, 0, 4, "Queued"));
    win.addrow(make_record(3, dir + "/over.bin", 1000, 1042, 16, "Completed", "2024-01-02T03:04:05",
                           "2024-05-06T07:08:09"));
    win.addrow(make_record(4, dir + "/neg.bin", -10, -20, 8, "Failed", "", ""));
    win.addrow(make_record(5, dir + "/Downloads/", 0, 0, 0, "Queued"));

    ASSERT_EQ(win.model->rowCount(), 5);
    EXPECT_EQ(cell(1, MainWindow::COL_NAME), QStringLiteral("file.iso"));
    EXPECT_EQ(data(0, MainWindow::COL_NAME, Qt::ToolTipRole).toString(), QString::fromStdString(dir + "/file.iso"));
    EXPECT_EQ(data(0, MainWindow::COL_NAME, Qt::UserRole).toLongLong(), 1);
    EXPECT_EQ(cell(1, MainWindow::COL_SIZE), QStringLiteral("2.0 KB"));
    EXPECT_EQ(bar(1).value, 500);
    EXPECT_EQ(bar(1).text, QStringLiteral("1.0 KB / 2.0 KB \u2014 50.0%"));
    EXPECT_EQ(cell(1, MainWindow::COL_SPEED), DASH);
    EXPECT_EQ(cell(1, MainWindow::COL_TIME), DASH);
    EXPECT_EQ(cell(1, MainWindow::COL_THREADS), QStringLiteral("Auto"));
    EXPECT_EQ(cell(1, MainWindow::COL_DATE), QStringLiteral("2024-01-02"));
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Paused"));

    // An unknown size is a dash, not a size of nothing.
    EXPECT_EQ(cell(2, MainWindow::COL_SIZE), DASH);
    EXPECT_EQ(bar(2).value, 0);
    EXPECT_TRUE(bar(2).text.endsWith(QStringLiteral(" / \u2014")));
    EXPECT_EQ(cell(2, MainWindow::COL_THREADS), QStringLiteral("4"));

    // More done than the total: full bar, uncapped percentage; completion date.
    EXPECT_EQ(bar(3).value, 1000);
    EXPECT_EQ(bar(3).text, QStringLiteral("1.0 KB / 1000.0 B \u2014 104.2%"));
    EXPECT_EQ(cell(3, MainWindow::COL_DATE), QStringLiteral("2024-05-06"));

    EXPECT_EQ(cell(4, MainWindow::COL_SIZE), DASH);
    EXPECT_EQ(bar(4).value, 0);
    EXPECT_EQ(bar(4).text, QStringLiteral("0.0 B / \u2014"));
    EXPECT_EQ(cell(4, MainWindow::COL_DATE), QString());

    EXPECT_EQ(cell(5, MainWindow::COL_NAME), QStringLiteral("Downloads"));

    std::unordered_map<std::int64_t, int> expected = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}};
    EXPECT_EQ(win.rows, expected);
}

TEST_F(MainWindowTest, HistoryLoadsOldestFirstAndPausesInterrupted)
{
    std::vector<std::int64_t> ids;
    {
        Database db(paths.DB_PATH);
        for (const char* status : {"Completed", "Downloading", "Scheduled", "Failed", "Downloading"}) {
            const std::int64_t id = db.add("http://127.0.0.1:9/f", (home.path() / "f.bin").string(), 0);
            db.update(id, {{"status", std::string(status)}});
            ids.push_back(id);
        }
        db.update(ids[0], {{"total_size", std::int64_t(4096)}, {"downloaded", std::int64_t(4096)},
                           {"completed_at", std::string("2023-12-31T23:59:59")}});
    }
    MainWindow& win = open();
    ASSERT_EQ(win.model->rowCount(), 5);
    const QStringList statuses = {"Completed", "Paused", "Scheduled", "Failed", "Paused"};
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(data(row, MainWindow::COL_NAME, Qt::UserRole).toLongLong(), ids[row]);
        EXPECT_EQ(win.model->text(row, MainWindow::COL_STATUS), statuses[row]);
        EXPECT_EQ(win.c.db.get(ids[row])->status, statuses[row].toStdString());
    }
    EXPECT_EQ(cell(ids[0], MainWindow::COL_DATE), QStringLiteral("2023-12-31"));
    EXPECT_EQ(cell(ids[1], MainWindow::COL_DATE),
              QString::fromStdString(win.c.db.get(ids[1])->created_at.substr(0, 10)));
    EXPECT_TRUE(win.c.live_engines().empty()); // nothing started
}

TEST_F(MainWindowTest, SelectedDownload)
{
    MainWindow& win = open();
    EXPECT_FALSE(win.did().has_value());
    win.addrow(make_record(7, "/tmp/a", 0, 0));
    win.addrow(make_record(9, "/tmp/b", 0, 0));
    EXPECT_FALSE(win.did().has_value());
    win.select_download(9);
    ASSERT_TRUE(win.did().has_value());
    EXPECT_EQ(*win.did(), 9);
    win.table->selectionModel()->clear();
    EXPECT_FALSE(win.did().has_value());
}

TEST_F(MainWindowTest, ProbePathAndProgressSlots)
{
    MainWindow& win = open();
    win.addrow(make_record(1, home.str() + "/", 0, 0, 8));
    win.addrow(make_record(2, home.str() + "/two.bin", 0, 0, 8));

    ProbeResult no_ranges;
    no_ranges.total_size = 1536;
    no_ranges.supports_ranges = false;
    win.probed(1, no_ranges);
    EXPECT_EQ(cell(1, MainWindow::COL_SIZE), QStringLiteral("1.5 KB"));
    EXPECT_EQ(cell(1, MainWindow::COL_THREADS), QStringLiteral("1 (server)"));
    ProbeResult ranges = no_ranges;
    ranges.supports_ranges = true;
    ranges.total_size = -5;
    win.probed(2, ranges);
    EXPECT_EQ(cell(2, MainWindow::COL_SIZE), DASH);
    EXPECT_EQ(cell(2, MainWindow::COL_THREADS), QStringLiteral("8"));

    const QString file = QString::fromStdString(home.str() + "/named.iso");
    win.path(1, file);
    EXPECT_EQ(cell(1, MainWindow::COL_NAME), QStringLiteral("named.iso"));
    EXPECT_EQ(data(0, MainWindow::COL_NAME, Qt::ToolTipRole).toString(), file);
    EXPECT_EQ(data(0, MainWindow::COL_NAME, Qt::UserRole).toLongLong(), 1);

    // The speed is measured from the events as they come, not taken from
    // them: one event alone has none, a second one some.
    win.progress(1, 256, 1024, 2048.0, 65.0);
    EXPECT_EQ(cell(1, MainWindow::COL_SPEED), DASH);
    EXPECT_EQ(win.summary->text(), QStringLiteral("Downloading 256.0 B of 1.0 KB at 0.0 B/s"));
    QTest::qWait(100);
    win.progress(1, 512, 1024, 2048.0, 65.0);
    EXPECT_EQ(bar(1).value, 500);
    EXPECT_EQ(bar(1).text, QStringLiteral("512.0 B / 1.0 KB \u2014 50.0%"));
    EXPECT_EQ(cell(1, MainWindow::COL_SIZE), QStringLiteral("1.0 KB"));
    EXPECT_NE(cell(1, MainWindow::COL_SPEED), DASH);
    EXPECT_NE(cell(1, MainWindow::COL_TIME), DASH);
    EXPECT_TRUE(win.summary->text().startsWith(QStringLiteral("Downloading 512.0 B of 1.0 KB at ")));
    EXPECT_FALSE(win.summary->text().endsWith(QStringLiteral(" at 0.0 B/s")));

    // More done than the total caps at 100.0%; nothing left: no time left.
    win.progress(1, 2000, 1000, 0.0, 0.0);
    EXPECT_EQ(bar(1).value, 1000);
    EXPECT_EQ(bar(1).text, QStringLiteral("2.0 KB / 1000.0 B \u2014 100.0%"));
    EXPECT_EQ(cell(1, MainWindow::COL_TIME), DASH);

    // A count that falls (the transfer started over) starts the meter over:
    // no speed from the old bytes.
    win.progress(1, -3, -4, 10.0, 0.5);
    EXPECT_EQ(bar(1).value, 0);
    EXPECT_EQ(bar(1).text, QStringLiteral("0.0 B / \u2014"));
    EXPECT_EQ(cell(1, MainWindow::COL_SPEED), DASH);
    EXPECT_EQ(cell(1, MainWindow::COL_TIME), DASH);
    EXPECT_EQ(win.summary->text(), QStringLiteral("Downloading 0.0 B of \u2014 at 0.0 B/s"));

    // Row 2 was never touched by row 1's events.
    EXPECT_EQ(bar(2).value, 0);
    EXPECT_EQ(cell(2, MainWindow::COL_SPEED), DASH);

    win.status(2, QStringLiteral("Auto selected 4 threads"));
    EXPECT_EQ(cell(2, MainWindow::COL_STATUS), QStringLiteral("Auto selected 4 threads"));
}

TEST_F(MainWindowTest, EndEventsSetStatusDateAndFooter)
{
    MainWindow& win = open();
    win.addrow(make_record(1, home.str() + "/a.bin", 100, 50, 0, "Downloading", "2020-01-01T00:00:00"));
    win.addrow(make_record(2, home.str() + "/b.bin", 100, 50, 0, "Downloading"));
    win.addrow(make_record(3, home.str() + "/c.bin", 100, 50, 0, "Downloading"));
    win.progress(1, 100, 100, 5000.0, 3.0);

    win.completed(1, QString::fromStdString(home.str() + "/final.bin"), 2.5);
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Completed"));
    EXPECT_EQ(cell(1, MainWindow::COL_SPEED), DASH);
    EXPECT_EQ(cell(1, MainWindow::COL_TIME), DASH);
    EXPECT_EQ(cell(1, MainWindow::COL_DATE), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(bar(1).value, 1000); // left as the last progress event made it
    EXPECT_EQ(win.summary->text(), QStringLiteral("Completed: final.bin"));

    win.progress(2, 40, 100, 700.0, 9.0);
    win.stopped(2);
    EXPECT_EQ(cell(2, MainWindow::COL_STATUS), QStringLiteral("Stopped"));
    // Not transferring any more: no speed, no time left.
    EXPECT_EQ(cell(2, MainWindow::COL_SPEED), DASH);
    EXPECT_EQ(cell(2, MainWindow::COL_TIME), DASH);
    EXPECT_EQ(win.summary->text(), QStringLiteral("Download stopped. Partial data is preserved for resume."));

    // No box: the row keeps the engine's message as its status's tooltip.
    auto box = test::answer_next_box(QMessageBox::Ok, false, 300);
    win.failed(3, ErrorKind::HttpStatus, QStringLiteral("HTTP 404 Not Found"));
    QTest::qWait(400);
    EXPECT_FALSE(box->seen);
    EXPECT_EQ(cell(3, MainWindow::COL_STATUS), QStringLiteral("Failed"));
    EXPECT_EQ(win.model->data(win.model->index(win.rows.at(3), MainWindow::COL_STATUS), Qt::ToolTipRole).toString(),
              QStringLiteral("HTTP 404 Not Found"));
    EXPECT_EQ(win.summary->text(), QStringLiteral("Download failed: HTTP 404 Not Found"));
}

TEST_F(MainWindowTest, EventsForIdsWithoutARowOnlyReachTheFooter)
{
    MainWindow& win = open();
    win.addrow(make_record(1, home.str() + "/a.bin", 100, 50, 0, "Paused"));
    const auto snapshot = [&] {
        QStringList out;
        for (int c = 0; c < 8; ++c)
            out << (c == MainWindow::COL_PROGRESS ? bar(1).text : cell(1, c));
        return out;
    };
    const QStringList before = snapshot();
    ProbeResult probe;
    probe.total_size = 99999;
    win.probed(42, probe);
    win.path(42, QStringLiteral("/elsewhere/x"));
    win.progress(42, 1, 2, 3.0, 4.0);
    win.status(42, QStringLiteral("Downloading"));
    EXPECT_EQ(win.summary->text(), QStringLiteral("Ready"));
    win.completed(42, QStringLiteral("/elsewhere/done.bin"), 1.0);
    EXPECT_EQ(win.summary->text(), QStringLiteral("Completed: done.bin"));
    win.stopped(42);
    EXPECT_EQ(win.summary->text(), QStringLiteral("Download stopped. Partial data is preserved for resume."));
    win.failed(42, ErrorKind::Network, QStringLiteral("gone"));
    EXPECT_EQ(win.summary->text(), QStringLiteral("Download failed: gone"));
    win.remove_row(42);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(win.model->rowCount(), 1);
    EXPECT_EQ(win.rows.size(), 1u);
}

TEST_F(MainWindowTest, RemovalFromTheMiddleKeepsLaterRowsAddressed)
{
    MainWindow& win = open();
    for (std::int64_t id : {10, 11, 12, 13})
        win.addrow(make_record(id, home.str() + "/f" + std::to_string(id), 100, 0));
    win.remove_row(11);
    ASSERT_EQ(win.model->rowCount(), 3);
    const std::unordered_map<std::int64_t, int> expected = {{10, 0}, {12, 1}, {13, 2}};
    EXPECT_EQ(win.rows, expected);

    win.progress(13, 50, 100, 1.0, 1.0);
    win.status(12, QStringLiteral("Stopped"));
    EXPECT_EQ(bar(13).value, 500);
    EXPECT_EQ(data(2, MainWindow::COL_NAME, Qt::UserRole).toLongLong(), 13);
    EXPECT_EQ(win.model->text(1, MainWindow::COL_STATUS), QStringLiteral("Stopped"));
    EXPECT_EQ(bar(10).value, 0);

    win.remove_row(10);
    win.remove_row(13);
    EXPECT_EQ(win.rows, (std::unordered_map<std::int64_t, int>{{12, 0}}));
    win.rows.clear();
    win.rebuild();
    EXPECT_EQ(win.rows, (std::unordered_map<std::int64_t, int>{{12, 0}}));
}

TEST_F(MainWindowTest, FilterButtons)
{
    MainWindow& win = open();
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    const QStringList statuses = {"Paused",  "Queued",    "Stopped",   "Scheduled", "Downloading",
                                  "Merging segments\u2026", "Failed", "Completed", "Auto selected 4 threads"};
    for (int i = 0; i < statuses.size(); ++i) {
        win.addrow(make_record(i + 1, "/tmp/f" + std::to_string(i), 0, 0));
        win.status(i + 1, statuses[i]);
    }
    const auto hidden = [&] {
        QStringList out;
        for (int row = 0; row < win.model->rowCount(); ++row)
            if (!win.row_shown(win.model->at(row).id))
                out << win.model->text(row, MainWindow::COL_STATUS);
        return out;
    };
    // By the stored status: the passing "Auto selected" text sits on a
    // queued download, which is active.
    QTest::mouseClick(win.fac, Qt::LeftButton);
    EXPECT_EQ(hidden(), QStringList({"Failed", "Completed"}));

    QTest::mouseClick(win.fc, Qt::LeftButton);
    QStringList all_but_completed = statuses;
    all_but_completed.removeAll(QStringLiteral("Completed"));
    EXPECT_EQ(hidden(), all_but_completed);

    // The filter follows: a row added under it is judged at once, and so is
    // a row whose status changes.
    win.addrow(make_record(100, "/tmp/new", 0, 0));
    EXPECT_FALSE(win.row_shown(100));
    EXPECT_TRUE(win.row_shown(8));
    win.status(8, QStringLiteral("Paused"));
    EXPECT_FALSE(win.row_shown(8));
    win.status(1, QStringLiteral("Completed"));
    EXPECT_TRUE(win.row_shown(1));
    win.status(100, QStringLiteral("Downloading"));
    win.completed(100, QStringLiteral("/tmp/new"), 1.0);
    EXPECT_TRUE(win.row_shown(100));
    // Passing texts are no status: they leave the judgement as it is.
    win.status(1, QStringLiteral("Merging segments\u2026"));
    EXPECT_TRUE(win.row_shown(1));

    QTest::mouseClick(win.ff, Qt::LeftButton);
    win.failed(100, ErrorKind::HttpStatus, QStringLiteral("HTTP 500"));
    EXPECT_TRUE(win.row_shown(100)) << "a failure joins the Failed filter as it happens";

    QTest::mouseClick(win.fa, Qt::LeftButton);
    EXPECT_TRUE(hidden().isEmpty());
}

// At the default size the bar's percentage fits in every state (the names
// take two fifths of the width first, so the whole text may not), and no
// status, speed or progress change re-lays the header: widths change only
// when the user drags a column or the window resizes.
TEST_F(MainWindowTest, ColumnsFitTheProgressTextAndNeverReLayOnUpdates)
{
    MainWindow& win = open();
    win.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    QTest::qWait(20);
    win.addrow(make_record(1, home.str() + "/some-long-file-name-of-a-release.iso", 1073741823, 1073741823, 0,
                           "Downloading"));
    QHeaderView* header = win.table->horizontalHeader();
    int relayouts = 0;
    QObject::connect(header, &QHeaderView::sectionResized, &win, [&](int, int, int) { ++relayouts; });

    QFont bar_font = win.table->font();
    bar_font.setPointSizeF(ROW_BAR_FONT_PT);
    const QFontMetrics metrics(bar_font);
    const auto fits = [&] {
        const QRect cell(0, 0, header->sectionSize(MainWindow::COL_PROGRESS), 30);
        const QString text = win.row_text(1, MainWindow::COL_PROGRESS);
        const QString percent = text.mid(text.lastIndexOf(QStringLiteral(" \u2014 ")) + 3);
        return metrics.horizontalAdvance(percent) <= ProgressBarDelegate::bar_rect(cell).width() - 4;
    };
    const std::vector<std::function<void()>> updates = {
        [&] { win.status(1, QStringLiteral("Auto selected 8 threads")); },
        [&] { win.progress(1, 1073741823, 1073741823, 1073741823.0, 360000.0); },
        [&] { win.status(1, QStringLiteral("Merging segments\u2026")); },
        [&] { win.progress(1, 5, 1073741823, 10.0, 1.0); },
        [&] { win.status(1, QStringLiteral("Downloading")); },
        [&] { win.progress(1, 1073741823, 1073741823, 0.0, 0.0); },
    };
    for (const auto& update : updates) {
        update();
        QTest::qWait(5);
        EXPECT_TRUE(fits()) << win.row_text(1, MainWindow::COL_PROGRESS).toStdString();
    }
    EXPECT_EQ(relayouts, 0);
    // The longest stored status is not shortened.
    EXPECT_GE(header->sectionSize(MainWindow::COL_STATUS), win.table->fontMetrics().horizontalAdvance("Downloading"));

    // At the smallest window the percentage still fits.
    win.resize(win.minimumSize());
    QTest::qWait(20);
    EXPECT_TRUE(fits());
}

// A row that is not transferring shows "—" for speed and time left, also
// when an event sent before the pause arrives after it.
TEST_F(MainWindowTest, RowsNotTransferringShowNoSpeed)
{
    MainWindow& win = open();
    const char* const ends[] = {"Paused", "Stopped", "Failed", "Completed"};
    std::int64_t id = 0;
    for (const char* end : ends) {
        ++id;
        win.addrow(make_record(id, home.str() + "/f" + std::to_string(id), 100, 10, 0, "Downloading"));
        win.progress(id, 10, 100, 2800000.0, 5.0);
        QTest::qWait(50);
        win.progress(id, 20, 100, 2800000.0, 5.0);
        EXPECT_NE(cell(id, MainWindow::COL_SPEED), DASH);
        EXPECT_NE(cell(id, MainWindow::COL_TIME), DASH);
        win.status(id, QString::fromLatin1(end));
        EXPECT_EQ(cell(id, MainWindow::COL_SPEED), DASH) << end;
        EXPECT_EQ(cell(id, MainWindow::COL_TIME), DASH) << end;
        win.progress(id, 30, 100, 2800000.0, 4.0); // late
        EXPECT_EQ(cell(id, MainWindow::COL_SPEED), DASH) << end;
        EXPECT_EQ(cell(id, MainWindow::COL_TIME), DASH) << end;
        EXPECT_EQ(bar(id).text, QStringLiteral("30.0 B / 100.0 B \u2014 30.0%")) << end; // the bytes did arrive
    }
}

// The engine's passing texts go back to the stored status once the transfer
// has begun, and "Auto selected" never contradicts "1 (server)".
TEST_F(MainWindowTest, PassingStatusTextsGiveWayToTheStoredStatus)
{
    MainWindow& win = open();
    win.addrow(make_record(1, home.str() + "/ranges.bin", 0, 0, 0, "Downloading"));
    win.addrow(make_record(2, home.str() + "/plain.bin", 0, 0, 0, "Downloading"));
    ProbeResult ranges;
    ranges.total_size = 1000;
    ranges.supports_ranges = true;
    ProbeResult plain = ranges;
    plain.supports_ranges = false;

    win.probed(1, ranges);
    win.status(1, QStringLiteral("Auto selected 2 threads"));
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Auto selected 2 threads"));
    win.progress(1, 10, 1000, 100.0, 9.0);
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Downloading"));
    win.status(1, QStringLiteral("Merging segments\u2026"));
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Merging segments\u2026"));
    win.completed(1, QString::fromStdString(home.str() + "/ranges.bin"), 1.0);
    EXPECT_EQ(cell(1, MainWindow::COL_STATUS), QStringLiteral("Completed"));

    win.probed(2, plain);
    win.status(2, QStringLiteral("Auto selected 2 threads"));
    EXPECT_EQ(cell(2, MainWindow::COL_THREADS), QStringLiteral("1 (server)"));
    EXPECT_EQ(cell(2, MainWindow::COL_STATUS), QStringLiteral("Downloading"));

    // The filters go by the stored status, whatever is shown.
    win.status(2, QStringLiteral("Merging segments\u2026"));
    win.filter(QStringLiteral("active"));
    EXPECT_TRUE(win.row_shown(2));
    EXPECT_FALSE(win.row_shown(1));
}

// Ids beyond 32 bits reach their rows and details windows.
TEST_F(MainWindowTest, DownloadIdsBeyond32BitsReachTheirRows)
{
    {
        Database db(paths.DB_PATH); // the table, then the next id past 2^31 + 2^32
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(paths.DB_PATH.string().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO sqlite_sequence (name, seq) VALUES ('downloads', 6442450943)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    test::TestServer server;
    server.serve("/wide.bin", 1 << 20, 3);
    MainWindow& win = open();
    const std::int64_t id = win.c.add_download(server.url("/wide.bin"), (home.path() / "wide.bin").string(), 2);
    ASSERT_EQ(id, 6442450944);
    win.addrow(*win.c.db.get(id));
    win.select_download(id);
    win.detail();
    ASSERT_EQ(win.details.count(id), 1u);
    DetailsDialog* details = win.details.at(id);
    win.c.start(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_STATUS) == QStringLiteral("Completed"); },
                                20000))
        << cell(id, MainWindow::COL_STATUS).toStdString();
    EXPECT_EQ(bar(id).value, 1000);
    EXPECT_EQ(details->overall->value(), 1000);
    EXPECT_GE(details->table->rowCount(), 1); // its segments reported under the wide id
}

// A real segmented download through the controller, watched by the window.
TEST_F(MainWindowTest, RealDownloadReachesCompletedWithItsSize)
{
    test::TestServer server;
    const std::int64_t size = 40 << 20;
    server.serve("/big.bin", size, 7);
    NetworkOptions network;
    network.connect_timeout = std::chrono::milliseconds(3000);
    network.read_timeout = std::chrono::milliseconds(10000);
    MainWindow& win = open(network);
    win.show();

    const std::string dest = (home.path() / "big.bin").string();
    const std::int64_t id = win.c.add_download(server.url("/big.bin"), dest, 4);
    win.addrow(*win.c.db.get(id));
    win.c.start(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(id, MainWindow::COL_STATUS) == QStringLiteral("Completed"); },
                                60000))
        << cell(id, MainWindow::COL_STATUS).toStdString();
    EXPECT_EQ(cell(id, MainWindow::COL_SIZE), fmt_size(static_cast<double>(size)));
    EXPECT_EQ(bar(id).value, 1000);
    EXPECT_EQ(bar(id).text, QStringLiteral("40.0 MB / 40.0 MB \u2014 100.0%"));
    EXPECT_EQ(cell(id, MainWindow::COL_THREADS), QStringLiteral("4"));
    EXPECT_EQ(cell(id, MainWindow::COL_DATE), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(win.summary->text(), QStringLiteral("Completed: big.bin"));
    EXPECT_EQ(std::filesystem::file_size(dest), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(win.c.db.get(id)->status, "Completed");
}

// Closing the window with a paused segmented download leaves it "Paused" for
// the next start, which lists it without starting it.
TEST_F(MainWindowTest, ClosingWithAPausedSegmentedDownload)
{
    test::TestServer server;
    test::Resource slow;
    slow.size = 40 << 20;
    slow.rate = 256 << 10;
    server.set("/slow.bin", slow);
    MainWindow& win = open();
    win.show();
    const std::int64_t id = win.c.add_download(server.url("/slow.bin"), (home.path() / "slow.bin").string(), 4);
    win.addrow(*win.c.db.get(id));
    win.c.start(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win.c.db.get(id)->downloaded > 0; }, 15000));
    win.c.pause(id);
    EXPECT_TRUE(win.close());
    EXPECT_EQ(win.c.db.get(id)->status, "Paused");

    // The next start reads the same history while the abandoned engine still
    // sits at its gate, as it would in a process that has already ended.
    MainWindow again(paths);
    ASSERT_EQ(again.rows.count(id), 1u);
    EXPECT_EQ(again.row_text(id, MainWindow::COL_STATUS), QStringLiteral("Paused"));
    EXPECT_EQ(again.c.db.get(id)->status, "Paused");
    EXPECT_TRUE(again.c.live_engines().empty());
}

// A run that ended between a file's final rename and storing its completion
// left "Paused" or "Downloading": the next start records it "Completed" when
// the file is whole and nothing of the transfer is left beside it, and only then.
TEST_F(MainWindowTest, StartRecordsAFinishedFileThatWasNotStoredAsCompleted)
{
    struct Case {
        const char* name;
        const char* status;
        std::int64_t total;
        std::int64_t downloaded; // as last stored
        std::int64_t on_disk;    // -1: no file
        bool partial_left;
        const char* after;
    };
    const Case cases[] = {
        {"paused, whole file", "Paused", 4096, 4096, 4096, false, "Completed"},
        {"downloading, whole file", "Downloading", 4096, 1000, 4096, false, "Completed"},
        {"a partial file beside it", "Paused", 4096, 4096, 4096, true, "Paused"},
        {"a shorter file", "Paused", 4096, 100, 100, false, "Paused"},
        {"size never learned", "Paused", 0, 100, 4096, false, "Paused"},
        {"no file", "Downloading", 4096, 4096, -1, false, "Paused"},
        {"stopped stays stopped", "Stopped", 4096, 4096, 4096, false, "Stopped"},
        {"no byte written, the user's own file of that size there", "Paused", 4096, 0, 4096, false, "Paused"},
    };
    std::vector<std::int64_t> ids;
    {
        Database db(paths.DB_PATH);
        int i = 0;
        for (const auto& k : cases) {
            const auto file = home.path() / ("left" + std::to_string(i++) + ".bin");
            const std::int64_t id = db.add("http://127.0.0.1:9/f", file.string(), 0);
            db.update(id, {{"status", std::string(k.status)}, {"total_size", k.total}, {"downloaded", k.downloaded}});
            if (k.on_disk >= 0)
                test::write_bytes(file, std::string(static_cast<std::size_t>(k.on_disk), 'x'));
            if (k.partial_left)
                test::write_bytes(file.string() + ".zavri.part", "x");
            ids.push_back(id);
        }
    }
    MainWindow& win = open();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto r = win.c.db.get(ids[i]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, cases[i].after);
        EXPECT_EQ(win.row_text(ids[i], MainWindow::COL_STATUS), QString::fromLatin1(cases[i].after));
        if (std::string(cases[i].after) == "Completed") {
            EXPECT_EQ(r->downloaded, cases[i].total);
            EXPECT_FALSE(r->completed_at.empty());
        }
    }
}

// A close in the middle of a burst of completions: every file that took its
// final name is "Completed" after the next start (whether the close waited for
// its final handler or the next start found it finished on disk); every other
// one is "Paused", to resume from its partial data, or still "Queued".
TEST_F(MainWindowTest, CloseDuringABurstOfCompletionsLosesNoCompletion)
{
    test::TestServer server;
    constexpr int FILES = 20;
    constexpr std::int64_t SIZE = 256 << 10;
    const auto path_of = [&](int i) { return home.path() / ("burst" + std::to_string(i) + ".bin"); };
    for (int i = 0; i < FILES; ++i) {
        test::Resource r;
        r.size = SIZE;
        r.seed = 100 + static_cast<std::uint64_t>(i);
        r.rate = (192 + 16 * i) << 10; // the ends spread over about a second
        server.set("/burst" + std::to_string(i) + ".bin", r);
    }
    MainWindow& win = open();
    win.show();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < FILES; ++i) {
        ids.push_back(win.c.add_download(server.url("/burst" + std::to_string(i) + ".bin"), path_of(i).string(), 1));
        win.addrow(*win.c.db.get(ids.back()));
    }
    for (const std::int64_t id : ids)
        win.c.start(id);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const std::int64_t id : ids)
                if (win.c.db.get(id)->status == "Completed")
                    return true;
            return false;
        },
        30000));
    EXPECT_TRUE(win.close());

    // As in a process that ends here: what still runs is cut off from the
    // history, and the next start reads the file.
    const auto abandoned = win.c.live_engines();
    w.reset();
    MainWindow& again = open();
    int completed = 0;
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE(i);
        const auto record = again.c.db.get(ids[i]);
        ASSERT_TRUE(record);
        std::error_code ec;
        if (std::filesystem::file_size(path_of(i), ec) == static_cast<std::uintmax_t>(SIZE) && !ec) {
            ++completed;
            EXPECT_EQ(record->status, "Completed");
            EXPECT_EQ(record->downloaded, SIZE);
            EXPECT_EQ(again.row_text(ids[i], MainWindow::COL_STATUS), QStringLiteral("Completed"));
        } else {
            // Held at its gate, or still waiting its turn in the queue.
            EXPECT_TRUE(record->status == "Paused" || record->status == "Queued") << record->status;
        }
    }
    EXPECT_GE(completed, 1);
    for (const auto& [id, engine] : abandoned)
        engine->cancel();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& [id, engine] : abandoned)
                if (engine.use_count() > 1)
                    return false;
            return true;
        },
        15000));
}

#include "test_main_window.moc"
