/*
 * Shows the stored settings in tabbed controls and writes them back on Save. The constructor loads
 * the file into data, and the helpers below turn each entry into something its control can show.
 * save() checks the proxy, copies the controls into data, updates the autostart entry, writes the
 * file and only then closes the dialog. Entries without a control stay in data and are passed on
 * to save_settings as they were loaded. The browser tab works apart from Save: installing the
 * native host takes effect on the click, and _show_browsers redraws the browser lines from home_
 * and seen_.
 */
#include "ui/SettingsDialog.h"

#include "core/Autostart.h"
#include "core/Preferences.h"
#include "core/browser_hosts.h"
#include "core/proxy.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace zavri {

namespace {

constexpr int MAXHOST_MIN = Preferences::MAX_PER_HOST_MIN;
constexpr int MAXHOST_MAX = Preferences::MAX_PER_HOST_MAX;

// A hand-edited file may hold a value of another type; a control that cannot
// show it shows the setting's default instead (and Save then stores that).
const Settings& shown(const Settings& data, const char* key, bool (Settings::*right_type)() const noexcept)
{
    // right_type points to one of the Settings type tests and is called on the entry found. A
    // missing key takes the same way out as a wrong type. The result is a reference that may point
    // into data, so data must outlive its use.
    const auto it = data.find(key);
    return it != data.end() && ((*it).*right_type)() ? *it : DEFAULTS()[key];
}

bool as_bool(const Settings& data, const char* key)
{
    // The type is tested before get, which throws when the entry holds another type.
    return shown(data, key, &Settings::is_boolean).get<bool>();
}

QString as_text(const Settings& data, const char* key)
{
    return QString::fromStdString(shown(data, key, &Settings::is_string).get<std::string>());
}

// Returns the index of a combo entry, not a number of threads. The combo must already be filled,
// because the stored number is looked up in the entries' data.
int as_threads(const Settings& data, const QComboBox* combo)
{
    const Settings& value = shown(data, "default_threads", &Settings::is_number_integer);
    // The range is tested in the number's own 64-bit type, since get<int> would narrow first:
    // 4294967300 would turn into 4 and look like a valid choice. Unsigned and signed values are
    // read separately so that neither is converted wrongly.
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 64
                                                     : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 64;
    // findData gives -1 for a number within 0 to 64 that has no entry. That case and the
    // out-of-range one both end at index 0, the Auto entry.
    const int index = in_range ? combo->findData(value.get<int>()) : -1;
    return index >= 0 ? index : 0;
}

int as_maxhost(const Settings& data)
{
    // The number is held as a double until it has been clamped, because converting a double too
    // large for int is undefined. A fraction within the range is cut off by the final cast.
    const auto it = data.find("max_threads_per_host");
    std::optional<double> number = it == data.end() ? std::nullopt : settings_number(*it);
    if (!number)
        number = settings_number(DEFAULTS()["max_threads_per_host"]);
    // A number outside the range shows as the nearest bound.
    return static_cast<int>(std::clamp(*number, double{MAXHOST_MIN}, double{MAXHOST_MAX}));
}

} // namespace

