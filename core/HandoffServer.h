#pragma once
// The window's end of the browser link: a local socket server that only the
// current user can reach, one framed JSON request per connection and its
// answer, or {"status":"pending"} at once and the final answer later through
// a HandoffReply. GUI thread only: the server, its sockets, timers and the
// handler all run on the thread that created it.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QLocalServer;
class QLocalSocket;

namespace zavri {

class HandoffReply;

class HandoffServer : public QObject {
    Q_OBJECT
public:
    // Turns a request into its answer. An exception becomes an error answer.
    // An answer with "status":"pending" leaves the connection open: the final
    // one goes through later (kept in a QPointer; it goes with the connection).
    using Handler = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request, HandoffReply* later)>;

    // idle: a connection that has not sent a whole request by then is dropped.
    explicit HandoffServer(Handler handler, QObject* parent = nullptr,
                           std::chrono::milliseconds idle = std::chrono::seconds(5));
    ~HandoffServer() override;

    // Starts listening on name (prepare_handoff_socket's). A socket left there
    // by a window that is gone is replaced, so the caller must hold the data
    // folder's instance lock. close() removes the socket file.
    // False with the reason in *error when the socket cannot be opened.
    bool listen(const QString& name, QString* error = nullptr);
    void close();
    bool listening() const;

private:
    void _serve(QLocalSocket* socket);

    Handler handler_;
    std::chrono::milliseconds idle_;
    QLocalServer* server_;
};

} // namespace zavri
