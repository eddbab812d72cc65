/*
 * Takes the address, destination, thread count and start choice of one download, and holds them
 * for values() once the dialog is accepted. Each edit that leaves a supported URL restarts a 500
 * ms timer; when it runs out, a worker on a thread of its own asks the server. The answer comes
 * back with the URL it was asked for and changes the labels or the path only while the field still
 * holds that URL. Detection writes the path through _propose until the user edits or browses for
 * one, which sets _user_changed_path. Accepting goes through _validate, which calls
 * _confirm_replace last, so a failed check or a Cancel leaves the dialog open.
 */
#include "ui/AddDownloadDialog.h"
#include "ui/theme.h"

#include "core/Destination.h"
#include "core/config.h"
#include "core/filetypes.h"
#include "core/link_list.h"
#include "core/network.h"
#include "core/supported_url.h"
#include "ui/ProbeWorker.h"
#include "ui/ScheduleDialog.h"
#include "ui/format.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace zavri {

namespace {

// An empty string stands for an address that yields no name, so callers test isEmpty() and need no
// optional.
QString url_file_name(const QString& url)
{
    const std::optional<std::string> name = filename_from_url(url.toStdString());
    return name ? QString::fromStdString(*name) : QString();
}

// A failed probe's reason in the words a user reads: what went wrong, not
// the transport's own text (which follows for the details).
QString probe_failure_words(const QString& error)
{
    // Finds the phrase anywhere in the text, in upper or lower case; the two prefixes below must
    // stand at the start and match in case.
    const auto has = [&](const char* text) { return error.contains(QLatin1String(text), Qt::CaseInsensitive); };
    // sizeof counts the closing null too, so 12 - 1 = 11 characters are cut: "HTTP error 404"
    // leaves "404" for the message.
    if (error.startsWith(QLatin1String("HTTP error ")))
        return QStringLiteral("The server answered HTTP %1: the download would fail.")
            .arg(error.mid(static_cast<qsizetype>(sizeof("HTTP error ") - 1)));
    // Tested before the general phrases, so a proxy error that also mentions a failed connection
    // is still told as a proxy matter.
    if (error.startsWith(QLatin1String("Proxy setting")))
        return QStringLiteral("The proxy cannot be used. ") + error;
    if (has("resolve host"))
        return QStringLiteral("No server of that name can be found (the DNS lookup failed).");
    if (has("couldn't connect") || has("connection refused") || has("failed to connect"))
        return QStringLiteral("The server refused the connection: nothing answers at that address and port.");
    if (has("timed out"))
        return QStringLiteral("The server did not answer in time.");
    // A text that matches no phrase is shown whole, so the reason is not lost.
    return QStringLiteral("The server could not be asked: ") + error;
}

// What a probe answer says of the file: where its name comes from, its size,
// whether a stopped download can go on from where it was.
QString probe_findings(const QString& typed, const ProbeResult& p)
{
    const QString name = QString::fromStdString(p.filename);
    // No final URL is taken as no redirect: the typed address then stands on both sides of the
    // comparison below.
    const QString final_url = p.final_url.empty() ? typed : QString::fromStdString(p.final_url);
    QString source;
    // The source is worked out by comparing names. If /get leads to /a.iso and the probe names
    // a.iso, the name counts as coming from the redirect; if the probe names b.iso, it counts as
    // given by the server.
    if (name == url_file_name(final_url))
        source = final_url == typed ? QStringLiteral("Name from the address")
                                    : QStringLiteral("Name from the address it redirects to");
    else
        source = QStringLiteral("Name given by the server");
    const QString size = p.total_size > 0 ? QStringLiteral("Size: %1").arg(fmt_size(static_cast<double>(p.total_size)))
                                          : QStringLiteral("Size: unknown");
    const QString resume = p.supports_ranges ? QStringLiteral("resumable")
                                             : QStringLiteral("cannot resume (the server sends no ranges)");
    return source + QStringLiteral(" \u00b7 ") + size + QStringLiteral(" \u00b7 ") + resume;
}

QString home_downloads(const QString& home)
{
    // Only builds the path: the folder is not checked or created here, as this is the last
    // fallback.
    return QDir::toNativeSeparators(QDir(home).filePath(QStringLiteral("Downloads")));
}

bool usable_folder(const QString& folder)
{
    // A path that is missing or names a plain file does not count; a link to a folder does, since
    // isDir follows links.
    return !folder.isEmpty() && QFileInfo(folder).isDir();
}

QString default_folder_of(const QString& home, const QString& download_folder)
{
    // cleanPath drops a trailing separator, so /data/files/ becomes /data/files and _propose can
    // put its own separator before the name.
    return usable_folder(download_folder) ? QDir::toNativeSeparators(QDir::cleanPath(download_folder))
                                          : home_downloads(home);
}

} // namespace

