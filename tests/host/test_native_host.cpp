// The native host without a browser: the framing on its streams, the session
// against a real local socket server, and the host manifests.
#include "core/BrowserHandoff.h"
#include "core/HandoffReply.h"
#include "core/HandoffServer.h"
#include "core/handoff_socket.h"
#include "core/browser_hosts.h"
#include "core/config.h"
#include "core/native_messaging.h"
#include "core/network.h"
#include "core/settings.h"
#include "host/HostSession.h"
#include "core/replace_file.h"
#include "support/CoreEventLoop.h"
#include "support/Process.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QDateTime>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace zavri;
using json = nlohmann::ordered_json;

namespace {

// Puts the length in front as four bytes in the machine's own order: "[1,2]" gets the number 5 and
// then its five characters. It checks neither the size nor the JSON, so the tests can build frames
// that encode_native_message would refuse.
std::string frame(const std::string& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &n, 4);
    return out + body;
}

// A header alone, for announcing a length that the bytes behind it do not match.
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
        // Stops at the first frame that is not Ok, be it the end or a broken one. A damaged answer
        // therefore shows up as a missing entry, which is why callers check the size before they
        // index.
        if (m.status != NativeMessage::Status::Ok)
            break;
        all.push_back(std::move(m.message));
    }
    return all;
}

// A file that cannot be opened reads as an empty string.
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
    // Atomic because the worker sets it while the loop below reads it. Whatever else work writes
    // may be read after this function returns, since the join comes first.
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    // Events are served for 60 seconds at most, but the join still waits for work to return. Work
    // must therefore put a limit on its own waits.
    while (!done && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
}

} // namespace

// ---- Framing -------------------------------------------------------------------

TEST(NativeFraming, RoundTripInNativeOrderAndStreamsStayInStep)
{
    // The ping's text is 15 bytes long, so its header holds 15. The second message has a letter
    // outside ASCII, whose length must be counted in UTF-8 bytes and not in characters.
    const json a = {{"type", "ping"}};
    const json b = {{"type", "download"}, {"url", "https://example.org/ä.bin"}};
    const std::string bytes = *encode_native_message(a) + *encode_native_message(b);
    const std::string body = a.dump();
    EXPECT_EQ(bytes.substr(0, 4), frame_header(static_cast<std::uint32_t>(body.size())));
    EXPECT_EQ(bytes.substr(4, body.size()), body);

    std::istringstream in(bytes);
    NativeMessage first = read_native_message(in);
    NativeMessage second = read_native_message(in);
    // The input stops exactly between two frames, which is an orderly End; stopping inside a frame
    // would be Truncated.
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
    // The row with half a header gives its length of 2 explicitly, because the string holds a zero
    // byte at which a plain C string would end.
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
        // Any later walk over such a value (the host's own re-serialising)
        // would recurse 100,000 levels deep.
        {"nested 100,000 deep", frame("{\"type\":\"download\",\"x\":" + std::string(100000, '[')
                                      + std::string(100000, ']') + "}"),
         NativeMessage::Status::Malformed},
        {"brackets inside a string are text", frame("{\"type\":\"" + std::string(1000, '[') + "\"}"),
         NativeMessage::Status::Ok},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.bytes);
        NativeMessage m = read_native_message(in);
        EXPECT_EQ(m.status, c.status) << c.what;
        // A malformed frame must also come with a text, since the status alone would not say what
        // was wrong.
        if (c.status == NativeMessage::Status::Malformed) {
            EXPECT_FALSE(m.error.empty()) << c.what;
        }
    }
}

TEST(NativeFraming, OversizeBodyIsSkippedAndTheNextFrameStillReads)
{
    // One byte over the limit, with the whole body really present in the stream. The reader has to
    // consume all of it, or it would take body bytes for the header of the ping that follows.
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
    // The wrapping {"p":""} takes 8 bytes, hence the 8 subtracted above. The object refused below
    // has the full limit inside the string and so comes to the limit plus 8.
    ASSERT_EQ(at_limit.dump().size(), MAX_NATIVE_MESSAGE);
    EXPECT_TRUE(encode_native_message(at_limit).has_value());
    EXPECT_FALSE(encode_native_message(json{{"p", std::string(MAX_NATIVE_MESSAGE, 'y')}}).has_value());

    // A huge announced length with little behind it ends the input, no crash.
    std::istringstream huge(frame_header(0xFFFFFFFFu) + "abc");
    // The announced 4,294,967,295 bytes are over the limit as well, but only three follow, so the
    // result is Truncated and not TooLarge: there is no next frame to go on to.
    EXPECT_EQ(read_native_message(huge).status, NativeMessage::Status::Truncated);
}

