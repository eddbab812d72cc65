#pragma once
// Paints the download table's progress cells as bars in the theme's colours:
// the groove, the done part and the bar's text centred on both. GUI thread only.

#include <QStyledItemDelegate>

namespace zavri {

class ProgressBarDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ProgressBarDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The bar's rectangle inside a cell.
    static QRect bar_rect(const QRect& cell);
};

} // namespace zavri
