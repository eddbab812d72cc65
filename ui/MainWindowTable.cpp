// The download table of the main window: its set-up, the rows built from
// records and the slots that keep them live.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QDate>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <algorithm>
#include <vector>

namespace zavri {

namespace {

const QString DASH = QStringLiteral("\u2014");

QString row_bar_qss()
{
    return QStringLiteral("QProgressBar { background: %1; color: %3; border: 0; border-radius: %4px; "
                          "text-align: center; font-size: %5pt; }\n"
                          "QProgressBar::chunk { background: %2; border-radius: %4px; }")
        .arg(ROW_BAR_GROOVE.name(), ROW_BAR_CHUNK.name(), ROW_BAR_TEXT.name())
        .arg(ROW_BAR_RADIUS)
        .arg(ROW_BAR_FONT_PT);
}

QString status_label(DownloadStatus status)
{
    return QString::fromUtf8(status_text(status));
}

// What a Status cell shows decides the filters. Of the engine's passing texts
// only the merge counts as active.
std::optional<DownloadStatus> shown_status(const QTableWidgetItem* item)
{
    return item ? parse_status(item->text().toStdString()) : std::nullopt;
}

bool shown_as_active(const QTableWidgetItem* item)
{
    if (item && item->text() == QString::fromUtf8(MERGING_SEGMENTS_TEXT))
        return true;
    const std::optional<DownloadStatus> status = shown_status(item);
    return status && status != DownloadStatus::Completed && status != DownloadStatus::Failed;
}

} // namespace

void MainWindow::_setup_table()
{
    table = new QTableWidget(0, 8, this);
    table->setHorizontalHeaderLabels({QStringLiteral("File"), QStringLiteral("Size"), QStringLiteral("Progress"),
                                      QStringLiteral("Speed"), QStringLiteral("Time Left"), QStringLiteral("Threads"),
                                      QStringLiteral("Date"), QStringLiteral("Status")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(false);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QTableWidget::customContextMenuRequested, this, &MainWindow::menu);
    connect(table, &QTableWidget::doubleClicked, this, [this] { guarded(this, [this] { detail(); }); });
    table->verticalHeader()->hide();
    table->setShowGrid(true);
    table->setStyleSheet(QString::fromLatin1(TABLE_QSS));
    QHeaderView* h = table->horizontalHeader();
    for (int col = 0; col < 8; ++col)
        h->setSectionResizeMode(col, (col == COL_NAME || col == COL_PROGRESS) ? QHeaderView::Stretch
                                                                              : QHeaderView::ResizeToContents);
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
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        DownloadRecord& r = *it;
        // Left running by the previous run, whose engine is gone.
        if (parse_status(r.status) == DownloadStatus::Downloading) {
            c.db.set_status(r.id, DownloadStatus::Paused);
            r.status = status_text(DownloadStatus::Paused);
        }
        addrow(r);
    }
}

void MainWindow::addrow(const DownloadRecord& r)
{
    const int row = table->rowCount();
    table->insertRow(row);
    rows[r.id] = row;

    const QString output = QString::fromStdString(r.output_path);
    auto* name = new QTableWidgetItem(path_name(output));
    name->setData(Qt::UserRole, QVariant::fromValue<qint64>(r.id));
    name->setToolTip(output);
    table->setItem(row, COL_NAME, name);

    table->setItem(row, COL_SIZE, new QTableWidgetItem(fmt_size(static_cast<double>(r.total_size))));

    const qint64 d = std::max<qint64>(0, r.downloaded);
    const qint64 t = std::max<qint64>(0, r.total_size);
    const double p = percent_of(d, t);
    auto* bar = new QProgressBar();
    bar->setRange(0, 1000);
    bar->setValue(progress_value(p));
    bar->setFormat(progress_text(d, t, p)); // uncapped: more done than total reads above 100%
    bar->setStyleSheet(row_bar_qss());
    table->setCellWidget(row, COL_PROGRESS, bar);

    table->setItem(row, COL_SPEED, new QTableWidgetItem(DASH));
    table->setItem(row, COL_TIME, new QTableWidgetItem(DASH));
    table->setItem(row, COL_THREADS,
                   new QTableWidgetItem(r.threads == 0 ? QStringLiteral("Auto") : QString::number(r.threads)));
    const std::string& stamp = r.completed_at.empty() ? r.created_at : r.completed_at;
    table->setItem(row, COL_DATE, new QTableWidgetItem(QString::fromStdString(stamp.substr(0, 10))));
    table->setItem(row, COL_STATUS, new QTableWidgetItem(QString::fromStdString(r.status)));
}

std::optional<std::int64_t> MainWindow::did() const
{
    const int row = table->currentRow();
    if (row < 0)
        return std::nullopt;
    const QTableWidgetItem* item = table->item(row, COL_NAME);
    if (!item)
        return std::nullopt;
    return item->data(Qt::UserRole).toLongLong();
}

QString MainWindow::row_text(std::int64_t id, int column) const
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return QString();
    if (column == COL_PROGRESS) {
        const QProgressBar* bar = _bar(it->second);
        return bar ? bar->format() : QString();
    }
    const QTableWidgetItem* item = table->item(it->second, column);
    return item ? item->text() : QString();
}

