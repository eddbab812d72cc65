#pragma once
// "Change address…": moves a paused, stopped or failed download to a new URL.
// The new URL is probed; when the answer is the file the partial data came
// from, the download moves there and resumes from its partial data; when it is
// not, the dialog says what differs and offers to start again from zero. GUI
// thread only; the probe runs on a thread of its own and answers queued.

#include "core/NetworkOptions.h"
#include "core/DownloadSignals.h" // ProbeResult as a meta-type
#include "core/ProbeResult.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zavri {

class DownloadController;
class ProbeRunner;

class ChangeAddressDialog : public QDialog {
    Q_OBJECT
public:
    // probe_network: options for the probe (proxy, a hand-off's headers).
    // headers: request headers the download gets with its new address (a
    // hand-off's cookies); empty: it keeps what it had.
    ChangeAddressDialog(std::int64_t id, DownloadController& c, NetworkOptions probe_network,
                        QWidget* parent = nullptr, std::vector<std::string> headers = {});

    // Puts url into the new address and checks it at once, as the OK button does.
    void check(const QString& url);

    // Public for tests: the field they type into, the line they read, the OK button.
    QLineEdit* url;
    QLabel* state;
    QPushButton* ok;

private Q_SLOTS:
    void _ok();
    void _answered(const QString& probed_url, const zavri::ProbeResult& probe, const QString& error);
    void _edited();

private:
    // Ends a live engine, then moves the download and starts it.
    void _commit(bool keep_partial);
    void _move_and_start(bool keep_partial);
    void _show(const QString& text, bool warning = false);

    const std::int64_t id_;
    DownloadController& c_;
    ProbeRunner* probes_;
    std::vector<std::string> headers_;
    std::optional<ProbeResult> differs_; // the answer shown as another file, until the address is edited
    std::optional<ProbeResult> same_;
    QString checking_;                   // the URL being probed; empty when none
    QTimer* ending_ = nullptr;           // polls for the stopped engine's end
    int ending_polls_ = 0;
};

} // namespace zavri
