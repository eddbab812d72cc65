// The window under load, measured from inside the real start-up sequence.
// Driven by bench/gui; GUI thread except the test server's own threads.
//
//   gui_probe seed HOME N             a mixed history of N downloads
//   gui_probe start HOME              start-up, filters, scrolling, idle ticks
//   gui_probe concurrent HOME N SECS  N downloads transferring at once
//   gui_probe batch HOME N            N small downloads added at once, until every one ended
//   gui_probe burst HOME N HOSTS      N downloads started together by the scheduler's tick
//   gui_probe sequential HOME N       N downloads one after another through the Add dialog
//
// Prints one line of key=value figures. ZAVRI_BENCH_T0 (nanoseconds since the
// epoch, taken by the caller just before starting the process) makes the
// start-up time include the process's own start.
#include "core/Database.h"
#include "core/DownloadRecord.h"
#include "core/config.h"
#include "core/process_limits.h"
#include "support/TestServer.h"
#include "ui/AddDownloadDialog.h"
#include "ui/MainWindow.h"
#include "ui/startup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace zavri;

namespace {

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

long vm_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

int seed(const std::filesystem::path& home, long n)
{
    const AppPaths paths = prepare_app_paths(home);
    {
        Database create(paths.DB_PATH);
    } // the schema, as the program makes it
    sqlite3* db = nullptr;
    if (sqlite3_open(paths.DB_PATH.string().c_str(), &db) != SQLITE_OK)
        return 1;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO downloads (url, output_path, total_size, downloaded, status, threads, "
                       "created_at, updated_at, started_at, completed_at) VALUES (?, ?, ?, ?, ?, 0, "
                       "?, '2025-03-07T10:05:00', '2025-03-07T10:00:01', ?)",
                       -1, &st, nullptr);
    // A mixed history, interleaved as a real one is: six in ten completed, the
    // rest paused, failed, stopped or queued; files of every category and
    // some of none; sizes and dates spread out.
    const char* statuses[] = {"Completed", "Completed", "Completed", "Completed", "Completed",
                              "Completed", "Paused",    "Failed",    "Stopped",   "Queued"};
    const char* extensions[] = {".iso", ".zip", ".mp4", ".mp3", ".pdf", ".exe", ".txt"};
    for (long i = 1; i <= n; ++i) {
        const std::string file = "file-" + std::to_string(i) + extensions[i % 7];
        const std::string url = "https://downloads.example.com/releases/" + std::to_string(i % 97) + "/" + file;
        const std::string path = (home / "Downloads" / file).string();
        const sqlite3_int64 size = 1048576LL * (1 + (i * 7919) % 700);
        const char* status = statuses[i % 10];
        const bool completed = std::string(status) == "Completed";
        char date[32];
        std::snprintf(date, sizeof date, "2025-%02ld-%02ldT10:00:00", 1 + (i * 31) % 12, 1 + (i * 17) % 28);
        sqlite3_bind_text(st, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, size);
        sqlite3_bind_int64(st, 4, completed ? size : size / 3);
        sqlite3_bind_text(st, 5, status, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, date, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 7, completed ? date : "", -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("seeded=%ld\n", n);
    return 0;
}

// Longest gap between the turns of the event loop, sampled by a 5 ms timer.
class LoopDelay : public QObject {
public:
    std::vector<double> delays;
    explicit LoopDelay(QObject* parent) : QObject(parent)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const double t = clock_.nsecsElapsed() / 1e6;
            if (last_ >= 0)
                delays.push_back(std::max(0.0, t - last_ - 5.0));
            last_ = t;
        });
    }
    void start()
    {
        clock_.start();
        last_ = -1;
        delays.clear();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double percentile(double p) const
    {
        if (delays.empty())
            return 0;
        std::vector<double> d = delays;
        std::sort(d.begin(), d.end());
        return d[std::min(d.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(d.size())))];
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = -1;
};

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Time of one user click that changes what the table shows, until painted.
double timed_click(QPushButton* button, QAbstractItemView* view)
{
    QElapsedTimer t;
    t.start();
    button->click();
    view->viewport()->repaint();
    return t.nsecsElapsed() / 1e6;
}

int start(const std::filesystem::path& home)
{
    const char* t0_env = std::getenv("ZAVRI_BENCH_T0");
    const double t0 = t0_env ? std::atof(t0_env) / 1e6 : now_ms();
    int argc = 1;
    char name[] = "zavri";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const AppPaths paths = prepare_app_paths(home);
    const double before_window = now_ms();
    auto window = start_up(app, paths);
    const double shown = now_ms();
    QAbstractItemView* view = window->table;
    settle(50);
    const long rss_shown = vm_kib("VmRSS");

    const double active = timed_click(window->fac, view);
    const double completed = timed_click(window->fc, view);
    const double failed = timed_click(window->ff, view);
    const double all = timed_click(window->fa, view);
    // A category and back, as the user clicks them.
    const double category = timed_click(window->categories[4], view); // Video
    const double category_off = timed_click(window->categories[4], view);
    // The search box, typed into key by key: the slowest key, the whole word.
    double key_max = 0;
    QElapsedTimer typing;
    typing.start();
    for (const QChar ch : QStringLiteral("file-12")) {
        QElapsedTimer key;
        key.start();
        QTest::keyClick(window->find, ch.toLatin1());
        view->viewport()->repaint();
        key_max = std::max(key_max, key.nsecsElapsed() / 1e6);
    }
    const double typed = typing.nsecsElapsed() / 1e6;
    QElapsedTimer clearing;
    clearing.start();
    window->find->clear();
    view->viewport()->repaint();
    const double cleared = clearing.nsecsElapsed() / 1e6;
    // A header click on each column that sorts by value, and the third click
    // that gives back the list's own order; the slowest of them.
    double sort_max = 0;
    double unsort = 0;
    std::string sort_columns;
    QHeaderView* header = window->table->horizontalHeader();
    for (const int column : {MainWindow::COL_SIZE, MainWindow::COL_PROGRESS, MainWindow::COL_DATE, MainWindow::COL_STATUS,
                             MainWindow::COL_NAME}) {
        double column_max = 0;
        for (int click = 0; click < 3; ++click) {
            QElapsedTimer t;
            t.start();
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
            view->viewport()->repaint();
            const double ms = t.nsecsElapsed() / 1e6;
            if (click < 2)
                column_max = std::max(column_max, ms);
            else
                unsort = std::max(unsort, ms);
        }
        sort_max = std::max(sort_max, column_max);
        char figure[64];
        std::snprintf(figure, sizeof figure, " sort_%d_ms=%.1f", column, column_max);
        sort_columns += figure;
    }
    // Every row selected, then a filter: the selection follows the rows.
    window->table->selectAll();
    const double selected_active = timed_click(window->fac, view);
    const double selected_all = timed_click(window->fa, view);
    window->table->clearSelection();
    QElapsedTimer t;
    t.start();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    view->viewport()->repaint();
    const double scroll = t.nsecsElapsed() / 1e6;

    // Two scheduler ticks and the clock, idle.
    LoopDelay loop(&app);
    loop.start();
    settle(2500);
    loop.stop();

    std::printf("rows=%zu window_ms=%.0f construct_ms=%.0f rss_shown_mib=%.1f peak_rss_mib=%.1f "
                "filter_active_ms=%.1f filter_completed_ms=%.1f filter_failed_ms=%.1f filter_all_ms=%.1f "
                "category_ms=%.1f category_off_ms=%.1f search_key_max_ms=%.1f search_typed_ms=%.1f "
                "search_cleared_ms=%.1f sort_max_ms=%.1f unsort_ms=%.1f selected_active_ms=%.1f "
                "selected_all_ms=%.1f scroll_ms=%.1f idle_loop_max_ms=%.1f%s\n",
                window->rows.size(), shown - t0, shown - before_window, rss_shown / 1024.0, vm_kib("VmHWM") / 1024.0,
                active, completed, failed, all, category, category_off, key_max, typed, cleared, sort_max, unsort,
                selected_active, selected_all, scroll, loop.percentile(100), sort_columns.c_str());
    std::fflush(nullptr);
    std::_Exit(0);
}

int concurrent(const std::filesystem::path& home, int n, int seconds)
{
    int argc = 1;
    char name[] = "zavri";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const AppPaths paths = prepare_app_paths(home);
    auto window = start_up(app, paths);
    settle(200);

    // Five origins, as downloads from several sites would be: the window's
    // cap on connections per host (32 by default) does not hold any back.
    std::vector<std::unique_ptr<test::TestServer>> servers;
    for (int i = 0; i < 5; ++i)
        servers.push_back(std::make_unique<test::TestServer>());
    std::map<std::int64_t, long> events;
    QObject::connect(&window->c.signals, &DownloadSignals::progress, window.get(),
                     [&events](qint64 id, qint64, qint64, double, double) { ++events[id]; });
    // A failure is counted and its warning box closed, so that the run goes on.
    std::vector<std::string> failures;
    QObject::connect(&window->c.signals, &DownloadSignals::failed, window.get(),
                     [&failures](qint64, ErrorKind, const QString& m) { failures.push_back(m.toStdString()); });
    QTimer close_boxes;
    QObject::connect(&close_boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    close_boxes.start(50);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
        test::Resource r;
        r.size = 256LL << 20;
        r.rate = 1 << 20; // 1 MiB/s each: all of them still running at the end
        const std::string path = "/file-" + std::to_string(i) + ".bin";
        test::TestServer& server = *servers[static_cast<std::size_t>(i) % servers.size()];
        server.set(path, r);
        // As the Add command does it.
        const std::int64_t id =
            window->c.add_download(server.url(path), (home / ("f" + std::to_string(i) + ".bin")).string(), 1);
        window->addrow(*window->c.db.get(id));
        window->c.start(id);
        ids.push_back(id);
    }
    settle(1000);
    std::map<std::int64_t, QString> first;
    for (const std::int64_t id : ids)
        first[id] = window->row_text(id, MainWindow::COL_PROGRESS);

    LoopDelay loop(&app);
    loop.start();
    settle(seconds * 1000);
    loop.stop();

    int updated = 0;
    for (const std::int64_t id : ids)
        updated += window->row_text(id, MainWindow::COL_PROGRESS) != first[id];
    long total_events = 0;
    for (const auto& [id, count] : events)
        total_events += count;
    std::printf("downloads=%d seconds=%d loop_p50_ms=%.1f loop_p99_ms=%.1f loop_max_ms=%.1f rows_updated=%d "
                "progress_events=%ld failed=%zu peak_rss_mib=%.1f\n",
                n, seconds, loop.percentile(50), loop.percentile(99), loop.percentile(100), updated, total_events,
                failures.size(), vm_kib("VmHWM") / 1024.0);
    for (const std::string& f : failures)
        std::fprintf(stderr, "gui_probe: a download failed: %s\n", f.c_str());
    for (const auto& [id, engine] : window->c.live_engines())
        engine->cancel();
    std::fflush(nullptr);
    std::_Exit(0);
}

// N downloads added at once (as one browser hand-off after another would add
// them) from five servers, all through the window's one connection pool:
// the event-loop delay from the first add until every row has ended, and how
// many rows ended "Completed" with the right file.
int batch(const std::filesystem::path& home, int n)
{
    int argc = 1;
    char name[] = "zavri";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const AppPaths paths = prepare_app_paths(home);
    {
        // As many at once as the window allows, so that the pool is what holds them.
        std::ofstream(paths.SETTINGS_PATH) << "{\"downloads_at_once\": 32}";
    }
    auto window = start_up(app, paths);
    settle(200);
    std::vector<std::unique_ptr<test::TestServer>> servers;
    for (int i = 0; i < 5; ++i)
        servers.push_back(std::make_unique<test::TestServer>());
    QTimer close_boxes;
    int failed = 0;
    QObject::connect(&window->c.signals, &DownloadSignals::failed, window.get(), [&failed](qint64, ErrorKind, const QString&) { ++failed; });
    QObject::connect(&close_boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    close_boxes.start(50);
    constexpr std::int64_t SIZE = 256 << 10;
    LoopDelay loop(&app);
    loop.start();
    QElapsedTimer clock;
    clock.start();
    std::vector<std::int64_t> ids;
    double add_max = 0;
    for (int i = 0; i < n; ++i) {
        test::Resource r;
        r.size = SIZE;
        r.seed = static_cast<std::uint64_t>(i + 1);
        r.rate = 1 << 20; // a quarter of a second each
        const std::string path = "/batch-" + std::to_string(i) + ".bin";
        test::TestServer& server = *servers[static_cast<std::size_t>(i) % servers.size()];
        server.set(path, r);
        QElapsedTimer one;
        one.start();
        const std::int64_t id =
            window->c.add_download(server.url(path), (home / ("b" + std::to_string(i) + ".bin")).string(), 0);
        window->addrow(*window->c.db.get(id));
        window->c.start(id);
        ids.push_back(id);
        add_max = std::max(add_max, one.nsecsElapsed() / 1e6);
        // Each add in a turn of its own, as hand-offs arrive one by one.
        QApplication::processEvents();
    }
    const auto ended = [&] {
        for (const std::int64_t id : ids) {
            const auto record = window->c.db.get(id);
            if (!record || (record->status != "Completed" && record->status != "Failed"))
                return false;
        }
        return window->c.live_engines().empty();
    };
    while (!ended() && clock.elapsed() < 600000)
        settle(50);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    settle(500); // the last queued signals reach their rows
    loop.stop();
    int right = 0;
    for (int i = 0; i < n; ++i) {
        const std::int64_t id = ids[static_cast<std::size_t>(i)];
        std::error_code ec;
        const bool file_ok = std::filesystem::file_size(home / ("b" + std::to_string(i) + ".bin"), ec) ==
                                 static_cast<std::uintmax_t>(SIZE) && !ec;
        right += file_ok && window->row_text(id, MainWindow::COL_STATUS) == QStringLiteral("Completed") &&
                 window->row_text(id, MainWindow::COL_PROGRESS).contains(QStringLiteral("100"));
    }
    std::printf("downloads=%d seconds=%.1f loop_p50_ms=%.1f loop_p99_ms=%.1f loop_max_ms=%.1f add_max_ms=%.1f "
                "rows_right=%d failed=%d peak_rss_mib=%.1f\n",
                n, seconds, loop.percentile(50), loop.percentile(99), loop.percentile(100), add_max, right, failed,
                vm_kib("VmHWM") / 1024.0);
    std::fflush(nullptr);
    std::_Exit(0);
}


int open_descriptors()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// N downloads of 4 MiB at 2 MiB/s per connection from HOSTS local servers,
// all due at once: the scheduler's tick starts them (the window's "Downloads
// at once" at its highest, 32; the rest wait their turn). From the tick
// until every one ended: the event-loop delay, the most descriptors open,
// the history's write transactions, failures and right files.
int burst(const std::filesystem::path& home, int n, int hosts)
{
    int argc = 1;
    char name[] = "zavri";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const AppPaths paths = prepare_app_paths(home);
    std::ofstream(paths.SETTINGS_PATH) << "{\"downloads_at_once\": 32}";
    std::vector<std::unique_ptr<test::TestServer>> servers;
    for (int i = 0; i < hosts; ++i)
        servers.push_back(std::make_unique<test::TestServer>());
    constexpr std::int64_t SIZE = 4 << 20;
    {
        Database db(paths.DB_PATH);
        for (int i = 0; i < n; ++i) {
            test::Resource r;
            r.size = SIZE;
            r.seed = static_cast<std::uint64_t>(i + 1);
            r.rate = 2 << 20;
            const std::string path = "/burst-" + std::to_string(i) + ".bin";
            test::TestServer& server = *servers[static_cast<std::size_t>(i) % servers.size()];
            server.set(path, r);
            const std::int64_t id = db.add(server.url(path), (home / ("u" + std::to_string(i) + ".bin")).string(), 0,
                                           "Scheduled", "2020-01-01T00:00:00");
            static_cast<void>(id);
        }
    }
    auto window = start_up(app, paths);
    int failed = 0;
    QObject::connect(&window->c.signals, &DownloadSignals::failed, window.get(),
                     [&failed](qint64, ErrorKind, const QString& m) {
                         ++failed;
                         std::fprintf(stderr, "gui_probe: a download failed: %s\n", m.toStdString().c_str());
                     });
    QTimer close_boxes;
    int boxes = 0;
    QObject::connect(&close_boxes, &QTimer::timeout, [&boxes] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++boxes;
            box->accept();
        }
    });
    close_boxes.start(50);
    int most_fds = open_descriptors();
    QTimer fds;
    QObject::connect(&fds, &QTimer::timeout, [&most_fds] { most_fds = std::max(most_fds, open_descriptors()); });
    fds.start(100);
    const auto before = window->c.db.writer_stats().transactions;
    std::vector<std::int64_t> ids;
    for (const DownloadRecord& r : window->c.db.list_all())
        ids.push_back(r.id);
    LoopDelay loop(&app);
    loop.start();
    settle(50); // the sampler runs: the tick's own turn counts
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer tick;
    tick.start();
    window->check_schedules(); // the tick, as the timer runs it
    const double tick_ms = tick.nsecsElapsed() / 1e6;
    const auto ended = [&] {
        for (const std::int64_t id : ids) {
            const auto record = window->c.db.get(id);
            if (!record || (record->status != "Completed" && record->status != "Failed"))
                return false;
        }
        return window->c.live_engines().empty();
    };
    while (!ended() && clock.elapsed() < 600000)
        settle(50);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    settle(300);
    loop.stop();
    window->c.db.flush(std::chrono::seconds(30));
    const auto transactions = window->c.db.writer_stats().transactions - before;
    int right = 0;
    for (int i = 0; i < n; ++i) {
        std::error_code ec;
        right += std::filesystem::file_size(home / ("u" + std::to_string(i) + ".bin"), ec) ==
                     static_cast<std::uintmax_t>(SIZE) && !ec;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("downloads=%d hosts=%d seconds=%.1f loop_p50_ms=%.1f loop_p99_ms=%.1f loop_max_ms=%.1f "
                "tick_ms=%.1f completed_right=%d failed=%d boxes=%d history_transactions=%llu per_download=%.1f "
                "most_fds=%d nofile_soft=%llu\n",
                n, hosts, seconds, loop.percentile(50), loop.percentile(99), loop.percentile(100), tick_ms, right, failed,
                boxes, static_cast<unsigned long long>(transactions), static_cast<double>(transactions) / n,
                most_fds, static_cast<unsigned long long>(limit.rlim_cur));
    std::fflush(nullptr);
    std::_Exit(0);
}

// N downloads of 64 KiB, one after another, each through the Add dialog as
// the user adds it: RSS and CPU time after every 100 (CPU per 250 too).
int sequential(const std::filesystem::path& home, int n)
{
    int argc = 1;
    char name[] = "zavri";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const AppPaths paths = prepare_app_paths(home);
    auto window = start_up(app, paths);
    settle(200);
    test::TestServer server;
    constexpr std::int64_t SIZE = 64 << 10;
    QTimer accept;
    QObject::connect(&accept, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<AddDownloadDialog*>(QApplication::activeModalWidget()))
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        else if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    accept.start(5);
    int failed = 0;
    QObject::connect(&window->c.signals, &DownloadSignals::failed, window.get(), [&failed](qint64, ErrorKind, const QString&) { ++failed; });
    std::string curve;
    double cpu_mark = cpu_seconds();
    std::string cpu_curve;
    for (int i = 1; i <= n; ++i) {
        test::Resource r;
        r.size = SIZE;
        r.seed = static_cast<std::uint64_t>(i);
        const std::string path = "/seq-" + std::to_string(i) + ".bin";
        server.set(path, r);
        const std::size_t rows = window->rows.size();
        window->add_url(QString::fromStdString(server.url(path)));
        if (window->rows.size() == rows)
            continue; // not added
        const std::int64_t id = window->c.db.list_all().front().id;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            const auto record = window->c.db.get(id);
            if (record && (record->status == "Completed" || record->status == "Failed"))
                break;
            settle(5);
        }
        if (i % 100 == 0) {
            settle(50);
            char figure[64];
            std::snprintf(figure, sizeof figure, " rss_%d_mib=%.1f", i, vm_kib("VmRSS") / 1024.0);
            curve += figure;
        }
        if (i % 250 == 0) {
            const double cpu = cpu_seconds();
            char figure[64];
            std::snprintf(figure, sizeof figure, " cpu_%d_s=%.2f", i, cpu - cpu_mark);
            cpu_curve += figure;
            cpu_mark = cpu;
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the last dialog's
    std::printf("downloads=%d failed=%d dialogs_alive=%d%s%s\n", n, failed,
                static_cast<int>(window->findChildren<AddDownloadDialog*>().size()), curve.c_str(),
                cpu_curve.c_str());
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    raise_open_file_limit(); // as the window's main does
    if (mode == "seed" && argc == 4)
        return seed(argv[2], std::atol(argv[3]));
    if (mode == "start" && argc == 3)
        return start(argv[2]);
    if (mode == "concurrent" && argc == 5)
        return concurrent(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "batch" && argc == 4)
        return batch(argv[2], std::atoi(argv[3]));
    if (mode == "burst" && argc == 5)
        return burst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "sequential" && argc == 4)
        return sequential(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: gui_probe seed HOME N | start HOME | concurrent HOME N SECONDS | batch HOME N | burst HOME N HOSTS | sequential HOME N\n");
    return 2;
}