// ---- The session against a real window socket ---------------------------------

class HostSessionTest : public ::testing::Test {
protected:
    // Must stay declared before paths, which is initialised from it; members are set up in the
    // order of their declaration.
    test::TempDir home{"zavri-host"};
    AppPaths paths = prepare_app_paths(home.path());
    // Filled by the window's handler on the main thread and read by the tests once
    // session_with_window has returned.
    std::vector<json> seen; // what the window received

    // Points the host at the temporary home. No executable is set, so a test without a window
    // cannot start a real one, and launch_wait keeps such a test short.
    HostSession::Options options()
    {
        HostSession::Options o;
        o.app_dir = paths.APP_DIR;
        o.lock_path = paths.LOCK_PATH;
        o.settings_path = paths.SETTINGS_PATH;
        o.launch_wait = std::chrono::milliseconds(1500);
        return o;
    }

    // Chooses the socket's name and records it under APP_DIR, where the host looks it up. The name
    // must be prepared before a window listens on it. No runtime folder is passed, so the one of
    // the user's real session stays out of the test.
    QString socket()
    {
        std::string error;
        const QString name = prepare_handoff_socket(paths.APP_DIR, {}, std::filesystem::temp_directory_path(), &error);
        EXPECT_FALSE(name.isEmpty()) << error;
        return name;
    }

    // Loads, changes and saves the whole settings, so that the other values stay as they were.
    void set_integration(bool on)
    {
        Settings s = load_settings(paths.SETTINGS_PATH);
        s["browser_integration"] = on;
        save_settings(s, paths.SETTINGS_PATH);
    }

    // The host's answers to input, with a window that answers a ping at once
    // and a download in two steps: pending, then {"ok":true,"echo":url}.
    std::string session_with_window(const std::string& input, HostSession::Options o)
    {
        // This handler runs on the main thread, inside the event loop that run_beside_event_loop
        // serves while the host waits on the worker thread.
        HandoffServer window([this](const json& request, HandoffReply* later) -> json {
            seen.push_back(request);
            if (request.value("type", "") != "download")
                return json{{"ok", true}, {"echo", request.value("type", "")}};
            // The reply may be destroyed before the timer fires; the QPointer is then null and the
            // late answer is dropped.
            QPointer<HandoffReply> reply(later);
            // The URL is copied into the lambda, because the request is only a reference that need
            // not exist any more 50 ms later.
            QTimer::singleShot(50, [reply, url = request.value("url", "")] {
                if (reply)
                    reply->finish(json{{"ok", true}, {"echo", url}});
            });
            return json{{"ok", true}, {"status", "pending"}};
        });
        // The window listens before the host starts, so the host finds it at once and has nothing
        // to launch.
        EXPECT_TRUE(window.listen(socket()));
        std::ostringstream out;
        // HostSession blocks while it waits for the window's answer. On the main thread it would
        // keep the window's handler from ever running.
        run_beside_event_loop([&] {
            std::istringstream in(input);
            HostSession(o).run(in, out);
        });
        return out.str();
    }
};

TEST_F(HostSessionTest, AnswersEveryMessageInOrderAndForwardsOnlyWhatItCanBound)
{
    // Six frames: a ping, a body that is not JSON, an oversize one whose body really follows, an
    // unknown type, an object without a type, and a download. The faulty ones stand in the middle,
    // so the download shows that the stream is still in step after them.
    const std::string input = frame(R"({"type":"ping"})") + frame("not json")
        + frame_header(MAX_NATIVE_MESSAGE + 5) + std::string(MAX_NATIVE_MESSAGE + 5, ' ')
        + frame(R"({"type":"format-disk"})") + frame(R"({"no":"type"})")
        + frame(R"({"type":"download","id":"h1","url":"https://example.org/a.iso","size":7,"extra":{"a":[1]}})");
    HostSession::Options o = options();
    // A value of its own, so that the timeout_ms below can be traced to this option.
    o.decision_wait = std::chrono::milliseconds(60000);
    const std::vector<json> out = answers(session_with_window(input, o));
    // Six frames give seven answers, because the download is answered twice. Fatal, since the
    // checks below use fixed indexes.
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], (json{{"ok", true}, {"echo", "ping"}}));
    // The four refused frames, each answered in its own place with an error text.
    for (int i : {1, 2, 3, 4}) {
        EXPECT_EQ(out[i]["ok"], false) << i;
        EXPECT_TRUE(out[i]["error"].is_string()) << i;
    }
    EXPECT_NE(out[2]["error"].get<std::string>().find("too large"), std::string::npos);
    // The download: pending at once with the host's own time-out, then the
    // window's final answer.
    EXPECT_EQ(out[5], (json{{"ok", true}, {"status", "pending"}, {"timeout_ms", 60000}, {"id", "h1"}}));
    EXPECT_EQ(out[6], (json{{"ok", true}, {"echo", "https://example.org/a.iso"}}));
    // Only the two well-formed requests reached the window, with the fields a
    // hand-off has and when the host stops waiting.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["url"], "https://example.org/a.iso");
    EXPECT_FALSE(seen[1].contains("extra"));
    const auto expires = seen[1].value("expires_at_ms", std::int64_t{0});
    // The bounds are loose on purpose: the host set the time when it passed the download on, at
    // most 60,000 ms ahead of that moment, and the clock has moved on since.
    EXPECT_GT(expires, QDateTime::currentMSecsSinceEpoch());
    EXPECT_LE(expires, QDateTime::currentMSecsSinceEpoch() + 60000);
}

