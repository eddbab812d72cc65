// The download table of the main window: its set-up, the rows built from
// records, the slots that keep them live, the filters and the footer summary.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "core/filetypes.h"
#include "ui/DetailsDialog.h"
#include "ui/DownloadFilterProxy.h"
#include "ui/DownloadTableModel.h"
#include "ui/ProgressBarDelegate.h"
#include "ui/StatusDelegate.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QDate>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <vector>

namespace zavri {

namespace {

QString status_label(DownloadStatus status)
{
    return QString::fromUtf8(status_text(status));
}

// A row whose stored status says its transfer is over or held shows no speed
// and no time left, whatever event is still on its way.
bool not_transferring(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Paused || s == DownloadStatus::Stopped || s == DownloadStatus::Failed ||
           s == DownloadStatus::Completed;
}

} // namespace

void MainWindow::_setup_table()
{
    model = new DownloadTableModel(this);
    proxy = new DownloadFilterProxy(model, this);
    table = new QTableView(this);
    table->setModel(proxy);
    table->setItemDelegateForColumn(COL_PROGRESS, new ProgressBarDelegate(table));
    table->setItemDelegateForColumn(COL_STATUS, new StatusDelegate(table));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Ctrl-click and Shift-click pick several rows; the commands act on every
    // selected row they apply to.
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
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
    progress_width_ = bar.horizontalAdvance(QStringLiteral("1023.9 MB / 1023.9 MB \u2014 100.0%")) + 16;
    h->resizeSection(COL_PROGRESS, progress_width_);
    h->resizeSection(COL_SPEED, widest(COL_SPEED, {"1023.9 MB/s"}));
    h->resizeSection(COL_TIME, widest(COL_TIME, {"00:00:00"}));
    h->resizeSection(COL_THREADS, widest(COL_THREADS, {"1 (server)"}));
    h->resizeSection(COL_DATE, widest(COL_DATE, {"2025-03-07"}));
    // The stored statuses and a retry's countdown fit; a longer passing text
    // is cut at its end, in full in its tooltip.
    h->resizeSection(COL_STATUS,
                     widest(COL_STATUS, {"Downloading", "Completed", "Scheduled", "Stopped", "Retrying in 10 s\u2026"}));
    for (int column = 0; column < COLUMNS_SHOWN; ++column) {
        natural_widths_[static_cast<std::size_t>(column)] = h->sectionSize(column);
        least_widths_[static_cast<std::size_t>(column)] = widest(column, {});
    }

    // The names get at least 40 % of the width: the progress column gives
    // way first (its bar then shows the percentage alone).
    table->viewport()->installEventFilter(this);

    // A click on a header sorts by that column, a second click the other way
    // round, a third back to the list's own order (oldest first).
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(true);
    h->setSortIndicatorClearable(true);
    h->setSortIndicator(-1, Qt::AscendingOrder);
    connect(h, &QHeaderView::sortIndicatorChanged, this,
            [this](int column, Qt::SortOrder order) { guarded(this, [&] { sort(column, order); }); });
    // A change of selection shows at once (a click on the toolbar may follow
    // before the event loop has turned); changes of status wait for a burst
    // to end.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainWindow::_update_commands);
    connect(table->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::_update_commands);
    // The sidebar, built before the table, shows the counts from here on.
    connect(model, &DownloadTableModel::counts_changed, this, &MainWindow::_show_counts);
    _show_counts();
}

void MainWindow::_fit_columns()
{
    // The names get at least two fifths. The progress column gives way
    // first, down to its percentage; then the others in proportion, never
    // below their header's caption.
    QHeaderView* h = table->horizontalHeader();
    const int width = table->viewport()->width();
    const int names = width * 2 / 5;
    const auto natural = [&](int c) { return natural_widths_[static_cast<std::size_t>(c)]; };
    const auto least = [&](int c) { return least_widths_[static_cast<std::size_t>(c)]; };
    int others = 0;
    int give = 0; // what the others can give, in all
    for (int column = 0; column < COLUMNS_SHOWN; ++column) {
        if (column == COL_NAME || column == COL_PROGRESS || h->isSectionHidden(column))
            continue;
        others += natural(column);
        give += std::max(0, natural(column) - least(column));
    }
    const int progress = std::clamp(width - others - names, PROGRESS_MIN_WIDTH, natural(COL_PROGRESS));
    const int short_by = std::max(0, others + progress + names - width);
    const double share = give > 0 ? std::min(1.0, static_cast<double>(short_by) / give) : 0.0;
    for (int column = 0; column < COLUMNS_SHOWN; ++column) {
        if (column == COL_NAME || h->isSectionHidden(column))
            continue;
        const int wanted =
            column == COL_PROGRESS
                ? progress
                : natural(column) - static_cast<int>(std::ceil(share * std::max(0, natural(column) - least(column))));
        if (h->sectionSize(column) != wanted)
            h->resizeSection(column, wanted);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (table != nullptr && watched == table->viewport() && event->type() == QEvent::Resize)
        _fit_columns();
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_build_filters(QWidget* sidebar, QVBoxLayout* side)
{
    const auto filter_button = [&](const QString& text, const QString& mode) {
        auto* b = new QPushButton(text, sidebar);
        b->setFixedHeight(30);
        b->setStyleSheet(QString::fromLatin1(FILTER_BUTTON_QSS));
        b->setCheckable(true);
        b->setAutoExclusive(true);
        side->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, mode] { guarded(this, [&] { filter(mode); }); });
        return b;
    };
    fa = filter_button(QStringLiteral("All Downloads"), QStringLiteral("all"));
    fac = filter_button(QStringLiteral("Active"), QStringLiteral("active"));
    fc = filter_button(QStringLiteral("Completed"), QStringLiteral("completed"));
    ff = filter_button(QStringLiteral("Failed"), QStringLiteral("failed"));
    fa->setChecked(true); // every row shows until a filter is chosen

    auto* heading = new QLabel(QStringLiteral("Categories"), sidebar);
    heading->setStyleSheet(QString::fromLatin1(CATEGORY_HEADING_QSS));
    side->addSpacing(2);
    side->addWidget(heading);
    auto* list = new QVBoxLayout();
    list->setSpacing(1);
    list->setContentsMargins(0, 0, 0, 0);
    for (std::size_t i = 0; i < categories.size(); ++i) {
        auto* b = new QPushButton(QString::fromUtf8(CATEGORY_NAMES[i].data(),
                                                    static_cast<qsizetype>(CATEGORY_NAMES[i].size())),
                                  sidebar);
        b->setFixedHeight(22);
        b->setCheckable(true);
        b->setStyleSheet(QString::fromLatin1(CATEGORY_BUTTON_QSS));
        // The count sits at the right end of the button and lets clicks through.
        auto* inside = new QHBoxLayout(b);
        inside->setSizeConstraint(QLayout::SetNoConstraint); // the button keeps its own height
        inside->setContentsMargins(0, 0, 8, 0);
        inside->addStretch();
        auto* count = new QLabel(b);
        count->setObjectName(QStringLiteral("count"));
        count->setAttribute(Qt::WA_TransparentForMouseEvents);
        count->setStyleSheet(QString::fromLatin1(CATEGORY_COUNT_QSS));
        inside->addWidget(count);
        list->addWidget(b);
        categories[i] = b;
        // A click on the checked category shows every category again.
        connect(b, &QPushButton::clicked, this, [this, i](bool checked) {
            guarded(this, [&] { category(checked ? static_cast<int>(i) : -1); });
        });
    }
    side->addLayout(list);
}

QLayout* MainWindow::_build_search(QWidget* panel)
{
    auto* row = new QHBoxLayout();
    find = new QLineEdit(panel);
    find->setPlaceholderText(QStringLiteral("Search name or URL"));
    find->setClearButtonEnabled(true);
    find->setFixedWidth(280);
    find->setStyleSheet(QString::fromLatin1(SEARCH_QSS));
    connect(find, &QLineEdit::textChanged, this, [this](const QString& text) { guarded(this, [&] { search(text); }); });
    row->addWidget(find);
    row->addStretch();
    return row;
}

void MainWindow::_show_counts()
{
    const DownloadTableModel::Counts& counts = model->counts();
    for (std::size_t i = 0; i < categories.size(); ++i)
        if (auto* count = categories[i]->findChild<QLabel*>(QStringLiteral("count")))
            count->setText(QString::number(counts[i]));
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
        // The previous run ended between its file's final rename and storing
        // the completion: the file is the truth.
        if (c.finished_before_restart(r)) {
            c.db.set_status(r.id, DownloadStatus::Completed,
                            {{"downloaded", r.total_size},
                             {"error", std::string()},
                             {"completed_at", now_timestamp()},
                             {"last_speed", 0.0}});
            r = c.db.get(r.id).value_or(r);
        } else if (parse_status(r.status) == DownloadStatus::Downloading) {
            // Left running by the previous run, whose engine is gone.
            c.db.set_status(r.id, DownloadStatus::Paused);
            r.status = status_text(DownloadStatus::Paused);
        }
        rows[r.id] = static_cast<int>(loaded.size());
        loaded.push_back(DownloadTableModel::row_from(r));
    }
    records = {};
    model->append(std::move(loaded));
    _commands_changed();
}

