#pragma once
// What the download table shows of its rows: those the last choice of filter,
// category and search kept, in the model's order. GUI thread only.

#include <QSortFilterProxyModel>
#include <QString>

namespace zavri {

class DownloadTableModel;

class DownloadFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    enum class Status { All, Active, Completed, Failed };
    // Which rows to show. Judged by each row's stored status, its category
    // and its name and address, never by the texts shown.
    struct Criteria {
        Status status = Status::All;
        int category = -1; // an index into CATEGORY_NAMES, -1 for every category
        QString search;    // in the file name or the URL, in any letter case; empty: every row
    };

    explicit DownloadFilterProxy(DownloadTableModel* source, QObject* parent = nullptr);

    // Decides each row's hidden flag by these criteria and shows the result,
    // in one pass over the rows. A row added later shows until the next call;
    // a row whose status changes stays shown or hidden until then too.
    void apply(const Criteria& criteria);
    const Criteria& criteria() const { return criteria_; }

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    DownloadTableModel* source_;
    Criteria criteria_;
};

} // namespace zavri
