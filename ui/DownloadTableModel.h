#pragma once
// The download table's rows: one plain record per download, the texts each
// cell shows made from it when the view asks. GUI thread only; the
// controller's events reach it through the main window's slots.

#include "core/DownloadStatus.h"

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zavri {

struct DownloadRecord;

class DownloadTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int COL_NAME = 0;
    static constexpr int COL_SIZE = 1;
    static constexpr int COL_PROGRESS = 2;
    static constexpr int COL_SPEED = 3;
    static constexpr int COL_TIME = 4;
    static constexpr int COL_THREADS = 5;
    static constexpr int COL_DATE = 6;
    static constexpr int COL_STATUS = 7;
    static constexpr int COLUMNS = 8;
    // The bar's value, 0 to 1000 (tenths of a percent), in the progress column.
    static constexpr int BAR_VALUE_ROLE = Qt::UserRole + 1;

    struct Row {
        std::int64_t id = 0;
        QString path;    // destination; the name column shows its last component
        qint64 done = 0; // bytes done and total, 0 and more
        qint64 total = 0;
        double percent = 0; // as the bar's text shows it
        double speed = 0;   // 0 while not transferring: the cells show "—"
        double eta = 0;
        std::int64_t threads = 0;   // as chosen, 0 for Auto
        bool server_single = false; // the server serves no ranges: "1 (server)"
        QString date;
        QString status;                       // the stored status text
        std::optional<DownloadStatus> stored; // that text as a status, if it is one
        QString transient;                    // the engine's passing text shown instead, if any
        QString error;                        // why it failed: the status's tooltip while "Failed"
        bool hidden = false;                  // as the last filter click decided
        int queue_place = 0;                  // place in the line of waiting downloads, from 1; 0: none
    };

    explicit DownloadTableModel(QObject* parent = nullptr);

    // A row made from a history record, as the table first shows it.
    static Row row_from(const DownloadRecord& r);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Appends rows at the bottom, in one step for the view.
    void append(std::vector<Row> rows);
    void remove(int row);

    const Row& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // For a change of row's cells from first to last column: call changed after.
    Row& edit(int row) { return rows_[static_cast<std::size_t>(row)]; }
    void changed(int row, int first_column, int last_column);

    // The text a cell shows (the progress column: the bar's text).
    QString text(int row, int column) const;

private:
    std::vector<Row> rows_;
};

} // namespace zavri
