/*
 * Wraps a named platform style and replaces combo box delegates as widgets are polished.
 */
#include "ui/ThemeStyle.h"

#include <QComboBox>
#include <QStyleFactory>
#include <QStyledItemDelegate>

namespace zavri {

ThemeStyle::ThemeStyle(const QString& base_name) : QProxyStyle(QStyleFactory::create(base_name)) { }

void ThemeStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // A delegate already of this type stays, so polishing again adds none.
        if (qobject_cast<QStyledItemDelegate*>(combo->itemDelegate()) == nullptr)
            combo->setItemDelegate(new QStyledItemDelegate(combo));
    }
}

} // namespace zavri
