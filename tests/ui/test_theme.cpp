// The dark theme as the user sees it: every view and dialog the application
// opens, Qt's own file dialog, message boxes and the calendar pop-up included,
// is rendered with the theme in force and its text contrast read off pixels;
// disabled controls look disabled, arrows show, the toolbar's icons are visible.
#include "support/TempDir.h"
#include "ui/CalendarDateTimeEdit.h"
#include "ui/ClickableAdLabel.h"
#include "ui/MainWindow.h"
#include "ui/ScheduleDialog.h"
#include "ui/SettingsDialog.h"
#include "ui/theme.h"

#include "Contrast.h"
#include "ModalHelper.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "ui/QtPrinters.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zavri {
namespace {

constexpr double MIN_TEXT_CONTRAST = 4.5;

// The theme as start-up applies it, for every test of this file (its own
// process, so no other test sees it).
class ThemeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apply_theme(*static_cast<QApplication*>(QCoreApplication::instance())); }

    test::TempDir home{"zavri-theme"};

    // The widget's pixels as painted, after its pending layout and polish.
    static QImage pixels(QWidget* w)
    {
        QApplication::processEvents();
        return w->grab().toImage();
    }

    static QRect in(QWidget* inner, QWidget* outer, QRect r)
    {
        return QRect(inner->mapTo(outer, r.topLeft()), r.size());
    }
};

TEST_F(ThemeTest, FileDialogViewsSideBarAndComboPopUpAreReadable)
{
    std::ofstream(home.path() / "visible-file.iso") << "x";
    QFileDialog dialog(nullptr, QStringLiteral("Save Download As"), QString::fromStdString(home.str()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* sidebar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(sidebar, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) > 0; }, 5000));

    const QImage shot = pixels(&dialog);
    const QModelIndex file = tree->model()->index(0, 0, tree->rootIndex());
    QRect name = tree->visualRect(file);
    name.setLeft(name.left() + 24); // the text, not the icon
    const test::TextSample in_view = test::sample_text(shot, in(tree->viewport(), &dialog, name));
    EXPECT_GE(in_view.ratio, MIN_TEXT_CONTRAST) << in_view;
    EXPECT_LT(test::relative_luminance(in_view.background), 0.1) << in_view; // a dark view, not white

    QRect place = sidebar->visualRect(sidebar->model()->index(0, 0));
    place.setLeft(place.left() + 24);
    const test::TextSample in_sidebar = test::sample_text(shot, in(sidebar->viewport(), &dialog, place));
    EXPECT_GE(in_sidebar.ratio, MIN_TEXT_CONTRAST) << in_sidebar;

    // The "Look in" list pops up over a light background: its items must be
    // painted dark on it, not with the palette's light text.
    auto* look_in = dialog.findChild<QComboBox*>(QStringLiteral("lookInCombo"));
    ASSERT_NE(look_in, nullptr);
    look_in->showPopup();
    QAbstractItemView* popup = look_in->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 2000));
    const QImage list = pixels(popup->viewport());
    for (int row = 0; row < std::min(3, look_in->count()); ++row) {
        QRect item = popup->visualRect(popup->model()->index(row, 0));
        item.setLeft(item.left() + 28);
        const test::TextSample s = test::sample_text(list, item);
        EXPECT_GE(s.ratio, MIN_TEXT_CONTRAST) << "row " << row << ": " << s;
    }
    look_in->hidePopup();
}

// A dialog's labels, fields and buttons, and a menu's entries, on the
// application's sheet: dark backgrounds, readable text, a disabled entry
// dimmer than an enabled one and still legible.
TEST_F(ThemeTest, DialogsAndMenusAreReadableAndDisabledEntriesDimmer)
{
    QDialog dialog;
    auto* label = new QLabel(QStringLiteral("Save to folder"), &dialog);
    auto* field = new QLineEdit(QStringLiteral("/home/user/Downloads"), &dialog);
    auto* button = new QPushButton(QStringLiteral("Browse"), &dialog);
    label->setGeometry(10, 10, 200, 24);
    field->setGeometry(10, 44, 260, 30);
    button->setGeometry(10, 90, 120, 36);
    dialog.resize(300, 140);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QImage shot = pixels(&dialog);
    EXPECT_LT(test::relative_luminance(shot.pixelColor(290, 130)), 0.1) << "a dark dialog, not a light one";
    for (QWidget* w : std::initializer_list<QWidget*>{label, field, button}) {
        const test::TextSample s = test::sample_text(shot, in(w, &dialog, w->rect().adjusted(4, 4, -4, -4)));
        EXPECT_GE(s.ratio, MIN_TEXT_CONTRAST) << w->metaObject()->className() << ": " << s;
    }

    QMenu menu;
    QAction* on = menu.addAction(QStringLiteral("Open Folder"));
    menu.addSeparator();
    QAction* off = menu.addAction(QStringLiteral("Resume"));
    off->setEnabled(false);
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    const QImage items = pixels(&menu);
    const test::TextSample enabled = test::sample_text(items, menu.actionGeometry(on));
    const test::TextSample disabled = test::sample_text(items, menu.actionGeometry(off));
    EXPECT_GE(enabled.ratio, MIN_TEXT_CONTRAST) << enabled;
    EXPECT_LT(disabled.ratio, enabled.ratio) << disabled << " vs " << enabled;
    EXPECT_GE(disabled.ratio, 2.0) << disabled; // dimmed, not gone
    menu.close();
}

