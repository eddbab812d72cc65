#pragma once
// Desktop notifications for finished and failed downloads: the freedesktop
// notification service on the session bus, or the tray on Windows. GUI thread
// only. Sending never waits for an answer: without a bus or a service nothing
// is shown and nothing fails.

#include <QObject>
#include <QString>

#ifdef Q_OS_WIN
class QSystemTrayIcon;
#else
#include <QDBusConnection>
#endif

namespace zavri {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // On the user's session bus (Windows: the tray).
    explicit DesktopNotifier(QObject* parent = nullptr);
#ifndef Q_OS_WIN
    // On the given bus, which need not be connected.
    DesktopNotifier(QDBusConnection bus, QObject* parent);
#endif
    ~DesktopNotifier() override;

    // Off: nothing is sent. On at construction.
    void set_enabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }

    // "Download complete": file name and size (0: unknown, left out).
    void completed(const QString& file_name, qint64 size);
    // "Download failed": file name and the reason.
    void failed(const QString& file_name, const QString& reason);

    static constexpr const char* COMPLETED_TITLE = "Download complete";
    static constexpr const char* FAILED_TITLE = "Download failed";

private:
    void show(const QString& title, const QString& body);

    bool enabled_ = true;
#ifdef Q_OS_WIN
    QSystemTrayIcon* tray_ = nullptr;
#else
    QDBusConnection bus_;
#endif
};

} // namespace zavri
