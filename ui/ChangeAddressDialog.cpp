/*
 * Moves one download to a new address in steps: _ok probes the typed address, _answered has the
 * controller compare the answer with the download, _commit ends a live engine, and _move_and_start
 * changes the address and starts the download. An answer without differences goes on by itself;
 * one with differences is kept in differs_ and waits for a second press of OK. An edit drops both
 * kept answers and brings back the first state. The dialog accepts only at the end of
 * _move_and_start.
 */
#include "ui/ChangeAddressDialog.h"

#include "core/DownloadController.h"
#include "core/DownloadRecord.h"
#include "core/supported_url.h"
#include "ui/ProbeRunner.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace zavri {

namespace {

constexpr int ENDING_POLL_MS = 50;
constexpr int ENDING_POLLS = 600; // 30 s for a stopped engine to let go of its files

// The doubled ampersand shows as one; a single one would mark a keyboard shortcut.
const QString CHANGE_AND_RESUME = QStringLiteral("Change && Resume");
const QString START_FROM_ZERO = QStringLiteral("Start Again from Zero");

} // namespace

ChangeAddressDialog::ChangeAddressDialog(std::int64_t id, DownloadController& c, NetworkOptions probe_network,
                                         QWidget* parent, std::vector<std::string> headers)
    : QDialog(parent),
      id_(id),
      c_(c),
      probes_(new ProbeRunner(std::move(probe_network), 1, this)),
      headers_(std::move(headers))
{
    setWindowTitle(QStringLiteral("Change Address — ZAVRI"));
    setMinimumWidth(620);
    // Without a record the dialog still opens, with an empty name and an empty current address.
    const std::optional<DownloadRecord> record = c_.db.get(id_);
    const QString old_url = record ? QString::fromStdString(record->url) : QString();

    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(record ? path_name(QString::fromStdString(record->output_path)) : QString(), this);
    name->setStyleSheet(QString::fromLatin1(DETAILS_NAME_QSS));
    layout->addWidget(name);
    layout->addWidget(new QLabel(QStringLiteral("Current address"), this));
    auto* current = new QLineEdit(old_url, this);
    current->setReadOnly(true);
    current->setCursorPosition(0);
    layout->addWidget(current);
    layout->addWidget(new QLabel(QStringLiteral("New address"), this));
    url = new QLineEdit(this);
    url->setPlaceholderText(QStringLiteral("https://example.com/file.iso"));
    layout->addWidget(url);
    auto* tip = new QLabel(QStringLiteral("The download continues from its partial data when the new address "
                                          "gives the same file: the same size and version."),
                           this);
    tip->setWordWrap(true);
    tip->setStyleSheet(QString::fromLatin1(ADD_TIP_QSS));
    layout->addWidget(tip);
    state = new QLabel(QString(), this);
    state->setWordWrap(true);
    state->setTextFormat(Qt::PlainText);
    layout->addWidget(state);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Ok, this);
    ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(CHANGE_AND_RESUME);
    layout->addWidget(buttons);

    // OK leads to _ok and not to accept(), so the dialog stays open while the probe and the move
    // are under way.
    connect(buttons, &QDialogButtonBox::accepted, this, &ChangeAddressDialog::_ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(url, &QLineEdit::textEdited, this, &ChangeAddressDialog::_edited);
    connect(probes_, &ProbeRunner::answered, this, &ChangeAddressDialog::_answered);
}

void ChangeAddressDialog::check(const QString& text)
{
    // setText does not emit textEdited, so _edited has to be called by hand to drop the answers
    // for the previous address.
    url->setText(text);
    _edited();
    _ok();
}

void ChangeAddressDialog::_show(const QString& text, bool warning)
{
    state->setStyleSheet(QString::fromLatin1(warning ? WARNING_TEXT_QSS : ADD_DETECT_QSS));
    state->setText(text);
    // Room for every line told, without the user resizing the dialog.
    layout()->activate();
    adjustSize();
}

void ChangeAddressDialog::_edited()
{
    // Another address: whatever was learned of the last one no longer applies.
    differs_.reset();
    same_.reset();
    // With checking_ empty, an answer still on its way matches nothing and _answered drops it.
    checking_.clear();
    ok->setText(CHANGE_AND_RESUME);
    ok->setEnabled(true);
    _show(QString());
}