// settings_path is read by load_settings before it is moved from. Members initialise in the order
// of their declaration, so data has to be declared ahead of settings_path_. autostart may be null;
// otherwise it must outlive the dialog's use of it in save().
SettingsDialog::SettingsDialog(QWidget* parent, std::filesystem::path settings_path, const Autostart* autostart,
                               std::filesystem::path home)
    : QDialog(parent), data(load_settings(settings_path)), settings_path_(std::move(settings_path)),
      autostart_(autostart)
{
    setWindowTitle(QStringLiteral("ZAVRI Settings"));
    resize(650, 520);

    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    // General
    auto* general = new QWidget(tabs);
    auto* general_form = new QFormLayout(general);
    // Stored as `start_with_windows` everywhere; named for what it does here.
#ifdef _WIN32
    start = new QCheckBox(QStringLiteral("Launch ZAVRI when Windows starts"), general);
#else
    start = new QCheckBox(QStringLiteral("Start ZAVRI when I log in"), general);
#endif
    clip = new QCheckBox(QStringLiteral("Monitor clipboard for downloadable URLs"), general);
    notify = new QCheckBox(QStringLiteral("Show download notifications"), general);
    // The entry itself tells, not what was stored: it may have been removed.
    start->setChecked(autostart_ != nullptr ? autostart_->enabled() : as_bool(data, "start_with_windows"));
    clip->setChecked(as_bool(data, "clipboard_monitor"));
    notify->setChecked(as_bool(data, "notifications"));
    general_form->addRow(start);
    general_form->addRow(clip);
    general_form->addRow(notify);
    tabs->addTab(general, QStringLiteral("General"));

    // Downloads
    auto* downloads = new QWidget(tabs);
    auto* downloads_form = new QFormLayout(downloads);
    // Created without a parent; adding it to the form below hands over its ownership.
    auto* folder_row = new QHBoxLayout();
    folder = new QLineEdit(as_text(data, "download_folder"), downloads);
    auto* browse_button = new QPushButton(QStringLiteral("Browse…"), downloads);
    folder_row->addWidget(folder);
    folder_row->addWidget(browse_button);
    downloads_form->addRow(QStringLiteral("Default folder:"), folder_row);
    threads = new QComboBox(downloads);
    // Each entry carries its number as item data, with 0 for Auto. Auto has to stay first, because
    // as_threads falls back to index 0.
    threads->addItem(QStringLiteral("Auto (recommended)"), 0);
    for (const int n : THREAD_CHOICES) {
        threads->addItem(QString::number(n), n);
    }
    threads->setItemDelegate(new QStyledItemDelegate(threads)); // pop-up follows the theme's ::item rules
    threads->setCurrentIndex(as_threads(data, threads));
    downloads_form->addRow(QStringLiteral("Default threads:"), threads);
    // Both forms must already be set on their pages, since the new controls take the form's parent
    // widget as their own parent. Called after the other rows, it puts its fields last on each
    // page.
    _add_later_fields(general_form, downloads_form);
    tabs->addTab(downloads, QStringLiteral("Downloads"));

    // Browser Integration
    auto* browser = new QWidget(tabs);
    auto* browser_layout = new QVBoxLayout(browser);
    integration = new QCheckBox(QStringLiteral("Enable advanced browser integration"), browser);
    integration->setChecked(as_bool(data, "browser_integration"));
    browser_layout->addWidget(integration);
    // Stays hidden until set_browser_state reports an error.
    listen_state = new QLabel(browser);
    listen_state->setWordWrap(true);
    listen_state->hide();
    browser_layout->addWidget(listen_state);
    browser_layout->addWidget(new QLabel(QStringLiteral("Browsers that hand their downloads to ZAVRI:"), browser));
    // Without a given home, the folder two levels above the settings file is used:
    // /a/b/settings.json gives /a.
    if (home.empty())
        home = settings_path_.parent_path().parent_path();
    home_ = home;
    // One line per browser whose host manifest ZAVRI writes.
    for (std::size_t i = 0; i < browser_host_targets(home_).size(); ++i) {
        // The labels start empty and are matched to their browsers by position alone, so they must
        // be appended in the order browser_host_targets returns.
        auto* row = new QLabel(browser);
        row->setWordWrap(true);
        browser_layout->addWidget(row);
        browsers.append(row);
    }
    auto* note = new QLabel(QStringLiteral("The ZAVRI extension in the browser hands each download over through "
                                           "the native host; a browser without the host manifest keeps its "
                                           "downloads."),
                            browser);
    note->setWordWrap(true);
    browser_layout->addWidget(note);
    install_hosts = new QPushButton(QStringLiteral("Install the native host for these browsers"), browser);
    browser_layout->addWidget(install_hosts, 0, Qt::AlignLeft);
    hosts = new QLabel(browser);
    hosts->setWordWrap(true);
    browser_layout->addWidget(hosts);
    connect(install_hosts, &QPushButton::clicked, this, &SettingsDialog::install_native_host);
    // Gives the labels their first text; home_ and the list of labels must be ready by now.
    _show_browsers();
    browser_layout->addStretch(1);
    tabs->addTab(browser, QStringLiteral("Browser Integration"));

    // Connections
    auto* connections = new QWidget(tabs);
    auto* connections_form = new QFormLayout(connections);
    maxhost = new QSpinBox(connections);
    // The range comes before the value, because a spin box forces a value into the range it has at
    // that moment.
    maxhost->setRange(MAXHOST_MIN, MAXHOST_MAX);
    maxhost->setValue(as_maxhost(data));
    connections_form->addRow(QStringLiteral("Max connections per host:"), maxhost);
    proxy = new QLineEdit(as_text(data, "proxy"), connections);
    connections_form->addRow(QStringLiteral("Proxy:"), proxy);
    // Why Save refused the proxy text, right under it; gone once it is edited.
    proxy_error = new QLabel(connections);
    proxy_error->setWordWrap(true);
    proxy_error->setStyleSheet(QString::fromLatin1(WARNING_TEXT_QSS));
    proxy_error->hide();
    connections_form->addRow(QString(), proxy_error);
    // textEdited fires for the user's typing but not for setText, so only a real edit clears the
    // message.
    connect(proxy, &QLineEdit::textEdited, proxy_error, &QLabel::hide);
    // Shown as the program reads them: out of range as the nearest bound.
    const Preferences read = Preferences::from(data);
    retries = new QSpinBox(connections);
    retries->setRange(0, Preferences::RETRIES_MAX);
    retries->setValue(read.retries);
    retries->setToolTip(QStringLiteral("How often a download that failed for a reason that may pass (the network, "
                                       "a server in trouble) is tried again before it counts as failed"));
    connections_form->addRow(QStringLiteral("Retries:"), retries);
    retry_delay = new QSpinBox(connections);
    retry_delay->setRange(Preferences::RETRY_DELAY_MIN, Preferences::RETRY_DELAY_MAX);
    retry_delay->setSuffix(QStringLiteral(" s"));
    retry_delay->setValue(read.retry_delay);
    retry_delay->setToolTip(QStringLiteral("The wait before the first retry; each later one waits twice as long, "
                                           "at most 5 minutes"));
    connections_form->addRow(QStringLiteral("Retry delay:"), retry_delay);
    // The switch takes the label's place in the row. It is stored apart from the number, so
    // turning the limit off keeps the chosen speed.
    limit_on = new QCheckBox(QStringLiteral("Limit all downloads together to"), connections);
    limit_on->setChecked(read.speed_limit_enabled);
    limit = new QSpinBox(connections);
    // Set after the value, this would be too late: 500 would already have been cut to the spin
    // box's default maximum of 99.
    limit->setRange(Preferences::SPEED_LIMIT_MIN, Preferences::SPEED_LIMIT_MAX);
    limit->setSuffix(QStringLiteral(" KB/s"));
    limit->setValue(read.speed_limit);
    limit->setToolTip(QStringLiteral("Also switched on and off from the main window's footer; a download's own "
                                     "limit is in its Properties and its context menu"));
    connections_form->addRow(limit_on, limit);
    tabs->addTab(connections, QStringLiteral("Connections"));

    buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);

    // The search goes through all levels of children but finds only what exists already, so it has
    // to follow the building of every page, _add_later_fields included.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        box->setStyleSheet(QString::fromLatin1(CHECKBOX_QSS));

    connect(browse_button, &QPushButton::clicked, this, &SettingsDialog::browse);
    // Save leads to save() and not straight to accept, so that a refused or failed save can leave
    // the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Adds one row to each of the two forms. The tray is taken up separately by set_tray_available,