void MainWindow::addrow(const DownloadRecord& r)
{
    rows[r.id] = model->rowCount();
    DownloadTableModel::Row row = DownloadTableModel::row_from(r);
    // Under "Completed" a new download does not show until it is one.
    row.hidden = !proxy->accepts(row);
    model->append({std::move(row)});
    _commands_changed();
}

std::vector<int> MainWindow::selected_rows() const
{
    const int shown = proxy->rowCount();
    std::vector<bool> seen(static_cast<std::size_t>(shown), false);
    std::vector<int> picked;
    for (const QItemSelectionRange& range : table->selectionModel()->selection()) {
        for (int row = std::max(0, range.top()); row <= range.bottom() && row < shown; ++row) {
            if (!seen[static_cast<std::size_t>(row)]) {
                seen[static_cast<std::size_t>(row)] = true;
                picked.push_back(row);
            }
        }
    }
    std::sort(picked.begin(), picked.end());
    std::vector<int> source;
    source.reserve(picked.size());
    for (const int row : picked) {
        const QModelIndex index = proxy->mapToSource(proxy->index(row, COL_NAME));
        if (index.isValid())
            source.push_back(index.row());
    }
    return source;
}

std::vector<std::int64_t> MainWindow::selected_ids() const
{
    std::vector<std::int64_t> ids;
    for (const int row : selected_rows())
        ids.push_back(model->at(row).id);
    return ids;
}

