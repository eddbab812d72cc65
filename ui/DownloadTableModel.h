#pragma once
// The download table's rows: one plain record per download, the texts each
// cell shows made from it when the view asks. GUI thread only; the
// controller's events reach it through the main window's slots.

#include "core/DownloadStatus.h"

#include <QAbstractTableModel>
#include <QString>
#include <QStringView>

#include <array>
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
    // Categories by index into CATEGORY_NAMES (core/filetypes.h); the last is "Other".
    static constexpr int CATEGORIES = 6;

    struct Row {
        std::int64_t id = 0;
        QString path;    // destination; the name column shows its last component
        QString url;     // as stored
        int category = CATEGORIES - 1; // of the destination's file name, set with the path
        qint64 done = 0; // bytes done and total, 0 and more
        qint64 total = 0;
        double percent = 0; // as the bar's text shows it
        double speed = 0;   // 0 while not transferring: the cells show "—"
        double eta = 0;
        int quiet = 0;              // seconds a transfer has had no byte, once worth telling; else 0
        int in_use = 0;             // connections transferring now, of
        int planned = 0;            // those the running engine means to use (0: not running)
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
    using Counts = std::array<int, CATEGORIES>;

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
    // Removes the rows at these indexes (ascending, no repeats): a few runs of
    // rows one run at a time, scattered rows in one reset of the model.
    void remove_rows(const std::vector<int>& ascending);
    // A new destination: the name shown and the category follow it.
    void set_path(int row, const QString& path);
    // Puts the rows in the order of a column's values, not its texts: sizes,
    // speeds and time left as numbers (an unknown time left after every known
    // one), progress by its fraction, dates as dates, names in any letter
    // case, statuses by their stored text; equal values in the order of their
    // ids. Column -1: the list's own order, by id. Rows added later come at
    // the bottom, and changed values do not move a row, until the next sort.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // The last component of a path as the name column shows it, separators at
    // its end ignored; a view into path.
    static QStringView name_of(QStringView path);

    const Row& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    // For a change of row's cells from first to last column: call changed after.
    Row& edit(int row) { return rows_[static_cast<std::size_t>(row)]; }
    void changed(int row, int first_column, int last_column);

    // The text a cell shows (the progress column: the bar's text).
    QString text(int row, int column) const;

    // How many rows there are of each category, kept as rows come, go and
    // change their destination.
    const Counts& counts() const { return counts_; }

Q_SIGNALS:
    void counts_changed();

private:
    void _count(const Row& r, int delta);

    std::vector<Row> rows_;
    Counts counts_{};
};

} // namespace zavri
