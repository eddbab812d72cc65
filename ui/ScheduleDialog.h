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

    // Public for tests, which set the time without typing.
    QDateTimeEdit* when;
};

} // namespace zavri
