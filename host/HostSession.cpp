#include "host/HostSession.h"

#include "core/config.h"
#include "core/handoff_socket.h"
#include "core/native_messaging.h"
#include "core/Preferences.h"
#include "core/settings.h"
#include "core/utf8_path.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <istream>
#include <ostream>
#include <utility>

namespace zavri {

namespace {

using json = nlohmann::ordered_json;

json declined(const std::string& reason)
{
    return {{"ok", false}, {"result", "declined"}, {"reason", reason}, {"message", "declined: " + reason}};
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT32_MAX));
}

// What goes on to the window: the fields a hand-off has, each a string, a
// number or a boolean. Nothing the host cannot bound is passed on.
json forwarded(const json& message)
{
    static const char* const fields[] = {"type",     "id",     "url",      "final_url", "referrer", "cookies",
                                         "user_agent", "filename", "size", "min_bytes", "method"};
    json out = json::object();
    for (const char* key : fields) {
        const auto it = message.find(key);
        if (it != message.end() && (it->is_string() || it->is_number() || it->is_boolean()))
            out[key] = *it;
    }
    return out;
}

} // namespace

HostSession::HostSession(Options options) : options_(std::move(options)) {}

int HostSession::run(std::istream& in, std::ostream& out)
{
    const auto send = [&out](const json& message) { write_native_message(out, message); };
    for (;;) {
        NativeMessage m = read_native_message(in);
        switch (m.status) {
        case NativeMessage::Status::End:
            return 0;
        case NativeMessage::Status::Truncated:
            // The browser went away in the middle of a message: nobody to answer.
            return 1;
        case NativeMessage::Status::TooLarge:
        case NativeMessage::Status::Malformed:
            send(native_error_answer(m.error));
            break;
        case NativeMessage::Status::Ok:
            send(handle(m.message, send));
            break;
        }
        if (!out)
            return 1;
    }
}

json HostSession::handle(const json& message, const std::function<void(const json&)>& interim)
{
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return native_error_answer("malformed message: no \"type\"");
    const std::string kind = type->get<std::string>();
    if (kind != "ping" && kind != "download")
        return native_error_answer("unknown message type \"" + kind + "\"");

    const auto now = std::chrono::steady_clock::now();
    json request = forwarded(message);
    std::chrono::steady_clock::time_point deadline = now + options_.answer_wait;
    if (kind == "download") {
        // One time-out for the whole hand-off, the host's: the extension is
        // told it, and the window is told when it ends, so that none of the
        // three decides later than the others.
        deadline = now + options_.decision_wait;
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() + options_.decision_wait).time_since_epoch());
        request["expires_at_ms"] = wall.count();
        if (interim) {
            json pending = {{"ok", true}, {"status", "pending"}, {"timeout_ms", options_.decision_wait.count()}};
            if (request.contains("id"))
                pending["id"] = request["id"];
            interim(pending);
        }
    }

    QString error;
    bool late = false;
    if (auto answer = _forward(request, &error, std::chrono::milliseconds(1000), deadline, &late))
        return *answer;
    if (late)
        return declined(error.toStdString());

    if (_window_running()) {
        // The window holds its lock but its socket does not answer.
        return kind == "ping" ? native_error_answer("ZAVRI is running but not reachable: " + error.toStdString())
                              : declined("ZAVRI is running but not reachable: " + error.toStdString());
    }
    if (kind == "ping") {
        // No window: the host answers for it from the settings file, and does
        // not start a window just to be asked.
        return {{"ok", true},           {"type", "pong"}, {"version", APP_VERSION},
                {"integration", _integration_on()}, {"running", false}};
    }
    if (!_integration_on())
        return declined("integration is off");
    if (options_.app_exe.isEmpty() || !_launch())
        return declined("ZAVRI could not be started");

    const auto started = std::chrono::steady_clock::now() + options_.launch_wait;
    while (std::chrono::steady_clock::now() < std::min(started, deadline)) {
        if (auto answer = _forward(request, &error, std::chrono::milliseconds(remaining_ms(std::min(started, deadline))),
                                   deadline, &late))
            return *answer;
        if (late)
            return declined(error.toStdString());
        QThread::msleep(100);
    }
    return declined("ZAVRI did not start in time");
}

std::optional<json> HostSession::_forward(const json& message, QString* error,
                                          std::chrono::milliseconds connect_wait,
                                          std::chrono::steady_clock::time_point deadline, bool* late) const
{
    const QString name = recorded_handoff_socket(options_.app_dir);
    if (name.isEmpty()) {
        *error = QStringLiteral("no socket is recorded");
        return std::nullopt;
    }
    // The cookies go only to a socket that this user's window made.
    if (const std::string why = untrusted_handoff_socket(name); !why.empty()) {
        *error = QString::fromStdString(why);
        return std::nullopt;
    }
    const std::optional<std::string> frame = encode_native_message(message);
    if (!frame) {
        *error = QStringLiteral("message too large");
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(static_cast<int>(connect_wait.count()))) {
        *error = socket.errorString();
        return std::nullopt;
    }
    if (!handoff_peer_is_own_user(socket.socketDescriptor())) {
        socket.abort();
        *error = QStringLiteral("the socket's listener runs as another user");
        return std::nullopt;
    }
    socket.write(frame->data(), static_cast<qint64>(frame->size()));
    bool taken = false; // the window said "pending": whatever follows is final
    QByteArray buffer;
    while (std::chrono::steady_clock::now() < deadline) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(remaining_ms(deadline));
        buffer.append(socket.readAll());
        while (buffer.size() >= 4) {
            const std::uint32_t length = native_frame_length({buffer.constData(), 4});
            if (length > MAX_NATIVE_MESSAGE) {
                *error = QStringLiteral("the window's answer is too large");
                return std::nullopt;
            }
            if (static_cast<std::uint64_t>(buffer.size()) < 4 + std::uint64_t{length})
                break;
            NativeMessage answer = decode_native_body({buffer.constData() + 4, length});
            buffer.remove(0, static_cast<qsizetype>(4 + std::uint64_t{length}));
            if (answer.status != NativeMessage::Status::Ok) {
                *error = QString::fromStdString(answer.error);
                return std::nullopt;
            }
            // The window took the request; its final answer follows.
            if (answer.message.value("status", std::string()) != "pending")
                return std::move(answer.message);
            taken = true;
        }
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) {
            *error = QStringLiteral("the window closed the connection");
            if (late && taken)
                *late = true;
            return std::nullopt;
        }
        socket.waitForReadyRead(remaining_ms(deadline));
    }
    // Closing tells the window that the browser keeps this download.
    socket.abort();
    *error = QStringLiteral("ZAVRI did not answer in time");
    if (late)
        *late = true;
    return std::nullopt;
}

bool HostSession::_window_running() const
{
    QLockFile lock(qt_path(options_.lock_path));
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    return lock.error() == QLockFile::LockFailedError;
}

bool HostSession::_integration_on() const
{
    return Preferences::from(load_settings(options_.settings_path)).browser_integration;
}

bool HostSession::_launch() const
{
    return QProcess::startDetached(options_.app_exe, {});
}

} // namespace zavri