// The window says pending and then never decides. The host has to give up by itself after
// decision_wait and close its end, so that the window notices.
TEST_F(HostSessionTest, WhenTheDecisionTakesLongerThanTheHostsTimeOutTheHostDeclinesAndTheWindowIsTold)
{
    set_integration(true);
    bool closed = false;
    QPointer<HandoffReply> kept;
    HandoffServer window([&](const json&, HandoffReply* later) {
        // Kept for the check after the host has given up. A QPointer, because the reply may be
        // gone by then.
        kept = later;
        QObject::connect(later, &HandoffReply::closed, [&] { closed = true; });
        return json{{"ok", true}, {"status", "pending"}};
    });
    ASSERT_TRUE(window.listen(socket()));
    HostSession::Options o = options();
    // Short enough to wait for, and passed on as timeout_ms, so the caller learns how long the
    // host will wait.
    o.decision_wait = std::chrono::milliseconds(1500);
    std::vector<json> interim;
    json answer;
    run_beside_event_loop([&] {
        // The callback receives what is sent before the decision, here the pending notice; the
        // return value is the final answer.
        answer = HostSession(o).handle(json{{"type", "download"}, {"url", "https://example.org/x"}},
                                       [&](const json& m) { interim.push_back(m); });
    });
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0]["status"], "pending");
    EXPECT_EQ(interim[0]["timeout_ms"], 1500);
    EXPECT_EQ(answer["result"], "declined");
    EXPECT_EQ(answer["reason"], "ZAVRI did not answer in time");
    // The window learns it, so a late "accepted" goes nowhere.
    EXPECT_TRUE(test::wait_until([&] { return closed; }, std::chrono::seconds(10)));
    // Both outcomes are accepted: the reply has been destroyed, or it still exists but is closed,
    // and then a late finish must do nothing.
    if (kept) {
        EXPECT_FALSE(kept->open());
        kept->finish(json{{"ok", true}, {"result", "accepted"}}); // no-op, no crash
    }
}

TEST_F(HostSessionTest, WindowRejectsOversizeAndGarbageOnItsSocket)
{
    HandoffServer window([](const json&, HandoffReply*) { return json{{"ok", true}}; });
    const QString name = socket();
    ASSERT_TRUE(window.listen(name));
    std::vector<QByteArray> replies;
    run_beside_event_loop([&] {
        // The first input is a header alone with no body behind it, so the window must refuse it
        // by the announced length, without waiting for the rest.
        for (const std::string& bytes : {frame_header(MAX_NATIVE_MESSAGE + 1), frame("{oops")}) {
            QLocalSocket s;
            s.connectToServer(name);
            s.waitForConnected(3000);
            s.write(bytes.data(), static_cast<qint64>(bytes.size()));
            s.waitForBytesWritten(3000);
            QByteArray got;
            // Ends when the window closes the connection or nothing arrives for 3 seconds.
            while (s.waitForReadyRead(3000))
                got += s.readAll();
            // Takes what is still buffered after the last wait has returned.
            got += s.readAll();
            replies.push_back(got);
        }
    });
    ASSERT_EQ(replies.size(), 2u);
    for (const QByteArray& r : replies) {
        const std::vector<json> a = answers(r.toStdString());
        // Exactly one complete frame each: even a refusal is sent in the same framing as every
        // other answer.
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0]["ok"], false);
    }
}

