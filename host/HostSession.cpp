#include "host/HostSession.h"

#include "core/config.h"
#include "core/native_messaging.h"
#include "core/Preferences.h"
#include "core/settings.h"
#include "core/utf8_path.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <istream>
#include <ostream>
#include <utility>

namespace zavri {

namespace {

using json = nlohmann::ordered_json;

json refused(const std::string& reason)
{
    return {{"ok", false}, {"result", "refused"}, {"reason", reason}, {"message", "refused: " + reason}};
}

int remaining_ms(const QElapsedTimer& clock, std::chrono::milliseconds limit)
{
    return static_cast<int>(std::max<qint64>(limit.count() - clock.elapsed(), 1));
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

    QString error;
    if (auto answer = _forward(message, &error, std::chrono::milliseconds(1000)))
        return *answer;

    if (_window_running()) {
        // The window holds its lock but its socket does not answer.
        return kind == "ping" ? native_error_answer("ZAVRI is running but not reachable: " + error.toStdString())
                              : refused("ZAVRI is running but not reachable");
    }
    if (kind == "ping") {
        // No window: the host answers for it from the settings file, and does
        // not start a window just to be asked.
        return {{"ok", true},           {"type", "pong"}, {"version", APP_VERSION},
                {"integration", _integration_on()}, {"running", false}};
    }
    if (!_integration_on())
        return refused("integration is off");
    if (options_.app_exe.isEmpty() || !_launch())
        return refused("ZAVRI could not be started");
    if (interim)
        interim(json{{"ok", true}, {"status", "starting"}});

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < options_.launch_wait.count()) {
        if (auto answer = _forward(message, &error, std::chrono::milliseconds(remaining_ms(clock, options_.launch_wait))))
            return *answer;
        QThread::msleep(100);
    }
    return refused("ZAVRI did not start in time");
}

std::optional<json> HostSession::_forward(const json& message, QString* error,
                                          std::chrono::milliseconds connect_wait) const
{
    const std::optional<std::string> frame = encode_native_message(message);
    if (!frame) {
        *error = QStringLiteral("message too large");
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(options_.socket_name);
    if (!socket.waitForConnected(static_cast<int>(connect_wait.count()))) {
        *error = socket.errorString();
        return std::nullopt;
    }
    socket.write(frame->data(), static_cast<qint64>(frame->size()));
    QElapsedTimer clock;
    clock.start();
    QByteArray buffer;
    while (clock.elapsed() < options_.answer_wait.count()) {
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(remaining_ms(clock, options_.answer_wait));
        buffer.append(socket.readAll());
        if (buffer.size() >= 4) {
            const std::uint32_t length = native_frame_length({buffer.constData(), 4});
            if (length > MAX_NATIVE_MESSAGE) {
                *error = QStringLiteral("the window's answer is too large");
                return std::nullopt;
            }
            if (static_cast<std::uint64_t>(buffer.size()) >= 4 + std::uint64_t{length}) {
                NativeMessage answer = decode_native_body({buffer.constData() + 4, length});
                if (answer.status != NativeMessage::Status::Ok) {
                    *error = QString::fromStdString(answer.error);
                    return std::nullopt;
                }
                return std::move(answer.message);
            }
        }
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) {
            *error = QStringLiteral("the window closed the connection");
            return std::nullopt;
        }
        socket.waitForReadyRead(remaining_ms(clock, options_.answer_wait));
    }
    *error = QStringLiteral("the window did not answer in time");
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