// The download folder is judged once, here: _default_folder is const, so a folder created or
// removed later changes no proposal. The URL and path signals are connected at the end, when the
// widgets their slots use exist.
AddDownloadDialog::AddDownloadDialog(QWidget* parent, NetworkOptions network, const QString& home,
                                     const QString& download_folder, int default_threads)
    : QDialog(parent), _default_folder(default_folder_of(home, download_folder)), network_(std::move(network))
{
    setWindowTitle(QStringLiteral("Add Download — ZAVRI"));
    setMinimumWidth(620);

    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Download URL"), this));
    url = new QLineEdit(this);
    url->setPlaceholderText(QStringLiteral("https://example.com/file.iso"));
    layout->addWidget(url);

    layout->addWidget(new QLabel(QStringLiteral("Save as"), this));
    auto* row = new QHBoxLayout();
    path = new QLineEdit(_default_folder, this);
    auto* browse = new QPushButton(QStringLiteral("Browse…"), this);
    row->addWidget(path, 1);
    row->addWidget(browse);
    layout->addLayout(row);

    layout->addWidget(new QLabel(QStringLiteral("Parallel threads"), this));
    threads = new QComboBox(this);
    // The count travels as item data, with 0 for Auto; values() reads the data, so the shown text
    // can change freely.
    threads->addItem(QStringLiteral("Auto (recommended)"), 0);
    for (const int n : THREAD_CHOICES) {
        threads->addItem(QString::number(n), n);
    }
    // findData gives -1 for a count that is not offered, and max turns that into index 0, which is
    // Auto. A default_threads of 0 finds the same entry directly.
    threads->setCurrentIndex(std::max(0, threads->findData(default_threads)));
    threads->setToolTip(QStringLiteral(
        "More threads are not always faster. Servers may throttle or reject excessive connections."));
    // The default pop-up delegate draws items like menu entries and ignores
    // the ::item rules; this one honours them, so the list is readable.
    threads->setItemDelegate(new QStyledItemDelegate(threads));
    threads->setStyleSheet(QString::fromLatin1(ADD_COMBO_QSS));
    layout->addWidget(threads);

    auto* tip = new QLabel(QStringLiteral("Tip: ZAVRI automatically detects the file name and extension "
                                          "from the link/server. Auto threads adapts to file size."),
                           this);
    tip->setWordWrap(true);
    tip->setStyleSheet(QString::fromLatin1(ADD_TIP_QSS));
    layout->addWidget(tip);

    detect = new QLabel(QString(), this);
    detect->setStyleSheet(QString::fromLatin1(ADD_DETECT_QSS));
    layout->addWidget(detect);
    // Only a folder that was set and cannot be used is reported; an empty setting falls back to
    // Downloads without a word. The text is kept in folder_note_ because later detection texts
    // overwrite the label.
    if (!download_folder.isEmpty() && !usable_folder(download_folder)) {
        folder_note_ = QStringLiteral("Default folder not found: %1. Saving to %2.")
                           .arg(QDir::toNativeSeparators(download_folder), _default_folder);
        // Set directly, since _show_detected would put an empty line above the note.
        detect->setText(folder_note_);
    }

    learned = new QLabel(QString(), this);
    learned->setWordWrap(true);
    learned->setStyleSheet(QString::fromLatin1(ADD_DETECT_QSS));
    learned->hide();
    layout->addWidget(learned);

    known_size = new QLabel(QString(), this);
    known_size->setStyleSheet(QStringLiteral("color:#94a3b8"));
    known_size->hide();
    layout->addWidget(known_size);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Ok, this);
    // Called before the button box joins the layout, so the schedule row lands above the buttons.
    _build_start_choices(layout, buttons);
    layout->addWidget(buttons);

    _timer = new QTimer(this);
    // start() on a running timer begins the wait anew. Edits at 0, 200 and 400 ms therefore give
    // one probe, at about 900 ms, instead of three.
    _timer->setSingleShot(true);
    _timer->setInterval(500);

    connect(url, &QLineEdit::textChanged, this, &AddDownloadDialog::_url_changed);
    connect(url, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Queued: the field must not be left in the middle of its own change.
        if (has_several_lines(text.toStdString()))
            QTimer::singleShot(0, this, [this, text] {
                // _url_changed sees the same text first and may have started the timer; stopping
                // it keeps a closing dialog from sending a probe.
                _timer->stop();
                // Emitted before reject(), so directly connected receivers have the links before
                // they learn that the dialog was cancelled.
                Q_EMIT several_links(text);
                reject();
            });
    });
    // textEdited reports edits by the user and not setText, so the dialog's own proposals do not
    // set the flag. With textChanged the first proposal would already block the later ones.
    connect(path, &QLineEdit::textEdited, this, [this] { _user_changed_path = true; });
    connect(_timer, &QTimer::timeout, this, &AddDownloadDialog::_probe_async);
    connect(browse, &QPushButton::clicked, this, &AddDownloadDialog::_browse);
    // Leads to _validate and not straight to accept(), so wrong input can keep the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &AddDownloadDialog::_validate);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

