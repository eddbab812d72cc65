/*
 * Shows one download live: its name, overall progress and speed, and a table with one row per
 * segment. The stored record fills the upper part first; after that the controller's signals drive
 * everything. Those signals cover all downloads, so each handler first compares the id with did.
 * Segment reports add and update rows, while status changes go through _segments_follow, which
 * rewrites the Status column. The speed line has two sources: progress events write it until
 * show_speed is first called, and from then on only show_speed does.
 */
#include "ui/DetailsDialog.h"
#include "ui/theme.h"

#include "core/DownloadController.h"
#include "core/DownloadStatus.h"
#include "ui/format.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>
#include <QVBoxLayout>

namespace zavri {

DetailsDialog::DetailsDialog(std::int64_t download_id, DownloadController& controller, QWidget* parent)
    : QDialog(parent), did(download_id), c(controller)
{
    setWindowTitle(QStringLiteral("Download Details — ZAVRI"));
    resize(780, 560);

    auto* layout = new QVBoxLayout(this);
    name = new QLabel(this);
    name->setStyleSheet(QString::fromLatin1(DETAILS_NAME_QSS));
    overall = new QProgressBar(this);
    overall->setRange(0, 1000);
    info = new QLabel(this);
    table = new QTableWidget(0, 4, this);
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Segment"), QStringLiteral("Downloaded"), QStringLiteral("Progress"), QStringLiteral("Status")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers); // a view, not a form
    // Row numbers would only compete with the "Segment" column, whose numbers
    // follow the order of first reports, not the row order.
    table->verticalHeader()->setVisible(false);
    table->setColumnWidth(0, 90);
    table->setColumnWidth(1, 230); // room for "999.9 MB / 999.9 MB"
    table->setColumnWidth(2, 100);

    layout->addWidget(name);
    layout->addWidget(overall);
    layout->addWidget(info);
    layout->addWidget(new QLabel(QStringLiteral("Connections / Segments"), this));
    layout->addWidget(table);
    // Closing only hides it: it goes on following its download.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(&c.signals, &DownloadSignals::progress, this, &DetailsDialog::progress);
    connect(&c.signals, &DownloadSignals::segment, this, &DetailsDialog::segment);
    // The segments' Status cells follow the download to its end.
    connect(&c.signals, &DownloadSignals::status, this, [this](qint64 id, const QString& text) {
        // A text that parses to no status is ignored, and the cells keep what they show.
        const std::optional<DownloadStatus> s = parse_status(text.toStdString());
        if (id == did && s)
            _segments_follow(*s);
    });
    connect(&c.signals, &DownloadSignals::completed, this, [this](qint64 id, const QString&, double) {
        if (id == did)
            _segments_follow(DownloadStatus::Completed);
    });
    connect(&c.signals, &DownloadSignals::failed, this, [this](qint64 id, ErrorKind, const QString&) {
        if (id == did)
            _segments_follow(DownloadStatus::Failed);
    });
    connect(&c.signals, &DownloadSignals::stopped, this, [this](qint64 id) {
        if (id == did)
            _segments_follow(DownloadStatus::Stopped);
    });

    // Last, because it writes into the widgets created above.
    refresh();
}

void DetailsDialog::refresh()
{
    const std::optional<DownloadRecord> record = c.db.get(did);
    // With the record gone, the widgets keep their last contents.
    if (!record) {
        return;
    }
    name->setText(path_name(QString::fromStdString(record->output_path))); // as the table names it
    // Goes through the signal's own handler, so stored and live figures look the same. The time
    // left is not shown, hence the 0.0.
    progress(did, record->downloaded, record->total_size, record->last_speed, 0.0);
}

void DetailsDialog::progress(qint64 id, qint64 done, qint64 total, double speed, double /*eta*/)
{
    if (id != did) {
        return;
    }
    const double pct = percent_of(done, total);
    overall->setValue(progress_value(pct));
    overall->setFormat(progress_text(done, total, pct));
    // The events' speed only until the window's live figures take over.
    if (!live_)
        info->setText(QStringLiteral("Overall speed: %1/s").arg(fmt_size(speed)));
}

// From the first call on, progress events leave the label alone. A quiet above 0 adds the no-data
// note; 0 leaves it out.
void DetailsDialog::show_speed(double speed, int quiet)
{
    live_ = true;
    QString text = QStringLiteral("Overall speed: %1/s").arg(fmt_size(speed));
    if (quiet > 0)
        text += QStringLiteral(" \u00b7 ") + no_data_text(quiet);
    info->setText(text);
}

void DetailsDialog::segment(qint64 id, int index, qint64 done, qint64 total)
{
    if (id != did) {
        return;
    }
    // rows maps a segment's index to its table row, given in order of first report: index 3 and
    // then index 0 take rows 0 and 1, and show as "4" and "1".
    auto it = rows.find(index);
    if (it == rows.end()) {
        const int row = table->rowCount();
        table->insertRow(row);
        it = rows.emplace(index, row).first;
        // item() gives null for a cell never set, so all four cells must exist before any text is
        // written to them.
        for (int column = 0; column < 4; ++column) {
            table->setItem(row, column, new QTableWidgetItem());
        }
        table->item(row, 0)->setText(QString::number(static_cast<qint64>(index) + 1));
    }
    const int row = it->second;
    // An unknown total counts as unfinished; without the first test, 0 of 0 bytes would read as
    // completed. The flag is kept for _segments_follow, which has no byte counts.
    done_[index] = total > 0 && done >= total;
    // An unfinished segment shows the download's latest status, so a report that comes late, after
    // a stop, does not bring back an older one.
    table->item(row, 3)->setText(done_[index] ? QStringLiteral("Completed") : QString::fromUtf8(status_text(state_)));
    table->item(row, 1)->setText(
        QStringLiteral("%1 / %2").arg(fmt_size(static_cast<double>(done)), fmt_size(static_cast<double>(total))));
    table->item(row, 2)->setText(QString::number(percent_of(done, total), 'f', 1) + QLatin1Char('%'));
}

void DetailsDialog::_segments_follow(DownloadStatus status)
{
    // Remembered for rows that are added or updated later.
    state_ = status;
    // Only when live figures have taken over: show_speed sets live_ itself, and would otherwise
    // shut out the speed from progress events for good.
    if (status != DownloadStatus::Downloading && live_)
        show_speed(0.0, 0);
    for (const auto& [index, row] : rows) {
        // A completed download completes every row, even one whose last report fell short. After a
        // failure or stop, finished segments stay "Completed" and the others take the new status.
        const bool finished = status == DownloadStatus::Completed || done_[index];
        table->item(row, 3)->setText(finished ? QStringLiteral("Completed") : QString::fromUtf8(status_text(status)));
    }
}

} // namespace zavri
