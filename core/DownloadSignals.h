#pragma once
// The controller's signals: the eight of a download's events, and one for
// the line of waiting downloads. Lives on the GUI thread and is never moved;
// emitted from engine and worker threads too, which Qt turns into queued calls.
// Download ids are 64-bit, as the history's keys are.

#include "core/ErrorKind.h"
#include "core/ProbeResult.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

Q_DECLARE_METATYPE(zavri::ProbeResult)
Q_DECLARE_METATYPE(zavri::ErrorKind)

namespace zavri {

class DownloadSignals : public QObject {
    Q_OBJECT
public:
    explicit DownloadSignals(QObject* parent = nullptr);

Q_SIGNALS:
    void probed(qint64 id, zavri::ProbeResult probe);
    void progress(qint64 id, qint64 downloaded, qint64 total, double speed, double eta);
    void segment(qint64 id, int index, qint64 done, qint64 expected);
    void status(qint64 id, QString text);
    void path_changed(qint64 id, QString path);
    void completed(qint64 id, QString path, double seconds);
    // The kind for those that act on it; the message is what the user reads.
    void failed(qint64 id, zavri::ErrorKind kind, QString message);
    void stopped(qint64 id);
    // The line of waiting downloads or the queue's state changed (a download
    // joined, left or moved; the queue was started or stopped). GUI thread.
    void queue_changed();
};

} // namespace zavri