void MainWindow::select_downloads(const std::vector<std::int64_t>& ids, std::optional<std::int64_t> current)
{
    // One pass over the rows rather than a look-up per id: a selection may
    // hold every row of a long list.
    std::vector<std::int64_t> wanted = ids;
    std::sort(wanted.begin(), wanted.end());
    std::vector<int> shown;
    shown.reserve(ids.size());
    QModelIndex now;
    for (int row = 0; row < model->rowCount() && !wanted.empty(); ++row) {
        const std::int64_t id = model->at(row).id;
        if (!std::binary_search(wanted.begin(), wanted.end(), id))
            continue;
        const QModelIndex index = proxy->mapFromSource(model->index(row, COL_NAME));
        if (!index.isValid())
            continue;
        shown.push_back(index.row());
        if (current == id)
            now = index;
    }
    std::sort(shown.begin(), shown.end());
    QItemSelection selection;
    for (std::size_t i = 0; i < shown.size();) {
        std::size_t j = i;
        while (j + 1 < shown.size() && shown[j + 1] <= shown[j] + 1)
            ++j;
        selection.append(QItemSelectionRange(proxy->index(shown[i], 0), proxy->index(shown[j], COLUMNS_SHOWN - 1)));
        i = j + 1;
    }
    QItemSelectionModel* picked = table->selectionModel();
    picked->select(selection, QItemSelectionModel::ClearAndSelect);
    // A current row that went out of sight hands over to the first selected one.
    if (!now.isValid() && !shown.empty())
        now = proxy->index(shown.front(), COL_NAME);
    if (now.isValid()) {
        picked->setCurrentIndex(now, QItemSelectionModel::NoUpdate);
        table->scrollTo(now);
    } else {
        picked->clearCurrentIndex();
    }
}

