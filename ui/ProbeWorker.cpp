#include "ui/ProbeWorker.h"

#include "core/network.h"

#include <exception>
#include <utility>

namespace zavri {

ProbeWorker::ProbeWorker(QString url_text, NetworkOptions network)
    : url(std::move(url_text)), network_(std::move(network))
{
}

void ProbeWorker::run()
{
    // For `finished` and `failed` every failure, whatever its kind, is just
    // "no server name": the Add dialog falls back to the name the URL gives.
    ProbeResult probe;
    try {
        probe = probe_url(url.toStdString(), network_);
    } catch (const std::exception& e) {
        Q_EMIT answered(url, ProbeResult{}, QString::fromStdString(e.what()));
        Q_EMIT failed(url);
        return;
    } catch (...) {
        Q_EMIT answered(url, ProbeResult{}, QStringLiteral("Unknown error"));
        Q_EMIT failed(url);
        return;
    }
    Q_EMIT answered(url, probe, QString());
    Q_EMIT finished(url, QString::fromStdString(probe.filename));
}

} // namespace zavri
