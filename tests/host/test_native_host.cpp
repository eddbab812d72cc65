// The native host without a browser: the framing on its streams, the session
// against a real local socket server, and the host manifests.
#include "core/BrowserHandoff.h"
#include "core/HandoffServer.h"
#include "core/browser_hosts.h"
#include "core/config.h"
#include "core/native_messaging.h"
#include "core/settings.h"
#include "host/HostSession.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zavri;
using json = nlohmann::ordered_json;

namespace {

std::string frame(const std::string& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &n, 4);
    return out + body;
}

std::string frame_header(std::uint32_t n)
{
    std::string out(4, '\0');
    std::memcpy(out.data(), &n, 4);
    return out;
}

// Every answer written to out, in order.
std::vector<json> answers(const std::string& out)
{
    std::istringstream in(out);
    std::vector<json> all;
    for (;;) {
        NativeMessage m = read_native_message(in);
        if (m.status != NativeMessage::Status::Ok)
            break;
        all.push_back(std::move(m.message));
    }
    return all;
}

std::string read_all(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs work on a thread of its own while this (the GUI) thread serves events,
// as the window's socket needs.
template <typename F>
void run_beside_event_loop(F&& work)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
}

} // namespace

// ---- Framing -------------------------------------------------------------------

TEST(NativeFraming, RoundTripInNativeOrderAndStreamsStayInStep)
{
    const json a = {{"type", "ping"}};
    const json b = {{"type", "download"}, {"url", "https://example.org/ä.bin"}};
    const std::string bytes = *encode_native_message(a) + *encode_native_message(b);
    const std::string body = a.dump();
    EXPECT_EQ(bytes.substr(0, 4), frame_header(static_cast<std::uint32_t>(body.size())));
    EXPECT_EQ(bytes.substr(4, body.size()), body);

    std::istringstream in(bytes);
    NativeMessage first = read_native_message(in);
    NativeMessage second = read_native_message(in);
    NativeMessage end = read_native_message(in);
    ASSERT_EQ(first.status, NativeMessage::Status::Ok);
    ASSERT_EQ(second.status, NativeMessage::Status::Ok);
    EXPECT_EQ(first.message, a);
    EXPECT_EQ(second.message, b);
    EXPECT_EQ(end.status, NativeMessage::Status::End);
}

TEST(NativeFraming, BadInputIsNamedNeverThrown)
{
    struct Case {
        const char* what;
        std::string bytes;
        NativeMessage::Status status;
    };
    const std::vector<Case> cases = {
        {"empty input", "", NativeMessage::Status::End},
        {"half a header", std::string("\x05\x00", 2), NativeMessage::Status::Truncated},
        {"body cut short", frame_header(10) + "{\"a\":", NativeMessage::Status::Truncated},
        {"not JSON", frame("hello"), NativeMessage::Status::Malformed},
        {"empty body", frame(""), NativeMessage::Status::Malformed},
        {"an array", frame("[1,2]"), NativeMessage::Status::Malformed},
        {"a bare string", frame("\"ping\""), NativeMessage::Status::Malformed},
        {"invalid UTF-8 in a string", frame("{\"type\":\"\xff\xfe\"}"), NativeMessage::Status::Malformed},
        {"trailing garbage", frame("{\"type\":\"ping\"} x"), NativeMessage::Status::Malformed},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.bytes);
        NativeMessage m = read_native_message(in);
        EXPECT_EQ(m.status, c.status) << c.what;
        if (c.status == NativeMessage::Status::Malformed) {
            EXPECT_FALSE(m.error.empty()) << c.what;
        }
    }
}