TEST_F(HostSessionTest, WithoutAWindowPingIsAnsweredFromTheSettingsAndDownloadFollowsIntegration)
{
    // No window and no executable to start: nothing may hang or crash.
    set_integration(false);
    // With no window to ask, the host answers the ping itself, from its own version and the
    // settings file.
    json ping = HostSession(options()).handle(json{{"type", "ping"}});
    EXPECT_EQ(ping["ok"], true);
    EXPECT_EQ(ping["version"], APP_VERSION);
    EXPECT_EQ(ping["integration"], false);
    EXPECT_EQ(ping["running"], false);
    // The reason must be the setting. The same request further down, with integration on, fails
    // for lack of an executable instead.
    json off = HostSession(options()).handle(json{{"type", "download"}, {"url", "https://example.org/x"}});
    EXPECT_EQ(off["result"], "declined");
    EXPECT_EQ(off["message"], "declined: integration is off");

    set_integration(true);
    // A new session is made for each request, and it must see the value that has just been saved.
    EXPECT_EQ(HostSession(options()).handle(json{{"type", "ping"}})["integration"], true);
    json start_failed = HostSession(options()).handle(json{{"type", "download"}, {"url", "https://example.org/x"}});
    EXPECT_EQ(start_failed["result"], "declined");
    EXPECT_EQ(start_failed["reason"], "ZAVRI could not be started");
}

TEST_F(HostSessionTest, AWindowThatHoldsItsLockButHasNoSocketIsNotStartedAgain)
{
    set_integration(true);
    QLockFile lock(QString::fromStdString(paths.LOCK_PATH.string()));
    // The test holds the window's lock itself. To the host this looks like a running window, and
    // since no socket was prepared there is none on record.
    ASSERT_TRUE(lock.tryLock(0));
    HostSession::Options o = options();
    o.app_exe = QStringLiteral("/bin/false-must-not-run"); // would be refused anyway
    json answer = HostSession(o).handle(json{{"type", "download"}, {"url", "https://example.org/x"}});
    EXPECT_EQ(answer["result"], "declined");
    // The exact reason shows that the host took the lock as a sign of a running window; a failed
    // launch would give the text about not being started.
    EXPECT_EQ(answer["reason"], "ZAVRI is running but not reachable: no socket is recorded");
}

// The real executable, as a browser starts it: a frame nested 100,000 deep is
// answered with an error, and the session goes on.
TEST(HostProcess, ADeeplyNestedFrameIsRefusedAndTheNextOneAnswered)
{
    test::TempDir home{"zavri-host-nested"};
    (void)prepare_app_paths(home.path());
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Sends the real executable to the temporary home, so that it does not touch the data of the
    // user who runs the tests.
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.str()));
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(ZAVRI_HOST_EXE), {});
    ASSERT_TRUE(host.waitForStarted(10000));
    // Both frames are written in one go. The ping behind the nested one shows that the host is
    // still in step and still alive after the refusal.
    const std::string input = frame("{\"type\":\"download\",\"url\":" + std::string(100000, '[')
                                    + std::string(100000, ']') + "}")
        + frame(R"({"type":"ping"})");
    host.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the input is what ends the session: the host reads both frames, meets the end and
    // must exit with 0 by itself.
    host.closeWriteChannel();
    ASSERT_TRUE(host.waitForFinished(60000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0);
    const std::vector<json> out = answers(host.readAllStandardOutput().toStdString());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["ok"], false);
    EXPECT_NE(out[0].value("error", "").find("nested"), std::string::npos) << out[0].dump();
    // No window runs in this home, so the pong is the host's own answer.
    EXPECT_EQ(out[1]["type"], "pong");
}

// ---- Where the socket lies, and whom the host trusts ------------------------------

#ifndef _WIN32
namespace {

// Turns a socket's name back into a path, so that its folder can be examined.
std::filesystem::path path_of(const QString& name)
{
    return std::filesystem::path(name.toStdString());
}

using P = std::filesystem::perms;

// Does not follow links: for a symlink it gives the permissions of the link itself and not those
// of its target.
P perms_of(const std::filesystem::path& p)
{
    return std::filesystem::symlink_status(p).permissions();
}

} // namespace

