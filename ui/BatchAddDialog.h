#pragma once
// Several links added at once (dropped on the window, pasted as several
// lines): one row per link with the name and size its server gives, probed a
// few at a time off the GUI thread; one folder for all; "Start all" or "Add to
// queue". Lines that are no links are listed and skipped. GUI thread only;
// probe answers arrive through queued signals.

#include "core/DownloadSignals.h" // ProbeResult as a meta-type
#include "core/NetworkOptions.h"
#include "core/ProbeResult.h"
#include "core/link_list.h"

#include <QDialog>
#include <QString>
#include <QVector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace zavri {

class ProbeRunner;

class BatchAddDialog : public QDialog {
    Q_OBJECT
public:
    // How many probes run at once.
    static constexpr int PARALLEL_PROBES = 4;
    static constexpr int COL_NAME = 0, COL_SIZE = 1, COL_STATUS = 2, COL_URL = 3;

    enum class Choice { None, StartAll, AddToQueue };

    // One link as the dialog knows it.
    struct Row {
        QString url;
        QString name;    // the server's name once probed, before that the URL's (may be empty)
        qint64 size = 0; // 0: unknown
        bool answered = false;
        QString error;   // the probe's failure, if it failed
    };

    // folder: the one proposed at first (native form).
    BatchAddDialog(const LinkLines& lines, NetworkOptions probe_network, const QString& folder,
                   QWidget* parent = nullptr);

    const QVector<Row>& rows() const { return rows_; }
    // The folder field, trimmed.
    QString folder_path() const;
    // The button that closed the dialog with acceptance.
    Choice choice() const { return choice_; }
    // The most probes that ran at once.
    int most_probes_at_once() const;

    // Public for tests: the parts they read and press.
    QTableWidget* table;
    QLineEdit* folder;
    QLabel* skipped; // the lines that are no links; hidden when there are none
    QPushButton* start_all;
    QPushButton* add_to_queue;

private Q_SLOTS:
    void _answered(const QString& url, const zavri::ProbeResult& probe, const QString& error);
    void _browse();

private:
    void _finish(Choice choice);

    QVector<Row> rows_;
    ProbeRunner* probes_;
    Choice choice_ = Choice::None;
};

} // namespace zavri
