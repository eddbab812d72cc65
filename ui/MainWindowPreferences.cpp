// The preferences at work in the window: proxy, per-host cap and retries for
// the downloads it starts, desktop notifications, the clipboard monitor. GUI
// thread only.
#include "ui/MainWindow.h"

#include "core/DownloadRecord.h"
#include "core/network.h"
#include "core/settings.h"
#include "core/utf8_path.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ClipboardWatcher.h"
#include "ui/DesktopNotifier.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

namespace zavri {

namespace {

// The name a notification shows for a download: its file's, else what the
// URL names, else the URL.
QString shown_name(const std::optional<DownloadRecord>& record, const QString& path)
{
    if (!path.isEmpty() && !QFileInfo(path).isDir() && !QFileInfo(path).fileName().isEmpty())
        return QFileInfo(path).fileName();
    if (record) {
        if (const auto name = filename_from_url(record->url))
            return QString::fromStdString(*name);
        return QString::fromStdString(record->url);
    }
    return QStringLiteral("Download");
}

} // namespace

void MainWindow::_wire_preferences()
{
    notifier = new DesktopNotifier(this);
    clipboard = new ClipboardWatcher(QGuiApplication::clipboard(), this);

    DownloadSignals* s = &c.signals;
    connect(s, &DownloadSignals::completed, this, [this](int id, const QString& final_path, double) {
        if (!notifier->enabled())
            return;
        std::optional<DownloadRecord> record;
        try {
            record = c.db.get(id);
        } catch (const std::exception&) {
        }
        qint64 size = record ? record->total_size : 0;
        if (size <= 0)
            size = QFileInfo(final_path).size();
        notifier->completed(shown_name(record, final_path), size);
    });
    connect(s, &DownloadSignals::failed, this, [this](int id, ErrorKind, const QString& message) {
        if (!notifier->enabled())
            return;
        std::optional<DownloadRecord> record;
        try {
            record = c.db.get(id);
        } catch (const std::exception&) {
        }
        const QString path = record ? QString::fromStdString(record->output_path) : QString();
        notifier->failed(shown_name(record, path), message);
    });
    connect(clipboard, &ClipboardWatcher::url_copied, this, &MainWindow::_copied);

    apply_preferences();
}

void MainWindow::apply_preferences()
{
    prefs = Preferences::from(load_settings(paths.SETTINGS_PATH));
    c.set_proxy(prefs.proxy.empty() ? network.proxy : prefs.proxy);
    c.host_limiter().set_max_per_origin(prefs.max_threads_per_host);
    c.set_max_running(prefs.downloads_at_once);
    RetryPolicy retry = c.retry_policy();
    retry.retries = prefs.retries;
    retry.first_delay = std::chrono::seconds(prefs.retry_delay);
    c.set_retry_policy(retry);
    c.set_global_speed_limit(prefs.speed_limit_enabled ? std::int64_t{prefs.speed_limit} * 1024 : 0);
    _show_speed_limit();
    notifier->set_enabled(prefs.notifications);
    clipboard->set_enabled(prefs.clipboard_monitor);
}

void MainWindow::_copied(const QString& url)
{
    // Not from inside the clipboard's signal: the dialog runs its own loop.
    QTimer::singleShot(0, this, [this, url] {
        QWidget* open = QApplication::activeModalWidget();
        if (open == nullptr) {
            add_url(url);
            return;
        }
        // A dialog of ours is open: a second one on top would only be in the
        // way. Unless it is an Add dialog for this very link, the link counts
        // as not seen, so that copying it again once the dialog is closed opens it.
        const auto* add = qobject_cast<const AddDownloadDialog*>(open);
        if (add == nullptr || add->url->text().trimmed() != url)
            clipboard->forget();
    });
}

} // namespace zavri
