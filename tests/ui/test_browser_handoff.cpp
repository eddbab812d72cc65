// Downloads handed over by the browser: the window's socket, the Add dialog it
// opens, the browser's headers on every request, and the whole road from a
// click in the installed Chromium with the extension and the native host.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "core/BrowserHandoff.h"
#include "core/HandoffServer.h"
#include "core/browser_hosts.h"
#include "core/native_messaging.h"
#include "core/settings.h"
#include "host/HostSession.h"
#include "support/FileBytes.h"
#include "support/Process.h"
#include "ui/AddDownloadDialog.h"
#include "ui/InstanceGuard.h"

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

// Accepts the next Add dialog after noting what it shows.
std::shared_ptr<Shown> accept_next_add_dialog(int timeout_ms, std::function<void()> on_seen = {})
{
    auto shown = std::make_shared<Shown>();
    on_next_modal<AddDownloadDialog>(
        [shown, on_seen](AddDownloadDialog* d) {
            shown->seen = true;
            if (on_seen)
                on_seen();
            shown->url = d->url->text();
            shown->path = d->path->text();
            shown->size = d->known_size->text();
            shown->size_visible = !d->known_size->isHidden();
            shown->detect = d->detect->text();
            // "Add & Start", as the user confirms it.
            d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        },
        timeout_ms);
    return shown;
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

    // The host's answer to message, sent the way zavri-host sends it.
    json ask_window(const json& message)
    {
        HostSession::Options o;
        o.socket_name = HandoffServer::socket_name(paths.APP_DIR);
        o.lock_path = paths.LOCK_PATH;
        o.settings_path = paths.SETTINGS_PATH;
        json answer;
        std::atomic<bool> done{false};
        std::thread t([&] {
            answer = HostSession(o).handle(message);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 15000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown->seen; }, 10000));
    EXPECT_EQ(shown->url, QString::fromStdString(server.url("/report.bin")));
    EXPECT_EQ(shown->path, QDir::toNativeSeparators(QString::fromStdString((home / "Downloads" / "report.bin").string())));
    EXPECT_TRUE(shown->size_visible);
    EXPECT_EQ(shown->size, QStringLiteral("Size: 3.0 MB"));
    EXPECT_EQ(*footer, QStringLiteral("Received from the browser: report.bin"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return only_record().has_value(); }, 5000));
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
    EXPECT_EQ(off["result"], "refused");
    EXPECT_EQ(off["message"], "refused: integration is off");
    EXPECT_EQ(ask_window(json{{"type", "ping"}})["integration"], false);

    set_integration(true);
    const json bad = ask_window(json{{"type", "download"}, {"url", "file:///etc/passwd"}});
    EXPECT_EQ(bad["result"], "refused");
    QTest::qWait(1600);
    EXPECT_FALSE(shown->seen);
    EXPECT_TRUE(w->c.db.list_all().empty());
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
    }

    // Clicks the page's link in Chromium and reports what the driver saw.
    json click_link(const std::string& browser = "chromium", const std::string& executable = {},
                    const std::filesystem::path& handed_file = {})
    {
        const json config = {
            {"browser", browser},
            {"executable", executable.empty() ? chromium : executable},
            {"handed_file", handed_file.string()},
            {"extension", (std::filesystem::path(ZAVRI_SOURCE_DIR) / "browser").string()},
            {"profile", (home / (browser == "firefox" ? ".mozilla-profile" : ".config/chromium")).string()},
            {"downloads", browser_downloads.string()},
            {"page", server.url("/page.html")},
            {"selector", "#file"},
            {"extension_id", CHROMIUM_EXTENSION_ID},
            {"timeout_ms", 60000},
        };
        Process driver(node, {(tests_dir / "drive.mjs").string(), config.dump()}, {{"HOME", home.str()}},
                       tests_dir.string());
        // The window's socket needs this thread's event loop meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !driver.running(); }, 150000));
        const auto rc = driver.wait(std::chrono::seconds(5));
        const std::string out = driver.out();
        const json result = json::parse(out.substr(0, out.find('\n')), nullptr, false);
        EXPECT_TRUE(rc == 0 && result.is_object()) << "driver failed: " << out << "\n" << driver.err();
        return result.is_object() ? result : json::object();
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
    EXPECT_EQ(first.message, (json{{"ok", true}, {"status", "starting"}}));
    ASSERT_EQ(second.status, NativeMessage::Status::Ok);
    EXPECT_EQ(second.message, (json{{"ok", true}, {"result", "accepted"}}));
    EXPECT_GT(window, 0);
    EXPECT_EQ(host.exitCode(), 0);
}
#endif

#include "moc_WindowFixture.cpp"
