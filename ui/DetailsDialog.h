#pragma once
// Non-modal window following one download: name, overall progress, speed and
// one row per reporting segment. GUI thread only; fed by the controller's
// signals, which arrive queued from engine and worker threads.

#include "core/DownloadStatus.h"

#include <QDialog>
#include <QtGlobal>

#include <cstdint>
#include <map>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace zavri {

class DownloadController;

class DetailsDialog : public QDialog {
    Q_OBJECT
public:
    DetailsDialog(std::int64_t did, DownloadController& c, QWidget* parent = nullptr);

    // Public for tests, which read the widgets and the id.
    const std::int64_t did;
    DownloadController& c;
    QLabel* name;
    QProgressBar* overall;
    QLabel* info;
    QTableWidget* table;
    std::map<int, int> rows; // segment index -> table row

public Q_SLOTS:
    void refresh();
    void progress(qint64 id, qint64 done, qint64 total, double speed, double eta);
    void segment(qint64 id, int index, qint64 done, qint64 total);
    // The main window's live figures, every second while it transfers:
    // speed in bytes per second, seconds without a byte (0: bytes come).
    void show_speed(double speed, int quiet);

private:
    // A segment's Status: "Completed" once all its bytes are in, else what the
    // download is doing ("Downloading", "Paused", "Stopped", "Failed").
    void _segments_follow(DownloadStatus status);
    DownloadStatus state_ = DownloadStatus::Downloading;
    bool live_ = false; // the window has sent live figures
    std::map<int, bool> done_; // segment index -> all its bytes in
};

} // namespace zavri