TEST(NativeFraming, OversizeBodyIsSkippedAndTheNextFrameStillReads)
{
    const std::string big(MAX_NATIVE_MESSAGE + 1, 'x');
    std::istringstream in(frame(big) + frame("{\"type\":\"ping\"}"));
    NativeMessage m = read_native_message(in);
    EXPECT_EQ(m.status, NativeMessage::Status::TooLarge);
    EXPECT_NE(m.error.find("too large"), std::string::npos);
    NativeMessage next = read_native_message(in);
    ASSERT_EQ(next.status, NativeMessage::Status::Ok);
    EXPECT_EQ(next.message["type"], "ping");

    // A length of exactly the limit is allowed; writing more is refused.
    const json at_limit = {{"p", std::string(MAX_NATIVE_MESSAGE - 8, 'y')}};
    ASSERT_EQ(at_limit.dump().size(), MAX_NATIVE_MESSAGE);
    EXPECT_TRUE(encode_native_message(at_limit).has_value());
    EXPECT_FALSE(encode_native_message(json{{"p", std::string(MAX_NATIVE_MESSAGE, 'y')}}).has_value());

    // A huge announced length with little behind it ends the input, no crash.
    std::istringstream huge(frame_header(0xFFFFFFFFu) + "abc");
    EXPECT_EQ(read_native_message(huge).status, NativeMessage::Status::Truncated);
}

// ---- The session against a real window socket ---------------------------------

class HostSessionTest : public ::testing::Test {
protected:
    test::TempDir home{"zavri-host"};
    AppPaths paths = prepare_app_paths(home.path());
    std::vector<json> seen; // what the window received

    HostSession::Options options()
    {
        HostSession::Options o;
        o.socket_name = HandoffServer::socket_name(paths.APP_DIR);
        o.lock_path = paths.LOCK_PATH;
        o.settings_path = paths.SETTINGS_PATH;
        o.launch_wait = std::chrono::milliseconds(1500);
        return o;
    }

    void set_integration(bool on)
    {
        Settings s = load_settings(paths.SETTINGS_PATH);
        s["browser_integration"] = on;
        save_settings(s, paths.SETTINGS_PATH);
    }

    // The host's answers to input, with a window that answers every request
    // with {"ok":true,"echo":type}.
    std::string session_with_window(const std::string& input)
    {
        HandoffServer window([this](const json& request) {
            seen.push_back(request);
            return json{{"ok", true}, {"echo", request.value("type", "")}};
        });
        EXPECT_TRUE(window.listen(HandoffServer::socket_name(paths.APP_DIR)));
        std::ostringstream out;
        run_beside_event_loop([&] {
            std::istringstream in(input);
            HostSession(options()).run(in, out);
        });
        return out.str();
    }
};

TEST_F(HostSessionTest, AnswersEveryMessageInOrderAndForwardsOnlyRequests)
{
    const std::string input = frame(R"({"type":"ping"})") + frame("not json")
        + frame_header(MAX_NATIVE_MESSAGE + 5) + std::string(MAX_NATIVE_MESSAGE + 5, ' ')
        + frame(R"({"type":"format-disk"})") + frame(R"({"no":"type"})")
        + frame(R"({"type":"download","url":"https://example.org/a.iso"})");
    const std::vector<json> out = answers(session_with_window(input));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], (json{{"ok", true}, {"echo", "ping"}}));
    for (int i : {1, 2, 3, 4}) {
        EXPECT_EQ(out[i]["ok"], false) << i;
        EXPECT_TRUE(out[i]["error"].is_string()) << i;
    }
    EXPECT_NE(out[2]["error"].get<std::string>().find("too large"), std::string::npos);
    EXPECT_EQ(out[5], (json{{"ok", true}, {"echo", "download"}}));
    // Only the two well-formed requests reached the window.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["url"], "https://example.org/a.iso");
}

TEST_F(HostSessionTest, WindowRejectsOversizeAndGarbageOnItsSocket)
{
    HandoffServer window([](const json&) { return json{{"ok", true}}; });
    ASSERT_TRUE(window.listen(HandoffServer::socket_name(paths.APP_DIR)));
    std::vector<QByteArray> replies;
    run_beside_event_loop([&] {
        for (const std::string& bytes : {frame_header(MAX_NATIVE_MESSAGE + 1), frame("{oops")}) {
            QLocalSocket s;
            s.connectToServer(HandoffServer::socket_name(paths.APP_DIR));
            s.waitForConnected(3000);
            s.write(bytes.data(), static_cast<qint64>(bytes.size()));
            s.waitForBytesWritten(3000);
            QByteArray got;
            while (s.waitForReadyRead(3000))
                got += s.readAll();
            got += s.readAll();
            replies.push_back(got);
        }
    });
    ASSERT_EQ(replies.size(), 2u);
    for (const QByteArray& r : replies) {
        const std::vector<json> a = answers(r.toStdString());
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0]["ok"], false);
    }
}

