// The download table of the main window: its set-up, the rows built from
// records, the slots that keep them live, the filters and the footer summary.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "ui/DownloadFilterProxy.h"
#include "ui/DownloadTableModel.h"
#include "ui/ProgressBarDelegate.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QDate>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>

#include <algorithm>
#include <array>
#include <vector>

namespace zavri {

namespace {

QString status_label(DownloadStatus status)
{
    return QString::fromUtf8(status_text(status));
}

// The filters judge a row by its stored status, never by the text shown: an
// engine's passing text ("Auto selected 8 threads", "Merging segments…") does
// not hide a running download.
// A row whose stored status says its transfer is over or held shows no speed
// and no time left, whatever event is still on its way.
bool not_transferring(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Paused || s == DownloadStatus::Stopped || s == DownloadStatus::Failed ||
           s == DownloadStatus::Completed;
}

bool active_status(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Paused || s == DownloadStatus::Queued || s == DownloadStatus::Stopped ||
           s == DownloadStatus::Scheduled || s == DownloadStatus::Downloading;
}

} // namespace

void MainWindow::_setup_table()
{
    model = new DownloadTableModel(this);
    proxy = new DownloadFilterProxy(model, this);
    table = new QTableView(this);
    table->setModel(proxy);
    table->setItemDelegateForColumn(COL_PROGRESS, new ProgressBarDelegate(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(false);
    table->setWordWrap(false);
    // A shortened file name keeps its extension ("ubuntu-2…amd64.iso").
    table->setTextElideMode(Qt::ElideMiddle);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QTableView::customContextMenuRequested, this, &MainWindow::menu);
    connect(table, &QTableView::doubleClicked, this, [this] { guarded(this, [this] { detail(); }); });
    table->verticalHeader()->hide();
    // Every row has the same height: nothing measures rows.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setShowGrid(true);
    table->setStyleSheet(QString::fromLatin1(TABLE_QSS));

    // The columns are as wide as their widest possible text, set once: a
    // status or speed change never re-lays the header, and the progress text
    // fits at the default window size in every state. Only the file name
    // takes what the window's width leaves; the user may drag the others.
    table->ensurePolished();
    QHeaderView* h = table->horizontalHeader();
    h->ensurePolished();
    const QFontMetrics cell = table->fontMetrics();
    const QFontMetrics header = h->fontMetrics();
    QFont bar_font = table->font();
    bar_font.setPointSizeF(ROW_BAR_FONT_PT);
    const QFontMetrics bar = QFontMetrics(bar_font);
    constexpr int CELL_PADDING = 12;
    const auto widest = [&](int column, std::initializer_list<const char*> texts) {
        int w = header.horizontalAdvance(model->headerData(column, Qt::Horizontal).toString()) + 2 * 5 + 2;
        for (const char* t : texts)
            w = std::max(w, cell.horizontalAdvance(QString::fromUtf8(t)) + CELL_PADDING);
        return w;
    };
    h->setMinimumSectionSize(24);
    h->setSectionResizeMode(QHeaderView::Interactive);
    h->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    h->resizeSection(COL_SIZE, widest(COL_SIZE, {"1023.9 MB"}));
    h->resizeSection(COL_PROGRESS,
                     bar.horizontalAdvance(QStringLiteral("1023.9 MB / 1023.9 MB \u2014 100.0%")) + 16);
    h->resizeSection(COL_SPEED, widest(COL_SPEED, {"1023.9 MB/s"}));
    h->resizeSection(COL_TIME, widest(COL_TIME, {"00:00:00"}));
    h->resizeSection(COL_THREADS, widest(COL_THREADS, {"1 (server)"}));
    h->resizeSection(COL_DATE, widest(COL_DATE, {"2025-03-07"}));
    // The stored statuses fit; a longer passing text is shortened, in full in
    // its tooltip.
    h->resizeSection(COL_STATUS, widest(COL_STATUS, {"Downloading", "Completed", "Scheduled", "Stopped"}));
}

void MainWindow::_wire()
{
    DownloadSignals* s = &c.signals;
    connect(s, &DownloadSignals::probed, this, &MainWindow::probed);
    connect(s, &DownloadSignals::progress, this, &MainWindow::progress);
    connect(s, &DownloadSignals::status, this, &MainWindow::status);
    connect(s, &DownloadSignals::path_changed, this, &MainWindow::path);
    connect(s, &DownloadSignals::completed, this, &MainWindow::completed);
    connect(s, &DownloadSignals::failed, this, &MainWindow::failed);
    connect(s, &DownloadSignals::stopped, this, &MainWindow::stopped);
}

void MainWindow::_load_history()
{
    std::vector<DownloadRecord> records = c.db.list_all(); // newest first
    std::vector<DownloadTableModel::Row> loaded;
    loaded.reserve(records.size());
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        DownloadRecord& r = *it;
        // Left running by the previous run, whose engine is gone.
        if (parse_status(r.status) == DownloadStatus::Downloading) {
            c.db.set_status(r.id, DownloadStatus::Paused);
            r.status = status_text(DownloadStatus::Paused);
        }
        rows[r.id] = static_cast<int>(loaded.size());
        loaded.push_back(DownloadTableModel::row_from(r));
    }
    records = {};
    model->append(std::move(loaded));
}

void MainWindow::addrow(const DownloadRecord& r)
{
    rows[r.id] = model->rowCount();
    model->append({DownloadTableModel::row_from(r)});
}

std::optional<std::int64_t> MainWindow::did() const
{
    // Only a row the user sees selected: a filter that hid the current row
    // has cleared the selection.
    const QModelIndex current = table->currentIndex();
    if (!current.isValid() || !table->selectionModel()->isRowSelected(current.row(), QModelIndex()))
        return std::nullopt;
    const QModelIndex source = proxy->mapToSource(current);
    if (!source.isValid())
        return std::nullopt;
    return model->at(source.row()).id;
}

void MainWindow::select_download(std::int64_t id)
{
    const auto it = rows.find(id);
    const QModelIndex shown =
        it == rows.end() ? QModelIndex() : proxy->mapFromSource(model->index(it->second, COL_NAME));
    if (!shown.isValid()) {
        table->selectionModel()->clear();
        return;
    }
    table->selectionModel()->setCurrentIndex(shown, QItemSelectionModel::ClearAndSelect |
                                                        QItemSelectionModel::Rows);
    table->scrollTo(shown);
}

QString MainWindow::row_text(std::int64_t id, int column) const
{
    const auto it = rows.find(id);
    return it == rows.end() ? QString() : model->text(it->second, column);
}

bool MainWindow::row_shown(std::int64_t id) const
{
    const auto it = rows.find(id);
    return it != rows.end() && !model->at(it->second).hidden;
}

int MainWindow::bar_value(std::int64_t id) const
{
    const auto it = rows.find(id);
    return it == rows.end()
               ? -1
               : model->data(model->index(it->second, COL_PROGRESS), DownloadTableModel::BAR_VALUE_ROLE).toInt();
}

void MainWindow::probed(std::int64_t id, const zavri::ProbeResult& probe)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    DownloadTableModel::Row& r = model->edit(it->second);
    r.total = std::max<qint64>(0, probe.total_size);
    if (!probe.supports_ranges) {
        r.server_single = true;
        // One connection it is, whatever the engine picked from the size.
        if (is_auto_selected_text(r.transient.toStdString()))
            r.transient.clear();
    }
    model->changed(it->second, COL_NAME, COL_STATUS);
}