TEST_F(ThemeTest, MessageBoxTextIsReadable)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("ZAVRI"), QStringLiteral("Folder not found."),
                    QMessageBox::Ok);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    const test::TextSample s = test::sample_text(pixels(&box), in(label, &box, label->rect()));
    EXPECT_GE(s.ratio, MIN_TEXT_CONTRAST) << s;
}

// The schedule field: its arrow opens the calendar wherever it is clicked, a
// click beside it steps nothing, and the calendar's dates are readable.
TEST_F(ThemeTest, ScheduleArrowOpensTheCalendarAndNothingStepsUnseen)
{
    ScheduleDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* when = qobject_cast<CalendarDateTimeEdit*>(dialog.when);
    ASSERT_NE(when, nullptr);
    const QDateTime before = when->dateTime();
    QCalendarWidget* calendar = when->calendarWidget();

    const QRect arrow = when->arrow_rect();
    ASSERT_GT(arrow.width(), 8);
    // Every column of the part right of the text, and the frame left of it.
    for (int x = arrow.left(); x <= arrow.right(); x += 2) {
        QTest::mouseClick(when, Qt::LeftButton, Qt::NoModifier, QPoint(x, when->height() / 2));
        QWidget* popup = calendar->window();
        EXPECT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 1000)) << "x = " << x;
        popup->hide();
        QApplication::processEvents();
    }
    for (const QPoint at :
         {QPoint(1, when->height() / 2), QPoint(arrow.left() - 1, 1), QPoint(arrow.left() - 1, when->height() - 2)})
        QTest::mouseClick(when, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(when->dateTime(), before);

    QTest::mouseClick(when, Qt::LeftButton, Qt::NoModifier, arrow.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return calendar->isVisible(); }, 1000));
    auto* days = calendar->findChild<QAbstractItemView*>(QStringLiteral("qt_calendar_calendarview"));
    ASSERT_NE(days, nullptr);
    const QImage shot = pixels(days->viewport());
    const QModelIndex cell = days->model()->index(3, 3); // a day in mid-month
    const test::TextSample s = test::sample_text(shot, days->visualRect(cell));
    EXPECT_GE(s.ratio, MIN_TEXT_CONTRAST) << s;
    calendar->window()->hide();
}

TEST_F(ThemeTest, DisabledChecksLookDisabledAndSpinBoxesShowArrows)
{
    SettingsDialog dialog(nullptr, home.path() / "settings.json");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.tabs->setCurrentIndex(2);
    // A ticked box that cannot be changed, on the dialog's tab.
    QCheckBox disabled_box(QStringLiteral("Mozilla Firefox"), dialog.integration->parentWidget());
    disabled_box.setChecked(true);
    disabled_box.setEnabled(false);
    disabled_box.adjustSize();
    disabled_box.show();
    QCheckBox* disabled = &disabled_box;
    // The same box enabled and ticked, for the comparison.
    QCheckBox enabled(disabled->text(), disabled->parentWidget());
    enabled.setStyleSheet(disabled->styleSheet());
    enabled.setChecked(true);
    enabled.resize(disabled->size());

    const QImage off = pixels(disabled);
    const QImage on = pixels(&enabled);
    const auto indicator_colour = [](const QImage& img) { return img.pixelColor(4 + 3, img.height() / 2); };
    const auto text_colour = [](const QImage& img) {
        return test::sample_text(img, QRect(24, 0, img.width() - 24, img.height())).text;
    };
    EXPECT_NE(indicator_colour(off), indicator_colour(on));
    EXPECT_LT(test::relative_luminance(text_colour(off)), test::relative_luminance(text_colour(on)));
    // Still legible, though plainly not live.
    const test::TextSample s = test::sample_text(off, QRect(24, 0, off.width() - 24, off.height()));
    EXPECT_GE(s.ratio, 3.0) << s;

    dialog.tabs->setCurrentIndex(3);
    QSpinBox* spin = dialog.maxhost;
    const QImage image = pixels(spin);
    QStyleOptionSpinBox option;
    option.initFrom(spin);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.buttonSymbols = spin->buttonSymbols();
    option.frame = true;
    for (const QStyle::SubControl part : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        const QRect r = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, part, spin);
        ASSERT_TRUE(r.isValid());
        const test::TextSample arrow = test::sample_text(image, r);
        EXPECT_GE(arrow.ratio, MIN_TEXT_CONTRAST) << "arrow " << part << ": " << arrow;
    }
}

