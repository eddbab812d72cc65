// The window's side of the browser link: the host's requests and the Add
// dialog that a hand-off opens. Everything here runs on the GUI thread.
//
// The rule that matters: the browser lets go of a download only when told
// "accepted", and that answer goes out only once ZAVRI holds the download
// (its first bytes on disk, or a row that waits for its turn). Everything
// else (a refusal, a failed probe, Cancel, the host giving up) is "declined",
// and the browser keeps its own download.
#include "ui/MainWindow.h"

#include "core/HandoffReply.h"
#include "core/HandoffServer.h"
#include "core/Preferences.h"
#include "core/handoff_socket.h"
#include "core/settings.h"
#include "core/url_display.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ProbeRunner.h"
#include "ui/format.h"

#include <QDir>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

namespace zavri {

namespace {

using json = nlohmann::ordered_json;

json declined(const std::string& reason)
{
    return {{"ok", false}, {"result", "declined"}, {"reason", reason}, {"message", "declined: " + reason}};
}

std::filesystem::path local_path(const QString& path)
{
    const QByteArray bytes = path.toUtf8();
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

bool MainWindow::listen_for_browser(QString* error)
{
    std::string why;
    const QString name = prepare_handoff_socket(paths.APP_DIR, local_path(qEnvironmentVariable("XDG_RUNTIME_DIR")),
                                                local_path(QDir::tempPath()), &why);
    QString failed = QString::fromStdString(why);
    if (!name.isEmpty() && browser->listen(name, &failed)) {
        browser_error.clear();
        browser_state->hide();
        return true;
    }
    browser_error = failed;
    browser_state->setText(QStringLiteral("Browser hand-offs are off"));
    browser_state->setToolTip(QStringLiteral("The browser's socket could not be opened: ") + failed);
    browser_state->show();
    if (error)
        *error = failed;
    return false;
}

void MainWindow::close_browser()
{
    if (!browser->listening())
        return;
    const QString name = recorded_handoff_socket(paths.APP_DIR);
    browser->close();
    remove_handoff_socket(paths.APP_DIR, name);
}

json MainWindow::browser_request(const json& request, HandoffReply* later)
{
    // Read on every request: the Settings dialog may have changed it.
    const bool integration = Preferences::from(load_settings(paths.SETTINGS_PATH)).browser_integration;

    const std::string type = request.value("type", std::string());
    const QString family = request.contains("browser") && request["browser"].is_string()
        ? QString::fromStdString(request["browser"].get<std::string>())
        : QString();
    if (family == QLatin1String("chromium") || family == QLatin1String("firefox"))
        browser_seen[family] = QDateTime::currentDateTime();
    if (type == "ping")
        return {{"ok", true}, {"type", "pong"}, {"version", APP_VERSION}, {"integration", integration},
                {"running", true}};
    if (type != "download")
        return {{"ok", false}, {"error", "unknown message type \"" + type + "\""}};
    if (!integration)
        return declined("integration is off");

    BrowserHandoff handoff;
    try {
        handoff = BrowserHandoff::from_message(request);
    } catch (const std::invalid_argument& e) {
        return declined(e.what());
    }
    // A request the host has stopped waiting for (the window was busy): the
    // browser kept that download, so no dialog may open for it now.
    if (handoff.expires_at_ms > 0 && handoff.expires_at_ms <= now_ms())
        return declined("ZAVRI answered too late");
    if (!handoff.id.empty() && !handoff_ids_.insert(handoff.id).second)
        return declined("this hand-off was answered before");
    const QString name = QString::fromStdString(handoff.filename.empty() ? url_for_display(handoff.url)
                                                                         : handoff.filename);
    if (!handoff.repeatable()) {
        const std::string why = "the browser's request was a " + handoff.method
            + " (a form, say), which ZAVRI cannot repeat";
        summary->setText(QStringLiteral("The browser keeps %1: %2").arg(name, QString::fromStdString(why)));
        return declined(why);
    }
    if (later == nullptr)
        return declined("no way to answer later");
    // Pending now; the probe and the dialog run from the event loop, so the
    // host's connection is never held by a modal dialog.
    QPointer<HandoffReply> reply(later);
    QTimer::singleShot(0, this, [this, handoff, reply] { _probe_for_browser(handoff, reply); });
    return {{"ok", true}, {"status", "pending"}};
}

void MainWindow::_probe_for_browser(const BrowserHandoff& handoff, const QPointer<HandoffReply>& reply)
{
    if (!reply || !reply->open())
        return; // the host gave up meanwhile
    const QString name = QString::fromStdString(handoff.filename.empty() ? url_for_display(handoff.url)
                                                                         : handoff.filename);
    const auto decline = [this, reply, name](const std::string& why) {
        summary->setText(QStringLiteral("The browser keeps %1: %2").arg(name, QString::fromStdString(why)));
        if (reply)
            reply->finish(declined(why));
    };
    // What can be taken is only what ZAVRI can ask for again: the server must
    // answer this request, with the browser's headers, as it did the browser.
    auto* runner = new ProbeRunner(_probe_network(handoff.header_lines(), handoff.credentials_origin()), 1, this);
    connect(reply.data(), &HandoffReply::closed, runner, &QObject::deleteLater);
    connect(runner, &ProbeRunner::answered, this,
            [this, runner, handoff, reply, decline](const QString&, const ProbeResult& probe, const QString& error) {
                runner->deleteLater();
                if (!reply || !reply->open())
                    return;
                if (!error.isEmpty())
                    return decline("ZAVRI's request failed: " + error.toStdString());
                if (handoff.size > 0 && probe.total_size > 0 && probe.total_size != handoff.size)
                    return decline("the server sends " + std::to_string(probe.total_size) + " bytes, the browser "
                                   + std::to_string(handoff.size));
                // The browser did not know the size: the threshold is judged now.
                if (handoff.size <= 0 && probe.total_size > 0 && probe.total_size < handoff.min_bytes)
                    return decline("smaller (" + fmt_size(static_cast<double>(probe.total_size)).toStdString()
                                   + ") than the size handed to ZAVRI");
                BrowserHandoff known = handoff;
                if (known.size <= 0)
                    known.size = probe.total_size;
                add_from_browser(known, reply);
            });
    runner->probe(QString::fromStdString(handoff.url));
}

void MainWindow::add_from_browser(const BrowserHandoff& handoff, const QPointer<HandoffReply>& reply)
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    const QString name = QString::fromStdString(handoff.filename.empty() ? url_for_display(handoff.url)
                                                                         : handoff.filename);
    summary->setText(QStringLiteral("Received from the browser: ") + name);

    // The dialog's own probe asks the server with the browser's headers too,
    // or a server that wants the cookies would refuse it.
    const std::vector<std::string> headers = handoff.header_lines();
    AddDownloadDialog* dialog = _add_dialog(headers, handoff.credentials_origin());
    dialog->prefill(QString::fromStdString(handoff.url), QString::fromStdString(handoff.filename), handoff.size);
    if (reply) {
        // The host stopped waiting: the browser keeps the download, and the
        // dialog for it closes.
        connect(reply.data(), &HandoffReply::closed, dialog, &QDialog::reject);
        // The time-out is the host's; this one only closes the dialog should
        // the host's closing never arrive, a little after it.
        if (handoff.expires_at_ms > 0)
            QTimer::singleShot(std::max<qint64>(handoff.expires_at_ms - now_ms(), 0) + 2000, dialog, [dialog, reply] {
                if (reply)
                    reply->finish(declined("no decision in time"));
                dialog->reject();
            });
    }
    const std::int64_t id = _add_with(dialog, headers, handoff.credentials_origin());
    if (!reply || !reply->open())
        return;
    if (id == 0) {
        summary->setText(QStringLiteral("The browser keeps ") + name);
        reply->finish(declined("not added in ZAVRI"));
        return;
    }
    if (!c.engine(id)) {
        // Waiting for its turn, paused or scheduled: the row holds it.
        reply->finish({{"ok", true}, {"result", "accepted"}});
        return;
    }
    // Started: the browser lets go once the first bytes are on disk, or keeps
    // the download when ZAVRI's ends without any.
    auto* watch = new QObject(reply.data());
    const auto answer = [watch, reply](const json& final_answer) {
        if (reply)
            reply->finish(final_answer);
        watch->deleteLater();
    };
    connect(&c.signals, &DownloadSignals::progress, watch, [id, answer](qint64 of, qint64 downloaded) {
        if (of == id && downloaded > 0)
            answer({{"ok", true}, {"result", "accepted"}});
    });
    connect(&c.signals, &DownloadSignals::completed, watch, [id, answer](qint64 of) {
        if (of == id)
            answer({{"ok", true}, {"result", "accepted"}});
    });
    connect(&c.signals, &DownloadSignals::failed, watch, [id, answer](qint64 of, ErrorKind, const QString& message) {
        if (of == id)
            answer(declined("ZAVRI's download failed: " + message.toStdString()));
    });
    connect(&c.signals, &DownloadSignals::stopped, watch, [id, answer](qint64 of) {
        if (of == id)
            answer(declined("ZAVRI's download was stopped"));
    });
}

} // namespace zavri
