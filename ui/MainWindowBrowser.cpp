// The window's side of the browser link: the host's requests and the Add
// dialog that a hand-off opens. Everything here runs on the GUI thread.
#include "ui/MainWindow.h"

#include "core/HandoffServer.h"
#include "core/Preferences.h"
#include "core/settings.h"
#include "core/url_display.h"
#include "ui/AddDownloadDialog.h"

#include <QLabel>
#include <QTimer>

#include <exception>
#include <stdexcept>

namespace zavri {

namespace {

using json = nlohmann::ordered_json;

json refused(const std::string& reason)
{
    return {{"ok", false}, {"result", "refused"}, {"reason", reason}, {"message", "refused: " + reason}};
}

} // namespace

bool MainWindow::listen_for_browser(QString* error)
{
    return browser->listen(HandoffServer::socket_name(paths.APP_DIR), error);
}

json MainWindow::browser_request(const json& request)
{
    // Read on every request: the Settings dialog may have changed it.
    const bool integration = Preferences::from(load_settings(paths.SETTINGS_PATH)).browser_integration;

    const std::string type = request.value("type", std::string());
    if (type == "ping")
        return {{"ok", true}, {"type", "pong"}, {"version", APP_VERSION}, {"integration", integration},
                {"running", true}};
    if (type != "download")
        return {{"ok", false}, {"error", "unknown message type \"" + type + "\""}};
    if (!integration)
        return refused("integration is off");

    BrowserHandoff handoff;
    try {
        handoff = BrowserHandoff::from_message(request);
    } catch (const std::invalid_argument& e) {
        return refused(e.what());
    }
    // The answer goes out first; the dialog opens from the event loop, so a
    // modal dialog never holds the host's connection.
    QTimer::singleShot(0, this, [this, handoff] { add_from_browser(handoff); });
    return {{"ok", true}, {"result", "accepted"}};
}

void MainWindow::add_from_browser(const BrowserHandoff& handoff)
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    summary->setText(QStringLiteral("Received from the browser: ")
                     + QString::fromStdString(handoff.filename.empty() ? url_for_display(handoff.url) : handoff.filename));

    // The dialog's own probe asks the server with the browser's headers too,
    // or a server that wants the cookies would refuse it.
    const std::vector<std::string> headers = handoff.header_lines();
    AddDownloadDialog* dialog = _add_dialog(headers);
    dialog->prefill(QString::fromStdString(handoff.url), QString::fromStdString(handoff.filename), handoff.size);
    _add_with(dialog, headers);
}

} // namespace zavri
