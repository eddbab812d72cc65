#pragma once
// The later answer to one request on the window's browser socket: the server
// has sent {"status":"pending"} and the connection stays open until finish
// sends the final answer, or until the host gives up and closes it. GUI
// thread only; it lives as long as its connection (hold it in a QPointer).

#include <nlohmann/json.hpp>

#include <QObject>

class QLocalSocket;

namespace zavri {

class HandoffReply : public QObject {
    Q_OBJECT
public:
    explicit HandoffReply(QLocalSocket* socket);

    // Sends the final answer and closes the connection. Only the first call
    // counts; after the host has gone it does nothing.
    void finish(const nlohmann::ordered_json& answer);
    // Whether an answer can still reach the host.
    bool open() const;

Q_SIGNALS:
    // The connection ended without a final answer: the host gave up (its
    // time-out) or went away with the browser. Emitted once.
    void closed();

private:
    QLocalSocket* socket_;
    bool finished_ = false;
};

} // namespace zavri