// Goes through the places for the socket in order of preference: the runtime folder if it is
// private, then the data folder, then a new folder in the temporary one. After each choice it
// checks the record that the host reads.
TEST(HandoffSocket, InAFolderOnlyItsUserCanEnterAndRecordedForTheHost)
{
    test::TempDir home{"zavri-sock"};
    const AppPaths paths = prepare_app_paths(home.path());
    const std::filesystem::path temp = home / "tmp";
    std::filesystem::create_directories(temp);
    std::string error;

    // A private runtime folder comes first: its own 0700 folder inside.
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    // Set explicitly, because the mode a new folder gets depends on the umask of whoever runs the
    // tests.
    std::filesystem::permissions(runtime, P::owner_all, std::filesystem::perm_options::replace);
    QString name = prepare_handoff_socket(paths.APP_DIR, runtime, temp, &error);
    EXPECT_EQ(path_of(name), runtime / "zavri" / "browser.sock") << error;
    // Masks out the owner's bits: a mode of 0700 leaves nothing, while 0750 would leave the
    // group's bits and fail.
    EXPECT_EQ(perms_of(runtime / "zavri") & (P::group_all | P::others_all), P::none);
    EXPECT_EQ(recorded_handoff_socket(paths.APP_DIR), name);

    // One open to others is passed over for the data folder.
    std::filesystem::permissions(runtime, P::all, std::filesystem::perm_options::replace);
    name = prepare_handoff_socket(paths.APP_DIR, runtime, temp, &error);
    EXPECT_EQ(path_of(name), paths.APP_DIR / "browser.sock") << error;

    HandoffServer server([](const json&, HandoffReply*) { return json::object(); });
    ASSERT_TRUE(server.listen(name));
    // An empty text means the host has no objection; otherwise the text is the reason for its
    // refusal.
    EXPECT_EQ(untrusted_handoff_socket(name), "");
    EXPECT_EQ(perms_of(path_of(name)) & (P::group_all | P::others_all), P::none);
    // A second window's listen replaces a socket left behind by a dead one.
    HandoffServer again([](const json&, HandoffReply*) { return json::object(); });
    EXPECT_TRUE(again.listen(name));
    // The listener is closed before its socket and record are removed, so the checks below are
    // about remove_handoff_socket and not about a socket still in use.
    again.close();
    remove_handoff_socket(paths.APP_DIR, name);
    EXPECT_FALSE(std::filesystem::exists(path_of(name)));
    EXPECT_EQ(recorded_handoff_socket(paths.APP_DIR), QString());

    // A data folder whose socket path would not fit: a new random folder,
    // 0700, in the temporary folder; never the same name twice.
    const std::filesystem::path deep = home / std::string(90, 'd') / ".zavri";
    // The 90 letters plus "/.zavri" and "/browser.sock" already make 110 bytes, more than the 108
    // that a Unix socket address holds on Linux, whatever the length of the path in front.
    std::filesystem::create_directories(deep);
    const QString first = prepare_handoff_socket(deep, {}, temp, &error);
    const QString second = prepare_handoff_socket(deep, {}, temp, &error);
    ASSERT_FALSE(first.isEmpty()) << error;
    // The socket lies one random folder below temp, so its parent's parent must be temp itself.
    EXPECT_EQ(path_of(first).parent_path().parent_path(), temp);
    EXPECT_NE(first, second);
    EXPECT_EQ(perms_of(path_of(first).parent_path()), P::owner_all);
    // Each call overwrites the record, so the host is led to the latest socket and not to the
    // first.
    EXPECT_EQ(recorded_handoff_socket(deep), second);
    HandoffServer far([](const json&, HandoffReply*) { return json::object(); });
    ASSERT_TRUE(far.listen(second));
    far.close();
    remove_handoff_socket(deep, second);
    // The random folder was made for this one socket and must go with it, or each start of a
    // window would leave another behind.
    EXPECT_FALSE(std::filesystem::exists(path_of(second).parent_path()));
}