void MainWindow::_keeping_selection(const std::function<void()>& change)
{
    // Taken out and put back by id: the selection model would otherwise keep
    // a persistent index per selected cell across the change, which on a long
    // list with many rows selected costs seconds.
    QItemSelectionModel* picked = table->selectionModel();
    const std::optional<std::int64_t> current = did();
    // Every row shown selected (Ctrl+A) stays so, without a look at each.
    const QItemSelection before = picked->selection();
    const int shown = proxy->rowCount();
    const bool everything = shown > 0 && before.size() == 1 && before.front().top() == 0 &&
                            before.front().bottom() == shown - 1 && before.front().left() == 0 &&
                            before.front().right() == COLUMNS_SHOWN - 1;
    const std::vector<std::int64_t> chosen = everything ? std::vector<std::int64_t>() : selected_ids();
    picked->clear();
    change();
    if (!everything) {
        select_downloads(chosen, current);
        return;
    }
    table->selectAll();
    if (current)
        if (const auto it = rows.find(*current); it != rows.end())
            if (const QModelIndex now = proxy->mapFromSource(model->index(it->second, COL_NAME)); now.isValid())
                picked->setCurrentIndex(now, QItemSelectionModel::NoUpdate);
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
    model->set_path(it->second, new_path);
    proxy->rejudge(it->second); // the category goes with the name
}

void MainWindow::progress(std::int64_t id, qint64 done, qint64 total, double /*speed*/, double /*eta*/)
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
        if (!transferring) {
            r.speed = 0.0;
            r.eta = 0.0;
        }
        // The transfer has begun: the choice of connections is history.
        if (is_auto_selected_text(r.transient.toStdString()))
            r.transient.clear();
        model->changed(it->second, COL_SIZE, COL_STATUS);
    }
    if (transferring) {
        // The figures shown come from the window's own meter of the events
        // (the one rule every speed follows), so that they go on falling
        // between events when bytes stop coming.
        const auto now = SpeedMeter::Clock::now();
        Transfer& t = transfers_[id];
        t.done = done;
        t.total = total;
        t.meter.add(now, done);
        _show_live(id, t, now);
        _show_transfers();
    }
}

void MainWindow::_show_live(std::int64_t id, Transfer& t, SpeedMeter::Clock::time_point now)
{
    t.speed = t.meter.rate(now);
    const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(t.meter.quiet_for(now)).count();
    t.quiet = quiet >= NO_DATA_AFTER_S ? static_cast<int>(quiet) : 0;
    const double eta = t.total > 0 ? t.meter.eta(now, t.total - t.done) : 0.0;
    if (const auto it = rows.find(id); it != rows.end()) {
        DownloadTableModel::Row& r = model->edit(it->second);
        r.speed = t.speed;
        r.eta = eta;
        r.quiet = t.quiet;
        model->changed(it->second, COL_SPEED, COL_STATUS);
    }
    for (DetailsDialog* d : findChildren<DetailsDialog*>(Qt::FindDirectChildrenOnly))
        if (d->did == id)
            d->show_speed(t.speed, t.quiet);
}

void MainWindow::_tick_live()
{
    const auto now = SpeedMeter::Clock::now();
    for (auto& [id, t] : transfers_)
        _show_live(id, t, now);
    // The connections of every running download, also one still connecting.
    std::set<std::int64_t> live;
    for (const auto& [id, engine] : c.live_engines()) {
        const auto it = rows.find(id);
        // A paused engine stays live but holds its connections at the gate.
        if (it == rows.end() || not_transferring(model->at(it->second).stored))
            continue;
        live.insert(id);
        DownloadTableModel::Row& r = model->edit(it->second);
        const DownloadEngine::Connections n = engine->connections();
        if (r.in_use != n.in_use || r.planned != n.planned) {
            r.in_use = n.in_use;
            r.planned = n.planned;
            model->changed(it->second, COL_THREADS, COL_THREADS);
        }
    }
    for (auto it = shown_connections_.begin(); it != shown_connections_.end();) {
        if (live.count(*it) == 0) {
            if (const auto row = rows.find(*it); row != rows.end()) {
                DownloadTableModel::Row& r = model->edit(row->second);
                r.in_use = r.planned = 0;
                model->changed(row->second, COL_THREADS, COL_THREADS);
            }
            it = shown_connections_.erase(it);
        } else {
            ++it;
        }
    }
    shown_connections_.insert(live.begin(), live.end());
    _show_transfers();
}