AddDownloadDialog::~AddDownloadDialog()
{
    // A probe may still be waiting on the network. Its QThread is our child and
    // must not be destroyed while it runs, and blocking here would freeze the
    // window for up to the probe's time-outs. So the thread leaves our care:
    // its own finished -> deleteLater connections remove thread and worker, and
    // the worker's connections to our slots die with us.
    for (QThread* thread : std::as_const(_threads_alive)) {
        // Must happen in the destructor's body: the base class deletes the remaining children
        // after it.
        thread->setParent(nullptr);
    }
}

QString AddDownloadDialog::default_folder(const QString& home, const QString& download_folder)
{
    // The constructor uses the same helper, so a caller without a dialog gets the folder a dialog
    // would propose.
    return default_folder_of(home, download_folder);
}

AddDownloadDialog::Values AddDownloadDialog::values() const
{
    // The time is handed over only for a scheduled start; otherwise the string is empty, whatever
    // the disabled field shows.
    const bool scheduled = start_ == Start::Scheduled;
    return Values{url->text().trimmed(), path->text().trimmed(), threads->currentData().toInt(), start_,
                  scheduled ? ScheduleDialog::iso_of(when) : QString()};
}

void AddDownloadDialog::_build_start_choices(QVBoxLayout* layout, QDialogButtonBox* buttons)
{
    // The schedule row, as the Schedule command asks for it.
    auto* row = new QHBoxLayout();
    schedule = new QCheckBox(QStringLiteral("Start at:"), this);
    schedule->setStyleSheet(QString::fromLatin1(CHECKBOX_QSS));
    when = ScheduleDialog::make_when(this);
    // Matches the unticked box; _schedule_toggled runs only on a change and would not set this
    // first state.
    when->setEnabled(false);
    row->addWidget(schedule);
    row->addWidget(when);
    row->addStretch(1);
    layout->addLayout(row);

    // The default (Ok, Enter) waits its turn, which is at once while fewer
    // than the limit run; "Start now" goes beyond it.
    add_to_queue = buttons->button(QDialogButtonBox::Ok);
    add_to_queue->setText(QStringLiteral("Add to queue"));
    add_to_queue->setIcon(QIcon()); // like the two beside it, which have none
    start_now = buttons->addButton(QStringLiteral("Start now"), QDialogButtonBox::AcceptRole);
    add_paused = buttons->addButton(QStringLiteral("Add paused"), QDialogButtonBox::AcceptRole);
    // clicked comes before accepted: the choice is known when _validate runs.
    connect(buttons, &QDialogButtonBox::clicked, this, [this](QAbstractButton* b) {
        // Cancel matches none of the three and leaves start_ as it was. The buttons are compared
        // by pointer, so their changing texts do not matter.
        if (b == start_now)
            start_ = Start::Now;
        else if (b == add_paused)
            start_ = Start::Paused;
        else if (b == add_to_queue)
            start_ = schedule->isChecked() ? Start::Scheduled : Start::Queue;
    });
    connect(schedule, &QCheckBox::toggled, this, &AddDownloadDialog::_schedule_toggled);
}

