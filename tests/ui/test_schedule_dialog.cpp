// The schedule dialog: its initial time, its value form and its buttons.
#include "core/schedule.h"
#include "ui/ScheduleDialog.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "ui/QtPrinters.h"

#include <gtest/gtest.h>

namespace zavri {
namespace {

QPushButton* button(const ScheduleDialog& dialog, QDialogButtonBox::StandardButton which)
{
    auto* box = dialog.findChild<QDialogButtonBox*>();
    return box ? box->button(which) : nullptr;
}

TEST(ScheduleDialog, OpensFiveMinutesAheadToTheSecond)
{
    // Whole seconds on both sides: the edit shows no milliseconds.
    const qint64 before = QDateTime::currentDateTime().addSecs(300).toSecsSinceEpoch();
    ScheduleDialog dialog;
    const qint64 after = QDateTime::currentDateTime().addSecs(300).toSecsSinceEpoch();

    const qint64 shown = dialog.when->dateTime().toSecsSinceEpoch();
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Schedule Download — ZAVRI"));
    EXPECT_TRUE(dialog.when->calendarPopup());
    EXPECT_EQ(dialog.when->displayFormat(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    auto* form = qobject_cast<QFormLayout*>(dialog.layout());
    ASSERT_NE(form, nullptr);
    auto* label = qobject_cast<QLabel*>(form->labelForField(dialog.when));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Start download at:"));
    ASSERT_NE(button(dialog, QDialogButtonBox::Ok), nullptr);
    ASSERT_NE(button(dialog, QDialogButtonBox::Cancel), nullptr);

    // The value is the stored form, local, no milliseconds, and the tick reads
    // it back as the same second.
    const QString iso = dialog.iso_value();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")).match(iso).hasMatch())
        << iso.toStdString();
    const auto parsed = parse_scheduled_at(iso.toStdString());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(QDateTime(parsed->date, parsed->time).toSecsSinceEpoch(), shown);
}

TEST(ScheduleDialog, TypedTimeIncludingThePastIsAccepted)
{
    ScheduleDialog dialog;
    dialog.show();
    dialog.when->setFocus();
    // Select the year section and type over the shown value; each completed
    // section moves on to the next one.
    QTest::keyClick(dialog.when, Qt::Key_Tab);
    QTest::keyClick(dialog.when, Qt::Key_Backtab);
    QTest::keyClicks(dialog.when, QStringLiteral("20010203040506"));
    EXPECT_EQ(dialog.iso_value(), QStringLiteral("2001-02-03T04:05:06"));

    QTest::mouseClick(button(dialog, QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.iso_value(), QStringLiteral("2001-02-03T04:05:06"));
}

TEST(ScheduleDialog, CancelAndEscapeReject)
{
    ScheduleDialog cancelled;
    cancelled.show();
    QTest::mouseClick(button(cancelled, QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled.isVisible());

    ScheduleDialog escaped;
    escaped.show();
    QTest::keyClick(&escaped, Qt::Key_Escape);
    EXPECT_EQ(escaped.result(), QDialog::Rejected);
    EXPECT_FALSE(escaped.isVisible());
}

} // namespace
} // namespace zavri
