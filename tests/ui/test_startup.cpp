// The splash window and the start-up sequence up to the shown main window. The
// sequence sets the application's style sheet, so these tests have their own
// executable.
#include "core/Database.h"
#include "core/config.h"
#include "support/TempDir.h"
#include "ui/MainWindow.h"
#include "ui/Splash.h"
#include "ui/startup.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

using namespace zavri;

namespace {

// The downcast is unchecked, so it holds only while the running instance is a QApplication that
// was created before the first test body runs.
QApplication& app()
{
    return *static_cast<QApplication*>(QCoreApplication::instance());
}

// Renders the widget and its children off screen, so windows lying over it cannot change the
// result. The position counts in image pixels, which match widget coordinates at a device pixel
// ratio of 1.
QColor pixel_at(QWidget& widget, QPoint where)
{
    return widget.grab().toImage().pixelColor(where);
}

} // namespace

TEST(Splash, ClampsAndTruncatesPercentages)
{
    ZAVRISplash splash(QStringLiteral("/no/such/logo.png"), QStringLiteral("2.0.8"));
    // Fractions are cut, not rounded: 99.99 must show 99, so 100 appears only when it is reached.
    // NaN and 1e300 have no int value, so the limits must apply before the conversion. NaN follows
    // 150 on the same splash, so the bar has to fall from 100 to 0, and a skipped update would
    // show.
    const std::pair<double, int> cases[] = {{-5, 0}, {0, 0}, {33.9, 33}, {99.99, 99}, {100, 100},
                                            {150, 100}, {std::nan(""), 0}, {1e300, 100}};
    for (const auto& [given, shown] : cases) {
        splash.checkpoint(given, QStringLiteral("step"));
        EXPECT_EQ(splash.progress->value(), shown) << "given " << given;
    }
    splash.checkpoint(42, QStringLiteral("Loading configuration..."));
    EXPECT_EQ(splash.status->text(), QStringLiteral("Loading configuration..."));
}

TEST(Splash, WindowWithoutLogo)
{
    ZAVRISplash splash(QStringLiteral("/no/such/logo.png"), QStringLiteral("2.0.8"));
    EXPECT_EQ(splash.objectName(), QStringLiteral("SplashRoot"));
    EXPECT_EQ(splash.size(), QSize(520, 285));
    EXPECT_EQ(splash.parentWidget(), nullptr);
    const Qt::WindowFlags flags = splash.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    // The window type is a value in the low bits, not a set of separate flags. testFlag(Qt::Tool)
    // would also accept Qt::SplashScreen, whose bits (0xf) include those of Tool (0xb), hence the
    // mask and the exact comparison.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(splash.status->text(), QStringLiteral("Initializing ZAVRI..."));
    EXPECT_EQ(splash.progress->value(), 0);
    EXPECT_EQ(splash.progress->minimum(), 0);
    EXPECT_EQ(splash.progress->maximum(), 100);
    EXPECT_EQ(splash.progress->format(), QStringLiteral("%p%"));

    QStringList texts;
    bool some_pixmap = false;
    // The search goes through all nested labels, so a pixmap anywhere in the splash counts, and
    // the texts can be checked without relying on their order.
    for (QLabel* l : splash.findChildren<QLabel*>()) {
        texts << l->text();
        some_pixmap = some_pixmap || !l->pixmap().isNull();
    }
    EXPECT_FALSE(some_pixmap);
    EXPECT_TRUE(texts.contains(QStringLiteral("ZAVRI")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Quelvane Velloran")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Personal Edition  \u2022  v2.0.8")));
}

TEST(Splash, FinishWithEndsAtReadyAndGoes)
{
    // On the heap because finish_with() ends in a deferred delete, which would be invalid for an
    // object on the stack. The QPointer turns null once the splash is destroyed.
    auto* splash = new ZAVRISplash(QString(), QStringLiteral("2.0.8"));
    QPointer<ZAVRISplash> alive(splash);
    std::vector<std::pair<int, QString>> seen;
    QObject::connect(splash, &ZAVRISplash::checkpointed,
                     [&](int p, const QString& m) { seen.emplace_back(p, m); });
    splash->show();
    QWidget window;
    window.show();
    splash->finish_with(&window);
    // Must stop the test on failure, as seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(100, QStringLiteral("ZAVRI is ready")));
    ASSERT_TRUE(alive);
    EXPECT_FALSE(alive->isVisible());
    // No event loop runs here, so the pending delete has to be delivered by hand. Until then the
    // splash is hidden but still a valid object, which the two checks above rely on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);
}