void ChangeAddressDialog::_ok()
{
    // A kept differing answer means the button now reads "Start Again from Zero": this press is
    // the consent, and no second probe is made.
    if (differs_) {
        _commit(false);
        return;
    }
    const QString text = url->text().trimmed();
    if (!is_supported_url(text.toStdString())) {
        QMessageBox::warning(this, QStringLiteral("Invalid URL"), QStringLiteral("Enter a valid HTTP or HTTPS URL."));
        return;
    }
    // Set before the probe starts, since _answered takes only the answer whose URL equals it.
    checking_ = text;
    ok->setEnabled(false);
    _show(QStringLiteral("Checking the new address…"));
    probes_->probe(text);
}

void ChangeAddressDialog::_answered(const QString& probed_url, const ProbeResult& probe, const QString& error)
{
    if (probed_url != checking_)
        return; // an answer for an address since edited
    checking_.clear();
    ok->setEnabled(true);
    if (!error.isEmpty()) {
        _show(QStringLiteral("The new address cannot be used: %1").arg(error), true);
        return;
    }
    std::vector<std::string> why;
    // On failure neither answer is kept and OK is already enabled again, so the next press probes
    // afresh.
    if (!guarded(this, [&] { why = c_.address_differences(id_, probe); }))
        return;
    if (why.empty()) {
        // Kept in a member because _commit may return while the engine is still ending;
        // _move_and_start reads it later.
        same_ = probe;
        _commit(true);
        return;
    }
    // Nothing is changed yet: this only arms the next press of OK, and an edit disarms it.
    differs_ = probe;
    QString text = QStringLiteral("The new address does not give the file the partial data came from:");
    for (const std::string& reason : why)
        text += QStringLiteral("\n• ") + QString::fromStdString(reason);
    text += QStringLiteral("\nStart again from zero? The partial data will be deleted.");
    _show(text, true);
    ok->setText(START_FROM_ZERO);
}

void ChangeAddressDialog::_commit(bool keep_partial)
{
    ok->setEnabled(false);
    // _move_and_start reads the field again after the wait, so its text must stay the address that
    // was probed.
    url->setReadOnly(true);
    if (!c_.engine(id_)) {
        _move_and_start(keep_partial);
        return;
    }
    // A paused engine still holds the download: it ends first, writing its
    // record one last time, and lets go of its files.
    _show(QStringLiteral("Stopping the download…"));
    if (!guarded(this, [&] { c_.stop(id_); })) {
        url->setReadOnly(false);
        ok->setEnabled(true);
        return;
    }
    ending_polls_ = 0;
    if (!ending_) {
        ending_ = new QTimer(this);
        ending_->setInterval(ENDING_POLL_MS);
    }
    // The timer is reused after a failed move, and its old handler holds the old keep_partial.
    // Without this, both handlers would run at each timeout.
    ending_->disconnect();
    connect(ending_, &QTimer::timeout, this, [this, keep_partial] {
        // Polls are counted only while the engine is there. The move goes ahead as soon as it is
        // gone, or at the 600th poll at the latest.
        if (c_.engine(id_) && ++ending_polls_ < ENDING_POLLS)
            return;
        // Stopped first, or the next timeout would start the move a second time.
        ending_->stop();
        _move_and_start(keep_partial);
    });
    ending_->start();
}

void ChangeAddressDialog::_move_and_start(bool keep_partial)
{
    // Relies on the callers' order: _commit(true) follows only after same_ is set, _commit(false)
    // only while differs_ is.
    const ProbeResult probe = keep_partial ? *same_ : *differs_;
    const std::string new_url = url->text().trimmed().toStdString();
    if (!guarded(this, [&] { c_.change_address(id_, new_url, probe, keep_partial); })) {
        // The record stays at its old address; another address may be tried.
        url->setReadOnly(false);
        // Also enables OK and clears both answers, so the next press probes again instead of
        // reusing this one.
        _edited();
        return;
    }
    // Set only once the move has succeeded, and before the start.
    if (!headers_.empty())
        c_.set_request_headers(id_, headers_);
    // The result is not looked at: the address has already changed, so the dialog closes even when
    // the start fails.
    guarded(this, [&] { c_.start(id_); });
    accept();
}

} // namespace zavri