void AddDownloadDialog::_schedule_toggled(bool on)
{
    when->setEnabled(on);
    // A time chosen leaves one way to add: at that time.
    start_now->setVisible(!on);
    add_paused->setVisible(!on);
    // Only the text changes: it stays the same button, and the clicked handler reads the box to
    // tell Scheduled from Queue.
    add_to_queue->setText(on ? QStringLiteral("Schedule") : QStringLiteral("Add to queue"));
}

ProbeResult AddDownloadDialog::known() const
{
    // An answer counts only for the URL it was asked for, so an edit after the probe makes it
    // void. A failed probe stores no answer, and the prefilled name and size are returned then as
    // well.
    if (answer_ && answered_url_ == url->text().trimmed())
        return *answer_;
    ProbeResult hint;
    hint.filename = prefill_name_.toStdString();
    hint.total_size = prefill_size_;
    return hint;
}

void AddDownloadDialog::prefill(const QString& url_text, const QString& name, qint64 size)
{
    prefill_name_ = name;
    prefill_size_ = size;
    // textChanged fires inside setText, so _url_changed has proposed the URL's own name and
    // started the timer before the lines below run. Proposing the given name first would let the
    // URL's name overwrite it.
    url->setText(url_text);
    // The name is one plain file name already; it replaces what the URL alone
    // suggested, and the server's own name still wins when the probe answers.
    if (!name.isEmpty() && !_user_changed_path) {
        _propose(name, QStringLiteral("Detected: %1").arg(name));
    }
    if (size > 0) {
        known_size->setText(QStringLiteral("Size: %1").arg(fmt_size(static_cast<double>(size))));
        known_size->show();
    }
}

void AddDownloadDialog::_show_detected(const QString& text)
{
    // The missing default folder stays told below whatever was detected.
    detect->setText(folder_note_.isEmpty() ? text : text + QLatin1Char('\n') + folder_note_);
}

void AddDownloadDialog::_url_changed(const QString& text)
{
    const QString trimmed = text.trimmed();
    // A half-typed address leaves the path and the label as they are. A timer already running is
    // not stopped; _probe_async tests the text again.
    if (!is_supported_url(trimmed.toStdString())) {
        return;
    }
    const QString name = url_file_name(trimmed);
    // A first guess that shows at once, while the server's answer is still to come.
    if (!name.isEmpty() && !_user_changed_path) {
        _propose(name, QStringLiteral("Detected: %1").arg(name));
    }
    _timer->start();
}