void MainWindow::_show_transfers()
{
    if (transfers_.empty())
        return;
    if (transfers_.size() == 1) {
        const Transfer& t = transfers_.begin()->second;
        QString text = QStringLiteral("Downloading %1 of %2 at %3/s")
                           .arg(fmt_size(static_cast<double>(t.done)),
                                t.total > 0 ? fmt_size(static_cast<double>(t.total)) : QStringLiteral("\u2014"),
                                fmt_size(t.speed));
        if (t.quiet > 0)
            text += QStringLiteral(" \u00b7 ") + no_data_text(t.quiet);
        summary->setText(text);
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
            r.quiet = 0;
        }
    } else if (is_retrying_text(text.toStdString())) {
        // Between two attempts nothing transfers.
        r.transient = text;
        r.speed = 0;
        r.eta = 0;
        r.quiet = 0;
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
    // The filter follows the stored status as it changes.
    if (stored)
        proxy->rejudge(it->second);
    // Also a passing text: a wait for the next attempt is something Resume ends.
    _commands_changed();
}

void MainWindow::completed(std::int64_t id, const QString& final_path, double /*seconds*/)
{
    status(id, status_label(DownloadStatus::Completed));
    if (const auto it = rows.find(id); it != rows.end()) {
        model->edit(it->second).date = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        model->changed(it->second, COL_DATE, COL_DATE);
    }
    _end_transfer(id);
    _forget_stop_requests(id); // its data is a finished file now, never partial
    summary->setText(QStringLiteral("Completed: ") + path_name(final_path));
}

void MainWindow::failed(std::int64_t id, ErrorKind /*kind: the message says it*/, const QString& message)
{
    status(id, status_label(DownloadStatus::Failed));
    _end_transfer(id);
    _forget_stop_requests(id);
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
    // A stop that also deletes the partial data must not claim it was kept:
    // _stop_reported tells of that.
    if (deleting_partial_.count(id) == 0)
        summary->setText(QStringLiteral("Download stopped. Partial data is preserved for resume."));
    _stop_reported(id);
}

void MainWindow::_forget_stop_requests(std::int64_t id)
{
    deleting_partial_.erase(id);
    scheduling_.erase(id);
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
    _commands_changed();
    if (_end_transfer(id))
        _show_transfers();
}

void MainWindow::remove_rows(const std::vector<std::int64_t>& ids)
{
    std::vector<int> gone;
    bool transferring = false;
    for (const std::int64_t id : ids) {
        const auto it = rows.find(id);
        if (it == rows.end())
            continue;
        gone.push_back(it->second);
        rows.erase(it);
        transferring = _end_transfer(id) || transferring;
    }
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    model->remove_rows(gone);
    rebuild();
    _commands_changed();
    if (transferring)
        _show_transfers();
}

void MainWindow::rebuild()
{
    rows.clear();
    rows.reserve(static_cast<std::size_t>(model->rowCount()));
    for (int row = 0; row < model->rowCount(); ++row)
        rows.emplace(model->at(row).id, row);
}

void MainWindow::filter(const QString& mode)
{
    DownloadFilterProxy::Criteria criteria = proxy->criteria();
    if (mode == QLatin1String("active"))
        criteria.status = DownloadFilterProxy::Status::Active;
    else if (mode == QLatin1String("completed"))
        criteria.status = DownloadFilterProxy::Status::Completed;
    else if (mode == QLatin1String("failed"))
        criteria.status = DownloadFilterProxy::Status::Failed;
    else {
        // "All Downloads" means every download: it lets go of the category too.
        criteria.status = DownloadFilterProxy::Status::All;
        criteria.category = -1;
        for (QPushButton* b : categories)
            b->setChecked(false);
    }
    _show(criteria);
}

void MainWindow::category(int index)
{
    DownloadFilterProxy::Criteria criteria = proxy->criteria();
    criteria.category = index >= 0 && index < DownloadTableModel::CATEGORIES ? index : -1;
    for (std::size_t i = 0; i < categories.size(); ++i)
        categories[i]->setChecked(static_cast<int>(i) == criteria.category);
    _show(criteria);
}

void MainWindow::search(const QString& text)
{
    DownloadFilterProxy::Criteria criteria = proxy->criteria();
    criteria.search = text.trimmed();
    _show(criteria);
}

void MainWindow::sort(int column, Qt::SortOrder order)
{
    // A column outside the table gives back the list's own order.
    _keeping_selection([&] {
        model->sort(column >= 0 && column < COLUMNS_SHOWN ? column : -1, order);
        rebuild();
    });
}

void MainWindow::_show(const DownloadFilterProxy::Criteria& criteria)
{
    // A command acts only on rows the user can see selected: rows the change
    // hides leave the selection rather than handing it to a neighbour.
    _keeping_selection([&] { proxy->apply(criteria); });
}

} // namespace zavri
