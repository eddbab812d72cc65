#pragma once
// Paints the download table's status cells with a long passing text cut at
// its end ("Retrying in 12 s (2 of 5) — …"), so the count stays readable; the
// full text is the cell's tooltip. GUI thread only.

#include <QStyledItemDelegate>

namespace zavri {

class StatusDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit StatusDelegate(QObject* parent = nullptr);

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

} // namespace zavri
