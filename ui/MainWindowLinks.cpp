// The window's ways of getting links in and of moving a download to a new
// link. Everything here runs on the GUI thread.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ChangeAddressDialog.h"
#include "ui/format.h"
#include "ui/guard.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <optional>
#include <vector>

namespace zavri {

NetworkOptions MainWindow::_probe_network(const std::vector<std::string>& headers) const
{
    NetworkOptions probe = network;
    if (!prefs.proxy.empty())
        probe.proxy = prefs.proxy;
    probe.extra_headers.insert(probe.extra_headers.end(), headers.begin(), headers.end());
    return probe;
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
