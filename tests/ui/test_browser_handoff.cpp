// Downloads handed over by the browser: the window's socket, the Add dialog it
// opens, the browser's headers on every request, and the whole road from a
// click in the installed Chromium with the extension and the native host.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "core/BrowserHandoff.h"
#include "core/HandoffServer.h"
#include "core/browser_hosts.h"
#include "core/handoff_socket.h"
#include "core/native_messaging.h"
#include "core/settings.h"
#include "host/HostSession.h"
#include "support/FileBytes.h"
#include "support/Process.h"
#include "ui/AddDownloadDialog.h"
#include "ui/InstanceGuard.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>

#include <QProcess>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <sys/types.h>
#endif

using namespace zavri;
using namespace zavri::test;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* COOKIE = "sid=s3cret-42";
constexpr const char* SECRET = "s3cret-42";

// What the Add dialog showed when it opened.
struct Shown {
    bool seen = false;
    QString url;
    QString path;
    QString size;
    bool size_visible = false;
    QString detect;
};

enum class Choice { Accept, Cancel, Leave };

// Answers the next Add dialog after noting what it shows: "Add & Start" or
// Cancel as the user would, or leaves it open.
std::shared_ptr<Shown> answer_next_add_dialog(int timeout_ms, Choice choice, std::function<void()> on_seen = {})
{
    auto shown = std::make_shared<Shown>();
    on_next_modal<AddDownloadDialog>(
        [shown, on_seen, choice](AddDownloadDialog* d) {
            shown->seen = true;
            if (on_seen)
                on_seen();
            shown->url = d->url->text();
            shown->path = d->path->text();
            shown->size = d->known_size->text();
            shown->size_visible = !d->known_size->isHidden();
            shown->detect = d->detect->text();
            if (choice == Choice::Accept)
                d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            else if (choice == Choice::Cancel)
                d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        },
        timeout_ms);
    return shown;
}

std::shared_ptr<Shown> accept_next_add_dialog(int timeout_ms, std::function<void()> on_seen = {})
{
    return answer_next_add_dialog(timeout_ms, Choice::Accept, std::move(on_seen));
}

// Any file under dir whose bytes contain needle.
std::vector<std::string> files_containing(const std::filesystem::path& dir, const std::string& needle)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && read_bytes(it->path()).find(needle) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class BrowserHandoffTest : public WindowTest {
protected:
    static constexpr std::int64_t SIZE = 3 << 20;

    void SetUp() override
    {
        WindowTest::SetUp();
        std::filesystem::create_directories(home / "Downloads");
        Resource file;
        file.size = SIZE;
        file.seed = 16;
        file.required_cookie = COOKIE;
        file.content_disposition = "attachment; filename=\"report.bin\"";
        server.set("/report.bin", file);
    }

    void set_integration(bool on)
    {
        Settings s = load_settings(paths.SETTINGS_PATH);
        s["browser_integration"] = on;
        save_settings(s, paths.SETTINGS_PATH);
    }

    // The host's final answer to message, sent the way zavri-host sends it;
    // decision: the host's time-out for the user's decision.
    json ask_window(const json& message, std::chrono::milliseconds decision = std::chrono::seconds(90))
    {
        HostSession::Options o;
        o.app_dir = paths.APP_DIR;
        o.lock_path = paths.LOCK_PATH;
        o.settings_path = paths.SETTINGS_PATH;
        o.decision_wait = decision;
        json answer;
        std::atomic<bool> done{false};
        std::thread t([&] {
            answer = HostSession(o).handle(message);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 120000));
        t.join();
        return answer;
    }

    json download_message(const std::string& path) const
    {
        return {{"type", "download"},         {"url", server.url(path)},
                {"referrer", server.url("/page.html")}, {"cookies", std::string(COOKIE) + "; lang=en"},
                {"user_agent", "TestBrowser/1.0"},     {"filename", "report.bin"},
                {"size", SIZE}};
    }

    std::optional<DownloadRecord> only_record() const
    {
        const auto all = w->c.db.list_all();
        return all.size() == 1 ? std::optional<DownloadRecord>(all.front()) : std::nullopt;
    }

    // Requests for path that the browser itself did not send (it marks its
    // own with Sec-Fetch-Mode; libcurl sends no such header).
    std::vector<RecordedRequest> zavri_requests(const std::string& path) const
    {
        std::vector<RecordedRequest> mine;
        for (const auto& r : server.requests(path))
            if (!r.has_header("Sec-Fetch-Mode"))
                mine.push_back(r);
        return mine;
    }
};

} // namespace