QProgressBar* MainWindow::_bar(int row) const
{
    return qobject_cast<QProgressBar*>(table->cellWidget(row, COL_PROGRESS));
}

namespace {

void set_text(QTableWidget* table, int row, int col, const QString& text)
{
    if (QTableWidgetItem* item = table->item(row, col))
        item->setText(text);
    else
        table->setItem(row, col, new QTableWidgetItem(text));
}

} // namespace

void MainWindow::probed(std::int64_t id, const zavri::ProbeResult& probe)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    set_text(table, it->second, COL_SIZE, fmt_size(static_cast<double>(probe.total_size)));
    if (!probe.supports_ranges)
        set_text(table, it->second, COL_THREADS, QStringLiteral("1 (server)"));
}

void MainWindow::path(std::int64_t id, const QString& new_path)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    set_text(table, it->second, COL_NAME, path_name(new_path));
    if (QTableWidgetItem* item = table->item(it->second, COL_NAME))
        item->setToolTip(new_path);
}

void MainWindow::progress(std::int64_t id, qint64 done, qint64 total, double speed, double eta)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    const int row = it->second;
    done = std::max<qint64>(0, done);
    total = std::max<qint64>(0, total);
    const double p = std::min(100.0, percent_of(done, total));
    if (QProgressBar* bar = _bar(row)) {
        bar->setValue(progress_value(p));
        bar->setFormat(progress_text(done, total, p));
    }
    set_text(table, row, COL_SIZE, fmt_size(static_cast<double>(total)));
    set_text(table, row, COL_SPEED, speed != 0 ? fmt_size(speed) + QStringLiteral("/s") : DASH);
    set_text(table, row, COL_TIME, fmt_eta(eta));
    summary->setText(QStringLiteral("Downloading %1 of %2 at %3/s")
                         .arg(fmt_size(static_cast<double>(done)), fmt_size(static_cast<double>(total)),
                              fmt_size(speed)));
}

void MainWindow::status(std::int64_t id, const QString& text)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    set_text(table, it->second, COL_STATUS, text);
}

void MainWindow::completed(std::int64_t id, const QString& final_path, double /*seconds*/)
{
    status(id, status_label(DownloadStatus::Completed));
    if (const auto it = rows.find(id); it != rows.end()) {
        set_text(table, it->second, COL_SPEED, DASH);
        set_text(table, it->second, COL_TIME, DASH);
        set_text(table, it->second, COL_DATE, QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    }
    summary->setText(QStringLiteral("Completed: ") + path_name(final_path));
}

void MainWindow::failed(std::int64_t id, const QString& message)
{
    status(id, status_label(DownloadStatus::Failed));
    summary->setText(QStringLiteral("Download failed: ") + message);
    QMessageBox::warning(this, QStringLiteral("ZAVRI Download Failed"), message);
}

void MainWindow::stopped(std::int64_t id)
{
    status(id, status_label(DownloadStatus::Stopped));
    summary->setText(QStringLiteral("Download stopped. Partial data is preserved for resume."));
}

void MainWindow::remove_row(std::int64_t id)
{
    const auto it = rows.find(id);
    if (it == rows.end())
        return;
    const int row = it->second;
    rows.erase(it);
    table->removeRow(row);
    rebuild();
}

void MainWindow::rebuild()
{
    rows.clear();
    for (int row = 0; row < table->rowCount(); ++row)
        if (const QTableWidgetItem* item = table->item(row, COL_NAME))
            rows[item->data(Qt::UserRole).toLongLong()] = row;
}

void MainWindow::filter(const QString& mode)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, COL_STATUS);
        const bool hide = (mode == QLatin1String("active") && !shown_as_active(item)) ||
                          (mode == QLatin1String("completed") && shown_status(item) != DownloadStatus::Completed);
        table->setRowHidden(row, hide);
    }
}

} // namespace zavri