// Changes one thing at a time, starting from a setup the host accepts, and checks the reason it
// gives, so that each refusal can be traced to its cause.
TEST(HandoffSocket, TheHostTrustsOnlyASocketOfItsOwnUserInAFolderClosedToOthers)
{
    test::TempDir home{"zavri-trust"};
    const std::filesystem::path dir = home / "d";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, P::owner_all, std::filesystem::perm_options::replace);
    const QString name = QString::fromStdString((dir / "browser.sock").string());
    EXPECT_NE(untrusted_handoff_socket(name), ""); // nothing there
    // A regular file under the socket's name: the path exists and is our own, but its type is
    // wrong.
    std::ofstream(dir / "browser.sock") << "x";
    EXPECT_NE(untrusted_handoff_socket(name).find("not a socket"), std::string::npos);
    std::filesystem::remove(dir / "browser.sock");

    HandoffServer server([](const json&, HandoffReply*) { return json::object(); });
    ASSERT_TRUE(server.listen(name));
    EXPECT_EQ(untrusted_handoff_socket(name), "");
    // The socket itself is unchanged; only its folder is opened. That is enough for a refusal,
    // because others could then put their own socket in its place.
    std::filesystem::permissions(dir, P::all, std::filesystem::perm_options::replace);
    EXPECT_NE(untrusted_handoff_socket(name).find("open to other users"), std::string::npos);
    // Closed again, so that the checks below are not refused for the folder's mode.
    std::filesystem::permissions(dir, P::owner_all, std::filesystem::perm_options::replace);
    if (::geteuid() == 0) {
        // As root, the files can be given to another user, as a squatter's are.
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_NE(untrusted_handoff_socket(name).find("belongs to another user"), std::string::npos);
        // The folder goes back to root before the socket is given away, so the second refusal can
        // only come from the socket's owner.
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
        ASSERT_EQ(::lchown((dir / "browser.sock").c_str(), 65534, 65534), 0);
        EXPECT_NE(untrusted_handoff_socket(name).find("belongs to another user"), std::string::npos);
    }
    const std::filesystem::path link = home / "link";
    std::filesystem::create_directory_symlink(dir, link);
    // The path now leads through a symlink in place of the folder, and the host must not accept it
    // either.
    EXPECT_NE(untrusted_handoff_socket(QString::fromStdString((link / "browser.sock").string())), "");
}

// A socket file of ours in a folder of ours, but another user's process
// listening on it (its socket moved there): only the peer's credentials tell,
// and the host sends nothing.
TEST(HandoffSocket, TheHostSendsNothingToAListenerOfAnotherUser)
{
    const std::string runuser = QStandardPaths::findExecutable(QStringLiteral("runuser")).toStdString();
    const std::string node = QStandardPaths::findExecutable(QStringLiteral("node")).toStdString();
    // Changing owners needs root, runuser starts the process as the other user, and node provides
    // its listener. If one of them is missing, the case cannot be set up.
    if (::geteuid() != 0 || runuser.empty() || node.empty())
        GTEST_SKIP() << "needs root, runuser and node to act as another user";
    test::TempDir home{"zavri-peer"};
    const AppPaths paths = prepare_app_paths(home.path());
    std::string theirs = (std::filesystem::temp_directory_path() / "zavri-peer-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so theirs holds the real folder name from here
    // on.
    ASSERT_NE(::mkdtemp(theirs.data()), nullptr);
    // The listener runs as another user and must be able to create its socket in this folder.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // runuser keeps a child of its own, which outlives a kill of runuser: the
    // squatter ends itself once its stop file appears.
    const std::string script = R"(
        const fs = require("fs");
        setInterval(() => { if (fs.existsSync(process.argv[2])) process.exit(0); }, 100);
        require("net").createServer((s) => s.on("data", (d) => process.stdout.write("GOT " + d.length + "\n")))
          .listen(process.argv[1], () => process.stdout.write("LISTENING\n"));)";
    const std::string stop = theirs + "/stop";
    // With node -e the extra arguments start at process.argv[1]: the script gets the socket's path
    // there and the stop file's path in process.argv[2].
    test::Process squatter(runuser, {"-u", "nobody", "--", node, "-e", script, theirs + "/s", stop}, {}, "/");
    // The socket file exists only once the script reports that it listens; moving it any earlier
    // would fail.
    ASSERT_TRUE(squatter.wait_for_stdout("LISTENING", std::chrono::seconds(30))) << squatter.err();
    const std::filesystem::path ours = paths.APP_DIR / "browser.sock";
    // A rename moves the socket's file but not its listener: whoever connects to the new path
    // still reaches the other user's process.
    std::filesystem::rename(theirs + "/s", ours);
    ASSERT_EQ(::lchown(ours.c_str(), 0, 0), 0);
    // Writes by hand the record that a window would leave, so that the host goes to this socket.
    ASSERT_EQ(replace_file_contents(paths.APP_DIR / "browser-socket", ours.string() + "\n"), "");
    // The checks on files must pass here, otherwise the host would refuse before connecting and
    // the check of the peer would not be reached.
    ASSERT_EQ(untrusted_handoff_socket(QString::fromStdString(ours.string())), "");

    Settings s = load_settings(paths.SETTINGS_PATH);
    s["browser_integration"] = true;
    save_settings(s, paths.SETTINGS_PATH);
    QLockFile lock(QString::fromStdString(paths.LOCK_PATH.string()));
    ASSERT_TRUE(lock.tryLock(0)); // a window runs: the host starts none
    HostSession::Options o;
    o.app_dir = paths.APP_DIR;
    o.lock_path = paths.LOCK_PATH;
    o.settings_path = paths.SETTINGS_PATH;
    // The cookie stands for what must not leak; the host has to decline before it writes any of
    // the message.
    const json answer = HostSession(o).handle(json{{"type", "download"}, {"url", "https://example.org/x"},
                                                   {"cookies", "sid=secret"}});
    EXPECT_EQ(answer["result"], "declined");
    EXPECT_NE(answer.value("reason", "").find("runs as another user"), std::string::npos) << answer.dump();
    // Leaves time for bytes sent by mistake to arrive and be printed, since the host's answer
    // alone does not prove that nothing was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The script prints a GOT line for any data it receives, so unchanged output means that
    // nothing reached it.
    EXPECT_EQ(squatter.out(), "LISTENING\n");
    // The contents do not matter: the script looks every 100 ms for the file's existence and then
    // exits. The wait comes before the folder is deleted, or the stop file could vanish unseen.
    std::ofstream(stop) << "1";
    squatter.wait(std::chrono::seconds(30));
    std::filesystem::remove_all(theirs);
}
#endif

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
    // The address after redirects wins over the one that was clicked.
    EXPECT_EQ(h.url, "https://cdn.example/file.iso");
    // Only the last component of the browser's path is kept, so neither its folders nor the ".."
    // have a say in where the file goes.
    EXPECT_EQ(h.filename, "file.iso");
    EXPECT_EQ(h.size, 12345);
    // The whole list is compared, so the order of the headers counts as well as their text.
    EXPECT_EQ(h.header_lines(), (std::vector<std::string>{"Cookie: sid=abc; theme=dark",
                                                          "Referer: https://site.example/page",
                                                          "User-Agent: Browser/1.0"}));

    // Each field here is unusable in its own way, yet the hand-off is accepted: a blob: address
    // falls back to url, whose scheme may be in capitals, a negative size becomes 0, and the bad
    // referrer and cookies are dropped.
    const BrowserHandoff bare = BrowserHandoff::from_message(
        json{{"url", "HTTP://a.example/x"}, {"final_url", "blob:x"}, {"referrer", "file:///etc/passwd"},
             {"cookies", "a=1\r\nX-Evil: 1"}, {"size", -5}});
    EXPECT_EQ(bare.url, "HTTP://a.example/x");
    EXPECT_EQ(bare.size, 0);
    EXPECT_TRUE(bare.header_lines().empty()); // no Referer that is not a web page, no header with a line break
}