TEST_F(BrowserHandoffTest, HandOffOpensTheFilledDialogAndEveryRequestCarriesTheBrowsersHeaders)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    EXPECT_EQ(ask_window(json{{"type", "ping"}}),
              (json{{"ok", true}, {"type", "pong"}, {"version", APP_VERSION}, {"integration", true},
                    {"running", true}}));

    // Read while the dialog shows: once it is confirmed the download's own
    // figures take the footer.
    auto footer = std::make_shared<QString>();
    auto shown = accept_next_add_dialog(10000, [this, footer] { *footer = w->summary->text(); });
    EXPECT_EQ(ask_window(download_message("/report.bin")), (json{{"ok", true}, {"result", "accepted"}}));
    ASSERT_TRUE(shown->seen);
    EXPECT_EQ(shown->url, QString::fromStdString(server.url("/report.bin")));
    EXPECT_EQ(shown->path, QDir::toNativeSeparators(QString::fromStdString((home / "Downloads" / "report.bin").string())));
    EXPECT_TRUE(shown->size_visible);
    EXPECT_EQ(shown->size, QStringLiteral("Size: 3.0 MB"));
    EXPECT_EQ(*footer, QStringLiteral("Received from the browser: report.bin"));
    // "accepted" came once ZAVRI's first bytes were on disk.
    ASSERT_TRUE(only_record().has_value());
    EXPECT_TRUE(only_record()->downloaded > 0 || only_record()->status == "Completed");

    const std::int64_t id = only_record()->id;
    ASSERT_TRUE(wait_status(id, "Completed", 30000));
    EXPECT_TRUE(read_bytes(home / "Downloads" / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(home / "Downloads" / "report.bin") << " bytes";

    // The dialog's probe, the engine's probe and the transfers: each one with
    // the cookies, the page as Referer and the browser's User-Agent.
    const auto requests = zavri_requests("/report.bin");
    ASSERT_GE(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Cookie"), std::string(COOKIE) + "; lang=en") << r.target;
        EXPECT_EQ(r.header("Referer"), server.url("/page.html"));
        EXPECT_EQ(r.header("User-Agent"), "TestBrowser/1.0");
    }
    // Held in memory only: not in the history, the settings or any other file.
    settle();
    EXPECT_EQ(files_containing(paths.APP_DIR, SECRET), std::vector<std::string>{});
}

// The browser's name is taken in the Downloads folder: the hand-off gets the
// next free name and says so, and the file there stays.
TEST_F(BrowserHandoffTest, HandOffToAnExistingNameTakesAFreeOne)
{
    write_bytes(home / "Downloads" / "report.bin", "mine");
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(10000);
    EXPECT_EQ(ask_window(download_message("/report.bin")), (json{{"ok", true}, {"result", "accepted"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown->seen; }, 10000));
    const std::filesystem::path free = home / "Downloads" / "report (1).bin";
    EXPECT_EQ(shown->path, QDir::toNativeSeparators(QString::fromStdString(free.string())));
    EXPECT_TRUE(shown->detect.contains(QStringLiteral("report.bin exists; saving as report (1).bin")))
        << shown->detect.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    EXPECT_TRUE(read_bytes(free) == TestServer::content(SIZE, 16));
    EXPECT_EQ(read_bytes(home / "Downloads" / "report.bin"), "mine");
}

TEST_F(BrowserHandoffTest, RefusedWhileIntegrationIsOffAndForWhatCannotBeFetched)
{
    set_integration(false);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(1500);
    const json off = ask_window(download_message("/report.bin"));
    EXPECT_EQ(off["result"], "declined");
    EXPECT_EQ(off["message"], "declined: integration is off");
    EXPECT_EQ(ask_window(json{{"type", "ping"}})["integration"], false);

    set_integration(true);
    const json bad = ask_window(json{{"type", "download"}, {"url", "file:///etc/passwd"}});
    EXPECT_EQ(bad["result"], "declined");
    QTest::qWait(1600);
    EXPECT_FALSE(shown->seen);
    EXPECT_TRUE(w->c.db.list_all().empty());
}

// Everything ZAVRI does not end up holding is declined, with the reason, and
// leaves no row: the browser then resumes its own download.
TEST_F(BrowserHandoffTest, WhatZavriDoesNotHoldIsDeclinedWithTheReasonAndLeavesNoRow)
{
    Resource gone;
    gone.size = SIZE;
    gone.statuses = {{match::all(), 404}};
    server.set("/gone.bin", gone);
    Resource small;
    small.size = 100 << 10;
    server.set("/small.bin", small);
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());

    struct Case {
        const char* what;
        json message;
        Choice choice;
        bool dialog;        // whether the Add dialog opened
        std::string reason; // a part of the declined answer's reason
    };
    json cancel = download_message("/report.bin");
    json missing = download_message("/gone.bin");
    json other_size = download_message("/report.bin");
    other_size["size"] = SIZE + 1;
    // Firefox's "size": 0 while it does not know the size yet.
    json unknown_small = download_message("/small.bin");
    unknown_small["size"] = 0;
    unknown_small["min_bytes"] = 1 << 20;
    json form = download_message("/report.bin");
    form["method"] = "POST";
    json twice = download_message("/report.bin");
    twice["id"] = "h-42";
    const std::vector<Case> cases = {
        {"Cancel in the dialog", cancel, Choice::Cancel, true, "not added in ZAVRI"},
        {"the server refuses ZAVRI's request", missing, Choice::Accept, false, "HTTP error 404"},
        {"another size than the browser's", other_size, Choice::Accept, false,
         "the server sends 3145728 bytes, the browser 3145729"},
        {"unknown size, below the threshold", unknown_small, Choice::Accept, false, "smaller (100.0 KB)"},
        {"a form's POST", form, Choice::Accept, false, "was a POST"},
        {"a hand-off id, first", twice, Choice::Cancel, true, "not added in ZAVRI"},
        {"the same hand-off id again", twice, Choice::Accept, false, "answered before"},
    };
    for (const Case& c : cases) {
        server.clear_requests();
        auto shown = answer_next_add_dialog(c.dialog ? 30000 : 2000, c.choice);
        const json answer = ask_window(c.message);
        EXPECT_EQ(answer["result"], "declined") << c.what << ": " << answer.dump();
        EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos) << c.what << ": " << answer.dump();
        if (c.dialog) {
            EXPECT_TRUE(shown->seen) << c.what;
        } else {
            QTest::qWait(2100); // the poll for a dialog has run out
            EXPECT_FALSE(shown->seen) << c.what;
            if (c.reason != "answered before") {
                EXPECT_TRUE(w->summary->text().startsWith(QStringLiteral("The browser keeps")))
                    << c.what << ": " << w->summary->text().toStdString();
            }
        }
        if (c.reason == "was a POST") {
            EXPECT_TRUE(zavri_requests("/report.bin").empty()) << "a POST is not even probed";
        }
        EXPECT_TRUE(w->c.db.list_all().empty()) << c.what;
    }
}

