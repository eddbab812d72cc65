// The window as a keyboard user and a reader meet it, with the theme in force:
// names get room, focus shows on every control it reaches (sampled pixels,
// contrast computed), each toolbar button says what it does and its key, Help
// lists the keys, and F6 moves between the window's parts.
#include "ui/Contrast.h"
#include "ui/ModalHelper.h"
#include "ui/WindowFixture.h"
#include "ui/DetailsDialog.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace zavri::test {
namespace {

constexpr double MIN_FOCUS_CONTRAST = 3.0;

class WindowReachTest : public WindowTest {
protected:
    static void SetUpTestSuite() { apply_theme(*static_cast<QApplication*>(QCoreApplication::instance())); }

    void SetUp() override
    {
        WindowTest::SetUp();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }

    static QImage pixels(QWidget* widget)
    {
        QApplication::processEvents();
        return widget->grab().toImage();
    }

    // The colour of the control's edge, half way down its left side, and
    // that of what surrounds it there.
    static QColor edge(QWidget* control) { return pixels(control).pixelColor(0, control->height() / 2); }
    static QColor around(QWidget* control)
    {
        QWidget* parent = control->parentWidget();
        const QPoint left = control->mapTo(parent, QPoint(-3, control->height() / 2));
        return pixels(parent).pixelColor(left);
    }
};

TEST_F(WindowReachTest, FileNamesGetAtLeastTwoFifthsOfTheTable)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/archlinux-2024.06.01-x86_64.iso",
                                       dest("archlinux-2024.06.01-x86_64.iso"), 0, "Paused");
    w->resize(1024, 620);
    QTest::qWait(50);
    const int names = w->table->horizontalHeader()->sectionSize(MainWindow::COL_NAME);
    const int width = w->table->viewport()->width();
    QString widths;
    for (int c = 0; c < MainWindow::COLUMNS_SHOWN; ++c)
        widths += QString::number(w->table->horizontalHeader()->sectionSize(c)) + QLatin1Char(' ');
    EXPECT_GE(names * 5, width * 2) << names << " of " << width << " px; columns " << widths.toStdString();
    // The full path in the tooltip, whatever the cell has room for.
    const auto index = w->model->index(w->rows.at(id), MainWindow::COL_NAME);
    EXPECT_EQ(w->model->data(index, Qt::ToolTipRole).toString(),
              QString::fromStdString(dest("archlinux-2024.06.01-x86_64.iso")));
    // At the smallest window too.
    w->resize(w->minimumSize());
    QTest::qWait(50);
    EXPECT_GE(w->table->horizontalHeader()->sectionSize(MainWindow::COL_NAME) * 5,
              w->table->viewport()->width() * 2);
}

TEST_F(WindowReachTest, FocusIsDrawnOnTheControlsItReaches)
{
    const std::vector<QWidget*> controls = {toolbar_button("Add URL"), toolbar_button("Help"), w->fa, w->ff,
                                            w->categories.front(), w->find, w->queue_toggle};
    for (QWidget* control : controls) {
        ASSERT_NE(control, nullptr);
        SCOPED_TRACE(control->metaObject()->className() + std::string(" ") +
                     control->property("text").toString().toStdString());
        w->table->setFocus();
        const QColor before = edge(control);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const QColor focused = edge(control);
        EXPECT_NE(focused, before) << "focus changes nothing on screen";
        EXPECT_GE(contrast_ratio(focused, around(control)), MIN_FOCUS_CONTRAST)
            << focused.name().toStdString() << " against " << around(control).name().toStdString();
    }
}

TEST_F(WindowReachTest, ToolbarTooltipsNameTheCommandAndItsKey)
{
    const std::vector<std::pair<const char*, const char*>> keys = {
        {"Add URL", "Ctrl+N"}, {"Pause", "Space"}, {"Resume", "Space"}, {"Settings", "Ctrl+,"}, {"Help", "F1"}};
    for (const char* name : {"Add URL", "Pause", "Resume", "Stop", "Open", "Folder", "Schedule", "Settings", "Help"})
        EXPECT_FALSE(toolbar_button(name)->toolTip().isEmpty()) << name;
    for (const auto& [name, key] : keys)
        EXPECT_TRUE(toolbar_button(name)->toolTip().contains(QLatin1String(key))) << name;

    auto box = answer_next_box(QMessageBox::Ok);
    w->help();
    ASSERT_TRUE(box->seen);
    for (const char* key : {"Ctrl+N", "Space", "Delete", "Enter", "Ctrl+,", "F6", "F1"})
        EXPECT_TRUE(box->text.contains(QLatin1String(key))) << key;
}

TEST_F(WindowReachTest, F6MovesBetweenFiltersToolbarAndTable)
{
    w->fa->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
    EXPECT_EQ(QApplication::focusWidget(), toolbar_button("Add URL"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
    EXPECT_EQ(QApplication::focusWidget(), w->table);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
    EXPECT_EQ(QApplication::focusWidget(), w->fa);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), w->table);
}

// The Details window's bar text is readable on the bar (it was light grey on
// a light blue, 2.97:1), and the window has a Close button that only hides it.
TEST_F(WindowReachTest, DetailsBarTextIsReadableAndTheWindowCloses)
{
    const std::int64_t id = add_record("http://127.0.0.1:9/x.bin", dest("x.bin"), 0, "Completed");
    w->c.db.update(id, {{"total_size", std::int64_t{4 << 20}}, {"downloaded", std::int64_t{4 << 20}}});
    select(id);
    w->detail();
    DetailsDialog* d = w->details.at(id);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    const TextSample bar = sample_text(pixels(d->overall), d->overall->rect().adjusted(4, 3, -4, -3));
    EXPECT_GE(bar.ratio, 4.5) << bar;

    auto* buttons = d->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(w->details.at(id), d) << "closed, not destroyed";
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