void MainWindow::path(std::int64_t id, const QString& new_path)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    model->edit(it->second).path = new_path;
    model->changed(it->second, COL_NAME, COL_NAME);
}

void MainWindow::progress(std::int64_t id, qint64 done, qint64 total, double speed, double eta)
{
    done = std::max<qint64>(0, done);
    total = std::max<qint64>(0, total);
    const auto it = rows.find(id);
    bool transferring = false;
    if (it != rows.end()) {
        DownloadTableModel::Row& r = model->edit(it->second);
        r.done = done;
        r.total = total;
        r.percent = std::min(100.0, percent_of(done, total));
        // An event queued before a pause or stop brings bytes, not a speed:
        // a row that is not transferring shows "—".
        transferring = !not_transferring(r.stored);
        r.speed = transferring ? speed : 0.0;
        r.eta = transferring ? eta : 0.0;
        // The transfer has begun: the choice of connections is history.
        if (is_auto_selected_text(r.transient.toStdString()))
            r.transient.clear();
        model->changed(it->second, COL_SIZE, COL_STATUS);
    }
    if (transferring) {
        transfers_[id] = Transfer{done, total, speed};
        _show_transfers();
    }
}

void MainWindow::_show_transfers()
{
    if (transfers_.empty())
        return;
    if (transfers_.size() == 1) {
        const Transfer& t = transfers_.begin()->second;
        summary->setText(QStringLiteral("Downloading %1 of %2 at %3/s")
                             .arg(fmt_size(static_cast<double>(t.done)), fmt_size(static_cast<double>(t.total)),
                                  fmt_size(t.speed)));
        return;
    }
    // Several at once: one summary of them, not the last event of any.
    qint64 done = 0;
    qint64 total = 0;
    double speed = 0;
    for (const auto& [id, t] : transfers_) {
        done += t.done;
        total += t.total;
        speed += t.speed;
    }
    summary->setText(QStringLiteral("Downloading %1 files: %2 of %3 at %4/s")
                         .arg(transfers_.size())
                         .arg(fmt_size(static_cast<double>(done)), fmt_size(static_cast<double>(total)),
                              fmt_size(speed)));
}

