#include "core/DownloadSignals.h"

#include <QMetaType>

namespace zavri {

DownloadSignals::DownloadSignals(QObject* parent) : QObject(parent)
{
    // Queued delivery copies the probe by value across threads.
    qRegisterMetaType<zavri::ProbeResult>("zavri::ProbeResult");
}

} // namespace zavri