TEST_F(HostSessionTest, WithoutAWindowPingIsAnsweredFromTheSettingsAndDownloadFollowsIntegration)
{
    // No window and no executable to start: nothing may hang or crash.
    set_integration(false);
    json ping = HostSession(options()).handle(json{{"type", "ping"}});
    EXPECT_EQ(ping["ok"], true);
    EXPECT_EQ(ping["version"], APP_VERSION);
    EXPECT_EQ(ping["integration"], false);
    EXPECT_EQ(ping["running"], false);
    json off = HostSession(options()).handle(json{{"type", "download"}, {"url", "https://example.org/x"}});
    EXPECT_EQ(off["result"], "refused");
    EXPECT_EQ(off["message"], "refused: integration is off");

    set_integration(true);
    EXPECT_EQ(HostSession(options()).handle(json{{"type", "ping"}})["integration"], true);
    bool told_starting = false;
    json start_failed = HostSession(options()).handle(json{{"type", "download"}, {"url", "https://example.org/x"}},
                                                      [&](const json&) { told_starting = true; });
    EXPECT_EQ(start_failed["result"], "refused");
    EXPECT_FALSE(told_starting);
}

TEST_F(HostSessionTest, AWindowThatHoldsItsLockButHasNoSocketIsNotStartedAgain)
{
    set_integration(true);
    QLockFile lock(QString::fromStdString(paths.LOCK_PATH.string()));
    ASSERT_TRUE(lock.tryLock(0));
    HostSession::Options o = options();
    o.app_exe = QStringLiteral("/bin/false-must-not-run"); // would be refused anyway
    bool told_starting = false;
    json answer = HostSession(o).handle(json{{"type", "download"}, {"url", "https://example.org/x"}},
                                        [&](const json&) { told_starting = true; });
    EXPECT_EQ(answer["result"], "refused");
    EXPECT_EQ(answer["reason"], "ZAVRI is running but not reachable");
    EXPECT_FALSE(told_starting);
}

TEST(HandoffSocket, NamedPerDataFolderAndOnlyForItsOwner)
{
    test::TempDir a{"zavri-sock-a"};
    test::TempDir b{"zavri-sock-b"};
    EXPECT_NE(HandoffServer::socket_name(a.path() / ".zavri"), HandoffServer::socket_name(b.path() / ".zavri"));
#ifndef _WIN32
    std::filesystem::create_directories(a.path() / ".zavri");
    HandoffServer server([](const json&) { return json::object(); });
    ASSERT_TRUE(server.listen(HandoffServer::socket_name(a.path() / ".zavri")));
    const auto perms = std::filesystem::status(a.path() / ".zavri" / "browser.sock").permissions();
    using P = std::filesystem::perms;
    EXPECT_EQ(perms & (P::group_all | P::others_all), P::none);
    // A second window's listen replaces a socket left behind by a dead one.
    server.close();
    HandoffServer again([](const json&) { return json::object(); });
    EXPECT_TRUE(again.listen(HandoffServer::socket_name(a.path() / ".zavri")));
#endif
}

// ---- What a hand-off carries --------------------------------------------------

TEST(BrowserHandoffMessage, ReadsTheDownloadAndItsHeaders)
{
    const BrowserHandoff h = BrowserHandoff::from_message(json{
        {"type", "download"},
        {"url", "https://site.example/get?id=1"},
        {"final_url", "https://cdn.example/file.iso"},
        {"referrer", "https://site.example/page"},
        {"cookies", "sid=abc; theme=dark"},
        {"user_agent", "Browser/1.0"},
        {"filename", "/home/u/Downloads/../file.iso"},
        {"size", 12345},
    });
    EXPECT_EQ(h.url, "https://cdn.example/file.iso");
    EXPECT_EQ(h.filename, "file.iso");
    EXPECT_EQ(h.size, 12345);
    EXPECT_EQ(h.header_lines(), (std::vector<std::string>{"Cookie: sid=abc; theme=dark",
                                                          "Referer: https://site.example/page",
                                                          "User-Agent: Browser/1.0"}));

    const BrowserHandoff bare = BrowserHandoff::from_message(
        json{{"url", "HTTP://a.example/x"}, {"final_url", "blob:x"}, {"referrer", "file:///etc/passwd"},
             {"cookies", "a=1\r\nX-Evil: 1"}, {"size", -5}});
    EXPECT_EQ(bare.url, "HTTP://a.example/x");
    EXPECT_EQ(bare.size, 0);
    EXPECT_TRUE(bare.header_lines().empty()); // no Referer that is not a web page, no header with a line break
}

