/*
 * Turns download signals into a tray tooltip and a progress ring. A recorded status of Downloading
 * admits an id to running_, and only then do progress events fill transfers_; another recorded
 * status, a completion, a failure or a stop removes the id from both. Changes to transfers_ end in
 * _refresh, which rewrites the tooltip and redraws the icon only when the ring value moved. The
 * menu runs the callbacks given to the constructor.
 */
#include "ui/TrayIcon.h"

#include "core/DownloadSignals.h"
#include "core/DownloadStatus.h"
#include "ui/format.h"

#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <utility>

namespace zavri {

namespace {

constexpr int ICON_SIDE = 64;
// The fourth number is alpha, so the track is slightly see-through.
const QColor RING_TRACK{0x10, 0x16, 0x1d, 0xd0};
const QColor RING_DONE{0x38, 0xbd, 0xf8};

} // namespace

TrayIcon::TrayIcon(DownloadSignals& signals, QIcon logo, const Actions& actions, QObject* parent)
    : QObject(parent), logo_(std::move(logo))
{
    tray_ = new QSystemTrayIcon(drawn(logo_, -1), this);
    // Created without a parent, since a QMenu accepts only a widget as one and this class is a
    // plain QObject; the destructor deletes it.
    menu_ = new QMenu();
    const auto add = [this](const QString& text, std::function<void()> action) {
        QAction* a = menu_->addAction(text);
        // The callback is moved into the connection and tested before use, because calling an
        // empty std::function throws.
        connect(a, &QAction::triggered, this, [action = std::move(action)] {
            if (action)
                action();
        });
        return a;
    };
    add(QStringLiteral("Show"), actions.show);
    menu_->addSeparator();
    add(QStringLiteral("Pause all"), actions.pause_all);
    add(QStringLiteral("Resume all"), actions.resume_all);
    menu_->addSeparator();
    add(QStringLiteral("Quit"), actions.quit);
    tray_->setContextMenu(menu_);
    // show is copied, as actions is only a reference and may be gone when the icon is clicked. A
    // right click arrives with another reason and must not open the window.
    connect(tray_, &QSystemTrayIcon::activated, this, [show = actions.show](QSystemTrayIcon::ActivationReason why) {
        if ((why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) && show)
            show();
    });

    connect(&signals, &DownloadSignals::progress, this,
            [this](qint64 id, qint64 done, qint64 total, double speed, double) { _progress(id, done, total, speed); });
    // A download no longer transferring leaves the tally; the stored
    // statuses say so, the engine's passing texts do not.
    connect(&signals, &DownloadSignals::status, this, [this](qint64 id, const QString& text) {
        const std::optional<DownloadStatus> s = parse_status(text.toStdString());
        if (s == DownloadStatus::Downloading)
            running_.insert(id);
        else if (s)
            _ended(id);
    });
    connect(&signals, &DownloadSignals::completed, this, [this](qint64 id, const QString&, double) { _ended(id); });
    connect(&signals, &DownloadSignals::failed, this, [this](qint64 id, ErrorKind, const QString&) { _ended(id); });
    connect(&signals, &DownloadSignals::stopped, this, [this](qint64 id) { _ended(id); });
    // shown_value_ starts at -2, which ring_value never returns, so this first call also sets the
    // icon.
    _refresh();
}

TrayIcon::~TrayIcon()
{
    delete menu_; // a context menu is not owned by the tray icon
}

void TrayIcon::set_visible(bool visible)
{
    tray_->setVisible(visible);
}

void TrayIcon::tell_running_on()
{
    if (told_)
        return;
    told_ = true;
    tray_->showMessage(QStringLiteral("ZAVRI"),
                       QStringLiteral("Downloads go on in the background. Quit from this icon's menu."),
                       QSystemTrayIcon::Information, 5000);
}

void TrayIcon::_progress(std::int64_t id, std::int64_t done, std::int64_t total, double speed)
{
    if (running_.count(id) == 0)
        return;
    // Replaces the id's earlier figures. A negative total becomes 0, which ring_value takes as an
    // unknown size.
    transfers_[id] = Transfer{std::max<std::int64_t>(0, done), std::max<std::int64_t>(0, total), speed};
    _refresh();
}

void TrayIcon::_ended(std::int64_t id)
{
    running_.erase(id);
    // Nothing shown changes when the id had no progress yet, so the refresh is skipped.
    if (transfers_.erase(id) > 0)
        _refresh();
}

// Weighs downloads by bytes, not by count: 50 of 100 and 100 of 300 give 150 * 1000 / 400 = 375.
int TrayIcon::ring_value() const
{
    std::int64_t done = 0;
    std::int64_t total = 0;
    for (const auto& [id, t] : transfers_) {
        if (t.total <= 0)
            continue;
        // The cap keeps a download that overshot its total from covering bytes another still
        // lacks, and holds the result at 1000 or below.
        done += std::min(t.done, t.total);
        total += t.total;
    }
    if (total <= 0)
        return -1;
    return static_cast<int>(done * 1000 / total);
}

QString TrayIcon::tooltip() const
{
    if (transfers_.empty())
        return QStringLiteral("ZAVRI \u2014 nothing downloading");
    std::int64_t done = 0;
    std::int64_t total = 0;
    double speed = 0;
    for (const auto& [id, t] : transfers_) {
        done += t.done;
        total += t.total;
        speed += t.speed;
    }
    const QString count = transfers_.size() == 1 ? QStringLiteral("1 download")
                                                 : QStringLiteral("%1 downloads").arg(transfers_.size());
    const int value = ring_value();
    // 375 reads as "37.5%, "; at -1 the percentage is left out altogether.
    const QString percent = value < 0 ? QString() : QString::number(value / 10.0, 'f', 1) + QStringLiteral("%, ");
    return QStringLiteral("ZAVRI \u2014 %1: %2%3 of %4 at %5/s")
        .arg(count, percent, fmt_size(static_cast<double>(done)), fmt_size(static_cast<double>(total)),
             fmt_size(speed));
}

void TrayIcon::_refresh()
{
    tray_->setToolTip(tooltip());
    const int value = ring_value();
    if (value == shown_value_)
        return;
    shown_value_ = value;
    tray_->setIcon(drawn(logo_, value));
}

QIcon TrayIcon::drawn(const QIcon& logo, int value)
{
    QPixmap canvas(ICON_SIDE, ICON_SIDE);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (value < 0) {
        p.drawPixmap(0, 0, logo.pixmap(ICON_SIDE, ICON_SIDE));
        p.end();
        return QIcon(canvas);
    }
    // The logo shrinks inside the ring, so that both read at tray sizes.
    constexpr int RING = 9;
    p.drawPixmap(QRect(RING, RING, ICON_SIDE - 2 * RING, ICON_SIDE - 2 * RING),
                 logo.pixmap(ICON_SIDE - 2 * RING, ICON_SIDE - 2 * RING));
    // A pen straddles its outline, so the rectangle is inset by half the ring's width: from 4.5 to
    // 59.5, which puts the 9 wide stroke between 0 and 64.
    const QRectF ring(RING / 2.0, RING / 2.0, ICON_SIDE - RING, ICON_SIDE - RING);
    p.setPen(QPen(RING_TRACK, RING, Qt::SolidLine, Qt::FlatCap));
    p.drawEllipse(ring);
    // Clockwise from twelve o'clock; Qt counts sixteenths of a degree.
    const int span = -std::clamp(value, 0, 1000) * 360 * 16 / 1000;
    p.setPen(QPen(RING_DONE, RING, Qt::SolidLine, value >= 1000 ? Qt::FlatCap : Qt::RoundCap));
    // A value of 250 makes span -1440, a quarter turn; the minus sign is what makes it clockwise.
    p.drawArc(ring, 90 * 16, span);
    // Painting ends before the canvas is copied into the icon.
    p.end();
    return QIcon(canvas);
}

} // namespace zavri