TEST_F(ThemeTest, ToolbarIconsVisibleAndSidebarBorderOnlyOnTheFrame)
{
    const AppPaths paths = prepare_app_paths(home.path());
    MainWindow w(paths);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QImage shot = pixels(&w);

    std::vector<QToolButton*> buttons;
    for (QToolButton* b : w.findChildren<QToolButton*>())
        if (b->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
            buttons.push_back(b);
    ASSERT_EQ(buttons.size(), 9u);
    for (QToolButton* b : buttons) {
        // One icon size for all, so every caption sits on the same line.
        EXPECT_EQ(b->icon().availableSizes(), QList<QSize>{TOOL_ICON_SIZE}) << b->text().toStdString();
        const QRect icon_area(b->mapTo(&w, QPoint((b->width() - 23) / 2, 4)), QSize(23, 23));
        const test::TextSample s = test::sample_text(shot, icon_area);
        EXPECT_GE(s.ratio, 3.0) << b->text().toStdString() << ": " << s; // non-text graphics
    }
    // Pause, Resume and Stop keep their shapes: the tinted icon covers
    // exactly the pixels the standard one covers.
    const std::pair<int, QStyle::StandardPixmap> media[] = {
        {1, QStyle::SP_MediaPause}, {2, QStyle::SP_MediaPlay}, {3, QStyle::SP_MediaStop}};
    for (const auto& [index, pixmap] : media) {
        const QImage tinted = buttons[index]->icon().pixmap(TOOL_ICON_SIZE).toImage();
        const QImage plain =
            fitted_icon(w.style()->standardIcon(pixmap), TOOL_ICON_SIZE).pixmap(TOOL_ICON_SIZE).toImage();
        int differing = 0;
        int off_tint = 0;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 23; ++x) {
                differing += qAlpha(tinted.pixel(x, y)) != qAlpha(plain.pixel(x, y));
                off_tint += qAlpha(tinted.pixel(x, y)) == 255 &&
                            (tinted.pixel(x, y) & 0xffffffu) != (TOOL_ICON_TINT.rgb() & 0xffffffu);
            }
        EXPECT_EQ(differing, 0) << index;
        EXPECT_EQ(off_tint, 0) << index;
    }

    // Beside the logo and the labels, one pixel left of the frame's own right
    // border, the sidebar shows its background, not a stray line.
    QWidget* sidebar = w.fa->parentWidget();
    int labels = 0;
    for (QLabel* label : sidebar->findChildren<QLabel*>()) {
        // The promotion, and the categories' counts, which sit on their buttons.
        if (label == static_cast<QLabel*>(w.ad) || qobject_cast<QPushButton*>(label->parentWidget()) != nullptr)
            continue;
        const QPoint right_edge = label->mapTo(&w, QPoint(label->width() - 1, label->height() / 2));
        EXPECT_EQ(shot.pixelColor(right_edge), QColor(0x13, 0x2b, 0x3c)) << label->text().toStdString();
        ++labels;
    }
    EXPECT_EQ(labels, 4); // logo, product label, categories heading, version
    EXPECT_EQ(shot.pixelColor(sidebar->mapTo(&w, QPoint(sidebar->width() - 1, 300))), QColor(0x31, 0x50, 0x63));

    // The active filter shows as checked.
    EXPECT_TRUE(w.fa->isChecked());
    QTest::mouseClick(w.fc, Qt::LeftButton);
    EXPECT_TRUE(w.fc->isChecked());
    EXPECT_FALSE(w.fa->isChecked());
}

} // namespace
} // namespace zavri
