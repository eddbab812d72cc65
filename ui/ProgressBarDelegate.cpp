#include "ui/ProgressBarDelegate.h"

#include "ui/DownloadTableModel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace zavri {

ProgressBarDelegate::ProgressBarDelegate(QObject* parent) : QStyledItemDelegate(parent) { }

QRect ProgressBarDelegate::bar_rect(const QRect& cell)
{
    return cell.adjusted(2, 2, -2, -2);
}

void ProgressBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The cell's own background first (the row's selection shows around the bar).
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, widget);

    const QRect bar = bar_rect(option.rect);
    const int value = std::clamp(index.data(DownloadTableModel::BAR_VALUE_ROLE).toInt(), 0, 1000);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath groove;
    groove.addRoundedRect(QRectF(bar), ROW_BAR_RADIUS, ROW_BAR_RADIUS);
    painter->fillPath(groove, ROW_BAR_GROOVE);
    if (value > 0) {
        painter->setClipPath(groove);
        const int done = static_cast<int>(static_cast<qint64>(bar.width()) * value / 1000);
        QPainterPath chunk;
        chunk.addRoundedRect(QRectF(bar.x(), bar.y(), done, bar.height()), ROW_BAR_RADIUS, ROW_BAR_RADIUS);
        painter->fillPath(chunk, ROW_BAR_CHUNK);
        painter->setClipping(false);
    }
    QFont font = option.font;
    font.setPointSizeF(ROW_BAR_FONT_PT);
    painter->setFont(font);
    painter->setPen(ROW_BAR_TEXT);
    const QString text =
        QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, bar.width() - 4);
    painter->drawText(bar, Qt::AlignCenter, text);
    painter->restore();
}

} // namespace zavri
