#include "ui/DownloadTableModel.h"

#include "core/DownloadRecord.h"
#include "ui/format.h"

#include <QHash>

#include <algorithm>
#include <array>

namespace zavri {

namespace {

const QString DASH = QStringLiteral("\u2014");

const std::array<QString, DownloadTableModel::COLUMNS> HEADERS = {
    QStringLiteral("File"),      QStringLiteral("Size"),    QStringLiteral("Progress"), QStringLiteral("Speed"),
    QStringLiteral("Time Left"), QStringLiteral("Threads"), QStringLiteral("Date"),     QStringLiteral("Status")};

} // namespace

DownloadTableModel::DownloadTableModel(QObject* parent) : QAbstractTableModel(parent) { }

DownloadTableModel::Row DownloadTableModel::row_from(const DownloadRecord& r)
{
    Row row;
    row.id = r.id;
    row.path = QString::fromStdString(r.output_path);
    row.done = std::max<qint64>(0, r.downloaded);
    row.total = std::max<qint64>(0, r.total_size);
    // Uncapped: a record with more bytes done than its total reads above 100%.
    row.percent = percent_of(row.done, row.total);
    row.threads = r.threads;
    const std::string& stamp = r.completed_at.empty() ? r.created_at : r.completed_at;
    row.date = QString::fromStdString(stamp.substr(0, 10));
    row.status = QString::fromStdString(r.status);
    row.stored = parse_status(r.status);
    row.error = QString::fromStdString(r.error);
    return row;
}

int DownloadTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DownloadTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMNS;
}

QString DownloadTableModel::text(int row, int column) const
{
    const Row& r = at(row);
    switch (column) {
    case COL_NAME: return path_name(r.path);
    case COL_SIZE: return fmt_size(static_cast<double>(r.total));
    case COL_PROGRESS: return progress_text(r.done, r.total, r.percent);
    case COL_SPEED: return r.speed != 0 ? fmt_size(r.speed) + QStringLiteral("/s") : DASH;
    case COL_TIME: return fmt_eta(r.eta);
    case COL_THREADS:
        if (r.server_single)
            return QStringLiteral("1 (server)");
        return r.threads == 0 ? QStringLiteral("Auto") : QString::number(r.threads);
    case COL_DATE: return r.date;
    case COL_STATUS:
        if (!r.transient.isEmpty())
            return r.transient;
        // A waiting download shows its place in the line.
        if (r.stored == DownloadStatus::Queued && r.queue_place > 0)
            return r.status + QStringLiteral(" #") + QString::number(r.queue_place);
        return r.status;
    default: return QString();
    }
}

QVariant DownloadTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: return text(index.row(), column);
    case Qt::ToolTipRole:
        // The name column's full path; the status, whose passing texts may not
        // fit the column, in full; a failure's reason.
        if (column == COL_NAME)
            return at(index.row()).path;
        if (column == COL_STATUS) {
            const Row& r = at(index.row());
            if (r.transient.isEmpty() && r.stored == DownloadStatus::Failed && !r.error.isEmpty())
                return r.error;
            return text(index.row(), column);
        }
        return {};
    case Qt::UserRole: return column == COL_NAME ? QVariant::fromValue<qint64>(at(index.row()).id) : QVariant();
    case BAR_VALUE_ROLE: {
        if (column != COL_PROGRESS)
            return {};
        return progress_value(at(index.row()).percent);
    }
    default: return {};
    }
}

QVariant DownloadTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= COLUMNS)
        return QAbstractTableModel::headerData(section, orientation, role);
    return HEADERS[static_cast<std::size_t>(section)];
}

void DownloadTableModel::append(std::vector<Row> rows)
{
    if (rows.empty())
        return;
    // A history of many rows repeats a few dates and statuses: share the texts.
    QHash<QString, QString> shared;
    const auto intern = [&shared](QString& text) {
        const auto it = shared.constFind(text);
        if (it != shared.constEnd())
            text = *it;
        else
            shared.insert(text, text);
    };
    for (Row& r : rows) {
        intern(r.date);
        intern(r.status);
    }
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    if (rows_.empty())
        rows_ = std::move(rows);
    else
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

void DownloadTableModel::remove(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

void DownloadTableModel::changed(int row, int first_column, int last_column)
{
    Q_EMIT dataChanged(index(row, first_column), index(row, last_column));
}

} // namespace zavri
