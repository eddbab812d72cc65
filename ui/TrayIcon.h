#pragma once
// The window's icon in the system tray: the logo with a ring of the overall
// progress of what transfers, a tooltip saying it in words, and the menu Show,
// Pause all, Resume all, Quit. GUI thread only; it follows the controller's
// signals, which reach it queued from engine threads.

#include <QIcon>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <set>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace zavri {

class DownloadSignals;

class TrayIcon : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> show;
        std::function<void()> pause_all;
        std::function<void()> resume_all;
        std::function<void()> quit;
    };

    TrayIcon(DownloadSignals& signals, QIcon logo, const Actions& actions, QObject* parent = nullptr);
    ~TrayIcon() override;

    void set_visible(bool visible);
    // Tells once, as a balloon, that the downloads go on in the tray.
    void tell_running_on();

    // Public for tests: what the tray shows.
    QString tooltip() const;
    // The overall progress drawn, 0 to 1000; -1 when nothing with a known
    // size transfers.
    int ring_value() const;
    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return tray_; }

    // The logo with a progress ring of value (0 to 1000; -1: none).
    static QIcon drawn(const QIcon& logo, int value);

private:
    struct Transfer {
        std::int64_t done = 0;
        std::int64_t total = 0;
        double speed = 0;
    };
    void _progress(std::int64_t id, std::int64_t done, std::int64_t total, double speed);
    void _ended(std::int64_t id);
    void _refresh();

    QIcon logo_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    std::map<std::int64_t, Transfer> transfers_;
    // Recorded "Downloading" and not ended since: a progress event still on
    // its way after a pause must not bring a download back into the tally.
    std::set<std::int64_t> running_;
    int shown_value_ = -2; // the ring last drawn, so the icon is redrawn only on a change
    bool told_ = false;
};

} // namespace zavri