TEST(BrowserHandoffMessage, NamesAreMadeSafeAndShortBeforeTheyAreProposed)
{
    struct Case {
        std::string given;
        std::string proposed;
    };
    const std::string long_stem(300, 'n');
    // The limit counts bytes and spares the extension. In the last row 195 letters, two of 2 bytes
    // each and ".iso" make 203 bytes; the limit falls within the first two-byte letter, so that
    // letter goes as a whole and 199 bytes remain.
    const std::vector<Case> cases = {
        {"../../.bashrc", "_bashrc"},                  // a last component only, never hidden
        {"C:\\Users\\u\\Downloads\\r.bin", "r.bin"}, // a Windows path from the browser
        {"a\x01" "b\nc.bin", "a_b_c.bin"},                // control characters
        {long_stem + ".bin", std::string(MAX_NAME_BYTES - 4, 'n') + ".bin"},
        {std::string(195, 'n') + "\xc3\xa4\xc3\xa4.iso", std::string(195, 'n') + ".iso"}, // cut between characters
    };
    for (const Case& c : cases) {
        const BrowserHandoff h =
            BrowserHandoff::from_message(json{{"url", "https://a.example/x"}, {"filename", c.given}});
        EXPECT_EQ(h.filename, c.proposed) << c.given;
        // Holds for each row, including those that needed no shortening.
        EXPECT_LE(h.filename.size(), MAX_NAME_BYTES);
    }
    const BrowserHandoff form = BrowserHandoff::from_message(
        json{{"url", "https://a.example/x"}, {"method", "POST"}, {"id", "h7"}, {"min_bytes", 1048576}});
    // A form's POST cannot simply be sent again as a download, whereas the GET below can.
    EXPECT_FALSE(form.repeatable());
    EXPECT_EQ(form.id, "h7");
    EXPECT_EQ(form.min_bytes, 1048576);
    // The origin always names its port, here the 443 that https implies, and leaves out the path.
    EXPECT_EQ(form.credentials_origin(), "https://a.example:443");
    EXPECT_TRUE(BrowserHandoff::from_message(json{{"url", "https://a.example/x"}, {"method", "GET"}}).repeatable());
}