// The host's time-out is the only one: when it ends, the dialog closes, and a
// request the window reads only after it (the window was busy) opens none.
TEST_F(BrowserHandoffTest, WhenTheHostStopsWaitingTheWindowLetsGoAndNeverOpensALateDialog)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto left_open = answer_next_add_dialog(30000, Choice::Leave);
    const json gave_up = ask_window(download_message("/report.bin"), std::chrono::milliseconds(4000));
    EXPECT_EQ(gave_up["result"], "declined");
    EXPECT_EQ(gave_up["reason"], "ZAVRI did not answer in time");
    ASSERT_TRUE(left_open->seen);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeModalWidget() == nullptr; }, 10000))
        << "the dialog closes with the host's time-out";
    EXPECT_TRUE(w->c.db.list_all().empty());

    // The window busy for longer than the host waits: the request is read
    // after the host gave up, and no dialog opens for a download the browser kept.
    auto late_dialog = answer_next_add_dialog(12000, Choice::Cancel);
    HostSession::Options o;
    o.app_dir = paths.APP_DIR;
    o.lock_path = paths.LOCK_PATH;
    o.settings_path = paths.SETTINGS_PATH;
    o.decision_wait = std::chrono::milliseconds(1500);
    json late;
    std::atomic<bool> done{false};
    std::thread host([&] {
        late = HostSession(o).handle(download_message("/report.bin"));
        done = true;
    });
    while (!done) // the GUI thread serves no event meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.join();
    EXPECT_EQ(late["reason"], "ZAVRI did not answer in time");
    QTest::qWait(3000);
    EXPECT_FALSE(late_dialog->seen) << "a dialog opened for a download the browser kept";
    EXPECT_TRUE(w->c.db.list_all().empty());
}

// The cookies, and the page as Referer, go to the hand-off's server only: a
// redirect to another origin (localhost for 127.0.0.1) gets neither.
TEST_F(BrowserHandoffTest, CookiesAndRefererStayWithTheOriginTheyCameFrom)
{
    Resource plain;
    plain.size = SIZE;
    plain.seed = 16;
    server.set("/elsewhere.bin", plain);
    Resource redirect;
    redirect.redirect_to = "http://localhost:" + std::to_string(server.port()) + "/elsewhere.bin";
    server.set("/redir-x", redirect);
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(30000);
    json message = download_message("/redir-x");
    message["size"] = 0;
    message["filename"] = "";
    EXPECT_EQ(ask_window(message)["result"], "accepted");
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    const auto there = server.requests("/elsewhere.bin");
    ASSERT_GE(there.size(), 2u);
    for (const auto& r : there) {
        EXPECT_EQ(r.header("Host").rfind("localhost:", 0), 0u) << r.header("Host");
        EXPECT_FALSE(r.has_header("Cookie")) << r.target;
        // The probes reach it through libcurl's own redirect, which keeps the
        // Referer as a browser does; ZAVRI's own requests there carry none.
        if (!r.is_probe()) {
            EXPECT_FALSE(r.has_header("Referer")) << r.target;
        }
        EXPECT_EQ(r.header("User-Agent"), "TestBrowser/1.0");
    }
    const auto here = server.requests("/redir-x");
    ASSERT_FALSE(here.empty());
    for (const auto& r : here)
        EXPECT_EQ(r.header("Cookie"), std::string(COOKIE) + "; lang=en");
}

