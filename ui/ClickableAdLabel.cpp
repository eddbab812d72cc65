#include "ui/ClickableAdLabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

namespace zavri {

ClickableAdLabel::ClickableAdLabel(QWidget* parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("background:#10161d;border:1px solid #745f3b;border-radius:8px;"));
}

void ClickableAdLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        QDesktopServices::openUrl(QUrl(QStringLiteral(ZAVRI_MAKER_WEBSITE)));
    }
    QLabel::mousePressEvent(event);
}

} // namespace zavri
