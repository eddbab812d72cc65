/*
 * Accepts local connections and takes one length-prefixed request from each. _serve collects the
 * bytes as they arrive, decodes the body once it is whole and passes it to the handler, with a
 * HandoffReply for a later answer. Buffer, flag, timer and reply exist once per connection; timer
 * and reply are children of the socket and go with it.
 */
#include "core/HandoffServer.h"

#include "core/HandoffReply.h"
#include "core/native_messaging.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <exception>
#include <memory>
#include <utility>

namespace zavri {

HandoffServer::HandoffServer(Handler handler, QObject* parent, std::chrono::milliseconds idle)
    : QObject(parent), handler_(std::move(handler)), idle_(idle), server_(new QLocalServer(this))
{
    // Only the user who runs the window may connect: the socket file (or the
    // pipe's access list) admits its owner alone.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket* socket = server_->nextPendingConnection())
            _serve(socket);
    });
}

HandoffServer::~HandoffServer() = default;

bool HandoffServer::listen(const QString& name, QString* error)
{
    server_->close();
    // A socket file left behind would make listen fail with the name in use.
    QLocalServer::removeServer(name);
    if (server_->listen(name))
        return true;
    if (error)
        *error = server_->errorString();
    return false;
}

void HandoffServer::close()
{
    server_->close();
}

bool HandoffServer::listening() const
{
    return server_->isListening();
}

void HandoffServer::_serve(QLocalSocket* socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Until a whole request has come; a pending answer is the host's to time.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    // abort() also leads to disconnected, which deletes the socket and its children.
    connect(idle, &QTimer::timeout, socket, &QLocalSocket::abort);
    idle->start(idle_);

    auto* reply = new HandoffReply(socket);
    auto buffer = std::make_shared<QByteArray>();
    auto read = std::make_shared<bool>(false);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, read, idle, reply] {
        // Only the first request counts; later bytes are read and thrown away.
        if (*read) {
            socket->readAll();
            return;
        }
        buffer->append(socket->readAll());
        if (buffer->size() < 4)
            return;
        // The first 4 bytes give the body's length, checked before the body is awaited so that an
        // oversized one is never collected.
        const std::uint32_t length = native_frame_length({buffer->constData(), 4});
        if (length > MAX_NATIVE_MESSAGE) {
            *read = true;
            reply->finish(native_error_answer("message too large: " + std::to_string(length) + " bytes (at most "
                                              + std::to_string(MAX_NATIVE_MESSAGE) + ")"));
            return;
        }
        // A length of 10 needs 14 bytes, prefix included; the 64-bit sum cannot wrap.
        if (static_cast<std::uint64_t>(buffer->size()) < 4 + std::uint64_t{length})
            return;
        *read = true;
        idle->stop();
        const NativeMessage request =
            decode_native_body({buffer->constData() + 4, static_cast<std::size_t>(length)});
        buffer->clear();
        if (request.status != NativeMessage::Status::Ok) {
            reply->finish(native_error_answer(request.error));
            return;
        }
        nlohmann::ordered_json answer;
        try {
            answer = handler_(request.message, reply);
        } catch (const std::exception& e) {
            answer = native_error_answer(e.what());
        }
        // The reply stays unfinished here, so its finish can still send the final answer.
        if (answer.is_object() && answer.value("status", std::string()) == "pending") {
            const std::string bytes = *encode_native_message(answer);
            socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
            return;
        }
        reply->finish(answer);
    });
}

} // namespace zavri
