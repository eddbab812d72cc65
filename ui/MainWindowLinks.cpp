// The window's ways of getting links in and of moving a download to a new
// link. Everything here runs on the GUI thread.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "core/link_list.h"
#include "core/utf8_path.h"
#include "ui/AddDownloadDialog.h"
#include "ui/BatchAddDialog.h"
#include "ui/ChangeAddressDialog.h"
#include "ui/format.h"
#include "ui/guard.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <optional>
#include <vector>

namespace zavri {

namespace {

// A file of links is text of modest size; anything larger is no such list.
constexpr qint64 MAX_LINK_FILE = 1 << 20;

// What a drop brings, as text of one link a line: links as they are, the
// lines of dropped files of links, or the dropped text.
QString dropped_text(const QMimeData& mime)
{
    if (!mime.hasUrls())
        return mime.text();
    QStringList lines;
    for (const QUrl& url : mime.urls()) {
        if (!url.isLocalFile()) {
            lines << url.toString();
            continue;
        }
        const QFileInfo info(url.toLocalFile());
        QFile file(info.filePath());
        if (info.isFile() && info.size() <= MAX_LINK_FILE && file.open(QIODevice::ReadOnly))
            lines << QString::fromUtf8(file.readAll());
        else
            lines << QDir::toNativeSeparators(info.filePath()); // listed as no link
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

NetworkOptions MainWindow::_probe_network(const std::vector<std::string>& headers,
                                          const std::string& credentials_origin) const
{
    NetworkOptions probe = network;
    if (!prefs.proxy.empty())
        probe.proxy = prefs.proxy;
    probe.extra_headers.insert(probe.extra_headers.end(), headers.begin(), headers.end());
    if (!headers.empty())
        probe.credentials_origin = credentials_origin;
    return probe;
}

// ---- Getting links in -------------------------------------------------------------

void MainWindow::add_links(const QString& text)
{
    const LinkLines lines = read_link_lines(text.toStdString());
    if (lines.links.empty() && lines.invalid.empty())
        return;
    BatchAddDialog dialog(lines, _probe_network(),
                          AddDownloadDialog::default_folder(QString::fromStdString(path_utf8(paths.APP_DIR.parent_path())),
                                                            QString::fromStdString(prefs.download_folder)),
                          this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The engine names each file inside the folder from its server's answer;
    // a folder that does not exist yet would be taken for a file's path.
    const QString folder = dialog.folder_path();
    if (!QDir().mkpath(folder)) {
        QMessageBox::warning(this, QStringLiteral("ZAVRI"), QStringLiteral("The folder cannot be created: %1").arg(folder));
        return;
    }
    const bool now = dialog.choice() == BatchAddDialog::Choice::StartAll;
    int added = 0;
    for (const BatchAddDialog::Row& row : dialog.rows()) {
        std::int64_t id = 0;
        std::optional<DownloadRecord> record;
        if (!guarded(this, [&] {
                id = c.add_download(row.url.toStdString(), folder.toStdString(), prefs.default_threads);
                record = c.db.get(id);
            }))
            break;
        if (record)
            addrow(*record);
        ++added;
        if (!guarded(this, [&] { now ? c.start_now(id) : c.start(id); }))
            break;
    }
    summary->setText(added == 1 ? QStringLiteral("Added 1 download") : QStringLiteral("Added %1 downloads").arg(added));
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls() || event->mimeData()->hasText())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    const QString text = dropped_text(*event->mimeData());
    event->acceptProposedAction();
    // The drop ends before the dialog opens: the source is not held meanwhile.
    QTimer::singleShot(0, this, [this, text] { add_links(text); });
}

// ---- Change address ------------------------------------------------------------

void MainWindow::change_address(std::int64_t id)
{
    ChangeAddressDialog dialog(id, c, _probe_network(), this);
    if (dialog.exec() == QDialog::Accepted)
        summary->setText(QStringLiteral("New address: ") + dialog.url->text().trimmed());
}

bool MainWindow::_update_address_instead(const AddDownloadDialog& dialog, const std::vector<std::string>& headers)
{
    const ProbeResult known = dialog.known();
    if (known.total_size <= 0)
        return false; // without a size no file can be told to be the same
    const AddDownloadDialog::Values v = dialog.values();
    // The names the new file goes by: the server's (or the browser's), and the
    // one chosen in the dialog.
    QStringList names;
    if (!known.filename.empty())
        names << QString::fromStdString(known.filename);
    if (!QFileInfo(v.path).isDir())
        names << QFileInfo(v.path).fileName();

    std::optional<DownloadRecord> match;
    const bool read = guarded(this, [&] {
        for (const DownloadStatus status : {DownloadStatus::Paused, DownloadStatus::Failed})
            for (DownloadRecord& r : c.db.list_with_status(status))
                if (r.total_size == known.total_size && names.contains(path_name(QString::fromStdString(r.output_path)))
                    && (!match || r.id > match->id))
                    match = std::move(r);
    });
    if (!read || !match)
        return false;

    const QString name = path_name(QString::fromStdString(match->output_path));
    QMessageBox box(QMessageBox::Question, QStringLiteral("Update Address"),
                    QStringLiteral("Update the address of %1 and resume?").arg(name), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setInformativeText(QStringLiteral("No adds it as a new download."));
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes)
        return false;

    select_download(match->id);
    ChangeAddressDialog change(match->id, c, _probe_network(headers), this, headers);
    change.check(v.url);
    if (change.exec() == QDialog::Accepted)
        summary->setText(QStringLiteral("New address for ") + name);
    return true;
}

} // namespace zavri
