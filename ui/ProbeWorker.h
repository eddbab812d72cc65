#pragma once
// One background probe for the window's dialogs. Constructed on the GUI
// thread, moved to its own QThread; run() executes there and emits `answered`
// and then exactly one of `finished` and `failed`. Shares nothing with the
// dialog but its copied inputs.

#include "core/NetworkOptions.h"
#include "core/ProbeResult.h"
#include "core/DownloadSignals.h" // ProbeResult as a meta-type

#include <QObject>
#include <QString>

namespace zavri {

class ProbeWorker : public QObject {
    Q_OBJECT
public:
    explicit ProbeWorker(QString url, NetworkOptions network = {});

    const QString url;

public Q_SLOTS:
    void run();

Q_SIGNALS:
    // The whole answer; error is empty on success, else the probe's message.
    void answered(QString url, zavri::ProbeResult probe, QString error);
    void finished(QString url, QString filename);
    void failed(QString url);

private:
    const NetworkOptions network_;
};

} // namespace zavri