TEST_F(BrowserHandoffTest, TheSocketGoesWithTheWindowAndAFailedListenIsShownInTheFooter)
{
    ASSERT_TRUE(w->listen_for_browser());
    EXPECT_TRUE(w->browser_state->isHidden());
    const QString name = recorded_handoff_socket(paths.APP_DIR);
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(std::filesystem::exists(name.toStdString()));
    w.reset();
    EXPECT_FALSE(std::filesystem::exists(name.toStdString()));
    EXPECT_TRUE(recorded_handoff_socket(paths.APP_DIR).isEmpty());

    // The record cannot be written: no hand-offs, and the window says so.
    std::filesystem::create_directories(paths.APP_DIR / "browser-socket" / "x");
    open_window();
    QString error;
    EXPECT_FALSE(w->listen_for_browser(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(w->browser_state->isHidden());
    EXPECT_EQ(w->browser_state->text(), QStringLiteral("Browser hand-offs are off"));
    EXPECT_TRUE(w->browser_state->toolTip().contains(error)) << w->browser_state->toolTip().toStdString();
    EXPECT_EQ(w->browser_error, error);
}

TEST_F(BrowserHandoffTest, AfterARestartTheDownloadGoesWithoutTheBrowsersHeaders)
{
    // Slow enough to be paused with bytes on disk.
    server.update("/report.bin", [](Resource& r) { r.rate = 256 << 10; });
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(10000);
    ASSERT_EQ(ask_window(download_message("/report.bin"))["result"], "accepted");
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record() && only_record()->downloaded > 0; }, 15000));
    const std::int64_t id = only_record()->id;
    w->c.pause(id);
    settle();
    w.reset(); // the window closes: the headers are gone with it

    server.clear_requests();
    open_window();
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Failed", 30000));
    for (const auto& r : server.requests("/report.bin"))
        EXPECT_FALSE(r.has_header("Cookie"));
    const std::string said = "HTTP error 403 (Forbidden). This download came from the browser, and ZAVRI does not "
                             "keep the browser's cookies after a restart: start it from the browser again.";
    EXPECT_EQ(record(id)->error, said);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_tip(id).toStdString() == said; }, 5000))
        << status_tip(id).toStdString();
    // Only the id was kept on disk for that, nothing of the request.
    EXPECT_EQ(files_containing(paths.APP_DIR, SECRET), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(paths.APP_DIR / "browser-downloads.json"), "[" + std::to_string(id) + "]\n");

    // A download typed into ZAVRI keeps the server's plain message.
    const std::int64_t typed = add_record(server.url("/report.bin"), dest("typed.bin"), 1);
    w->c.start(typed);
    ASSERT_TRUE(wait_status(typed, "Failed", 30000));
    EXPECT_EQ(record(typed)->error, "HTTP error 403 (Forbidden)");
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_tip(typed) == QStringLiteral("HTTP error 403 (Forbidden)"); },
                                5000));
}

// ---- With the installed Chromium, the extension and the native host ----------

namespace {

std::string find_program(const char* env, const char* name)
{
    const QByteArray set = qgetenv(env);
    if (!set.isEmpty())
        return set.toStdString();
    return QStandardPaths::findExecutable(QString::fromLatin1(name)).toStdString();
}

} // namespace

class ChromiumHandoffTest : public BrowserHandoffTest {
protected:
    std::string chromium = find_program("ZAVRI_CHROMIUM", "chromium");
    std::string node = find_program("ZAVRI_NODE", "node");
    std::filesystem::path tests_dir = std::filesystem::path(ZAVRI_SOURCE_DIR) / "tests" / "browser";
    std::filesystem::path browser_downloads = home / "BrowserDownloads";

    void SetUp() override
    {
        BrowserHandoffTest::SetUp();
        ASSERT_FALSE(chromium.empty()) << "chromium is not installed: run scripts/setup";
        ASSERT_FALSE(node.empty()) << "node is not installed: run scripts/setup";
        ASSERT_TRUE(std::filesystem::exists(tests_dir / "node_modules" / "puppeteer-core"))
            << "the browser driver is not installed: run scripts/setup (npm ci in tests/browser)";
        Resource page;
        page.body = "<!doctype html><html><body><a id=\"file\" href=\"/report.bin\">report</a></body></html>";
        page.content_type = "text/html";
        page.extra_headers = {{"Set-Cookie", std::string(COOKIE) + "; Path=/"}};
        server.set("/page.html", page);
        for (const auto& change : install_browser_host(home.path(), ZAVRI_HOST_EXE))
            ASSERT_EQ(change.error, "") << change.browser;
        // Slow enough that the browser is still at it when the extension
        // holds it, however loaded the machine: a loopback file at full speed
        // can be complete before any extension runs.
        server.update("/report.bin", [](Resource& r) { r.rate = 1 << 20; });
    }

    struct Click {
        std::string browser = "chromium";
        std::string executable;           // empty: chromium
        std::filesystem::path handed_file; // Firefox: made by the test once ZAVRI's dialog opened
        std::string page = "/page.html";
        bool stop_worker = false;         // Chromium: the extension's worker asleep at the click
        std::map<std::string, std::string> env;
        bool busy = false; // the window serves no event while the browser runs
    };

