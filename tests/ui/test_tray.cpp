// The window with a system tray (its availability passed in, as offscreen has
// none): closing it while a download runs keeps the download running; the
// tray's menu pauses, resumes and quits; without a tray, or with the
// preference off, closing pauses as it always did.
#include "WindowFixture.h"

#include "core/settings.h"
#include "ui/SettingsDialog.h"
#include "ui/TrayIcon.h"

#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace zavri::test {
namespace {

class TrayTest : public WindowTest {
protected:
    int quits = 0;

    void open_with_tray(bool tray, bool keep = true)
    {
        Settings s = DEFAULTS();
        s["keep_downloading_when_closed"] = keep;
        save_settings(s, paths.SETTINGS_PATH);
        settle();
        w.reset();
        w = std::make_unique<MainWindow>(paths, network, nullptr, tray);
        w->quit_app = [this] { ++quits; };
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }

    void choose(const QString& text)
    {
        for (QAction* a : w->tray->menu()->actions())
            if (a->text() == text) {
                a->trigger();
                return;
            }
        ADD_FAILURE() << "no tray entry " << text.toStdString();
    }

    std::int64_t bytes(std::int64_t id) const { return record(id)->downloaded; }
};

TEST_F(TrayTest, ClosingKeepsDownloadingInTheTrayOnlyWithATrayAndThePreference)
{
    const struct {
        const char* what;
        bool tray;
        bool keep;
        bool keeps_running;
    } cases[] = {
        {"tray, keep on", true, true, true},
        {"tray, keep off", true, false, false},
        {"no tray", false, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_with_tray(c.tray, c.keep);
        EXPECT_EQ(w->tray != nullptr, c.tray);
        const std::int64_t id = start_running("close-" + std::to_string(n++) + ".bin");
        w->close();
        if (c.keeps_running) {
            EXPECT_FALSE(w->isVisible());
            EXPECT_EQ(stored_status(id), "Downloading");
            const std::int64_t before = bytes(id);
            EXPECT_TRUE(QTest::qWaitFor([&] { return bytes(id) > before; }, 15000));
            EXPECT_EQ(quits, 0);
        } else {
            EXPECT_EQ(stored_status(id), "Paused");
            // With a tray the program ends itself; without one its last window does.
            EXPECT_EQ(quits, c.tray ? 1 : 0);
        }
        quits = 0;
    }
}

TEST_F(TrayTest, IconMenuAndQuit)
{
    open_with_tray(true);
    EXPECT_EQ(w->tray->tooltip(), QString::fromUtf8("ZAVRI \u2014 nothing downloading"));
    EXPECT_EQ(w->tray->ring_value(), -1);
    QStringList entries;
    for (QAction* a : w->tray->menu()->actions())
        entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(entries, (QStringList{"Show", "-", "Pause all", "Resume all", "-", "Quit"}));

    const std::int64_t a = start_running("a.bin");
    const std::int64_t b = start_running("b.bin");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->tray->tooltip().contains(QStringLiteral("2 downloads: ")); }, 10000))
        << w->tray->tooltip().toStdString();
    EXPECT_GE(w->tray->ring_value(), 0);
    EXPECT_LT(w->tray->ring_value(), 1000);

    w->close();
    ASSERT_FALSE(w->isVisible());
    choose(QStringLiteral("Show"));
    EXPECT_TRUE(w->isVisible());
    w->close();

    // The list's Pause all: what runs and what waits is paused, so nothing
    // takes the places; Resume all starts them in turn, three at once.
    const std::int64_t waiting = w->c.add_download(server.url("/a.bin"), dest("waiting.bin"), 1);
    w->addrow(*record(waiting));
    choose(QStringLiteral("Pause all"));
    for (const std::int64_t id : {a, b, waiting})
        EXPECT_EQ(stored_status(id), "Paused") << id;
    QTest::qWait(200);
    EXPECT_TRUE(w->c.live_engines().size() == 2 && w->c.running_count() == 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->tray->ring_value() == -1; }, 5000));

    choose(QStringLiteral("Resume all"));
    for (const std::int64_t id : {a, b, waiting})
        EXPECT_EQ(stored_status(id), "Downloading") << id;

    choose(QStringLiteral("Quit"));
    EXPECT_EQ(quits, 1);
    for (const std::int64_t id : {a, b, waiting})
        EXPECT_EQ(stored_status(id), "Paused");
}

TEST_F(TrayTest, RingDrawnOnTheLogoAndSettingWithoutATray)
{
    QPixmap square(64, 64);
    square.fill(Qt::red);
    const QIcon logo(square);
    // No ring: the logo as it is; a ring: its track and its done part in
    // the ring's place, the logo inside it.
    EXPECT_EQ(TrayIcon::drawn(logo, -1).pixmap(64, 64).toImage().pixelColor(2, 32), QColor(Qt::red));
    const QImage half = TrayIcon::drawn(logo, 500).pixmap(64, 64).toImage();
    EXPECT_EQ(half.pixelColor(32, 32), QColor(Qt::red));
    EXPECT_EQ(half.pixelColor(60, 32), QColor(0x38, 0xbd, 0xf8)); // three o'clock: done
    EXPECT_NE(half.pixelColor(4, 32), QColor(0x38, 0xbd, 0xf8));  // nine o'clock: not yet

    // Without a tray the preference cannot apply: shown off and disabled,
    // and Save keeps what the file said.
    SettingsDialog dialog(nullptr, paths.SETTINGS_PATH);
    dialog.set_tray_available(false);
    EXPECT_FALSE(dialog.keep_running->isEnabled());
    EXPECT_FALSE(dialog.keep_running->isChecked());
    EXPECT_EQ(dialog.keep_running->text(), "Keep downloading when the window is closed");
    dialog.save();
    EXPECT_EQ(load_settings(paths.SETTINGS_PATH)["keep_downloading_when_closed"], true);
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
