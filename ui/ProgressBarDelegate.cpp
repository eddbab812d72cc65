/*
 * Draws a progress cell in layers: the item background from the current style, then a rounded
 * groove, the filled part and the caption. bar_rect gives the area that everything after the
 * background is drawn in. The fill comes from BAR_VALUE_ROLE in thousandths and the caption from
 * the display role, so the two are read independently.
 */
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
    // option.widget may be null; the application's style then stands in.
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
        // The clip keeps a short chunk inside the groove's rounded ends.
        painter->setClipPath(groove);
        // Widened to 64 bits before multiplying, then cut to whole pixels: width 150 at value 333
        // gives 49950 / 1000 = 49.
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
    // Too narrow for the whole text: the percentage alone (or, while the size
    // is unknown, the bytes), which a cut in the middle would lose.
    const QFontMetrics metrics(font);
    QString full = index.data(Qt::DisplayRole).toString();
    if (metrics.horizontalAdvance(full) > bar.width() - 4) {
        const qsizetype dash = full.lastIndexOf(QStringLiteral(" \u2014 "));
        const qsizetype slash = full.indexOf(QStringLiteral(" / "));
        // The separator is three characters long, so dash + 3 is where the last part starts: "12
        // MB / 40 MB — 30%" becomes "30%".
        if (dash >= 0 && dash + 3 < full.size())
            full = full.mid(dash + 3);
        else if (slash > 0)
            full = full.left(slash);
    }
    const QString text = metrics.elidedText(full, Qt::ElideRight, bar.width() - 4);
    painter->drawText(bar, Qt::AlignCenter, text);
    painter->restore();
}

} // namespace zavri
