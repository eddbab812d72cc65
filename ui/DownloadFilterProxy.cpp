#include "ui/DownloadFilterProxy.h"

#include "ui/DownloadTableModel.h"

namespace zavri {

DownloadFilterProxy::DownloadFilterProxy(DownloadTableModel* source, QObject* parent)
    : QSortFilterProxyModel(parent), source_(source)
{
    // A row's status may change after the click; it stays shown or hidden
    // until the next click, so changed cells never re-filter.
    setDynamicSortFilter(false);
    setSourceModel(source);
}

void DownloadFilterProxy::refilter()
{
    invalidateFilter();
}

bool DownloadFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& /*source_parent*/) const
{
    return !source_->at(source_row).hidden;
}

} // namespace zavri
