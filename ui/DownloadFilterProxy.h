#pragma once
// What the download table shows of its rows: those the last choice of filter,
// category and search kept, in the model's order. GUI thread only.

#include "ui/DownloadTableModel.h"

#include <QSortFilterProxyModel>
#include <QString>

namespace zavri {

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
    // in one pass over the rows.
    void apply(const Criteria& criteria);
    const Criteria& criteria() const { return criteria_; }
    // Whether a row passes the current criteria: a new row is judged before
    // it joins the model.
    bool accepts(const DownloadTableModel::Row& row) const;
    // Judges one row again (its status changed) and shows or hides it at
    // once; the other rows are not looked at again.
    void rejudge(int source_row);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    DownloadTableModel* source_;
    Criteria criteria_;
};

} // namespace zavri
