#pragma once
// A date-time field with a calendar pop-up whose frame never steps a value.
// GUI thread only.

#include <QDateTimeEdit>

class QMouseEvent;

namespace zavri {

class CalendarDateTimeEdit : public QDateTimeEdit {
    Q_OBJECT
public:
    explicit CalendarDateTimeEdit(const QDateTime& value, QWidget* parent = nullptr);

    // The pop-up's arrow, in widget coordinates: everything right of the text.
    QRect arrow_rect() const;

protected:
    // With the pop-up on, QDateTimeEdit hit-tests as a combo box but steps as
    // a spin box, and the combo's frame part has the spin box's "up" value: a
    // press in the strip between the text and the arrow stepped the section
    // under the cursor unseen. A press right of the text opens the calendar; a
    // press elsewhere outside the text only takes focus.
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace zavri