// which may disable the check box and change its tick.
void SettingsDialog::_add_later_fields(QFormLayout* general_form, QFormLayout* downloads_form)
{
    keep_running = new QCheckBox(QStringLiteral("Keep downloading when the window is closed"),
                                 general_form->parentWidget());
    keep_running->setChecked(as_bool(data, "keep_downloading_when_closed"));
    keep_running->setToolTip(QStringLiteral("Closing the window leaves ZAVRI in the system tray while downloads run."));
    general_form->addRow(keep_running);

    at_once = new QSpinBox(downloads_form->parentWidget());
    at_once->setRange(Preferences::AT_ONCE_MIN, Preferences::AT_ONCE_MAX);
    // Read as the window reads it: out of range as the nearest bound.
    at_once->setValue(Preferences::from(data).downloads_at_once);
    at_once->setToolTip(QStringLiteral("More downloads wait as \"Queued\" and start in turn as others end."));
    downloads_form->addRow(QStringLiteral("Downloads at once:"), at_once);
}

// Only fills data; save() writes the file afterwards.
void SettingsDialog::_save_later_fields()
{
    data["downloads_at_once"] = at_once->value();
    // Without a tray the box is unticked just for display. Storing that would overwrite the choice
    // the user made on a desktop that has one.
    if (tray_available_)
        data["keep_downloading_when_closed"] = keep_running->isChecked();
}

