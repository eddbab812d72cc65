/*
 * Ends a pending connection exactly once: finished_ is set either by finish or by the disconnect,
 * whichever comes first.
 */
#include "core/HandoffReply.h"

#include "core/native_messaging.h"

#include <QLocalSocket>

namespace zavri {

HandoffReply::HandoffReply(QLocalSocket* socket) : QObject(socket), socket_(socket)
{
    connect(socket, &QLocalSocket::disconnected, this, [this] {
        if (!finished_) {
            finished_ = true;
            Q_EMIT closed();
        }
    });
}

void HandoffReply::finish(const nlohmann::ordered_json& answer)
{
    if (!open())
        return;
    // Set before disconnecting, so the disconnected handler does not emit closed() for an answered
    // request.
    finished_ = true;
    const std::optional<std::string> frame = encode_native_message(answer);
    // An answer too large to frame becomes a short error.
    const std::string bytes = frame ? *frame : *encode_native_message(native_error_answer("answer too large"));
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket_->disconnectFromServer();
}

bool HandoffReply::open() const
{
    return !finished_ && socket_->state() == QLocalSocket::ConnectedState;
}

} // namespace zavri