void AddDownloadDialog::_probe_async()
{
    // Read afresh, because the text may have changed since the timer was started, through an edit
    // that _url_changed turned away.
    const QString trimmed = url->text().trimmed();
    if (!is_supported_url(trimmed.toStdString())) {
        return;
    }
    _show_detected(QStringLiteral("Detecting file name from server…"));
    learned->hide(); // what an earlier URL's answer said is no news of this one

    auto* thread = new QThread(this);
    // Created without a parent, since an object with a parent cannot be moved to another thread;
    // the deleteLater connection below frees it.
    auto* worker = new ProbeWorker(trimmed, network_);
    worker->moveToThread(thread);

    // The worker lives in the new thread, so run is executed there, while the slots of the dialog
    // run in the GUI thread.
    connect(thread, &QThread::started, worker, &ProbeWorker::run);
    connect(worker, &ProbeWorker::finished, this, &AddDownloadDialog::_probe_done);
    connect(worker, &ProbeWorker::failed, this, &AddDownloadDialog::_probe_failed);
    connect(worker, &ProbeWorker::answered, this, [this](const QString& u, const ProbeResult& p, const QString& error) {
        // Stored even if the field has moved on, since known() makes its own comparison; only the
        // label needs the check that follows.
        answered_url_ = u;
        answer_ = error.isEmpty() ? std::optional<ProbeResult>(p) : std::nullopt;
        if (u != url->text().trimmed())
            return;
        learned->setText(error.isEmpty() ? probe_findings(u, p) : probe_failure_words(error));
        // Set on each answer, so the warning colour of an earlier failure does not stay on a good
        // result.
        learned->setStyleSheet(QString::fromLatin1(error.isEmpty() ? ADD_DETECT_QSS : WARNING_TEXT_QSS));
        // Keeps the transport's own words within reach; on success the error is empty, which
        // clears an older tooltip.
        learned->setToolTip(error);
        learned->show();
    });
    // Either outcome ends the thread's event loop; without quit the thread would never finish and
    // neither object would be deleted.
    connect(worker, &ProbeWorker::finished, thread, &QThread::quit);
    connect(worker, &ProbeWorker::failed, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // deleteLater only posts the deletion, so this entry is gone before the thread is, and the
    // destructor meets no pointer to a deleted thread.
    connect(thread, &QThread::finished, this, [this, thread] { _threads_alive.removeOne(thread); });

    // A new probe does not stop an older one, so several may run at once; comparing URLs sorts out
    // their answers.
    _threads_alive.append(thread);
    thread->start();
}

void AddDownloadDialog::_probe_done(const QString& probed_url, const QString& filename)
{
    // A late answer for an earlier text is dropped, or it would put the wrong name on the current
    // URL.
    if (probed_url != url->text().trimmed()) {
        return;
    }
    const QString detected = QStringLiteral("Detected from server: %1").arg(filename);
    if (!_user_changed_path) {
        _propose(filename, detected);
    } else {
        // The user's path stands; the server's name is only told.
        _show_detected(detected);
    }
}

// Changes the label only: a name already proposed stays in the path field.
void AddDownloadDialog::_probe_failed(const QString& probed_url)
{
    if (probed_url != url->text().trimmed()) {
        return;
    }
    const QString name = url_file_name(probed_url);
    _show_detected(name.isEmpty() ? QStringLiteral("File name will be resolved when download starts.")
                                   : QStringLiteral("Using URL file name: %1").arg(name));
}

void AddDownloadDialog::_browse()
{
    const QString chosen =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save Download As"), path->text(),
                                     QString::fromStdString(save_dialog_filter()));
    // An empty result means the file dialog was cancelled, so the path and the flag stay as they
    // were.
    if (chosen.isEmpty()) {
        return;
    }
    // setText emits no textEdited, so the flag is set by hand; without it the next probe answer
    // would overwrite the chosen path.
    _user_changed_path = true;
    path->setText(chosen);
}

