#pragma once
// Asks for the local date and time at which a download starts. GUI thread only.

#include <QDialog>
#include <QString>

class QDateTimeEdit;

namespace zavri {

class ScheduleDialog : public QDialog {
    Q_OBJECT
public:
    explicit ScheduleDialog(QWidget* parent = nullptr);

    // The chosen time as "yyyy-MM-ddTHH:mm:ss", local, no milliseconds.
    QString iso_value() const;

    // The date-time field of a schedule, wherever one is asked for: five
    // minutes from now, to the second, with the calendar pop-up in the
    // theme's colours. The caller owns it through parent.
    static QDateTimeEdit* make_when(QWidget* parent);
    // A field's time in the stored form of a schedule.
    static QString iso_of(const QDateTimeEdit* field);

    // Public for tests, which set the time without typing.
    QDateTimeEdit* when;
};

} // namespace zavri
