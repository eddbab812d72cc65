#pragma once
// The controller's eight signals. Lives on the GUI thread and is never moved;
// emitted from engine and worker threads too, which Qt turns into queued calls.

#include "core/ProbeResult.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

Q_DECLARE_METATYPE(zavri::ProbeResult)

namespace zavri {

class DownloadSignals : public QObject {
    Q_OBJECT
public:
    explicit DownloadSignals(QObject* parent = nullptr);

Q_SIGNALS:
    void probed(int id, zavri::ProbeResult probe);
    void progress(int id, qint64 downloaded, qint64 total, double speed, double eta);
    void segment(int id, int index, qint64 done, qint64 expected);
    void status(int id, QString text);
    void path_changed(int id, QString path);
    void completed(int id, QString path, double seconds);
    void failed(int id, QString message);
    void stopped(int id);
};

} // namespace zavri