void SettingsDialog::set_tray_available(bool available)
{
    tray_available_ = available;
    keep_running->setEnabled(available);
    if (available) {
        // Taken from data again, because an earlier call without a tray has unticked the box. A
        // tick the user has not saved yet is replaced too.
        keep_running->setChecked(as_bool(data, "keep_downloading_when_closed"));
        return;
    }
    keep_running->setChecked(false);
    keep_running->setToolTip(
        QStringLiteral("This desktop has no system tray: closing the window pauses the downloads."));
}

void SettingsDialog::browse()
{
    // An empty field opens the chooser at Downloads in the user's home, otherwise at the folder
    // typed so far.
    const QString start_dir = folder->text().isEmpty()
        ? QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")))
        : folder->text();
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Default Download Folder"), start_dir);
    // An empty result means the chooser was cancelled, and the field keeps its text. A chosen
    // folder changes only the field until Save.
    if (!chosen.isEmpty()) {
        folder->setText(QDir::toNativeSeparators(chosen));
    }
}

void SettingsDialog::save()
{
    // A proxy the engine would refuse is refused here, by the same rule,
    // before anything is written: the dialog stays open with the reason.
    try {
        (void)curl_proxy(proxy->text().toStdString());
    } catch (const std::exception& e) {
        proxy_error->setText(QString::fromStdString(e.what()));
        proxy_error->show();
        // The user may have pressed Save on another tab. setCurrentWidget needs the page itself,
        // which is the proxy field's parent.
        if (auto* tabs = findChild<QTabWidget*>())
            tabs->setCurrentWidget(proxy->parentWidget());
        proxy->setFocus();
        proxy->selectAll();
        return;
    }
    // From here on data holds the new values even if a later step fails. The controls keep them as
    // well, so another Save simply copies them again.
    data["start_with_windows"] = start->isChecked();
    data["clipboard_monitor"] = clip->isChecked();
    data["notifications"] = notify->isChecked();
    data["download_folder"] = folder->text().toStdString();
    // The entry's data is stored, not its index or its text: Auto is saved as 0.
    data["default_threads"] = threads->currentData().toInt();
    data["browser_integration"] = integration->isChecked();
    data["max_threads_per_host"] = maxhost->value();
    data["proxy"] = proxy->text().toStdString();
    _save_later_fields();
    data["retries"] = retries->value();
    data["retry_delay"] = retry_delay->value();
    data["speed_limit_enabled"] = limit_on->isChecked();
    data["speed_limit"] = limit->value();
    if (autostart_ != nullptr) {
        try {
            // A ticked box always sets the entry, even if it is already enabled. An unticked one
            // calls set_enabled only when there is an entry to remove, so users who never had one
            // cause no change here.
            if (start->isChecked() || autostart_->enabled())
                autostart_->set_enabled(start->isChecked());
        } catch (const std::exception& e) {
            // Returning before the file is written keeps the stored start_with_windows from
            // recording a change that failed.
            QMessageBox::warning(this, QStringLiteral("ZAVRI Settings"), QString::fromStdString(e.what()));
            return;
        }
    }
    try {
        save_settings(data, settings_path_);
    } catch (const std::exception& e) {
        // This message is decoded with the local 8-bit encoding, unlike the ones above, which are
        // read as UTF-8.
        QMessageBox::warning(this, QStringLiteral("ZAVRI Settings"),
                             QStringLiteral("The settings could not be saved.\n\n%1")
                                 .arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    // Reached only when neither the autostart step nor the file has failed, so an accepted dialog
    // means the settings were written.
    accept();
}

// Builds the path of the host program next to the running executable. It does not check that the
// file exists.
std::filesystem::path SettingsDialog::default_host_exe()
{
#ifdef _WIN32
    const QString exe = QStringLiteral("zavri-host.exe");
#else
    const QString exe = QStringLiteral("zavri-host");
#endif
    const QByteArray path = QDir(QCoreApplication::applicationDirPath()).filePath(exe).toUtf8();
    // Passing the bytes as char8_t tells the path that they are UTF-8. A plain char string would
    // be read in the system's narrow encoding on Windows, which breaks folder names with other
    // letters.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

void SettingsDialog::set_browser_state(const QString& listen_error, std::map<QString, QDateTime> seen)
{
    // The text is set even when there is no error; the label is then hidden, so it does not show
    // with empty brackets.
    listen_state->setText(QStringLiteral("Browser hand-offs are off: the window's socket could not be opened (")
                          + listen_error + QStringLiteral(")."));
    listen_state->setVisible(!listen_error.isEmpty());
    // Replaces the whole map: a browser family missing from the new one goes back to "not heard
    // from".
    seen_ = std::move(seen);
    _show_browsers();
}

// Acts at once on home_ and host_exe, without waiting for Save, and Cancel does not undo it.
void SettingsDialog::install_native_host()
{
    QStringList failed;
    // Goes through all results, so one browser's failure does not hide another's. Two failures
    // read "Not installed for A: reason; B: reason".
    for (const BrowserHostChange& change : install_browser_host(home_, host_exe)) {
        if (!change.error.empty())
            failed << QStringLiteral("%1: %2").arg(QString::fromStdString(change.browser),
                                                   QString::fromStdString(change.error));
    }
    hosts->setText(failed.isEmpty() ? QStringLiteral("The native host is installed for every browser listed.")
                                    : QStringLiteral("Not installed for ") + failed.join(QStringLiteral("; ")));
    // Asks for the state of each manifest again, so the lines show what is there now, after
    // failures as well.
    _show_browsers();
}

void SettingsDialog::_show_browsers()
{
    const std::vector<BrowserHostTarget> targets = browser_host_targets(home_);
    // The labels were made once in the constructor while the targets are fetched anew, so the loop
    // stops at the shorter of the two.
    for (std::size_t i = 0; i < targets.size() && i < static_cast<std::size_t>(browsers.size()); ++i) {
        const BrowserHostTarget& t = targets[i];
        // Contact is recorded per family, not per browser. Every target without the firefox flag
        // shares the "chromium" entry, and so they all show the same time.
        const auto heard = seen_.find(t.firefox ? QStringLiteral("firefox") : QStringLiteral("chromium"));
        const QString extension = heard == seen_.end()
            ? QStringLiteral("extension not heard from since ZAVRI started")
            : QStringLiteral("extension connected (last heard from at %1)")
                  .arg(heard->second.toString(QStringLiteral("HH:mm:ss")));
        // The three values go into one arg call, which fills them in a single pass; a percent sign
        // and digit inside a name is not taken for a placeholder.
        browsers[static_cast<qsizetype>(i)]->setText(
            QStringLiteral("%1: host manifest %2; %3")
                .arg(QString::fromStdString(t.browser),
                     browser_host_installed(t) ? QStringLiteral("installed") : QStringLiteral("not installed"),
                     extension));
    }
}

} // namespace zavri
