/*
 * Emits activated() on a left press, then hands every press on to QLabel, so that the label's own
 * mouse handling still runs.
 */
#include "ui/ClickableAdLabel.h"
#include "ui/theme.h"

#include <QMouseEvent>

namespace zavri {

ClickableAdLabel::ClickableAdLabel(QWidget* parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QString::fromLatin1(AD_PANEL_QSS));
}

void ClickableAdLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        Q_EMIT activated();
    }
    QLabel::mousePressEvent(event);
}

} // namespace zavri
