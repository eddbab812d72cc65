/*
 * Builds the main window's frame and keeps its surroundings running: sidebar, toolbar, footer,
 * shortcuts, clock, connection indicator and promotional panel. The constructor creates the
 * widgets first, then attaches preferences, signals, history, queue and tray to them, and starts
 * the schedule and picture timers last. Clicks and shortcuts pass through guarded() into the
 * command slots, while timer and network signals refresh single labels. The promotional panel's
 * picture and its click share ad_index, so the order of the images and the order of the click
 * actions belong together.
 */
#include "ui/MainWindow.h"

#include "core/HandoffServer.h"
#include "ui/ClickableAdLabel.h"
#include "ui/format.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInformation>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <array>

namespace zavri {

// The initialisers depend on the order of declaration in the class: paths and network come before
// c and autostart, which read them. They must read the members and not the parameters, since
// network_options has already been moved from when c is built.
MainWindow::MainWindow(const AppPaths& app_paths, NetworkOptions network_options, QWidget* parent, bool tray_available)
    : QMainWindow(parent),
      paths(app_paths),
      network(std::move(network_options)),
      c(paths.DB_PATH, EngineOptions{.parts_dir = paths.PARTS_DIR, .network = network}),
      autostart(QCoreApplication::applicationFilePath().toStdU16String(),
                Autostart::default_entry(paths.APP_DIR.parent_path()))
{
    const QString version = QString::fromLatin1(APP_VERSION);
    setWindowTitle(QStringLiteral("Quelvane Velloran (ZAVRI) - Personal Edition v") + version);
    setWindowIcon(QIcon(resource_path(QStringLiteral("assets/quelvane_logo.png"))));
    resize(1024, 620);
    setMinimumSize(980, 600);
    setAcceptDrops(true); // links dropped anywhere on the window

    // Goes first because the widget pointers are null until it has run, and the steps after it
    // work on those widgets.
    _build_ui();
    // Before _wire: a failure's notification goes out before its warning box
    // waits for the user.
    _wire_preferences();
    _wire();
    _load_history();
    _wire_queue();
    _build_tray(tray_available);

    browser = new HandoffServer(
        [this](const nlohmann::ordered_json& request, HandoffReply* later) { return browser_request(request, later); },
        this);

    // The tick starts only once the history is in the table.
    scheduler = new QTimer(this);
    connect(scheduler, &QTimer::timeout, this, &MainWindow::check_schedules);
    scheduler->start(1000);

    // _build_ui has already put up the first image, so the first timeout brings the second one
    // after 7 s, and four images come round again after 28 s.
    ad_timer = new QTimer(this);
    connect(ad_timer, &QTimer::timeout, this, &MainWindow::rotate_ad);
    ad_timer->start(7000);
}

MainWindow::~MainWindow()
{
    // Has to happen in the destructor's body. The HandoffServer is a child object, deleted only by
    // the base class after members such as c and prefs are gone, and its callback holds a bare
    // this; a request served in between would reach destroyed members.
    close_browser();
}

void MainWindow::_build_ui()
{
    const QString version = QString::fromLatin1(APP_VERSION);

    auto* central = new QWidget(this);
    central->setStyleSheet(QString::fromLatin1(CENTRAL_QSS));
    setCentralWidget(central);
    auto* outer = new QHBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Sidebar.
    auto* sidebar = new QFrame(central);
    sidebar->setFixedWidth(185);
    sidebar->setStyleSheet(QString::fromLatin1(SIDEBAR_QSS));
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(13, 12, 13, 8);
    side->setSpacing(8);

    auto* logo = new QLabel(sidebar);
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap logo_image(resource_path(QStringLiteral("assets/quelvane_logo.png")));
    // A picture that cannot be loaded gives a null pixmap; the label then stays empty and the rest
    // of the sidebar is built as usual.
    if (!logo_image.isNull())
        logo->setPixmap(logo_image.scaled(66, 66, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    side->addWidget(logo);

    auto* product = new QLabel(QStringLiteral("Quelvane Velloran\n(ZAVRI) -\nPersonal Edition v") + version, sidebar);
    product->setAlignment(Qt::AlignCenter);
    product->setStyleSheet(QString::fromLatin1(PRODUCT_LABEL_QSS));
    side->addWidget(product);
    side->addSpacing(12);

    _build_filters(sidebar, side);
    side->addStretch();

    ad = new ClickableAdLabel(sidebar);
    // 235 high where the window leaves room; in a short window it gives way
    // to the categories above it, down to a smaller picture.
    ad->setMinimumHeight(AD_MIN_HEIGHT);
    ad->setMaximumHeight(235);
    // A label's size hint follows its pixmap, and the pixmap is scaled to the label. Ignoring the
    // hint vertically breaks that circle, so the height comes from the layout within the two
    // limits above.
    ad->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // Index 0 is 1.png and index 3 is 4.png; _ad_clicked chooses its command by the same index, so
    // reordering the files means reordering its cases too.
    ads.clear();
    for (int i = 1; i <= 4; ++i)
        ads << resource_path(QStringLiteral("assets/%1.png").arg(i));
    ad_index = 0;
    set_ad_image();
    connect(ad, &ClickableAdLabel::activated, this, [this] { guarded(this, [this] { _ad_clicked(); }); });
    // The factor of 1 stands against 0 for the stretch above, so spare height goes to the picture
    // until it reaches its maximum, and only the rest becomes empty space.
    side->addWidget(ad, 1);

    auto* version_label = new QLabel(QStringLiteral("v") + version + QStringLiteral(" \u2022 Personal Edition"), sidebar);
    version_label->setStyleSheet(QString::fromLatin1(VERSION_LABEL_QSS));
    side->addWidget(version_label);
    outer->addWidget(sidebar);

    // Main panel.
    auto* panel = new QWidget(central);
    panel->setStyleSheet(QString::fromLatin1(PANEL_QSS));
    auto* main = new QVBoxLayout(panel);
    main->setContentsMargins(18, 13, 12, 8);
    main->setSpacing(7);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Downloads"), panel);
    title->setStyleSheet(QString::fromLatin1(TITLE_QSS));
    header->addWidget(title);
    header->addStretch();
    // Each button's tooltip names its command and, where there is one, its key.
    const auto add_tool = [&](QToolButton* b, const QString& tip) {
        b->setToolTip(tip);
        header->addWidget(b);
    };
    add_tool(_toolbar_button(QStringLiteral("Add URL"), QStyle::SP_FileDialogNewFolder, [this] { add(); }),
             QStringLiteral("Add a download from a URL (Ctrl+N)"));
    add_tool(_toolbar_button(QStringLiteral("Pause"), QStyle::SP_MediaPause, [this] { act(QStringLiteral("pause")); },
                             QStringLiteral("pause")),
             QStringLiteral("Pause the selected downloads (Space)"));
    add_tool(_toolbar_button(QStringLiteral("Resume"), QStyle::SP_MediaPlay, [this] { act(QStringLiteral("resume")); },
                             QStringLiteral("resume")),
             QStringLiteral("Resume the selected downloads (Space)"));
    add_tool(_toolbar_button(QStringLiteral("Stop"), QStyle::SP_MediaStop, [this] { stop(); }, QStringLiteral("stop")),
             QStringLiteral("Stop the selected downloads, keeping or deleting their partial data"));
    add_tool(_toolbar_button(QStringLiteral("Open"), QStyle::SP_DialogOpenButton, [this] { open(); }),
             QStringLiteral("Open the completed file"));
    add_tool(_toolbar_button(QStringLiteral("Folder"), QStyle::SP_DirOpenIcon, [this] { folder(); }),
             QStringLiteral("Open the folder that holds the download"));
    add_tool(_toolbar_button(QStringLiteral("Schedule"), QStyle::SP_BrowserReload, [this] { schedule(); }),
             QStringLiteral("Start the selected download at a date and time"));
    add_tool(_toolbar_button(QStringLiteral("Settings"), QStyle::SP_FileDialogDetailedView, [this] { settings(); }),
             QStringLiteral("Settings (Ctrl+,)"));
    add_tool(_toolbar_button(QStringLiteral("Help"), QStyle::SP_MessageBoxQuestion, [this] { help(); }),
             QStringLiteral("Help and keyboard shortcuts (F1)"));
    // The buttons were created as children of the window. Putting their row into the panel's
    // layout makes the panel their parent, and _focus_next_part recognises a toolbar button by
    // that shared parent.
    main->addLayout(header);

    main->addLayout(_build_search(panel));
    _setup_table();
    main->addWidget(table, 1);

    auto* footer = new QHBoxLayout();
    summary = new QLabel(QStringLiteral("Ready"), panel);
    summary->setStyleSheet(QString::fromLatin1(SUMMARY_QSS));
    clock = new QLabel(panel);
    clock->setStyleSheet(QString::fromLatin1(CLOCK_QSS));
    connected = new QLabel(QStringLiteral("\u25cf Connected"), panel);
    connected->setStyleSheet(QString::fromLatin1(CONNECTED_QSS));
    footer->addWidget(summary);
    footer->addStretch();
    _build_queue_footer(footer, panel);
    _build_speed_footer(footer, panel);
    browser_state = new QLabel(panel);
    browser_state->setStyleSheet(QString::fromLatin1(SUMMARY_QSS));
    browser_state->hide();
    footer->addWidget(browser_state);
    footer->addWidget(clock);
    footer->addWidget(connected);
    // The indicator tells what the system's network backend says, and hides
    // where there is none (or it knows nothing).
    if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance() != nullptr &&
        QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability))
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                &MainWindow::_show_reachability);
    // The signal reports changes only, so the present state is fetched once here. Without a
    // backend this call is also what hides the label.
    _show_reachability();
    main->addLayout(footer);
    outer->addWidget(panel, 1);

