/*
 * Sets the elide mode after the base call, which fills the option from the index first.
 */
#include "ui/StatusDelegate.h"

namespace zavri {

StatusDelegate::StatusDelegate(QObject* parent) : QStyledItemDelegate(parent) { }

void StatusDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideRight;
}

} // namespace zavri
