#pragma once
// One background probe for the Add Download dialog. Constructed on the GUI
// thread, moved to its own QThread; run() executes there and emits exactly one
// of the two signals. Shares nothing with the dialog but its copied inputs.

#include "core/NetworkOptions.h"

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
    void finished(QString url, QString filename);
    void failed(QString url);

private:
    const NetworkOptions network_;
};

} // namespace zavri
