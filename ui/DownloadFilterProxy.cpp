#include "ui/DownloadFilterProxy.h"

#include "core/DownloadStatus.h"
#include "ui/DownloadTableModel.h"

#include <QStringView>

#include <algorithm>
#include <optional>

namespace zavri {

namespace {

using Row = DownloadTableModel::Row;

bool active_status(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Paused || s == DownloadStatus::Queued || s == DownloadStatus::Stopped ||
           s == DownloadStatus::Scheduled || s == DownloadStatus::Downloading;
}

bool status_matches(DownloadFilterProxy::Status filter, const std::optional<DownloadStatus>& s)
{
    switch (filter) {
    case DownloadFilterProxy::Status::All: return true;
    case DownloadFilterProxy::Status::Active: return active_status(s);
    case DownloadFilterProxy::Status::Completed: return s == DownloadStatus::Completed;
    case DownloadFilterProxy::Status::Failed: return s == DownloadStatus::Failed;
    }
    return true;
}

char16_t ascii_lower(QChar c)
{
    const char16_t u = c.unicode();
    return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + (u'a' - u'A')) : u;
}

// Whether text holds needle, a lower-case ASCII text, in any letter case.
// Several times faster than Qt's general folding, which a keystroke on a long
// list would wait for; a non-ASCII letter of text never equals an ASCII one.
bool contains_ascii(QStringView text, QStringView needle)
{
    const qsizetype m = needle.size();
    const char16_t first = needle[0].unicode();
    for (qsizetype i = 0; i + m <= text.size(); ++i) {
        if (ascii_lower(text[i]) != first)
            continue;
        qsizetype k = 1;
        while (k < m && ascii_lower(text[i + k]) == needle[k].unicode())
            ++k;
        if (k == m)
            return true;
    }
    return false;
}

// The search text made ready once per change of criteria.
struct Needle {
    QString text;
    bool ascii = false;
    explicit Needle(const QString& search)
    {
        ascii = std::all_of(search.begin(), search.end(), [](QChar c) { return c.unicode() < 0x80; });
        text = ascii ? search.toLower() : search;
    }
    bool in(QStringView hay) const
    {
        return ascii ? contains_ascii(hay, text) : hay.contains(text, Qt::CaseInsensitive);
    }
};

bool matches(const Row& r, const DownloadFilterProxy::Criteria& c, const Needle& needle)
{
    if (!status_matches(c.status, r.stored))
        return false;
    if (c.category >= 0 && r.category != c.category)
        return false;
    return c.search.isEmpty() || needle.in(DownloadTableModel::name_of(r.path)) || needle.in(r.url);
}

} // namespace

DownloadFilterProxy::DownloadFilterProxy(DownloadTableModel* source, QObject* parent)
    : QSortFilterProxyModel(parent), source_(source)
{
    // A row's data changes with every progress event; only a change of status
    // is judged again (rejudge). The order is the model's own (it sorts
    // itself, faster than a sorting proxy could on a long list).
    setDynamicSortFilter(false);
    setSourceModel(source);
}

void DownloadFilterProxy::apply(const Criteria& criteria)
{
    criteria_ = criteria;
    const Needle needle(criteria_.search);
    for (int row = 0; row < source_->rowCount(); ++row) {
        Row& r = source_->edit(row);
        r.hidden = !matches(r, criteria_, needle);
    }
    // The whole mapping again, in one pass: letting the filter insert and
    // remove the changed rows run by run costs a pass over all rows per run,
    // seconds on a long mixed history.
    invalidate();
}

bool DownloadFilterProxy::accepts(const DownloadTableModel::Row& row) const
{
    return matches(row, criteria_, Needle(criteria_.search));
}

void DownloadFilterProxy::rejudge(int source_row)
{
    Row& r = source_->edit(source_row);
    const bool hidden = !accepts(r);
    if (hidden == r.hidden)
        return;
    r.hidden = hidden;
    // Only a flag flipped: the mapping again, without a pass over the criteria.
    invalidateRowsFilter();
}

bool DownloadFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& /*source_parent*/) const
{
    return !source_->at(source_row).hidden;
}

} // namespace zavri
