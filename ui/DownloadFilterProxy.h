#pragma once
// What the download table shows of its rows: those the last filter click kept.
// GUI thread only.

#include <QSortFilterProxyModel>

namespace zavri {

class DownloadTableModel;

class DownloadFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit DownloadFilterProxy(DownloadTableModel* source, QObject* parent = nullptr);

    // Shows again exactly the rows whose hidden flags are off.
    void refilter();

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    DownloadTableModel* source_;
};

} // namespace zavri