    // Clicks the page's link in the browser and reports what the driver saw.
    json click(const Click& how)
    {
        const json config = {
            {"browser", how.browser},
            {"executable", how.executable.empty() ? chromium : how.executable},
            {"handed_file", how.handed_file.string()},
            {"extension", (std::filesystem::path(ZAVRI_SOURCE_DIR) / "browser").string()},
            {"profile", (home / (how.browser == "firefox" ? ".mozilla-profile" : ".config/chromium")).string()},
            {"downloads", browser_downloads.string()},
            {"page", server.url(how.page)},
            {"selector", "#file"},
            {"extension_id", CHROMIUM_EXTENSION_ID},
            {"timeout_ms", 60000},
            {"stop_worker", how.stop_worker},
        };
        std::map<std::string, std::string> env = how.env;
        env["HOME"] = home.str();
        Process driver(node, {(tests_dir / "drive.mjs").string(), config.dump()}, env, tests_dir.string());
        if (how.busy) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
            while (driver.running() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The window's socket needs this thread's event loop meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.running(); }, 150000));
        const auto rc = driver.wait(std::chrono::seconds(5));
        const std::string out = driver.out();
        const json result = json::parse(out.substr(0, out.find('\n')), nullptr, false);
        EXPECT_TRUE(rc == 0 && result.is_object()) << "driver failed: " << out << "\n" << driver.err();
        return result.is_object() ? result : json::object();
    }

    json click_link(const std::string& browser = "chromium", const std::string& executable = {},
                    const std::filesystem::path& handed_file = {})
    {
        Click how;
        how.browser = browser;
        how.executable = executable;
        how.handed_file = handed_file;
        return click(how);
    }

    // A page whose #file is a link to target, or a form's POST button.
    void page(const std::string& path, const std::string& target, bool post = false)
    {
        Resource r;
        r.body = post ? "<!doctype html><html><body><form method=\"post\" action=\"" + target
                            + "\"><input type=\"hidden\" name=\"q\" value=\"1\"><button id=\"file\">get</button>"
                              "</form></body></html>"
                      : "<!doctype html><html><body><a id=\"file\" href=\"" + target + "\">file</a></body></html>";
        r.content_type = "text/html";
        r.extra_headers = {{"Set-Cookie", std::string(COOKIE) + "; Path=/"}};
        server.set(path, r);
    }

    // /form.html posts a form to /post-download, which answers only a POST
    // (seed 21): a GET of it is a 404.
    void serve_form_download()
    {
    Resource posted;
    posted.size = SIZE;
    posted.seed = 21;
    posted.rate = 1 << 20;
    posted.content_disposition = "attachment; filename=\"post-download.bin\"";
    posted.statuses = {{[](const RecordedRequest& r) { return r.method != "POST"; }, 404}};
    server.set("/post-download", posted);
    page("/form.html", "/post-download", true);
    }

    // /named.html links to /get?id=7, whose server names it suggested.bin (seed 23).
    void serve_named_download()
    {
    Resource named;
    named.size = SIZE;
    named.seed = 23;
    named.rate = 1 << 20;
    named.content_disposition = "attachment; filename=\"suggested.bin\"";
    server.set("/get", named);
    page("/named.html", "/get?id=7");
    }

    // The browser's own file is there, whole and right, and ZAVRI has no row.
    void expect_the_browser_kept(const json& result, const std::string& name, std::int64_t size, std::uint64_t seed)
    {
        EXPECT_EQ(result.value("outcome", ""), "browser") << result.dump();
        EXPECT_TRUE(read_bytes(browser_downloads / name) == TestServer::content(size, seed))
            << size_of(browser_downloads / name) << " bytes";
        EXPECT_TRUE(w->c.db.list_all().empty());
    }
};

