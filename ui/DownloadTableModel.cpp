#include "ui/DownloadTableModel.h"

#include "core/DownloadRecord.h"
#include "core/filetypes.h"
#include "ui/format.h"

#include <QDir>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <limits>

namespace zavri {

namespace {

const QString DASH = QStringLiteral("\u2014");

int category_index(const std::string& path)
{
    const std::string name = category_for(path);
    for (std::size_t i = 0; i < CATEGORY_NAMES.size(); ++i)
        if (CATEGORY_NAMES[i] == name)
            return static_cast<int>(i);
    return DownloadTableModel::CATEGORIES - 1;
}

using Row = DownloadTableModel::Row;

double fraction(const Row& r)
{
    return r.total > 0 ? static_cast<double>(r.done) / static_cast<double>(r.total) : 0.0;
}

// YYYY-MM-DD as the number YYYYMMDD; before every date when there is none.
double date_key(const QString& date)
{
    bool ok = false;
    const int y = QStringView(date).left(4).toInt(&ok);
    if (!ok || date.size() < 10)
        return -1;
    return y * 10000.0 + QStringView(date).mid(5, 2).toInt() * 100.0 + QStringView(date).mid(8, 2).toInt();
}

// Two names in any letter case: ASCII letters lowered as they are compared,
// Qt's full folding from the first other character on. Nothing is
// allocated, so that sorting a long list by name stays quick.
int compare_names(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= 0x80 || y >= 0x80)
            return a.sliced(i).compare(b.sliced(i), Qt::CaseInsensitive);
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + (u'a' - u'A'));
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + (u'a' - u'A'));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A row's value in a column other than the name, as a number to sort by.
// ranks: each stored status text's place in alphabetical order.
double sort_key(const Row& r, int column, const QHash<QString, int>& ranks)
{
    switch (column) {
    case DownloadTableModel::COL_SIZE: return static_cast<double>(r.total);
    case DownloadTableModel::COL_PROGRESS: return fraction(r);
    case DownloadTableModel::COL_SPEED: return r.speed;
    // An unknown time left ("—") after every known one.
    case DownloadTableModel::COL_TIME: return r.eta > 0 ? r.eta : std::numeric_limits<double>::infinity();
    case DownloadTableModel::COL_THREADS: return r.server_single ? 1.0 : static_cast<double>(r.threads);
    case DownloadTableModel::COL_DATE: return date_key(r.date);
    case DownloadTableModel::COL_STATUS: return ranks.value(r.status);
    default: return 0; // the list's own order: by id alone
    }
}

// Runs of consecutive indexes up to which a removal goes run by run: each run
// costs the view and the filter a pass over the rows.
constexpr std::size_t REMOVAL_RUNS_ONE_BY_ONE = 16;

const std::array<QString, DownloadTableModel::COLUMNS> HEADERS = {
    QStringLiteral("File"),      QStringLiteral("Size"),    QStringLiteral("Progress"), QStringLiteral("Speed"),
    QStringLiteral("Time Left"), QStringLiteral("Threads"), QStringLiteral("Date"),     QStringLiteral("Status")};

// The rows' order by name: each name's first 16 characters made once into
// integers, so that a comparison never goes back to the rows.
std::vector<int> order_by_name(const std::vector<Row>& rows, bool ascending)
{
    const std::size_t n = rows.size();
    std::vector<int> by(n);
    // The first 16 characters, ASCII letters lowered, packed into two
    // integers the comparisons read in place; the names themselves are
    // read only on a tie, or for a name with other characters.
    struct NameKey {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool ascii = true;
        QStringView name;
        std::int64_t id = 0;
        int row = 0;
    };
    std::vector<NameKey> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        NameKey& k = keys[i];
        k.name = DownloadTableModel::name_of(rows[i].path);
        k.id = rows[i].id;
        k.row = static_cast<int>(i);
        for (qsizetype c = 0; c < k.name.size(); ++c) {
            char16_t u = k.name[c].unicode();
            if (u >= 0x80) {
                k.ascii = false;
                break;
            }
            if (u >= u'A' && u <= u'Z')
                u = static_cast<char16_t>(u + (u'a' - u'A'));
            if (c < 8)
                k.high |= static_cast<std::uint64_t>(u) << (8 * (7 - c));
            else if (c < 16)
                k.low |= static_cast<std::uint64_t>(u) << (8 * (15 - c));
        }
    }
    // Always the order compare_names gives, the integers only a shortcut to it.
    const auto name_order = [](const NameKey& a, const NameKey& b) {
        if (a.ascii && b.ascii) {
            if (a.high != b.high)
                return a.high < b.high ? -1 : 1;
            if (a.low != b.low)
                return a.low < b.low ? -1 : 1;
        }
        return compare_names(a.name, b.name);
    };
    std::sort(keys.begin(), keys.end(), [&](const NameKey& a, const NameKey& b) {
        const int c = name_order(a, b);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return a.id < b.id;
    });
    for (std::size_t i = 0; i < n; ++i)
        by[i] = keys[i].row;
    return by;
}

// The rows' order by a number made once for each row; column -1: by id.
std::vector<int> order_by_key(const std::vector<Row>& rows, int column, bool ascending)
{
    const std::size_t n = rows.size();
    std::vector<int> by(n);
    QHash<QString, int> ranks;
    if (column == DownloadTableModel::COL_STATUS) {
        QStringList texts;
        for (const Row& r : rows)
            if (!ranks.contains(r.status)) {
                ranks.insert(r.status, 0);
                texts << r.status;
            }
        texts.sort();
        for (int i = 0; i < texts.size(); ++i)
            ranks[texts[i]] = i;
    }
    struct Key {
        double value;
        std::int64_t id;
        int row;
    };
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        keys.push_back({sort_key(rows[i], column, ranks), rows[i].id, static_cast<int>(i)});
    std::sort(keys.begin(), keys.end(), [ascending](const Key& a, const Key& b) {
        if (a.value != b.value)
            return ascending ? a.value < b.value : a.value > b.value;
        return a.id < b.id;
    });
    for (std::size_t i = 0; i < n; ++i)
        by[i] = keys[i].row;
    return by;
}

} // namespace