bool MainWindow::_end_transfer(std::int64_t id)
{
    return transfers_.erase(id) > 0;
}

void MainWindow::status(std::int64_t id, const QString& text)
{
    const auto it = rows.find(id);
    const std::optional<DownloadStatus> stored = parse_status(text.toStdString());
    if (not_transferring(stored) && _end_transfer(id) && it != rows.end() && stored == DownloadStatus::Paused)
        summary->setText(QStringLiteral("Paused: ") + path_name(model->at(it->second).path));
    if (it == rows.end())
        return;
    DownloadTableModel::Row& r = model->edit(it->second);
    if (stored) {
        r.status = text;
        r.stored = stored;
        r.transient.clear();
        if (stored != DownloadStatus::Failed)
            r.error.clear();
        if (not_transferring(stored)) {
            r.speed = 0;
            r.eta = 0;
        }
    } else if (is_retrying_text(text.toStdString())) {
        // Between two attempts nothing transfers.
        r.transient = text;
        r.speed = 0;
        r.eta = 0;
        if (_end_transfer(id)) {
            if (transfers_.empty())
                summary->setText(QStringLiteral("Waiting to retry: ") + path_name(r.path));
            else
                _show_transfers();
        }
    } else if (!(r.server_single && is_auto_selected_text(text.toStdString()))) {
        r.transient = text;
    }
    model->changed(it->second, COL_SPEED, COL_STATUS);
}

void MainWindow::completed(std::int64_t id, const QString& final_path, double /*seconds*/)
{
    status(id, status_label(DownloadStatus::Completed));
    if (const auto it = rows.find(id); it != rows.end()) {
        model->edit(it->second).date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        model->changed(it->second, COL_DATE, COL_DATE);
    }
    _end_transfer(id);
    summary->setText(QStringLiteral("Completed: ") + path_name(final_path));
}

void MainWindow::failed(std::int64_t id, const QString& message)
{
    status(id, status_label(DownloadStatus::Failed));
    _end_transfer(id);
    summary->setText(QStringLiteral("Download failed: ") + message);
    // No box: a download fails while the user does something else, and
    // several at once would stack boxes. The row keeps the reason in its
    // status's tooltip, Properties shows it, and a notification tells.
    if (const auto it = rows.find(id); it != rows.end()) {
        model->edit(it->second).error = message;
        model->changed(it->second, COL_STATUS, COL_STATUS);
    }
}

void MainWindow::stopped(std::int64_t id)
{
    status(id, status_label(DownloadStatus::Stopped));
    _end_transfer(id);
    // A stop that also deletes the partial data must not claim it was kept.
    summary->setText(deleting_partial_.count(id) != 0
                         ? QStringLiteral("Download stopped. Partial data is being deleted.")
                         : QStringLiteral("Download stopped. Partial data is preserved for resume."));
}

void MainWindow::remove_row(std::int64_t id)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    const int row = it->second;
    rows.erase(it);
    model->remove(row);
    rebuild();
    if (_end_transfer(id))
        _show_transfers();
}

void MainWindow::rebuild()
{
    rows.clear();
    for (int row = 0; row < model->rowCount(); ++row)
        rows[model->at(row).id] = row;
}

void MainWindow::filter(const QString& mode)
{
    const std::optional<std::int64_t> current = did();
    const bool active = mode == QLatin1String("active");
    const bool completed_only = mode == QLatin1String("completed");
    for (int row = 0; row < model->rowCount(); ++row) {
        DownloadTableModel::Row& r = model->edit(row);
        r.hidden = (active && !active_status(r.stored)) || (completed_only && r.stored != DownloadStatus::Completed);
    }
    proxy->refilter();
    // A command acts only on a row the user can see selected: hiding the
    // current row clears the selection rather than moving it to a neighbour.
    if (current && row_shown(*current))
        select_download(*current);
    else
        table->selectionModel()->clear();
}

} // namespace zavri
