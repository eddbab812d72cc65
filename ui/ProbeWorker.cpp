#include "ui/ProbeWorker.h"

#include "core/network.h"

#include <utility>

namespace zavri {

ProbeWorker::ProbeWorker(QString url_text, NetworkOptions network)
    : url(std::move(url_text)), network_(std::move(network))
{
}

void ProbeWorker::run()
{
    // Every failure, whatever its kind, is just "no server name": the dialog
    // falls back to the name the URL gives.
    QString filename;
    try {
        filename = QString::fromStdString(probe_url(url.toStdString(), network_).filename);
    } catch (...) {
        Q_EMIT failed(url);
        return;
    }
    Q_EMIT finished(url, filename);
}

} // namespace zavri
