#include "ui/ScheduleDialog.h"
#include "ui/CalendarDateTimeEdit.h"
#include "ui/theme.h"

#include <QCalendarWidget>
#include <QColor>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QTextCharFormat>

namespace zavri {

ScheduleDialog::ScheduleDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Schedule Download — ZAVRI"));
    auto* form = new QFormLayout(this);

    when = make_when(this);
    form->addRow(QStringLiteral("Start download at:"), when);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

QString ScheduleDialog::iso_value() const
{
    return iso_of(when);
}

QDateTimeEdit* ScheduleDialog::make_when(QWidget* parent)
{
    auto* field = new CalendarDateTimeEdit(QDateTime::currentDateTime().addSecs(300), parent);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The calendar paints its row of weekday names with the palette's
    // alternate base, which the dark theme leaves light under light text;
    // give that row the colours of the theme's table headers.
    QTextCharFormat weekdays;
    weekdays.setBackground(CALENDAR_HEADER_BACKGROUND);
    weekdays.setForeground(CALENDAR_HEADER_TEXT);
    field->calendarWidget()->setHeaderTextFormat(weekdays);
    return field;
}

QString ScheduleDialog::iso_of(const QDateTimeEdit* field)
{
    return field->dateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

} // namespace zavri
