#include "core/DownloadSignals.h"

#include <QMetaType>

namespace zavri {

DownloadSignals::DownloadSignals(QObject* parent) : QObject(parent)
{
    // Queued delivery copies the probe and the kind by value across threads.
    qRegisterMetaType<zavri::ProbeResult>("zavri::ProbeResult");
    qRegisterMetaType<zavri::ErrorKind>("zavri::ErrorKind");
}

} // namespace zavri
