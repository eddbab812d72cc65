// The main window's commands: what the toolbar, the context menu and the
// scheduler tick do to downloads. Everything here runs on the GUI thread.
#include "ui/MainWindow.h"
#include "ui/theme.h"

#include "core/DatabaseError.h"
#include "core/DownloadEngine.h"
#include "core/DownloadRecord.h"
#include "core/DownloadStatus.h"
#include "core/schedule.h"
#include "core/url_display.h"
#include "core/utf8_path.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ClipboardWatcher.h"
#include "ui/DetailsDialog.h"
#include "ui/DownloadFilterProxy.h"
#include "ui/ScheduleDialog.h"
#include "ui/SettingsDialog.h"
#include "ui/format.h"
#include "ui/guard.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#ifdef Q_OS_WIN
#include <QProcess>
#endif

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace zavri {

namespace {

const QString NOTICE_TITLE = QStringLiteral("ZAVRI");

// The selected row's record, read afresh; nothing when no row is current, the
// record is gone, or reading it failed (the failure has been shown).
std::optional<DownloadRecord> selected_record(MainWindow& window)
{
    const auto id = window.did();
    std::optional<DownloadRecord> record;
    if (!id || !guarded(&window, [&] { record = window.c.db.get(*id); }))
        return std::nullopt;
    return record;
}

// A confirmation that states the default in its informative text and offers
// an unticked check box that opts into deleting data. Returns whether the
// answer was Yes; *ticked tells the check box's state.
bool confirm_with_option(QWidget* parent, const QString& title, const QString& text,
                         const QString& informative, const QString& option, bool* ticked)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // The box can delete data: Enter must not.
    box.setDefaultButton(QMessageBox::No);
    auto* check = new QCheckBox(option, &box);
    check->setChecked(false);
    check->setStyleSheet(QString::fromLatin1(CHECKBOX_QSS));
    box.setCheckBox(check);
    const bool yes = box.exec() == QMessageBox::Yes;
    *ticked = check->isChecked();
    return yes;
}

// The stored status read in any letter case, as Qt lowers it: a record whose
// text differs from the stored texts only in case gets the same entries.
std::optional<DownloadStatus> menu_status(const std::string& stored)
{
    const QString lower = QString::fromStdString(stored).toLower();
    for (const DownloadStatus status : ALL_DOWNLOAD_STATUSES)
        if (lower == QString::fromUtf8(status_text(status)).toLower())
            return status;
    return std::nullopt;
}

// Which downloads each command applies to, by stored status. Pause holds a
// running or waiting download; Resume continues a held, stopped or failed
// one; Stop ends anything not yet over.
bool pausable(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Downloading || s == DownloadStatus::Queued;
}

bool resumable(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Paused || s == DownloadStatus::Stopped || s == DownloadStatus::Failed;
}

bool stoppable(const std::optional<DownloadStatus>& s)
{
    return s == DownloadStatus::Downloading || s == DownloadStatus::Paused || s == DownloadStatus::Queued ||
           s == DownloadStatus::Scheduled;
}

using Applies = bool (*)(const std::optional<DownloadStatus>&);

// Resume also ends the wait of a download that waits for its next attempt:
// it is tried again at once.
bool resumes(const MainWindow& window, const DownloadTableModel::Row& r)
{
    return resumable(r.stored) || (r.stored == DownloadStatus::Downloading && window.c.retry_waiting(r.id));
}

std::optional<DownloadStatus> stored_of(const MainWindow& window, std::int64_t id)
{
    const auto it = window.rows.find(id);
    return it == window.rows.end() ? std::nullopt : window.model->at(it->second).stored;
}

// The selected downloads a command applies to, top to bottom as shown.
std::vector<std::int64_t> selected_where(const MainWindow& window,
                                         const std::function<bool(const DownloadTableModel::Row&)>& applies)
{
    std::vector<std::int64_t> ids;
    for (const int row : window.selected_rows())
        if (applies(window.model->at(row)))
            ids.push_back(window.model->at(row).id);
    return ids;
}

std::vector<std::int64_t> selected_where(const MainWindow& window, Applies applies)
{
    return selected_where(window, [applies](const DownloadTableModel::Row& r) { return applies(r.stored); });
}

// Every download of the list a command applies to, oldest first.
std::vector<std::int64_t> all_where(const MainWindow& window, Applies applies)
{
    std::vector<std::int64_t> ids;
    for (int row = 0; row < window.model->rowCount(); ++row)
        if (applies(window.model->at(row).stored))
            ids.push_back(window.model->at(row).id);
    return ids;
}

// The names of the downloads a confirmation is about, as the table shows
// them: "“a.iso”" for one; for more, the first few and how many others.
QString named(const MainWindow& window, const std::vector<std::int64_t>& ids)
{
    constexpr std::size_t SHOWN = 5;
    QStringList names;
    for (const std::int64_t id : ids) {
        if (names.size() == static_cast<qsizetype>(SHOWN))
            break;
        const auto it = window.rows.find(id);
        if (it != window.rows.end())
            names << QStringLiteral("\u201c%1\u201d").arg(path_name(window.model->at(it->second).path));
    }
    QString text = names.join(QStringLiteral(", "));
    if (ids.size() > SHOWN)
        text += QStringLiteral(" and %1 more").arg(ids.size() - SHOWN);
    return text;
}

QString or_dash(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("\u2014") : value;
}

QString threads_text(std::int64_t threads)
{
    return threads == 0 ? QStringLiteral("Auto") : QString::number(threads);
}

#ifdef Q_OS_WIN
// The Windows shell: Explorer opens the containing folder with the file
// selected. "/select," and the path travel as two separate arguments.
void shell_show_selected(const QString& file)
{
    QProcess::startDetached(QStringLiteral("explorer.exe"),
                            {QStringLiteral("/select,"), QDir::toNativeSeparators(file)});
}
#endif

// Opens a folder in the desktop's file manager (on Windows the shell's default
// action for a folder, which is what QDesktopServices performs there).
void shell_open_folder(const QString& folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// The status an added download is recorded with: paused and scheduled ones
// never wait in the queue's line.
std::string added_status(AddDownloadDialog::Start start)
{
    switch (start) {
    case AddDownloadDialog::Start::Paused: return std::string(status_text(DownloadStatus::Paused));
    case AddDownloadDialog::Start::Scheduled: return std::string(status_text(DownloadStatus::Scheduled));
    default: return std::string(status_text(DownloadStatus::Queued));
    }
}

} // namespace

// ---- Pause, resume, stop ---------------------------------------------------

void MainWindow::act(const QString& what)
{
    const bool pause = what == QLatin1String("pause");
    if (!pause && what != QLatin1String("resume"))
        return;
    const std::vector<std::int64_t> ids =
        pause ? selected_where(*this, pausable)
              : selected_where(*this, [this](const DownloadTableModel::Row& r) { return resumes(*this, r); });
    for (const std::int64_t id : ids) {
        // The first failure is shown and ends the command.
        if (!guarded(this, [&] { pause ? c.pause(id) : c.resume(id); }))
            return;
    }
}

void MainWindow::pause_all()
{
    for (const std::int64_t id : all_where(*this, pausable))
        if (!guarded(this, [&] { c.pause(id); }))
            return;
}

void MainWindow::resume_all()
{
    for (const std::int64_t id : all_where(*this, resumable))
        if (!guarded(this, [&] { c.resume(id); }))
            return;
}

void MainWindow::stop()
{
    const std::vector<std::int64_t> ids = selected_where(*this, stoppable);
    if (ids.empty())
        return;
    bool delete_partial = false;
    const QString question = ids.size() == 1 ? QStringLiteral("Stop %1?").arg(named(*this, ids))
                                             : QStringLiteral("Stop these %1 downloads: %2?").arg(ids.size()).arg(named(*this, ids));
    if (!confirm_with_option(this, ids.size() == 1 ? QStringLiteral("Stop Download") : QStringLiteral("Stop Downloads"),
                             question,
                             QStringLiteral("Partial data is kept by default so the download can be resumed."),
                             QStringLiteral("Delete partial download data"), &delete_partial))
        return;
    for (const std::int64_t target : ids) {
        // Known before the stop reports back, so that its footer tells the truth.
        if (delete_partial)
            deleting_partial_.insert(target);
        // The partial data goes once the stop is reported (`stopped`), when
        // the engine has let go of its files; the row stays, "Stopped".
        if (!guarded(this, [&] { c.stop(target); })) {
            deleting_partial_.erase(target);
            return;
        }
    }
}

void MainWindow::_stop_reported(std::int64_t id)
{
    if (deleting_partial_.erase(id) != 0) {
        if (!guarded(this, [&] { c.discard_partial(id); }))
            return;
        if (const auto it = rows.find(id); it != rows.end()) {
            DownloadTableModel::Row& r = model->edit(it->second);
            r.done = 0;
            r.percent = 0;
            model->changed(it->second, COL_PROGRESS, COL_PROGRESS);
        }
        summary->setText(QStringLiteral("Download stopped. Partial data deleted."));
    }
    // A schedule asked for while it ran takes effect now that nothing runs.
    if (const auto it = scheduling_.find(id); it != scheduling_.end()) {
        const QString when = it->second;
        scheduling_.erase(it);
        _set_schedule(id, when);
    }
}

// ---- Remove ------------------------------------------------------------------

void MainWindow::remove()
{
    const std::vector<std::int64_t> ids = selected_ids();
    if (ids.empty())
        return;
    const bool one = ids.size() == 1;
    bool delete_data = false;
    if (!confirm_with_option(this, one ? QStringLiteral("Remove Download") : QStringLiteral("Remove Downloads"),
                             one ? QStringLiteral("Remove %1 from ZAVRI?").arg(named(*this, ids))
                                 : QStringLiteral("Remove these %1 downloads from ZAVRI: %2?")
                                       .arg(ids.size())
                                       .arg(named(*this, ids)),
                             one ? QStringLiteral("The file on disk is kept by default.")
                                 : QStringLiteral("The files on disk are kept by default."),
                             QStringLiteral("Also delete downloaded/partial data from disk"), &delete_data))
        return;
    if (one)
        remove_id(ids.front(), delete_data);
    else
        remove_ids(ids, delete_data);
}

void MainWindow::remove_ids(const std::vector<std::int64_t>& ids, bool delete_data)
{
    // Those removed before a failure leave the list; the rest stays, with the
    // failure shown.
    std::vector<std::int64_t> removed;
    for (const std::int64_t id : ids) {
        if (!guarded(this, [&] { c.remove(id, delete_data); }))
            break;
        removed.push_back(id);
    }
    remove_rows(removed);
    if (!removed.empty())
        summary->setText((delete_data ? QStringLiteral("Removed with their data: %1 downloads")
                                      : QStringLiteral("Removed from the list: %1 downloads"))
                             .arg(removed.size()));
}

void MainWindow::clear_completed()
{
    const std::size_t count = all_where(*this, [](const std::optional<DownloadStatus>& s) {
                                  return s == DownloadStatus::Completed;
                              }).size();
    if (count == 0)
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Clear Completed"),
                    count == 1 ? QStringLiteral("Remove the completed download from the list?")
                               : QStringLiteral("Remove the %1 completed downloads from the list?").arg(count),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setInformativeText(QStringLiteral("Their files on disk are kept."));
    if (box.exec() != QMessageBox::Yes)
        return;
    std::vector<std::int64_t> cleared;
    if (!guarded(this, [&] { cleared = c.clear_completed(); }))
        return;
    remove_rows(cleared);
    summary->setText(QStringLiteral("Cleared %1 completed downloads; their files stay.").arg(cleared.size()));
}

void MainWindow::copy_link()
{
    QStringList urls;
    const bool read = guarded(this, [&] {
        for (const std::int64_t id : selected_ids())
            if (const auto record = c.db.get(id))
                urls << QString::fromStdString(record->url);
    });
    if (!read || urls.isEmpty())
        return;
    // The address as stored, one per line for several.
    clipboard->copy(urls.join(QLatin1Char('\n')));
    summary->setText(urls.size() == 1 ? QStringLiteral("Link copied.")
                                      : QStringLiteral("%1 links copied.").arg(urls.size()));
}

void MainWindow::remove_id(std::int64_t id, bool delete_data)
{
    // A failed removal keeps the row, so that the list never hides a download
    // whose record is still there.
    const auto it = rows.find(id);
    const QString name = it == rows.end() ? QString() : path_name(model->at(it->second).path);
    if (!guarded(this, [&] { c.remove(id, delete_data); }))
        return;
    remove_row(id);
    if (!name.isEmpty())
        summary->setText((delete_data ? QStringLiteral("Removed with its data: ") : QStringLiteral("Removed from the list: ")) +
                         name);
}

// ---- Redownload ------------------------------------------------------------

void MainWindow::redownload()
{
    const std::optional<DownloadRecord> record = selected_record(*this);
    if (!record)
        return;
    const std::int64_t id = record->id;

    const QString p = QString::fromStdString(record->output_path);
    const QFileInfo info(p);
    if (info.exists()) {
        // Overwriting deletes the file there: No is the default.
        if (QMessageBox::question(this, QStringLiteral("Redownload"),
                                  QStringLiteral("\u201c%1\u201d exists. Overwrite it and download again?")
                                      .arg(QDir::toNativeSeparators(p)),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    // Only a file is deleted; a folder destination stays, and partial data is
    // kept so that the new run continues from it.
    if (info.isFile()) {
        std::error_code ec;
        std::filesystem::remove(utf8_path(record->output_path), ec);
        if (ec) {
            QMessageBox::warning(this, NOTICE_TITLE, QString::fromLocal8Bit(ec.message()));
            return;
        }
    }
    if (!guarded(this, [&] {
            // Queued behind the others waiting, not at a place it held once.
            c.db.set_status(id, DownloadStatus::Queued,
                            {{"downloaded", FieldValue{std::int64_t{0}}},
                             {"completed_at", FieldValue{std::string()}},
                             {"error", FieldValue{std::string()}},
                             {"queue_position", FieldValue{c.position_behind_line()}}});
        }))
        return;
    status(id, QString::fromUtf8(status_text(DownloadStatus::Queued)));
    guarded(this, [&] { c.start(id); });
}

// ---- Open, folder ------------------------------------------------------------

void MainWindow::open()
{
    std::optional<DownloadRecord> record;
    if (const auto id = did()) {
        if (!guarded(this, [&] { record = c.db.get(*id); }))
            return;
    }
    if (record) {
        const QString p = QString::fromStdString(record->output_path);
        if (QFileInfo(p).isFile()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(p));
            return;
        }
    }
    QMessageBox::information(this, NOTICE_TITLE, QStringLiteral("The completed file is not available yet."));
}

void MainWindow::folder()
{
    const std::optional<DownloadRecord> record = selected_record(*this);
    if (!record)
        return;

    const QString p = QString::fromStdString(record->output_path);
    const QFileInfo info(p);
    const QString dir = info.isDir() ? p : info.absolutePath();
    if (!QFileInfo(dir).isDir()) {
        QMessageBox::warning(this, NOTICE_TITLE, QStringLiteral("Folder not found."));
        return;
    }
#ifdef Q_OS_WIN
    if (info.isFile()) {
        shell_show_selected(p);
        return;
    }
#endif
    shell_open_folder(dir);
}

// ---- Properties, help --------------------------------------------------------

void MainWindow::properties(std::int64_t id)
{
    std::optional<DownloadRecord> record;
    if (!guarded(this, [&] { record = c.db.get(id); }) || !record)
        return;
    const DownloadRecord& r = *record;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Download Properties \u2014 ZAVRI"));
    dialog.resize(650, 430);
    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    const std::int64_t total = r.total_size > 0 ? r.total_size : 0;
    const std::int64_t done = r.downloaded > 0 ? r.downloaded : 0;
    const double pct = percent_of(done, total);
    const QString output = QString::fromStdString(r.output_path);

    const std::pair<const char*, QString> fields[] = {
        {"File", path_name(output)},
        {"Status", QString::fromStdString(r.status)},
        {"URL", QString::fromStdString(url_for_display(r.url))},
        {"Destination", output},
        {"Total size", fmt_size(static_cast<double>(total))},
        {"Downloaded", fmt_size(static_cast<double>(done))},
        {"Progress", QString::number(pct, 'f', 1) + QLatin1Char('%')},
        {"Threads", threads_text(r.threads)},
        {"Added", QString::fromStdString(r.created_at)},
        {"Started", QString::fromStdString(r.started_at)},
        {"Completed", QString::fromStdString(r.completed_at)},
        {"Last activity", QString::fromStdString(r.updated_at)},
        // Why the last attempt failed: the final reason of a "Failed" one, or
        // the reason a retry is waiting for.
        {"Error", QString::fromStdString(r.error)},
    };
    for (const auto& [label, value] : fields) {
        auto* edit = new QLineEdit(or_dash(value), &dialog);
        edit->setReadOnly(true);
        edit->setCursorPosition(0);
        form->addRow(QString::fromLatin1(label) + QLatin1Char(':'), edit);
    }
    // The one field that changes something: this download's own limit, at
    // once, also while it runs.
    auto* limit = new QSpinBox(&dialog);
    limit->setRange(0, Preferences::SPEED_LIMIT_MAX);
    limit->setSuffix(QStringLiteral(" KB/s"));
    limit->setSpecialValueText(QStringLiteral("No limit"));
    limit->setValue(static_cast<int>(std::max<std::int64_t>(r.speed_limit, 0) / 1024));
    connect(limit, &QSpinBox::valueChanged, this,
            [this, id](int kib) { guarded(this, [&] { set_download_speed_limit(id, kib); }); });
    form->addRow(QStringLiteral("Speed limit:"), limit);
    dialog.exec();
}

void MainWindow::help()
{
    const QString text =
        QStringLiteral("<h2>ZAVRI %1</h2>").arg(QString::fromLatin1(APP_VERSION).toHtmlEscaped())
        + QStringLiteral("Double-click a download for detailed segment progress.<br>")
        + QStringLiteral("Pause preserves progress; Resume continues; Stop preserves partial data by default.<br>")
        + QStringLiteral("Right-click for Redownload, Properties and Remove.<br><br>")
        + QStringLiteral("<b>Keyboard</b><table>"
                         "<tr><td>Ctrl+N</td><td>Add a download from a URL</td></tr>"
                         "<tr><td>Space</td><td>Pause or resume the selected download</td></tr>"
                         "<tr><td>Enter</td><td>Details of the selected download</td></tr>"
                         "<tr><td>Delete</td><td>Remove the selected downloads from the list</td></tr>"
                         "<tr><td>Ctrl+A</td><td>Select every download shown</td></tr>"
                         "<tr><td>Ctrl+Up, Ctrl+Down</td><td>Move a waiting download in the queue</td></tr>"
                         "<tr><td>Ctrl+,</td><td>Settings</td></tr>"
                         "<tr><td>F6, Shift+F6</td><td>Focus to the next or previous part: filters, toolbar, list</td></tr>"
                         "<tr><td>F1</td><td>This help</td></tr></table><br>")
        + QStringLiteral("<b>Quelvane Tech LTD</b><br>")
        + QStringLiteral(ZAVRI_SUPPORT_EMAIL).toHtmlEscaped() + QStringLiteral("<br>")
        + QStringLiteral(ZAVRI_MAKER_DOMAIN).toHtmlEscaped();
    QMessageBox box(QMessageBox::Information, QStringLiteral("ZAVRI Help"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
}

// ---- Context menu ------------------------------------------------------------

void MainWindow::menu(const QPoint& pos)
{
    const int row = table->rowAt(pos.y());
    if (row < 0)
        return;
    // A right-click on a selected row keeps the selection, so that the
    // entries act on all of it; on any other row it selects that row alone.
    const QModelIndex clicked = proxy->index(row, COL_NAME);
    QItemSelectionModel* picked = table->selectionModel();
    if (picked->isRowSelected(row, QModelIndex()))
        picked->setCurrentIndex(clicked, QItemSelectionModel::NoUpdate);
    else
        picked->setCurrentIndex(clicked, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    const std::optional<DownloadRecord> record = selected_record(*this);
    if (!record)
        return;
    const std::int64_t target = record->id;
    const std::optional<DownloadStatus> st = menu_status(record->status);
    // The entries by status: the right-clicked row's stored text in any
    // letter case, and any other selected row's status.
    bool downloading = false;
    bool resuming = false;
    for (const std::int64_t id : selected_ids()) {
        const std::optional<DownloadStatus> s = id == target ? st : stored_of(*this, id);
        downloading = downloading || s == DownloadStatus::Downloading;
        resuming = resuming || resumable(s);
    }
    const bool several = selected_ids().size() > 1;

    QMenu m(this);
    if (st == DownloadStatus::Queued)
        _queue_menu_entries(m, target);
    // Every entry runs through the guard, like every other user action.
    const auto entry = [&](const QString& text, std::function<void()> action) {
        QAction* a = m.addAction(text);
        connect(a, &QAction::triggered, this, [this, action = std::move(action)] { guarded(this, action); });
        return a;
    };
    if (downloading)
        entry(QStringLiteral("Pause"), [this, target, several] {
            several ? act(QStringLiteral("pause")) : c.pause(target);
        });
    if (resuming)
        entry(QStringLiteral("Resume"), [this, target, several] {
            several ? act(QStringLiteral("resume")) : c.resume(target);
        });
    if (st == DownloadStatus::Failed || st == DownloadStatus::Paused || st == DownloadStatus::Stopped)
        entry(QStringLiteral("Change address\u2026"), [this, target] { change_address(target); });
    entry(QStringLiteral("Download Details"), [this] { detail(); });
    m.addSeparator();
    entry(QStringLiteral("Open File"), [this] { open(); })
        ->setEnabled(QFileInfo(QString::fromStdString(record->output_path)).isFile());
    entry(QStringLiteral("Open Containing Folder"), [this] { folder(); });
    entry(QStringLiteral("Properties"), [this, target] { properties(target); });
    _speed_menu(m, target, record->speed_limit / 1024);
    entry(QStringLiteral("Redownload"), [this] { redownload(); });
    entry(QStringLiteral("Copy link"), [this] { copy_link(); });
    m.addSeparator();
    entry(QStringLiteral("Stop"), [this] { stop(); })->setEnabled(downloading);
    entry(QStringLiteral("Remove from List\u2026"), [this] { remove(); });
    _list_entries(m);

    m.exec(table->viewport()->mapToGlobal(pos));
}

void MainWindow::_list_entries(QMenu& m)
{
    // Commands on the whole list, whatever is selected.
    const auto any = [this](Applies applies) { return !all_where(*this, applies).empty(); };
    const auto entry = [&](const QString& text, std::function<void()> action, bool enabled) {
        QAction* a = m.addAction(text);
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, [this, action = std::move(action)] { guarded(this, action); });
    };
    m.addSeparator();
    entry(QStringLiteral("Pause all"), [this] { pause_all(); }, any(pausable));
    entry(QStringLiteral("Resume all"), [this] { resume_all(); }, any(resumable));
    entry(QStringLiteral("Clear completed"), [this] { clear_completed(); },
          any([](const std::optional<DownloadStatus>& s) { return s == DownloadStatus::Completed; }));
}

// ---- Toolbar states ------------------------------------------------------------

void MainWindow::_commands_changed()
{
    // Selections and statuses change in bursts (a drag over rows, a command
    // on many): the buttons are worked out once the burst is over.
    if (commands_pending_)
        return;
    commands_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        commands_pending_ = false;
        _update_commands();
    });
}

void MainWindow::_update_commands()
{
    bool pause = false;
    bool resume = false;
    bool stop_ = false;
    for (const int row : selected_rows()) {
        const std::optional<DownloadStatus>& s = model->at(row).stored;
        pause = pause || pausable(s);
        resume = resume || resumes(*this, model->at(row));
        stop_ = stop_ || stoppable(s);
        if (pause && resume && stop_)
            break;
    }
    const std::optional<std::int64_t> current = did();
    const bool one = current.has_value();
    // Open opens a finished file: nothing else is there to open.
    const bool openable = one && stored_of(*this, *current) == DownloadStatus::Completed;
    const std::map<QString, bool> enabled = {
        {QStringLiteral("Pause"), pause}, {QStringLiteral("Resume"), resume}, {QStringLiteral("Stop"), stop_},
        {QStringLiteral("Open"), openable}, {QStringLiteral("Folder"), one}, {QStringLiteral("Schedule"), one},
    };
    for (QToolButton* b : findChildren<QToolButton*>()) {
        if (const auto it = enabled.find(b->text()); it != enabled.end())
            b->setEnabled(it->second);
    }
}

// ---- Closing -----------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (_close_to_tray()) {
        event->ignore();
        return;
    }
    // Gone from the screen at once. Every engine still transferring is held
    // at its gate and recorded as paused, so the next run resumes it from its
    // partial data; one past its transfer is given the few seconds it needs
    // to record its outcome, and the history to store it. A history that
    // cannot be written by then must not keep the program: the next start
    // turns a left-over "Downloading" into "Paused", or "Completed" when the
    // file took its final name.
    hide();
    c.shut_down(CLOSE_DEADLINE);
    event->accept();
    // With a tray the program does not end with its last window.
    if (tray != nullptr && quit_app)
        quit_app();
}

// ---- Add, details ------------------------------------------------------------

void MainWindow::add()
{
    _add_with(_add_dialog());
}

void MainWindow::add_url(const QString& url)
{
    AddDownloadDialog* dialog = _add_dialog();
    dialog->prefill(url);
    _add_with(dialog);
}

AddDownloadDialog* MainWindow::_add_dialog(const std::vector<std::string>& headers,
                                           const std::string& credentials_origin)
{
    // A child of the window until _add_with is done with it; a probe it
    // started may still answer after that, and finds it gone.
    auto* dialog = new AddDownloadDialog(this, _probe_network(headers, credentials_origin),
                                         qt_path(paths.APP_DIR.parent_path()),
                                         QString::fromStdString(prefs.download_folder), prefs.default_threads);
    // Several lines pasted: the batch dialog takes over once this one closed.
    connect(dialog, &AddDownloadDialog::several_links, this,
            [this](const QString& text) { QTimer::singleShot(0, this, [this, text] { add_links(text); }); });
    return dialog;
}

std::int64_t MainWindow::_add_with(AddDownloadDialog* dialog, std::vector<std::string> headers,
                                   std::string credentials_origin)
{
    // Freed once this add is over, whichever way: a thousand adds must not
    // leave a thousand hidden dialogs behind.
    struct FreeLater {
        AddDownloadDialog* dialog;
        ~FreeLater() { dialog->deleteLater(); }
    } free_later{dialog};
    if (dialog->exec() != QDialog::Accepted)
        return 0;
    if (_update_address_instead(*dialog, headers))
        return 0;
    const AddDownloadDialog::Values v = dialog->values();
    std::int64_t id = 0;
    if (!guarded(this, [&] {
            id = c.add_download(v.url.toStdString(), v.path.toStdString(), v.threads, added_status(v.start),
                                v.scheduled_at.toStdString());
        }))
        return 0;
    c.set_request_headers(id, std::move(headers), std::move(credentials_origin));
    guarded(this, [&] { c.set_destination_typed(id, dialog->destination_typed()); });
    std::optional<DownloadRecord> record;
    if (!guarded(this, [&] { record = c.db.get(id); }))
        return id;
    if (record) {
        addrow(*record);
        select_download(id); // the new row, in view
    }
    _start_added(id, v);
    return id;
}

void MainWindow::_start_added(std::int64_t id, const AddDownloadDialog::Values& v)
{
    switch (v.start) {
    case AddDownloadDialog::Start::Now: guarded(this, [&] { c.start_now(id); }); break;
    case AddDownloadDialog::Start::Queue: guarded(this, [&] { c.start(id); }); break;
    case AddDownloadDialog::Start::Paused:
        summary->setText(QStringLiteral("Added paused: ") + path_name(v.path));
        break;
    case AddDownloadDialog::Start::Scheduled:
        summary->setText(QStringLiteral("Scheduled for ") + QString(v.scheduled_at).replace(QLatin1Char('T'), QLatin1Char(' ')));
        break;
    }
}

void MainWindow::detail()
{
    const auto id = did();
    if (!id)
        return;
    // The dialog reads the record as it opens; a history that cannot be read
    // shows its error instead.
    DetailsDialog* dialog = nullptr;
    if (!guarded(this, [&] { dialog = new DetailsDialog(*id, c, this); }))
        return;
    details[*id] = dialog;
    dialog->show();
}

// ---- Scheduling --------------------------------------------------------------

void MainWindow::schedule()
{
    const auto id = did();
    if (!id) {
        QMessageBox::information(this, QStringLiteral("Schedule"), QStringLiteral("Select a download first."));
        return;
    }
    ScheduleDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString when = dialog.iso_value();
    // A running download cannot be "Scheduled" while it goes on: it is
    // stopped first (its partial data kept), and the schedule is recorded
    // once the stop is reported. One that ends otherwise meanwhile (completes,
    // fails) keeps that end.
    if (stored_of(*this, *id) == DownloadStatus::Downloading) {
        scheduling_[*id] = when;
        if (!guarded(this, [&] { c.stop(*id); }))
            scheduling_.erase(*id);
        return;
    }
    _set_schedule(*id, when);
}

void MainWindow::_set_schedule(std::int64_t id, const QString& when)
{
    if (!guarded(this, [&] {
            c.db.set_status(id, DownloadStatus::Scheduled, {{"scheduled_at", FieldValue{when.toStdString()}}});
        }))
        return;
    status(id, QString::fromUtf8(status_text(DownloadStatus::Scheduled)));
    summary->setText(QStringLiteral("Scheduled for ") + QString(when).replace(QLatin1Char('T'), QLatin1Char(' ')));
}

void MainWindow::check_schedules()
{
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<std::int64_t> due;
    try {
        // Only the scheduled records, from the history's memory: the tick
        // never waits on the disk.
        due = due_downloads(c.db.list_with_status(DownloadStatus::Scheduled), now);
    } catch (const std::exception&) {
        return; // the next tick reads again
    }
    struct Failure {
        std::int64_t id;
        ErrorKind kind;
        QString reason;
    };
    std::vector<Failure> failures;
    for (const std::int64_t id : due) {
        try {
            // Due: the next to start, within the limit like every other.
            c.start_due(id);
        } catch (const DatabaseError&) {
            break; // the rest waits for the next tick
        } catch (const std::exception& e) {
            // This download's engine could not be prepared (its parts folder
            // cannot be made, say): the next tick would fail the same way. It
            // fails now, with the reason, and is not tried again. Where even
            // that cannot be stored it stays "Scheduled" for the next tick.
            const QString reason = user_error_text(e);
            try {
                c.db.set_status(id, DownloadStatus::Failed, {{"error", reason.toStdString()}, {"last_speed", 0.0}});
            } catch (const std::exception&) {
                break;
            }
            failures.push_back({id, kind_of(e), reason});
        }
    }
    // Told once each, after the tick's starts, as any failure is told: the
    // row, its tooltip and a notification.
    for (const Failure& f : failures)
        Q_EMIT c.signals.failed(f.id, f.kind, f.reason);
}

// ---- Settings ----------------------------------------------------------------

void MainWindow::settings()
{
    SettingsDialog dialog(this, paths.SETTINGS_PATH, &autostart, paths.APP_DIR.parent_path());
    dialog.set_tray_available(tray != nullptr);
    dialog.set_browser_state(browser_error, browser_seen);
    if (dialog.exec() == QDialog::Accepted)
        apply_preferences();
}

} // namespace zavri
