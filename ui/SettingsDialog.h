#pragma once
// The tabbed preferences dialog. GUI thread only; reads the settings file once
// when built and writes it only on Save.

#include "core/config.h"
#include "core/settings.h"

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QString>

#include <filesystem>
#include <map>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace zavri {

class Autostart;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    // autostart: the log-in entry that "Launch ZAVRI when Windows starts"
    // shows and that Save writes or removes; null: the box shows and stores
    // the setting only. home: where the browsers' host manifests are looked
    // for; empty: the home that holds the data folder of settings_path.
    explicit SettingsDialog(QWidget* parent = nullptr,
                            std::filesystem::path settings_path = default_app_paths().SETTINGS_PATH,
                            const Autostart* autostart = nullptr, std::filesystem::path home = {});

    Settings data; // everything load_settings returned, unknown keys included
    QCheckBox* start;
    QCheckBox* clip;
    QCheckBox* notify;
    QLineEdit* folder;
    QComboBox* threads;
    QCheckBox* integration;
    QSpinBox* maxhost;
    QLineEdit* proxy;
    QLabel* proxy_error; // why Save refused the proxy text; hidden otherwise
    QSpinBox* at_once; // downloads_at_once
    QSpinBox* retries;     // `retries`: attempts after a failure that may pass
    QSpinBox* retry_delay; // `retry_delay`: seconds before the first, doubling
    QCheckBox* limit_on;   // `speed_limit_enabled`: one limit over all downloads
    QSpinBox* limit;       // `speed_limit`: that limit, KiB per second
    QCheckBox* keep_running; // keep_downloading_when_closed

    // Without a system tray the window cannot keep downloading once closed:
    // the box is shown unticked and disabled, and Save keeps what was stored.
    void set_tray_available(bool available);
    // Public for tests.
    QTabWidget* tabs;
    QDialogButtonBox* buttons;
    // Browser Integration: one line per browser whose host manifest ZAVRI
    // writes (installed or not, and whether its extension reached the window),
    // the Install button and what it did, and why hand-offs are off.
    QList<QLabel*> browsers;
    QPushButton* install_hosts;
    QLabel* hosts;
    QLabel* listen_state; // hidden while the window's socket listens
    // What the Install button registers; the zavri-host beside this program.
    std::filesystem::path host_exe = default_host_exe();
    static std::filesystem::path default_host_exe();

    // The window's side: why its socket could not be opened (empty: it
    // listens), and when each browser family's extension last reached it.
    void set_browser_state(const QString& listen_error, std::map<QString, QDateTime> seen);

public Q_SLOTS:
    void browse();
    void save();
    void install_native_host();

private:
    // The fields of the preferences added after the first nine, each tab's
    // rows at its end.
    void _add_later_fields(QFormLayout* general_form, QFormLayout* downloads_form);
    void _save_later_fields();
    void _show_browsers();
    std::filesystem::path home_;
    std::map<QString, QDateTime> seen_;
    const std::filesystem::path settings_path_;
    const Autostart* autostart_;
    bool tray_available_ = true;
};

} // namespace zavri