TEST_F(ChromiumHandoffTest, AClickEndsInZavrisDialogAndZavriDownloadsWithTheCookie)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(120000);
    const json result = click_link();
    EXPECT_EQ(result.value("outcome", ""), "handed") << result.dump();
    EXPECT_EQ(result.value("badge", ""), "1");
    EXPECT_EQ(result["downloads"], json::array()) << "the browser's download is erased";

    ASSERT_TRUE(shown->seen);
    EXPECT_EQ(shown->url, QString::fromStdString(server.url("/report.bin")));
    EXPECT_EQ(shown->path, QDir::toNativeSeparators(QString::fromStdString((home / "Downloads" / "report.bin").string())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    EXPECT_TRUE(read_bytes(home / "Downloads" / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(home / "Downloads" / "report.bin") << " bytes";

    const auto mine = zavri_requests("/report.bin");
    ASSERT_GE(mine.size(), 2u);
    for (const auto& r : mine) {
        EXPECT_NE(r.header("Cookie").find(COOKIE), std::string::npos) << r.target;
        EXPECT_NE(r.header("User-Agent").find("Chrome/"), std::string::npos) << r.header("User-Agent");
    }
    // No file of the browser's own download, finished or partial.
    EXPECT_EQ(result["files"], json::array());
    std::cerr << "hand-off: " << server.requests("/report.bin").size() << " requests for the file, "
              << mine.size() << " from ZAVRI, all with the cookie; size shown: \"" << shown->size.toStdString()
              << "\"\n";
}

TEST_F(ChromiumHandoffTest, WithIntegrationOffTheBrowserDownloadsTheFileItself)
{
    set_integration(false);
    ASSERT_TRUE(w->listen_for_browser());
    const json result = click_link();
    EXPECT_EQ(result.value("outcome", ""), "browser") << result.dump();
    // No Add dialog was made (a closed one stays as the window's child).
    EXPECT_TRUE(w->findChildren<AddDownloadDialog*>().isEmpty());
    EXPECT_TRUE(read_bytes(browser_downloads / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(browser_downloads / "report.bin") << " bytes";
    EXPECT_TRUE(zavri_requests("/report.bin").empty());
}

TEST_F(ChromiumHandoffTest, WithZavrisSocketGoneTheBrowserDownloadsTheFileItself)
{
    set_integration(true);
    // A window holds the data folder but its socket is gone: the host must
    // neither reach it nor start a second window.
    InstanceGuard guard(paths.LOCK_PATH);
    ASSERT_TRUE(guard.acquired());
    const json result = click_link();
    EXPECT_EQ(result.value("outcome", ""), "browser") << result.dump();
    EXPECT_NE(result.value("title", "").find("not reachable"), std::string::npos) << result.value("title", "");
    EXPECT_TRUE(read_bytes(browser_downloads / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(browser_downloads / "report.bin") << " bytes";
    EXPECT_TRUE(w->c.db.list_all().empty());
}


TEST_F(ChromiumHandoffTest, CancelInZavrisDialogLeavesTheBrowsersDownloadWhole)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(120000, Choice::Cancel);
    const json result = click_link();
    EXPECT_TRUE(shown->seen);
    expect_the_browser_kept(result, "report.bin", SIZE, 16);
    EXPECT_NE(result.value("title", "").find("not added in ZAVRI"), std::string::npos) << result.value("title", "");
}

// Chromium stops an idle worker; the click wakes it, by when a quick download
// may be complete. Whatever the worker finds, Cancel leaves the file.
// Disabled: once the worker is stopped through DevTools, the driver does not
// find the worker Chromium starts again and waits out its time.
TEST_F(ChromiumHandoffTest, DISABLED_WithTheWorkerAsleepAndThenCancelTheBrowsersFileStays)
{
    server.update("/report.bin", [](Resource& r) { r.rate = 0; });
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(120000, Choice::Cancel);
    Click how;
    how.stop_worker = true;
    const json result = click(how);
    expect_the_browser_kept(result, "report.bin", SIZE, 16);
    std::cerr << "worker asleep: the dialog " << (shown->seen ? "opened and was cancelled" : "never opened")
              << "\n";
}

TEST_F(ChromiumHandoffTest, AFormsPostIsLeftToTheBrowser)
{
    serve_form_download();
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(60000, Choice::Accept);
    Click how;
    how.page = "/form.html";
    const json result = click(how);
    EXPECT_FALSE(shown->seen);
    expect_the_browser_kept(result, "post-download.bin", SIZE, 21);
    EXPECT_TRUE(w->summary->text().startsWith(QStringLiteral("The browser keeps"))) << w->summary->text().toStdString();
    std::cerr << "POST form: " << zavri_requests("/post-download").size() << " requests from ZAVRI; "
              << w->summary->text().toStdString() << "\n";
}

TEST_F(ChromiumHandoffTest, ARedirectToAnotherOriginGetsNoCookie)
{
    Resource there;
    there.size = SIZE;
    there.seed = 16;
    there.rate = 1 << 20;
    server.set("/elsewhere.bin", there);
    Resource redirect;
    redirect.redirect_to = "http://localhost:" + std::to_string(server.port()) + "/elsewhere.bin";
    server.set("/redir-x", redirect);
    page("/redir.html", "/redir-x");
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(120000);
    Click how;
    how.page = "/redir.html";
    const json result = click(how);
    EXPECT_EQ(result.value("outcome", ""), "handed") << result.dump();
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    const auto mine = zavri_requests("/elsewhere.bin");
    ASSERT_FALSE(mine.empty());
    for (const auto& r : mine)
        EXPECT_FALSE(r.has_header("Cookie")) << r.target << " " << r.header("Host");
}

#ifndef _WIN32
// Another local user listens first where the socket is recorded: the host
// sends it nothing (not even the request), and the browser keeps its file.
TEST_F(ChromiumHandoffTest, ASocketAnotherUserListensOnGetsNothingAndTheBrowserKeepsTheFile)
{
    const std::string runuser = QStandardPaths::findExecutable(QStringLiteral("runuser")).toStdString();
    if (::geteuid() != 0 || runuser.empty())
        GTEST_SKIP() << "needs root and runuser to act as another user";
    set_integration(true);
    InstanceGuard guard(paths.LOCK_PATH); // a window runs, so the host starts none
    ASSERT_TRUE(guard.acquired());
    std::string folder = (std::filesystem::temp_directory_path() / "zavri-browser-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string socket = folder + "/browser.sock";
    write_bytes(paths.APP_DIR / "browser-socket", socket + "\n");
    // runuser keeps a child of its own, which outlives a kill of runuser: the
    // squatter ends itself once its stop file appears.
    const std::string squatter_js = R"(
        const fs = require("fs");
        setInterval(() => { if (fs.existsSync(process.argv[2])) process.exit(0); }, 100);
        const net = require("net");
        net.createServer((s) => s.on("data", (d) => {
          process.stdout.write("GOT " + d.length + "\n");
          const body = Buffer.from(JSON.stringify({ ok: true, result: "accepted" }));
          const head = Buffer.alloc(4);
          head.writeUInt32LE(body.length);
          s.write(Buffer.concat([head, body]));
        })).listen(process.argv[1], () => process.stdout.write("LISTENING\n"));)";
    const std::string stop = folder + "/stop";
    Process squatter(runuser, {"-u", "nobody", "--", node, "-e", squatter_js, socket, stop}, {}, "/");
    ASSERT_TRUE(QTest::qWaitFor([&] { return squatter.out().find("LISTENING") != std::string::npos; }, 30000))
        << squatter.err();
    const json result = click_link();
    expect_the_browser_kept(result, "report.bin", SIZE, 16);
    EXPECT_NE(result.value("title", "").find("belongs to another user"), std::string::npos)
        << result.value("title", "");
    EXPECT_EQ(squatter.out(), "LISTENING\n") << "the squatter received something";
    write_bytes(stop, "1");
    squatter.wait(std::chrono::seconds(30));
    std::filesystem::remove_all(folder);
}
#endif

// The window does not serve its socket for longer than the host waits: the
// host declines, the browser finishes its own download, and the request the
// window reads afterwards opens no dialog: one download in the end.
TEST_F(ChromiumHandoffTest, TheWindowBusyLongerThanTheHostsTimeOutEndsInExactlyOneDownload)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = accept_next_add_dialog(20000);
    Click how;
    how.env = {{"ZAVRI_HANDOFF_TIMEOUT_MS", "3000"}};
    how.busy = true;
    const json result = click(how);
    QTest::qWait(3000); // the window reads the late request now
    expect_the_browser_kept(result, "report.bin", SIZE, 16);
    EXPECT_NE(result.value("title", "").find("did not answer in time"), std::string::npos)
        << result.value("title", "");
    EXPECT_FALSE(QTest::qWaitFor([&] { return shown->seen; }, 6000)) << "a dialog opened after the host gave up";
    EXPECT_TRUE(w->c.db.list_all().empty());
}

// The name the browser settled on reaches the window, not the URL's.
TEST_F(ChromiumHandoffTest, TheBrowsersSuggestedNameReachesTheDialog)
{
    serve_named_download();
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    QString summary_then;
    auto shown = accept_next_add_dialog(120000, [&] { summary_then = w->summary->text(); });
    Click how;
    how.page = "/named.html";
    const json result = click(how);
    EXPECT_EQ(result.value("outcome", ""), "handed") << result.dump();
    EXPECT_EQ(summary_then, QStringLiteral("Received from the browser: suggested.bin"));
    EXPECT_EQ(shown->path,
              QDir::toNativeSeparators(QString::fromStdString((home / "Downloads" / "suggested.bin").string())));
    EXPECT_EQ(result.value("handed_count", 0), 1);
}

// ---- Firefox: the same extension, its own manifest folder -----------------------

class FirefoxHandoffTest : public ChromiumHandoffTest {
protected:
    std::string firefox = find_program("ZAVRI_FIREFOX", "firefox-esr");

    void SetUp() override
    {
        ChromiumHandoffTest::SetUp();
        ASSERT_FALSE(firefox.empty()) << "firefox-esr is not installed: run scripts/setup";
        // Firefox starts writing at once; a loopback file at full speed would be
        // complete before any extension could hold it. Real downloads worth
        // handing over take longer than the round trip.
        server.update("/report.bin", [](Resource& r) { r.rate = 1 << 20; });
    }
};

TEST_F(FirefoxHandoffTest, AClickEndsInZavrisDialogAndZavriDownloadsWithTheCookie)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    const std::filesystem::path handed = home / "handed";
    auto shown = accept_next_add_dialog(120000, [handed] { write_bytes(handed, "1"); });
    const json result = click_link("firefox", firefox, handed);
    EXPECT_EQ(result.value("outcome", ""), "handed") << result.dump();
    ASSERT_TRUE(shown->seen);
    EXPECT_EQ(shown->url, QString::fromStdString(server.url("/report.bin")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    EXPECT_TRUE(read_bytes(home / "Downloads" / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(home / "Downloads" / "report.bin") << " bytes";
    // Firefox's own request is the first; ZAVRI's follow, each with the cookie
    // and Firefox's User-Agent.
    const auto all = server.requests("/report.bin");
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_NE(all[i].header("Cookie").find(COOKIE), std::string::npos) << i;
        EXPECT_NE(all[i].header("User-Agent").find("Firefox/"), std::string::npos) << all[i].header("User-Agent");
    }
    EXPECT_EQ(result["files"], json::array()) << "no file of Firefox's own download";
    std::cerr << "firefox hand-off: " << all.size() << " requests for the file, " << all.size() - 1
              << " from ZAVRI, all with the cookie\n";
}

TEST_F(FirefoxHandoffTest, WithIntegrationOffFirefoxDownloadsTheFileItself)
{
    set_integration(false);
    ASSERT_TRUE(w->listen_for_browser());
    const json result = click_link("firefox", firefox, home / "handed");
    EXPECT_EQ(result.value("outcome", ""), "browser") << result.dump();
    EXPECT_TRUE(w->findChildren<AddDownloadDialog*>().isEmpty());
    EXPECT_TRUE(read_bytes(browser_downloads / "report.bin") == TestServer::content(SIZE, 16))
        << size_of(browser_downloads / "report.bin") << " bytes";
}


TEST_F(FirefoxHandoffTest, CancelInZavrisDialogLeavesFirefoxsDownloadWhole)
{
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(120000, Choice::Cancel);
    const json result = click_link("firefox", firefox, home / "handed");
    EXPECT_TRUE(shown->seen);
    expect_the_browser_kept(result, "report.bin", SIZE, 16);
}

TEST_F(FirefoxHandoffTest, AFormsPostIsLeftToFirefox)
{
    serve_form_download();
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(60000, Choice::Accept);
    Click how;
    how.browser = "firefox";
    how.executable = firefox;
    how.handed_file = home / "handed";
    how.page = "/form.html";
    const json result = click(how);
    EXPECT_FALSE(shown->seen);
    expect_the_browser_kept(result, "post-download.bin", SIZE, 21);
    std::cerr << "firefox POST form: " << zavri_requests("/post-download").size() << " requests from ZAVRI; "
              << w->summary->text().toStdString() << "\n";
}

// Firefox tells "size": 0 while it does not know the size yet: the window's
// probe judges the threshold, and a small file stays with Firefox.
TEST_F(FirefoxHandoffTest, AnUnknownSizeBelowTheThresholdStaysWithFirefox)
{
    Resource small;
    small.size = 100 << 10;
    small.seed = 22;
    small.rate = 16 << 10;
    server.set("/small.bin", small);
    page("/small.html", "/small.bin");
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    auto shown = answer_next_add_dialog(60000, Choice::Accept);
    Click how;
    how.browser = "firefox";
    how.executable = firefox;
    how.handed_file = home / "handed";
    how.page = "/small.html";
    const json result = click(how);
    EXPECT_FALSE(shown->seen);
    expect_the_browser_kept(result, "small.bin", 100 << 10, 22);
    std::cerr << "firefox small file: " << zavri_requests("/small.bin").size() << " requests from ZAVRI; "
              << w->summary->text().toStdString() << "\n";
}

TEST_F(FirefoxHandoffTest, FirefoxsSuggestedNameReachesTheDialog)
{
    serve_named_download();
    set_integration(true);
    ASSERT_TRUE(w->listen_for_browser());
    const std::filesystem::path handed = home / "handed";
    QString summary_then;
    auto shown = accept_next_add_dialog(120000, [&, handed] {
        summary_then = w->summary->text();
        write_bytes(handed, "1");
    });
    Click how;
    how.browser = "firefox";
    how.executable = firefox;
    how.handed_file = handed;
    how.page = "/named.html";
    const json result = click(how);
    EXPECT_EQ(result.value("outcome", ""), "handed") << result.dump();
    EXPECT_EQ(summary_then, QStringLiteral("Received from the browser: suggested.bin"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
    ASSERT_TRUE(wait_status(only_record()->id, "Completed", 30000));
    EXPECT_TRUE(read_bytes(home / "Downloads" / "suggested.bin") == TestServer::content(SIZE, 23));
    EXPECT_EQ(result["files"], json::array()) << "no file of Firefox's own download";
}

// ---- The host starts the window ---------------------------------------------------

#ifndef _WIN32
TEST(HostStartsTheWindow, WithNoWindowTheHostStartsZavriWaitsForItAndHandsTheDownloadOver)
{
    TempDir home{"zavri-host-start"};
    const AppPaths paths = prepare_app_paths(home.path());
    Settings s = load_settings(paths.SETTINGS_PATH);
    s["browser_integration"] = true;
    save_settings(s, paths.SETTINGS_PATH);

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(ZAVRI_HOST_EXE), {});
    ASSERT_TRUE(host.waitForStarted(10000));
    const std::string request = *encode_native_message(
        json{{"type", "download"}, {"url", "http://127.0.0.1:9/big.iso"}, {"filename", "big.iso"}});
    host.write(request.data(), static_cast<qint64>(request.size()));
    host.closeWriteChannel();
    ASSERT_TRUE(host.waitForFinished(30000));

    std::istringstream out(host.readAllStandardOutput().toStdString());
    const NativeMessage first = read_native_message(out);
    const NativeMessage second = read_native_message(out);
    // The window it started holds the lock; its pid is the lock's first line.
    const std::string lock = read_bytes(paths.LOCK_PATH);
    const pid_t window = static_cast<pid_t>(std::atoll(lock.c_str()));
    if (window > 0)
        ::kill(window, SIGKILL);
    ASSERT_EQ(first.status, NativeMessage::Status::Ok);
    EXPECT_EQ(first.message["status"], "pending");
    ASSERT_EQ(second.status, NativeMessage::Status::Ok);
    // The window it started took the request, probed the URL (nothing listens
    // there) and declined: the browser keeps such a download.
    EXPECT_EQ(second.message["result"], "declined") << second.message.dump();
    EXPECT_NE(second.message.value("reason", "").find("ZAVRI's request failed"), std::string::npos)
        << second.message.dump();
    EXPECT_GT(window, 0);
    EXPECT_EQ(host.exitCode(), 0);
}
#endif

#include "moc_WindowFixture.cpp"
