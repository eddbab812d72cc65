/*
 * Lists several links in a table, probes each for name and size, and lets the user start or queue
 * them all into one folder. The constructor fills rows_ and the table side by side, so an index
 * means the same row in both, and hands the URLs to the probe runner last. Answers arrive one at a
 * time in _answered, which finds the row by URL and updates both. Both add buttons go through
 * _finish, which checks the folder and records the choice before accepting.
 */
#include "ui/BatchAddDialog.h"

#include "core/network.h"
#include "ui/ProbeRunner.h"
#include "ui/format.h"
#include "ui/theme.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace zavri {

namespace {

QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    // Clears just the edit flag and keeps the others, so the table only displays.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    // Columns may cut the text short, so the tooltip holds all of it; code that later changes the
    // text must set the tooltip as well.
    item->setToolTip(text);
    return item;
}

QString size_or_dash(qint64 size)
{
    // Zero and below mean an unknown size and give the dash, as in a row that has no answer yet.
    return size > 0 ? fmt_size(static_cast<double>(size)) : QStringLiteral("—");
}

} // namespace

BatchAddDialog::BatchAddDialog(const LinkLines& lines, NetworkOptions probe_network, const QString& start_folder,
                               QWidget* parent)
    : QDialog(parent), probes_(new ProbeRunner(std::move(probe_network), PARALLEL_PROBES, this))
{
    setWindowTitle(QStringLiteral("Add Downloads — ZAVRI"));
    setMinimumSize(760, 420);
    auto* layout = new QVBoxLayout(this);

    const auto count = static_cast<int>(lines.links.size());
    layout->addWidget(new QLabel(count == 1 ? QStringLiteral("1 link") : QStringLiteral("%1 links").arg(count), this));
    // The row count is fixed up front because setItem does not add rows.
    table = new QTableWidget(static_cast<int>(lines.links.size()), 4, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Status"),
                                      QStringLiteral("URL")});
    table->verticalHeader()->hide();
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle); // a shortened name keeps its extension
    table->setFocusPolicy(Qt::NoFocus);
    table->horizontalHeader()->setSectionResizeMode(COL_NAME, QHeaderView::Interactive);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setColumnWidth(COL_NAME, 220);
    table->setColumnWidth(COL_SIZE, 90);
    table->setColumnWidth(COL_STATUS, 150);
    layout->addWidget(table, 1);

    for (const std::string& link : lines.links) {
        Row row;
        row.url = QString::fromStdString(link);
        // A link without a name in it leaves the cell empty until the server gives one.
        if (const auto name = filename_from_url(link))
            row.name = QString::fromStdString(*name);
        // Taken before the append, so it is the index this row will get: 0 for the first link, 1
        // for the second.
        const int r = static_cast<int>(rows_.size());
        table->setItem(r, COL_NAME, cell(row.name));
        table->setItem(r, COL_SIZE, cell(size_or_dash(0)));
        table->setItem(r, COL_STATUS, cell(QStringLiteral("Checking…")));
        table->setItem(r, COL_URL, cell(row.url));
        rows_.append(row);
    }

    skipped = new QLabel(this);
    skipped->setWordWrap(true);
    // Skipped lines are shown as they were given; a tag in one would otherwise be drawn as rich
    // text.
    skipped->setTextFormat(Qt::PlainText);
    skipped->setStyleSheet(QString::fromLatin1(WARNING_TEXT_QSS));
    if (lines.invalid.empty()) {
        skipped->hide();
    } else {
        QString text = QStringLiteral("Skipped, not an HTTP or HTTPS link:");
        for (const std::string& line : lines.invalid)
            text += QStringLiteral("\n• ") + QString::fromStdString(line);
        skipped->setText(text);
    }
    layout->addWidget(skipped);

    layout->addWidget(new QLabel(QStringLiteral("Save into folder"), this));
    auto* row = new QHBoxLayout();
    folder = new QLineEdit(start_folder, this);
    auto* browse = new QPushButton(QStringLiteral("Browse…"), this);
    row->addWidget(folder, 1);
    row->addWidget(browse);
    layout->addLayout(row);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    start_all = buttons->addButton(QStringLiteral("Start all"), QDialogButtonBox::AcceptRole);
    add_to_queue = buttons->addButton(QStringLiteral("Add to queue"), QDialogButtonBox::AcceptRole);
    start_all->setDefault(true);
    // If no line was a usable link there are no rows, and Cancel is the only button left to press.
    start_all->setEnabled(!rows_.isEmpty());
    add_to_queue->setEnabled(!rows_.isEmpty());
    layout->addWidget(buttons);

    // Both buttons have the accept role, so the box's accepted signal could not tell them apart;
    // clicked on each one can.
    connect(start_all, &QPushButton::clicked, this, [this] { _finish(Choice::StartAll); });
    connect(add_to_queue, &QPushButton::clicked, this, [this] { _finish(Choice::AddToQueue); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browse, &QPushButton::clicked, this, &BatchAddDialog::_browse);
    connect(probes_, &ProbeRunner::answered, this, &BatchAddDialog::_answered);

    // Runs after answered is connected and the rows are filled, so no answer can arrive too early.
    // A link listed twice is asked for twice.
    for (const Row& r : std::as_const(rows_))
        probes_->probe(r.url);
}

QString BatchAddDialog::folder_path() const
{
    return folder->text().trimmed();
}

int BatchAddDialog::most_probes_at_once() const
{
    return probes_->most_at_once();
}

void BatchAddDialog::_answered(const QString& url, const ProbeResult& probe, const QString& error)
{
    for (int r = 0; r < rows_.size(); ++r) {
        Row& row = rows_[r];
        // Skipping answered rows shares out the answers when a link is listed twice: the first
        // goes to the upper row, the second to the lower. The return below ends the search, so one
        // answer fills one row.
        if (row.url != url || row.answered)
            continue;
        row.answered = true;
        if (error.isEmpty()) {
            row.name = QString::fromStdString(probe.filename);
            // A negative size is stored as 0, so unknown has a single value in rows_.
            row.size = std::max<qint64>(probe.total_size, 0);
            table->item(r, COL_NAME)->setText(row.name);
            table->item(r, COL_NAME)->setToolTip(row.name);
            table->item(r, COL_SIZE)->setText(size_or_dash(row.size));
            table->item(r, COL_STATUS)->setText(QStringLiteral("Ready"));
        } else {
            // Still added: the server may answer the download itself.
            row.error = error;
            // The name taken from the link and the dash for the size stay; only the status
            // changes, with the reason in its tooltip.
            table->item(r, COL_STATUS)->setText(QStringLiteral("Not reachable"));
            table->item(r, COL_STATUS)->setToolTip(error);
        }
        return;
    }
}

void BatchAddDialog::_browse()
{
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Save Downloads Into"), folder->text());
    // Cancelling gives an empty string, which must not wipe the folder already entered.
    if (!chosen.isEmpty())
        folder->setText(QDir::toNativeSeparators(chosen));
}

void BatchAddDialog::_finish(Choice choice)
{
    if (folder_path().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Missing path"),
                             QStringLiteral("Choose where the file should be saved."));
        return;
    }
    const QFileInfo info(folder_path());
    // A folder that does not exist yet is accepted; only an existing path that is no folder is
    // refused.
    if (info.exists() && !info.isDir()) {
        QMessageBox::warning(this, QStringLiteral("Invalid destination"),
                             QStringLiteral("Choose a valid file or folder destination."));
        return;
    }
    // Set only once the checks have passed and before accept(), so it is in place when the
    // accepted signal goes out. Probes still running are not waited for.
    choice_ = choice;
    accept();
}

} // namespace zavri