TEST(BrowserHandoffMessage, RefusesWhatCannotBeDownloaded)
{
    // A wrong scheme, a missing url, a url or size of the wrong type, and a line break that would
    // add a header line to the request. Unlike a negative size, which counts as unknown, a size
    // that is text refuses the whole message.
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
    // The manifest holds the public key as base64; the id is computed from the decoded bytes and
    // not from their text.
    const QByteArray der = QByteArray::fromBase64(QByteArray::fromStdString(manifest["key"].get<std::string>()));
    // 32 hex digits are the first 16 bytes of the SHA-256 digest; an extension id uses no more
    // than that.
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex().left(32);
    std::string id;
    // Chromium writes the hex digits with the letters a to p: 0 becomes a, 9 becomes j, a becomes
    // k and f becomes p.
    for (char c : digest)
        id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    // Fails when the key in the manifest changes but the constant does not. The host manifests
    // would then admit an extension that is no longer ours.
    EXPECT_EQ(id, CHROMIUM_EXTENSION_ID);
    EXPECT_EQ(manifest["browser_specific_settings"]["gecko"]["id"], FIREFOX_EXTENSION_ID);
}

TEST(BrowserHostManifests, InstallCheckAndUninstallInTheUsersFolders)
{
    test::TempDir home{"zavri-manifests"};
    const std::filesystem::path host = std::filesystem::path(ZAVRI_HOST_EXE);
    const std::vector<BrowserHostTarget> targets = browser_host_targets(home.path());
    // Fatal, because entries 0 and 4 are used by index further down.
    ASSERT_EQ(targets.size(), 5u);
    for (const auto& t : targets)
        EXPECT_FALSE(browser_host_installed(t)) << t.browser;

#ifndef _WIN32
    // A link planted where a manifest goes is replaced, never written through.
    const std::filesystem::path victim = home / "victim.txt";
    std::ofstream(victim) << "keep";
    // The browser's folder does not exist in the new home, and the link needs a place to lie in.
    std::filesystem::create_directories(targets[0].manifest.parent_path());
    std::filesystem::create_symlink(victim, targets[0].manifest);
#endif

    // The functions report one change per entry instead of stopping at the first failure; an empty
    // error means that it worked.
    for (const auto& change : install_browser_host(home.path(), host))
        EXPECT_EQ(change.error, "") << change.browser;
    for (const auto& t : targets) {
        EXPECT_TRUE(browser_host_installed(t)) << t.browser;
        const json m = json::parse(read_all(t.manifest));
        EXPECT_EQ(m["name"], NATIVE_HOST_NAME);
        EXPECT_EQ(m["path"], host.string());
        EXPECT_EQ(m["type"], "stdio");
        // The two families name the permitted extension differently: Firefox by its id, Chromium
        // by an origin that must end in a slash.
        if (t.firefox) {
            EXPECT_EQ(m["allowed_extensions"], json::array({FIREFOX_EXTENSION_ID}));
        } else {
            EXPECT_EQ(m["allowed_origins"],
                      json::array({std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/"}));
        }
    }
#ifndef _WIN32
    // Had the installer written through the link, the manifest would now stand in this file.
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(targets[0].manifest));
    // The exact places matter, since a browser looks for the manifest only in its own folder and
    // under the host's name.
    EXPECT_EQ(targets[0].manifest, home.path() / ".config" / "chromium" / "NativeMessagingHosts"
                                       / "com.quelvane.zavri.json");
    EXPECT_EQ(targets[4].manifest, home.path() / ".mozilla" / "native-messaging-hosts" / "com.quelvane.zavri.json");
#endif

    for (const auto& change : uninstall_browser_host(home.path()))
        EXPECT_EQ(change.error, "") << change.browser;
    // Looks at the files themselves and not at browser_host_installed, which could also say no for
    // a manifest that is still there but does not fit.
    for (const auto& t : targets)
        EXPECT_FALSE(std::filesystem::exists(t.manifest)) << t.browser;
    // A second uninstall finds nothing and is no error.
    for (const auto& change : uninstall_browser_host(home.path()))
        EXPECT_EQ(change.error, "") << change.browser;
}
