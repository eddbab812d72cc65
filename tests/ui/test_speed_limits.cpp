// Speed limits in the window, with the real engine and the test server: a
// download's own limit from its context menu and its Properties, the limit
// over all downloads from the footer, each felt by a running download. Rates
// are only compared with each other (which way they moved), never with a
// figure the machine must reach.
#include "core/settings.h"
#include "support/FileBytes.h"
#include "ui/ModalHelper.h"
#include "ui/WindowFixture.h"

#include <QDialog>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>

#include <chrono>
#include <functional>
#include <thread>

namespace zavri::test {
namespace {

constexpr std::int64_t KIB = 1024;

class SpeedLimitTest : public WindowTest {
protected:
    // Bytes per second the download got over the window, after a moment for
    // a change to settle; read from the history the progress events keep.
    double measured_rate(std::int64_t id, int settle_ms = 700, int window_ms = 1500)
    {
        QTest::qWait(settle_ms);
        const auto t0 = std::chrono::steady_clock::now();
        const std::int64_t d0 = record(id)->downloaded;
        QTest::qWait(window_ms);
        const std::int64_t d1 = record(id)->downloaded;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return double(d1 - d0) / seconds;
    }

    // Opens the row's context menu and chooses `text` in its Speed Limit submenu.
    void choose_speed_limit(std::int64_t id, const QString& text)
    {
        auto chosen = std::make_shared<bool>(false);
        QTimer::singleShot(0, qApp, [this, text, chosen] { poll_menu(text, chosen, 3000); });
        w->menu(row_point(id));
        EXPECT_TRUE(*chosen) << text.toStdString();
    }

    void poll_menu(const QString& text, std::shared_ptr<bool> chosen, int remaining)
    {
        auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (m == nullptr) {
            if (remaining > 0)
                QTimer::singleShot(10, qApp, [=, this] { poll_menu(text, chosen, remaining - 10); });
            return;
        }
        for (QAction* a : m->actions()) {
            if (a->menu() == nullptr || a->text() != QStringLiteral("Speed Limit"))
                continue;
            for (QAction* choice : a->menu()->actions()) {
                if (choice->text() == text) {
                    *chosen = true;
                    choice->trigger();
                }
            }
        }
        m->close();
    }

    // Sets the download's limit in its Properties dialog, as typed there.
    void set_in_properties(std::int64_t id, int kib)
    {
        auto seen = on_next_modal<QDialog>([kib](QDialog* d) {
            auto* spin = d->findChild<QSpinBox*>();
            if (spin != nullptr)
                spin->setValue(kib);
            d->reject();
        });
        w->properties(id);
        EXPECT_TRUE(seen->seen);
    }

    std::int64_t start_big(const std::string& name, std::int64_t threads)
    {
        server.serve("/" + name, 256LL << 20, 5);
        const std::int64_t id = add_record(server.url("/" + name), dest(name), threads);
        w->c.start(id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return record(id)->downloaded > 0; }, 15000));
        return id;
    }
};

// One download over four connections: its own limit from the menu holds it
// back, a higher one in Properties lets it go faster, the limit over all
// downloads from the footer holds it back again, and switched off lets it go.
TEST_F(SpeedLimitTest, LiveChangesTurnTheRateTheWayTheyAsk)
{
    write_file(paths.SETTINGS_PATH, R"({"speed_limit": 128, "proxy": ""})");
    w->apply_preferences();
    const std::int64_t id = start_big("big.bin", 4);

    choose_speed_limit(id, QStringLiteral("256.0 KB/s"));
    EXPECT_EQ(record(id)->speed_limit, 256 * KIB);
    EXPECT_EQ(w->c.engine(id)->rate_limit(), 256 * KIB);
    const double held = measured_rate(id);

    set_in_properties(id, 8192);
    EXPECT_EQ(record(id)->speed_limit, 8192 * KIB);
    const double freed = measured_rate(id);
    EXPECT_GT(freed, held * 2) << held << " then " << freed;

    // The footer's toggle: the limit over all downloads, 128 KB/s here.
    ASSERT_NE(w->speed_toggle, nullptr);
    EXPECT_EQ(w->speed_toggle->text(), QStringLiteral("Speed limit: off"));
    QTest::mouseClick(w->speed_toggle, Qt::LeftButton);
    EXPECT_TRUE(w->speed_toggle->isChecked());
    EXPECT_EQ(w->speed_toggle->text(), QStringLiteral("Speed limit: 128.0 KB/s"));
    EXPECT_EQ(w->c.global_speed_limit(), 128 * KIB);
    const double global = measured_rate(id);
    EXPECT_LT(global * 2, freed) << freed << " then " << global;

    QTest::mouseClick(w->speed_toggle, Qt::LeftButton);
    EXPECT_EQ(w->c.global_speed_limit(), 0);
    const double again = measured_rate(id);
    EXPECT_GT(again, global * 2) << global << " then " << again;

    // Saved at each click, the other keys as they were.
    const Settings saved = load_settings(paths.SETTINGS_PATH);
    EXPECT_EQ(saved["speed_limit_enabled"], false);
    EXPECT_EQ(saved["speed_limit"], 128);
    EXPECT_EQ(saved["proxy"], "");
    w->c.pause(id);
}

// A download's own limit is kept with it: its next engine starts with it, the
// menu shows it ticked, and "No Limit" takes it away.
TEST_F(SpeedLimitTest, ADownloadsOwnLimitIsKeptWithIt)
{
    server.serve("/kept.bin", 4 << 20);
    const std::int64_t id = add_record(server.url("/kept.bin"), dest("kept.bin"), 1, "Paused");
    select(id);
    choose_speed_limit(id, QStringLiteral("512.0 KB/s"));
    EXPECT_EQ(record(id)->speed_limit, 512 * KIB);

    w->c.start(id);
    ASSERT_NE(w->c.engine(id), nullptr);
    EXPECT_EQ(w->c.engine(id)->rate_limit(), 512 * KIB);
    bool ticked = false;
    QTimer::singleShot(50, qApp, [&] {
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : m->actions())
                if (a->menu() != nullptr)
                    for (QAction* choice : a->menu()->actions())
                        ticked = ticked || (choice->isChecked() && choice->text() == QStringLiteral("512.0 KB/s"));
            m->close();
        }
    });
    w->menu(row_point(id));
    EXPECT_TRUE(ticked);

    choose_speed_limit(id, QStringLiteral("No Limit"));
    EXPECT_EQ(record(id)->speed_limit, 0);
    EXPECT_EQ(w->c.engine(id)->rate_limit(), 0);
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(read_bytes(dest("kept.bin")), TestServer::content(4 << 20));
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
