// Speed limits in the window: the footer's toggle for the limit over all
// downloads, and a download's own limit from its context menu and its
// Properties. The limits themselves are the controller's and the engines'.
// GUI thread only.
#include "ui/MainWindow.h"

#include "core/settings.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <array>

namespace zavri {

namespace {

// In KiB per second and in menu order. _speed_menu also searches this list to decide whether a
// limit has an entry of its own or belongs under "Custom…".
constexpr std::array<int, 6> MENU_LIMITS_KIB = {256, 512, 1024, 2048, 5120, 10240};

QString kib_text(std::int64_t kib)
{
    return fmt_size(static_cast<double>(kib) * 1024.0) + QStringLiteral("/s");
}

} // namespace

void MainWindow::_build_speed_footer(QHBoxLayout* footer, QWidget* panel)
{
    speed_toggle = new QPushButton(panel);
    speed_toggle->setCheckable(true);
    speed_toggle->setStyleSheet(QString::fromLatin1(FOOTER_BUTTON_QSS));
    speed_toggle->setCursor(Qt::PointingHandCursor);
    footer->addWidget(speed_toggle);
    footer->addSpacing(12);
    // clicked comes from a user's click and not from setChecked(), so _show_speed_limit() can set
    // the button without starting another toggle.
    connect(speed_toggle, &QPushButton::clicked, this, [this] { guarded(this, [this] { toggle_speed_limit(); }); });
}

void MainWindow::_show_speed_limit()
{
    // Without a footer button there is nothing to refresh, so an early call does nothing.
    if (speed_toggle == nullptr)
        return;
    const QString value = kib_text(prefs.speed_limit);
    speed_toggle->setChecked(prefs.speed_limit_enabled);
    speed_toggle->setText(prefs.speed_limit_enabled ? QStringLiteral("Speed limit: ") + value
                                                    : QStringLiteral("Speed limit: off"));
    speed_toggle->setToolTip(prefs.speed_limit_enabled
                                 ? QStringLiteral("All downloads together at most %1. Click for no limit.").arg(value)
                                 : QStringLiteral("Click to hold all downloads together to %1 "
                                                  "(the value is in Settings \u2192 Connections).")
                                       .arg(value));
}

// Saves the opposite of the state in prefs, then applies it. prefs is not assigned here: the
// summary text at the end relies on apply_preferences() having brought it up to date, so that call
// must come first.
void MainWindow::toggle_speed_limit()
{
    // The file holds what the user chose; every other key stays as it is.
    Settings s = load_settings(paths.SETTINGS_PATH);
    s["speed_limit_enabled"] = !prefs.speed_limit_enabled;
    try {
        save_settings(s, paths.SETTINGS_PATH);
    } catch (...) {
        // The click has already flipped the button's check mark, while prefs is still unchanged;
        // the exception then goes on to the caller.
        _show_speed_limit(); // the button shows what still holds
        throw;
    }
    apply_preferences();
    summary->setText(prefs.speed_limit_enabled ? QStringLiteral("Speed limit on: ") + kib_text(prefs.speed_limit)
                                               : QStringLiteral("Speed limit off"));
}

void MainWindow::set_download_speed_limit(std::int64_t id, int kib_per_sec)
{
    // KiB to bytes, so 512 becomes 524288. Widening comes before the multiplication, because an
    // int would overflow from 2097152 KiB on. 0 stays 0, the menu's "No Limit".
    c.set_speed_limit(id, std::int64_t{kib_per_sec} * 1024);
}

void MainWindow::_speed_menu(QMenu& menu, std::int64_t id, std::int64_t kib_per_sec)
{
    QMenu* sub = menu.addMenu(QStringLiteral("Speed Limit"));
    // An action group is exclusive by default, so one entry at a time carries the check mark. The
    // submenu owns the group.
    auto* group = new QActionGroup(sub);
    const auto choice = [&](const QString& text, int kib) {
        QAction* a = sub->addAction(text);
        a->setCheckable(true);
        a->setChecked(kib == kib_per_sec);
        group->addAction(a);
        // id and kib are copied, since the slot runs after this function has returned.
        connect(a, &QAction::triggered, this, [this, id, kib] { guarded(this, [&] { set_download_speed_limit(id, kib); }); });
    };
    choice(QStringLiteral("No Limit"), 0);
    for (const int kib : MENU_LIMITS_KIB)
        choice(kib_text(kib), kib);
    sub->addSeparator();
    QAction* custom = sub->addAction(QStringLiteral("Custom\u2026"));
    // A limit of 300 matches no entry and checks "Custom…"; 512 checks its own entry, and 0 checks
    // "No Limit".
    const bool other = kib_per_sec != 0 && std::find(MENU_LIMITS_KIB.begin(), MENU_LIMITS_KIB.end(), kib_per_sec) ==
                                               MENU_LIMITS_KIB.end();
    custom->setCheckable(true);
    custom->setChecked(other);
    group->addAction(custom);
    connect(custom, &QAction::triggered, this, [this, id, kib_per_sec] {
        bool ok = false;
        const int kib = QInputDialog::getInt(this, QStringLiteral("Speed Limit \u2014 ZAVRI"),
                                             QStringLiteral("KB/s for this download (0: no limit):"),
                                             static_cast<int>(kib_per_sec), 0, Preferences::SPEED_LIMIT_MAX, 64, &ok);
        // Cancel leaves ok false and the limit as it was; accepting 0 removes the limit.
        if (ok)
            guarded(this, [&] { set_download_speed_limit(id, kib); });
    });
}

} // namespace zavri
