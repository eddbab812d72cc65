#pragma once
// The start-up splash window with its progress checkpoints. GUI thread only.

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace zavri {

class ZAVRISplash : public QWidget {
    Q_OBJECT
public:
    // A top-level, frameless, always-on-top window; a logo that does not load
    // leaves its label empty.
    ZAVRISplash(const QString& logo_path, const QString& version);

    // Public for tests, which read the checkpoint texts and values.
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr;

    // Shows the percentage (truncated, clamped to 0..100) and the message at
    // once, processing pending events so the splash repaints.
    void checkpoint(double percent, const QString& message);
    // Checkpoint 100, then hides, closes and deletes the splash (later) and
    // brings window to the front.
    void finish_with(QWidget* window);

Q_SIGNALS:
    // Emitted by every checkpoint with the value and message shown.
    void checkpointed(int percent, const QString& message);
};

} // namespace zavri
