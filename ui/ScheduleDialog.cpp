#include "ui/ScheduleDialog.h"

#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>

namespace zavri {

ScheduleDialog::ScheduleDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Schedule Download — ZAVRI"));
    auto* form = new QFormLayout(this);

    when = new QDateTimeEdit(QDateTime::currentDateTime().addSecs(300), this);
    when->setCalendarPopup(true);
    when->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    form->addRow(QStringLiteral("Start download at:"), when);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

QString ScheduleDialog::iso_value() const
{
    return when->dateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

} // namespace zavri
