#pragma once
// The window's end of the browser link: a local socket server that only the
// current user can reach, one framed JSON request and one framed answer per
// connection. GUI thread only: the server, its sockets, timers and the handler
// all run on the thread that created it.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>

class QLocalServer;
class QLocalSocket;

namespace zavri {

class HandoffServer : public QObject {
    Q_OBJECT
public:
    // Turns a request into its answer. An exception becomes an error answer.
    using Handler = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request)>;

    // idle: a connection that has not sent a whole request by then is dropped.
    explicit HandoffServer(Handler handler, QObject* parent = nullptr,
                           std::chrono::milliseconds idle = std::chrono::seconds(5));
    ~HandoffServer() override;

    // The socket for a data folder: a file inside it where sockets are files
    // and the path fits the platform's limit, else a name derived from it.
    static QString socket_name(const std::filesystem::path& app_dir);

    // Starts listening on name. A socket left there by a window that is gone
    // is replaced, so the caller must hold the data folder's instance lock.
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