    clock_timer = new QTimer(this);
    connect(clock_timer, &QTimer::timeout, this, &MainWindow::_update_clock);
    // The same one-second tick drives the transfers' live figures, so they keep moving even when
    // no progress event arrives.
    connect(clock_timer, &QTimer::timeout, this, [this] { guarded(this, [this] { _tick_live(); }); });
    clock_timer->start(1000);
    // Fills the label at once; otherwise it would stay blank until the first timeout a second
    // later.
    _update_clock();

    // Comes after the table has been set up, because several shortcuts take it as their parent and
    // scope.
    _setup_shortcuts();

}

void MainWindow::_setup_shortcuts()
{
    const auto bind = [this](const QKeySequence& keys, QWidget* scope, std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, scope);
        // Keys bound to the window work wherever the focus is inside it. Keys bound to the table
        // need the focus on it or a child, so Space and Delete still edit text in the search box.
        shortcut->setContext(scope == this ? Qt::WindowShortcut : Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action = std::move(action)] { guarded(this, action); });
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_N), this, [this] { add(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Comma), this, [this] { settings(); });
    bind(QKeySequence(Qt::Key_F1), this, [this] { help(); });
    // The window's three parts in turn: the sidebar's filters, the toolbar,
    // the table (Shift+F6 the other way round).
    bind(QKeySequence(Qt::Key_F6), this, [this] { _focus_next_part(1); });
    bind(QKeySequence(Qt::SHIFT | Qt::Key_F6), this, [this] { _focus_next_part(-1); });
    // Every row shown, from anywhere in the window but the search box (whose
    // own Ctrl+A selects its text).
    bind(QKeySequence::SelectAll, this, [this] { table->selectAll(); });
    // On the table: the selected download.
    bind(QKeySequence(Qt::Key_Delete), table, [this] { remove(); });
    bind(QKeySequence(Qt::Key_Return), table, [this] { detail(); });
    // Qt reports the main Return key and the keypad's Enter as different keys, so both are bound
    // to the same command.
    bind(QKeySequence(Qt::Key_Enter), table, [this] { detail(); });
    bind(QKeySequence(Qt::Key_Space), table, [this] {
        const auto id = did();
        if (!id)
            return;
        // One download's stored status decides the direction, and act() then works on the
        // selection: if did() names a downloading row while a paused one is selected too, Space
        // asks for a pause. Any other status leaves the key without effect. rows.at() throws for
        // an id without a row, so rows must be in step with the selection.
        const std::optional<DownloadStatus> stored = model->at(rows.at(*id)).stored;
        if (stored == DownloadStatus::Downloading)
            act(QStringLiteral("pause"));
        else if (stored == DownloadStatus::Paused || stored == DownloadStatus::Stopped ||
                 stored == DownloadStatus::Failed)
            act(QStringLiteral("resume"));
    });
}