// The whole sequence on a temporary home: checkpoints in order, theme applied,
// window shown with the history, splash gone.
TEST(StartUp, CheckpointsThemeWindowAndHistory)
{
    test::TempDir home("zavri-startup");
    const AppPaths paths = prepare_app_paths(home.path());
    std::int64_t running = 0;
    {
        // The inner block destroys this Database before start_up() opens the same file. The record
        // it leaves says Downloading, as after a run that ended in mid-download.
        Database db(paths.DB_PATH);
        running = db.add("http://127.0.0.1:9/a.bin", (home.path() / "a.bin").string(), 0);
        db.update(running, {{"status", std::string("Downloading")}});
    }

    std::vector<std::pair<int, QString>> seen;
    QPointer<ZAVRISplash> splash;
    bool themed_before_window = false;
    // The callback receives the splash before the first checkpoint, otherwise the entry for 5
    // would be lost. The connected lambda writes to locals by reference, so they must outlive the
    // splash.
    auto window = start_up(app(), paths, [&](ZAVRISplash& s) {
        splash = &s;
        EXPECT_TRUE(s.isVisible());
        QObject::connect(&s, &ZAVRISplash::checkpointed, [&](int p, const QString& m) {
            seen.emplace_back(p, m);
            // Read inside the signal handler, because only the state at this moment shows that the
            // sheet was set before the later steps that build the window.
            if (p == 32)
                themed_before_window = app().styleSheet() == QString::fromUtf8(DARK_QSS);
        });
    });
    ASSERT_TRUE(window);

    const std::vector<std::pair<int, QString>> expected = {
        {5, "Starting ZAVRI..."},
        {15, "Loading configuration..."},
        {32, "Initializing download engine..."},
        {48, "Loading services and dialogs..."},
        {62, "Preparing main interface..."},
        {76, "Loading database and history..."},
        {88, "Starting scheduler and background services..."},
        {96, "Loading main window..."},
        {100, "ZAVRI is ready"},
    };
    // Compares the whole list, so a missing, repeated, reordered or additional checkpoint fails as
    // well as a changed text.
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(themed_before_window);
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("ZAVRI"));
    EXPECT_EQ(QApplication::organizationName(), QStringLiteral("Quelvane Tech LTD"));
    EXPECT_TRUE(window->isVisible());

    // The history is in the table, the interrupted download paused.
    ASSERT_EQ(window->model->rowCount(), 1);
    EXPECT_EQ(window->model->text(0, MainWindow::COL_STATUS), QStringLiteral("Paused"));
    // The stored record is checked besides the table, since a status changed only for display
    // would still read Downloading here.
    EXPECT_EQ(window->c.db.get(running)->status, "Paused");

    ASSERT_TRUE(splash);
    EXPECT_FALSE(splash->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(splash);

    // Under the theme a dialog and its buttons take the second block's
    // colours, while the window's own sheets win over the theme.
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* button = new QPushButton(QStringLiteral("OK"), &dialog);
    // Leaves plain fill around the short caption, so that the pixel read 8 from the left edge at
    // half height hits neither the border nor the text.
    button->setMinimumSize(120, 40);
    layout->addWidget(button);
    dialog.resize(300, 200);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // (3, 3) lies in the layout's margin, where only the dialog's own background is painted.
    EXPECT_EQ(pixel_at(dialog, QPoint(3, 3)), QColor(0x0b, 0x12, 0x20));
    EXPECT_EQ(pixel_at(*button, QPoint(8, button->height() / 2)), QColor(0x1e, 0x29, 0x3b));
    // "All Downloads" is checked (the active filter); an unchecked one keeps
    // its sheet's colours.
    EXPECT_EQ(pixel_at(*window->fac, QPoint(window->fac->width() / 2, 3)), QColor(0x1e, 0x29, 0x31));
    EXPECT_EQ(pixel_at(*window->centralWidget(), QPoint(400, 3)), QColor(0x25, 0x2d, 0x36));
}

TEST(StartUp, UnopenableHistoryFailsAndStaysUntouched)
{
    test::TempDir home("zavri-startup-bad");
    const AppPaths paths = prepare_app_paths(home.path());
    // 4096 bytes of x make a file that exists but is no database, so the failure comes from its
    // content and not from a missing path.
    const std::string junk(4096, 'x');
    {
        std::FILE* f = std::fopen(paths.DB_PATH.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    EXPECT_THROW(start_up(app(), paths), std::exception);
    // Deletes still pending from the failed start are carried out first, so the loop looks only at
    // widgets that remain. A splash that remains but is hidden passes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<ZAVRISplash*>(w) && w->isVisible()) << "splash left on screen";

    std::FILE* f = std::fopen(paths.DB_PATH.string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Twice the size of the junk, so that growth shows: a file grown to 5000 bytes would read back
    // as 5000 and differ, while a 4096-byte buffer would miss the addition.
    std::string back(8192, '\0');
    // fread fills the full buffer before resize() cuts it to the number of bytes read, so a
    // shortened file also compares unequal.
    back.resize(std::fread(back.data(), 1, back.size(), f));
    std::fclose(f);
    EXPECT_EQ(back, junk);
}
