#pragma once
// The dialog that collects URL, destination and connection count. GUI thread
// only: probes run on QThreads of their own and answer through queued signals.
// On destruction, probe threads still running are handed over to their own
// deferred deletion; their answers no longer reach the dialog.

#include "core/NetworkOptions.h"
#include "core/ProbeResult.h"

#include <QDialog>
#include <QDir>
#include <QList>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QPushButton;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QThread;
class QTimer;

namespace zavri {

namespace test {
struct AddDownloadDialogAccess;
}

class AddDownloadDialog : public QDialog {
    Q_OBJECT
public:
    // What happens to the download once added: started at once (beyond the
    // limit of downloads at once if need be), started in its turn, recorded
    // paused, or scheduled.
    enum class Start { Now, Queue, Paused, Scheduled };

    struct Values {
        QString url;
        QString path;
        int threads = 0;
        Start start = Start::Queue;
        QString scheduled_at; // "yyyy-MM-ddTHH:mm:ss" when start is Scheduled
    };

    // network: options for the probe (tests pass short time-outs / a CA file).
    // download_folder: the folder whose destinations are proposed; home's
    // "Downloads" folder when it is empty or no existing folder (the detection
    // label then says so). default_threads: the count selected at first (0:
    // Auto; a count not offered selects Auto).
    explicit AddDownloadDialog(QWidget* parent = nullptr, NetworkOptions network = {},
                               const QString& home = QDir::homePath(),
                               const QString& download_folder = QString(), int default_threads = 0);
    ~AddDownloadDialog() override;

    Values values() const;
    // Whether the destination is a path the user typed (and agreed to replace
    // a file there), not one the dialog proposed or a free name it chose.
    bool destination_typed() const { return typed_destination_; }

    // The folder whose destinations are proposed, native form: download_folder
    // when it is an existing folder, else home's "Downloads".
    static QString default_folder(const QString& home, const QString& download_folder);

    // Fills the dialog for a download that arrived from elsewhere: the URL
    // (which starts the usual detection), the suggested file name in the
    // proposed folder unless the user chose a path, and the size when known
    // (0: unknown, no size shown).
    void prefill(const QString& url_text, const QString& name = QString(), qint64 size = 0);

    // What is known of the file at the URL as the field now stands: the
    // server's answer once a probe of that URL arrived; before, the name and
    // size a prefill gave (filename empty, total_size 0 when unknown).
    ProbeResult known() const;

Q_SIGNALS:
    // The URL field was given several lines (pasted links): the dialog hands
    // them over in this signal and closes as cancelled.
    void several_links(const QString& text);

public:
    // Public for tests: the fields they type into and the detection line they read.
    QLineEdit* url;
    QLineEdit* path;
    QComboBox* threads;
    QLabel* detect;
    QLabel* known_size; // the size a prefill gave; hidden until then
    // What the last probe of the URL as typed learned: where the name comes
    // from, the size, whether it can resume; or why it failed. Hidden until
    // an answer.
    QLabel* learned;
    // How it starts: the buttons "Start now", "Add to queue" (the default),
    // "Add paused"; ticking "Start at:" makes the default one "Schedule".
    QPushButton* start_now;
    QPushButton* add_to_queue;
    QPushButton* add_paused;
    QCheckBox* schedule;
    QDateTimeEdit* when;

private Q_SLOTS:
    void _url_changed(const QString& text);
    void _probe_async();
    void _probe_done(const QString& url, const QString& filename);
    void _probe_failed(const QString& url);
    void _browse();
    void _validate();

private:
    // The start choices and the schedule row; the buttons' box is the one
    // whose accepted runs _validate.
    void _build_start_choices(QVBoxLayout* layout, QDialogButtonBox* buttons);
    void _schedule_toggled(bool on);
    // The detection label's text, with the folder note below it.
    void _show_detected(const QString& text);
    // A name proposed in the default folder: the first free one of NAME,
    // NAME (1), ..., with the detection text and, when the name is taken, why
    // another is proposed.
    void _propose(const QString& name, const QString& detected);
    // Before a typed path replaces an existing file: Replace, Save as the free
    // name, or Cancel (false: the dialog stays open).
    bool _confirm_replace();

    // Tests watch the debounce timer, the probe threads and the edited flag.
    friend struct test::AddDownloadDialogAccess;

    QTimer* _timer;
    bool _user_changed_path = false;
    QList<QThread*> _threads_alive;
    const QString _default_folder; // native form
    QString folder_note_;          // why the default folder is not the one set; empty when it is
    bool typed_destination_ = false;
    QString prefill_name_;         // what a hand-off said of the file
    qint64 prefill_size_ = 0;
    QString answered_url_;         // the URL of the last probe answer
    std::optional<ProbeResult> answer_;
    const NetworkOptions network_;
    Start start_ = Start::Queue; // the button that accepted
};

} // namespace zavri