// Works out which part holds the focus, then walks from there in the direction of step until it
// finds a part that can be shown the focus.
void MainWindow::_focus_next_part(int step)
{
    QToolButton* first_tool = nullptr;
    // The button is found by its caption, so changing the text "Add URL" in _build_ui needs the
    // same change here, or the toolbar drops out of the cycle.
    for (QToolButton* b : findChildren<QToolButton*>())
        if (b->isEnabled() && b->text() == QLatin1String("Add URL"))
            first_tool = b;
    const std::array<QWidget*, 3> parts = {fa, first_tool, table};
    QWidget* now = QApplication::focusWidget();
    // Stays -1 when the focus is in none of the three parts, such as the search box; F6 then
    // starts with the filters at index 0.
    int at = -1;
    if (now != nullptr && now == table)
        at = 2;
    else if (now != nullptr && first_tool != nullptr && qobject_cast<QToolButton*>(now) != nullptr &&
             now->parentWidget() == first_tool->parentWidget())
        at = 1;
    else if (now != nullptr && fa != nullptr && fa->parentWidget()->isAncestorOf(now))
        at = 0;
    const int n = static_cast<int>(parts.size());
    // The remainder of a negative number is negative in C++, hence the added n: from the filters
    // (0) with step -1, -1 % 3 is -1, plus 3 is 2, the table. Null or hidden parts are passed
    // over. The last round, k = 3, comes back to the starting part, so the focus stays there when
    // no other part is visible.
    for (int k = 1; k <= n; ++k) {
        QWidget* next = parts[static_cast<std::size_t>(((at + step * k) % n + n) % n)];
        if (next != nullptr && next->isVisible()) {
            next->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void MainWindow::_update_clock()
{
    clock->setText(clock_text(QDateTime::currentDateTime()));
}

QToolButton* MainWindow::_toolbar_button(const QString& text, QStyle::StandardPixmap standard_icon,
                                         std::function<void()> slot, const QString& accent)
{
    auto* b = new QToolButton(this);
    b->setText(text);
    b->setIconSize(TOOL_ICON_SIZE);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setFixedSize(55, 50);
    // An empty or unknown accent gets the plain style and an untinted icon.
    const bool accented = accent == QLatin1String("pause") || accent == QLatin1String("resume") ||
                          accent == QLatin1String("stop");
    b->setStyleSheet(QString::fromLatin1(accented ? TOOL_BUTTON_ACCENT_QSS : TOOL_BUTTON_QSS));
    // The media icons are near-black shapes, invisible on the accented dark
    // background: they take the buttons' text colour. Every icon fills the same
    // square, so all captions sit on one line.
    const QIcon icon = style()->standardIcon(standard_icon);
    b->setIcon(accented ? tinted_icon(icon, TOOL_ICON_TINT, TOOL_ICON_SIZE) : fitted_icon(icon, TOOL_ICON_SIZE));
    connect(b, &QToolButton::clicked, this, [this, slot = std::move(slot)] {
        // A button may be made without an action; calling an empty std::function would throw.
        if (slot)
            guarded(this, slot);
    });
    return b;
}

// Shows the image at ad_index, scaled to the label's present size. An index out of range or a file
// that does not load leaves the previous picture in place.
void MainWindow::set_ad_image()
{
    if (!ad || ad_index < 0 || ad_index >= ads.size())
        return;
    // Read from the file on each call, so that every scaling starts from the full image and
    // repeated resizing does not blur it.
    const QPixmap image(ads.at(ad_index));
    if (image.isNull())
        return;
    // The picture is fitted into a box 8 pixels smaller than the label both ways: a label of 159
    // by 235 gives 151 by 227, with the proportions kept.
    ad->setPixmap(image.scaled(ad->width() - 8, ad->height() - 8, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void MainWindow::_ad_clicked()
{
    // Each picture paints a button; a click does what that button says.
    switch (ad_index) {
    case 0: add(); break;       // "Add a URL"
    case 1: settings(); break;  // "Keep going": downloads that go on while the window is closed
    case 2: schedule(); break;  // "Schedule", for the selected download
    default: QDesktopServices::openUrl(QUrl(QStringLiteral(ZAVRI_MAKER_WEBSITE))); break; // "Visit us"
    }
}

void MainWindow::_show_reachability()
{
    // The instance is null when no backend was loaded; that counts as Unknown and hides the label.
    const QNetworkInformation* info = QNetworkInformation::instance();
    const QNetworkInformation::Reachability r =
        info != nullptr ? info->reachability() : QNetworkInformation::Reachability::Unknown;
    // Nothing known, nothing claimed.
    connected->setVisible(r != QNetworkInformation::Reachability::Unknown);
    switch (r) {
    case QNetworkInformation::Reachability::Online:
        connected->setText(QStringLiteral("\u25cf Connected"));
        connected->setStyleSheet(QString::fromLatin1(CONNECTED_QSS));
        break;
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        connected->setText(QStringLiteral("\u25cf Local network only"));
        connected->setStyleSheet(QString::fromLatin1(WARNING_FOOTER_QSS));
        break;
    case QNetworkInformation::Reachability::Disconnected:
        connected->setText(QStringLiteral("\u25cf Offline"));
        connected->setStyleSheet(QString::fromLatin1(WARNING_FOOTER_QSS));
        break;
    default: break;
    }
}

void MainWindow::rotate_ad()
{
    if (ads.isEmpty())
        return;
    // The remainder wraps the last image to the first: (3 + 1) % 4 is 0. The check for an empty
    // list above also prevents a division by zero here.
    ad_index = static_cast<int>((ad_index + 1) % ads.size());
    set_ad_image();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The panel does not exist until _build_ui has run, and the constructor sets the window's size
    // before that.
    if (ad) {
        set_ad_image();
        // The layout gives the panel its new size only after this event; scale
        // once more then, so the first image does not stay small until the
        // first rotation.
        QTimer::singleShot(0, this, &MainWindow::set_ad_image);
    }
}

} // namespace zavri
