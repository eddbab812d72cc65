/*
 * Sorts left presses by where they fall: on the text they reach QDateTimeEdit unchanged, right of
 * it they are replayed on the style's own arrow, and elsewhere they only set the focus.
 */
#include "ui/CalendarDateTimeEdit.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace zavri {

CalendarDateTimeEdit::CalendarDateTimeEdit(const QDateTime& value, QWidget* parent) : QDateTimeEdit(value, parent)
{
    setCalendarPopup(true);
}

QRect CalendarDateTimeEdit::arrow_rect() const
{
    // QRect::right() is the last pixel inside, hence the + 1: text ending at x = 119 in a field
    // 150 wide gives an arrow from 120 to 149.
    const QRect text = lineEdit()->geometry();
    return QRect(QPoint(text.right() + 1, 0), QPoint(width() - 1, height() - 1));
}

void CalendarDateTimeEdit::mousePressEvent(QMouseEvent* event)
{
    if (!calendarPopup() || event->button() != Qt::LeftButton ||
        lineEdit()->geometry().contains(event->position().toPoint())) {
        QDateTimeEdit::mousePressEvent(event);
        return;
    }
    if (!arrow_rect().contains(event->position().toPoint())) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    // Hand the press on as one on the style's own arrow, which opens the pop-up.
    QStyleOptionComboBox option;
    option.initFrom(this);
    option.editable = true;
    option.subControls = QStyle::SC_All;
    const QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    const QPointF at = arrow.isValid() ? QPointF(arrow.center()) : QPointF(arrow_rect().center());
    QMouseEvent on_arrow(event->type(), at, mapToGlobal(at), event->button(), event->buttons(), event->modifiers());
    QDateTimeEdit::mousePressEvent(&on_arrow);
    // The base class saw only the copy, so its verdict is carried back to the real event.
    event->setAccepted(on_arrow.isAccepted());
}

} // namespace zavri