DownloadTableModel::DownloadTableModel(QObject* parent) : QAbstractTableModel(parent) { }

DownloadTableModel::Row DownloadTableModel::row_from(const DownloadRecord& r)
{
    Row row;
    row.id = r.id;
    row.path = QString::fromStdString(r.output_path);
    row.url = QString::fromStdString(r.url);
    row.category = category_index(r.output_path);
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
    case COL_SIZE: return r.total > 0 ? fmt_size(static_cast<double>(r.total)) : DASH;
    case COL_PROGRESS: return progress_text(r.done, r.total, r.percent);
    case COL_SPEED: return r.speed != 0 ? fmt_size(r.speed) + QStringLiteral("/s") : DASH;
    case COL_TIME: return fmt_eta(r.eta);
    case COL_THREADS:
        if (r.server_single)
            return QStringLiteral("1 (server)");
        // While it runs: the connections in use, "3 of 8" when a per-host cap
        // or a slow start holds some back.
        if (r.planned > 0)
            return r.in_use < r.planned ? QStringLiteral("%1 of %2").arg(r.in_use).arg(r.planned)
                                        : QString::number(r.planned);
        return r.threads == 0 ? QStringLiteral("Auto") : QString::number(r.threads);
    case COL_DATE: return r.date;
    case COL_STATUS:
        if (!r.transient.isEmpty())
            return r.transient;
        // A waiting download shows its place in the line.
        if (r.stored == DownloadStatus::Queued && r.queue_place > 0)
            return r.status + QStringLiteral(" #") + QString::number(r.queue_place);
        if (r.stored == DownloadStatus::Downloading && r.quiet > 0)
            return no_data_text(r.quiet);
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
        if (column == COL_PROGRESS) // a narrow bar shows only its percentage
            return text(index.row(), column);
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
        _count(r, 1);
    }
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    if (rows_.empty())
        rows_ = std::move(rows);
    else
        rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
    Q_EMIT counts_changed();
}

void DownloadTableModel::remove(int row)
{
    remove_rows({row});
}

void DownloadTableModel::remove_rows(const std::vector<int>& ascending)
{
    if (ascending.empty())
        return;
    for (const int row : ascending)
        _count(at(row), -1);
    std::vector<std::pair<int, int>> runs; // first, last
    for (const int row : ascending) {
        if (!runs.empty() && runs.back().second + 1 == row)
            runs.back().second = row;
        else
            runs.emplace_back(row, row);
    }
    if (runs.size() <= REMOVAL_RUNS_ONE_BY_ONE) {
        // From the bottom up, so that the indexes of the runs still to go hold.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            beginRemoveRows(QModelIndex(), it->first, it->second);
            rows_.erase(rows_.begin() + it->first, rows_.begin() + it->second + 1);
            endRemoveRows();
        }
    } else {
        beginResetModel();
        std::size_t kept = 0;
        std::size_t next_gone = 0;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (next_gone < ascending.size() && static_cast<std::size_t>(ascending[next_gone]) == i) {
                ++next_gone;
                continue;
            }
            if (kept != i)
                rows_[kept] = std::move(rows_[i]);
            ++kept;
        }
        rows_.resize(kept);
        endResetModel();
    }
    Q_EMIT counts_changed();
}

void DownloadTableModel::set_path(int row, const QString& path)
{
    Row& r = edit(row);
    const int before = r.category;
    r.path = path;
    r.category = category_index(path.toStdString());
    changed(row, COL_NAME, COL_NAME);
    if (r.category != before) {
        --counts_[static_cast<std::size_t>(before)];
        ++counts_[static_cast<std::size_t>(r.category)];
        Q_EMIT counts_changed();
    }
}

QStringView DownloadTableModel::name_of(QStringView path)
{
    const bool backslash = QDir::separator() == QLatin1Char('\\');
    const auto separator = [backslash](QChar c) {
        return c == QLatin1Char('/') || (backslash && c == QLatin1Char('\\'));
    };
    qsizetype end = path.size();
    while (end > 1 && separator(path[end - 1]))
        --end;
    qsizetype start = end;
    while (start > 0 && !separator(path[start - 1]))
        --start;
    return path.sliced(start, end - start);
}

void DownloadTableModel::sort(int column, Qt::SortOrder order)
{
    const std::size_t n = rows_.size();
    const bool ascending = order == Qt::AscendingOrder;
    const std::vector<int> by =
        column == COL_NAME ? order_by_name(rows_, ascending) : order_by_key(rows_, column, ascending);

    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> now_at(n);
    for (std::size_t i = 0; i < n; ++i)
        now_at[static_cast<std::size_t>(by[i])] = static_cast<int>(i);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& i : before)
        after << index(now_at[static_cast<std::size_t>(i.row())], i.column());
    std::vector<Row> sorted;
    sorted.reserve(n);
    for (const int i : by)
        sorted.push_back(std::move(rows_[static_cast<std::size_t>(i)]));
    rows_ = std::move(sorted);
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void DownloadTableModel::_count(const Row& r, int delta)
{
    counts_[static_cast<std::size_t>(r.category)] += delta;
}

void DownloadTableModel::changed(int row, int first_column, int last_column)
{
    Q_EMIT dataChanged(index(row, first_column), index(row, last_column));
}

} // namespace zavri
