#include "core/HandoffServer.h"

#include "core/native_messaging.h"

#include <QByteArray>
#include <QCryptographicHash>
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
        while (QLocalSocket* socket = server_->nextPendingConnection())
            _serve(socket);
    });
}

HandoffServer::~HandoffServer() = default;

QString HandoffServer::socket_name(const std::filesystem::path& app_dir)
{
    const std::u8string dir = app_dir.lexically_normal().u8string();
    const QString folder =
        QString::fromUtf8(reinterpret_cast<const char*>(dir.data()), static_cast<qsizetype>(dir.size()));
#ifndef _WIN32
    // sockaddr_un holds at most 104 to 108 bytes, the terminator included.
    const std::u8string file = (app_dir / "browser.sock").lexically_normal().u8string();
    if (file.size() < 100)
        return QString::fromUtf8(reinterpret_cast<const char*>(file.data()), static_cast<qsizetype>(file.size()));
#endif
    const QByteArray digest =
        QCryptographicHash::hash(folder.toLower().toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return QStringLiteral("zavri-browser-") + QString::fromLatin1(digest);
}

bool HandoffServer::listen(const QString& name, QString* error)
{
    server_->close();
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
    QTimer::singleShot(idle_, socket, [socket] { socket->abort(); });

    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    const auto answer = [socket, answered](const nlohmann::ordered_json& reply) {
        *answered = true;
        const std::optional<std::string> frame = encode_native_message(reply);
        const std::string bytes =
            frame ? *frame : *encode_native_message(native_error_answer("answer too large"));
        socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
        // Closes once the answer has been written.
        socket->disconnectFromServer();
    };

    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, answered, answer] {
        if (*answered) {
            socket->readAll();
            return;
        }
        buffer->append(socket->readAll());
        if (buffer->size() < 4)
            return;
        const std::uint32_t length = native_frame_length({buffer->constData(), 4});
        if (length > MAX_NATIVE_MESSAGE) {
            answer(native_error_answer("message too large: " + std::to_string(length) + " bytes (at most "
                                       + std::to_string(MAX_NATIVE_MESSAGE) + ")"));
            return;
        }
        if (static_cast<std::uint64_t>(buffer->size()) < 4 + std::uint64_t{length})
            return;
        const NativeMessage request =
            decode_native_body({buffer->constData() + 4, static_cast<std::size_t>(length)});
        if (request.status != NativeMessage::Status::Ok) {
            answer(native_error_answer(request.error));
            return;
        }
        nlohmann::ordered_json reply;
        try {
            reply = handler_(request.message);
        } catch (const std::exception& e) {
            reply = native_error_answer(e.what());
        }
        answer(reply);
    });
}

} // namespace zavri