TEST(BrowserHandoffMessage, RefusesWhatCannotBeDownloaded)
{
    for (const json& bad : {json{{"url", "ftp://a.example/x"}}, json{{"url", "javascript:alert(1)"}}, json::object(),
                            json{{"url", 5}}, json{{"url", "https://a.example/x"}, {"size", "big"}},
                            json{{"url", "https://a.example/x\r\nHost: b"}}}) {
        EXPECT_THROW(BrowserHandoff::from_message(bad), std::invalid_argument) << bad.dump();
    }
}

// ---- Host manifests ------------------------------------------------------------

TEST(BrowserHostManifests, ExtensionIdFollowsTheKeyInTheExtensionsManifest)
{
    const json manifest = json::parse(read_all(std::filesystem::path(ZAVRI_SOURCE_DIR) / "browser" / "manifest.json"));
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(manifest["key"].get<std::string>()));
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().left(32);
    std::string id;
    for (char c : digest)
        id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    EXPECT_EQ(id, CHROMIUM_EXTENSION_ID);
    EXPECT_EQ(manifest["browser_specific_settings"]["gecko"]["id"], FIREFOX_EXTENSION_ID);
}

TEST(BrowserHostManifests, InstallCheckAndUninstallInTheUsersFolders)
{
    test::TempDir home{"zavri-manifests"};
    const std::filesystem::path host = std::filesystem::path(ZAVRI_HOST_EXE);
    const std::vector<BrowserHostTarget> targets = browser_host_targets(home.path());
    ASSERT_EQ(targets.size(), 5u);
    for (const auto& t : targets)
        EXPECT_FALSE(browser_host_installed(t)) << t.browser;

#ifndef _WIN32
    // A link planted where a manifest goes is replaced, never written through.
    const std::filesystem::path victim = home / "victim.txt";
    std::ofstream(victim) << "keep";
    std::filesystem::create_directories(targets[0].manifest.parent_path());
    std::filesystem::create_symlink(victim, targets[0].manifest);
#endif

    for (const auto& change : install_browser_host(home.path(), host))
        EXPECT_EQ(change.error, "") << change.browser;
    for (const auto& t : targets) {
        EXPECT_TRUE(browser_host_installed(t)) << t.browser;
        const json m = json::parse(read_all(t.manifest));
        EXPECT_EQ(m["name"], NATIVE_HOST_NAME);
        EXPECT_EQ(m["path"], host.string());
        EXPECT_EQ(m["type"], "stdio");
        if (t.firefox) {
            EXPECT_EQ(m["allowed_extensions"], json::array({FIREFOX_EXTENSION_ID}));
        } else {
            EXPECT_EQ(m["allowed_origins"],
                      json::array({std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/"}));
        }
    }
#ifndef _WIN32
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(targets[0].manifest));
    EXPECT_EQ(targets[0].manifest, home.path() / ".config" / "chromium" / "NativeMessagingHosts"
                                       / "com.quelvane.zavri.json");
    EXPECT_EQ(targets[4].manifest, home.path() / ".mozilla" / "native-messaging-hosts" / "com.quelvane.zavri.json");
#endif

    for (const auto& change : uninstall_browser_host(home.path()))
        EXPECT_EQ(change.error, "") << change.browser;
    for (const auto& t : targets)
        EXPECT_FALSE(std::filesystem::exists(t.manifest)) << t.browser;
    // A second uninstall finds nothing and is no error.
    for (const auto& change : uninstall_browser_host(home.path()))
        EXPECT_EQ(change.error, "") << change.browser;
}
