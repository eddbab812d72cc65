#pragma once
// Probes URLs for a dialog, each on a QThread of its own with a ProbeWorker, at
// most `limit` at once and the rest in the order asked; every answer arrives
// as one queued `answered` signal. GUI thread only. On destruction, probes
// still running are handed over to their own deferred deletion; their answers
// no longer arrive.

#include "core/NetworkOptions.h"
#include "core/DownloadSignals.h" // ProbeResult as a meta-type
#include "core/ProbeResult.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QThread;

namespace zavri {

class ProbeRunner : public QObject {
    Q_OBJECT
public:
    ProbeRunner(NetworkOptions network, int limit, QObject* parent = nullptr);
    ~ProbeRunner() override;
    ProbeRunner(const ProbeRunner&) = delete;
    ProbeRunner& operator=(const ProbeRunner&) = delete;

    void probe(const QString& url);
    // Probes running or waiting.
    int pending() const { return static_cast<int>(waiting_.size()) + unanswered_; }
    // The most probes that ran at once so far.
    int most_at_once() const { return most_at_once_; }

Q_SIGNALS:
    // error is empty on success, else the probe's message.
    void answered(QString url, zavri::ProbeResult probe, QString error);

private:
    void _next();

    const NetworkOptions network_;
    const int limit_;
    QStringList waiting_;
    int unanswered_ = 0;
    QList<QThread*> alive_; // started and not yet finished
    int most_at_once_ = 0;
};

} // namespace zavri