void AddDownloadDialog::_validate()
{
    const QString typed = url->text().trimmed();
    // No row for an address that names no server: it could only fail.
    if (!is_supported_url(typed.toStdString()) || QUrl(typed).host().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Invalid URL"),
                             QStringLiteral("Enter a valid HTTP or HTTPS URL."));
        return;
    }
    const QString destination = path->text().trimmed();
    if (destination.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Missing path"),
                             QStringLiteral("Choose where the file should be saved."));
        return;
    }
    std::error_code ec;
    // Given ec, status reports trouble without throwing. A path that is missing or cannot be
    // examined makes exists() false and passes, since a new file is the normal case; what is
    // refused is something like a device or a pipe.
    const auto st = std::filesystem::status(std::filesystem::path(destination.toStdU16String()), ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_directory(st)
        && !std::filesystem::is_regular_file(st)) {
        QMessageBox::warning(this, QStringLiteral("Invalid destination"),
                             QStringLiteral("Choose a valid file or folder destination."));
        return;
    }
    // Comes last, so the user is asked about replacing only when all else would be accepted.
    if (!_confirm_replace()) {
        return;
    }
    accept();
}

// Overwrites the path field without asking, so callers check _user_changed_path first.
void AddDownloadDialog::_propose(const QString& name, const QString& detected)
{
    const std::filesystem::path folder(_default_folder.toStdU16String());
    const std::filesystem::path free = Destination::free_path(folder, name.toStdString());
    const QString free_name = QString::fromStdU16String(free.filename().u16string());
    // Built from _default_folder's own text to keep its native form; only the file name is taken
    // from the free path.
    path->setText(_default_folder + QDir::separator() + free_name);
    // arg() works on the literal alone, so a "%1" inside the detected text is left as it is, and
    // the two-argument form fills both places in one pass.
    _show_detected(free_name == name ? detected
                                     : detected + QStringLiteral("\n%1 exists; saving as %2").arg(name, free_name));
}

// The flag is decided anew on each try, so an earlier agreement to replace does not carry over to
// a path entered later.
bool AddDownloadDialog::_confirm_replace()
{
    // A name the dialog proposed never replaces a file: the engine takes the
    // next free name should it be taken by then.
    typed_destination_ = false;
    if (!_user_changed_path) {
        return true;
    }
    const QString destination = path->text().trimmed();
    const QFileInfo info(destination); // a link: what it points to
    // A folder or a path not yet in use has nothing to replace, so no question is asked, yet it
    // still counts as typed.
    if (!info.exists() || !info.isFile()) {
        typed_destination_ = true;
        return true;
    }
    const std::filesystem::path typed(destination.toStdU16String());
    // The search runs in the folder the user typed, not the default one. The path goes through
    // UTF-16 and the name is passed as UTF-8, which keeps letters outside ASCII intact.
    const std::filesystem::path free =
        Destination::free_path(typed.parent_path(), QString::fromStdU16String(typed.filename().u16string()).toStdString());
    const QString free_name = QString::fromStdU16String(free.filename().u16string());
    QMessageBox box(QMessageBox::Question, QStringLiteral("Replace File — ZAVRI"),
                    QStringLiteral("A file of this name exists (%1, %2)")
                        .arg(fmt_size(static_cast<double>(info.size())),
                             info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QDir::toNativeSeparators(destination));
    QPushButton* replace = box.addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
    QPushButton* save_as = box.addButton(QStringLiteral("Save as %1").arg(free_name), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    // Enter takes the choice that leaves the existing file alone.
    box.setDefaultButton(save_as);
    box.exec();
    if (box.clickedButton() == replace) {
        typed_destination_ = true;
        return true;
    }
    if (box.clickedButton() == save_as) {
        // typed_destination_ stays false here, because the free name is the dialog's choice and no
        // agreement to replace a file.
        path->setText(QString::fromStdU16String(free.u16string()));
        return true;
    }
    // Cancel, Escape and closing the box all end here, and _validate then returns without
    // accepting.
    return false;
}

} // namespace zavri
