#include "ui/guard.h"

#include <QMessageBox>

#include <system_error>

namespace zavri {

QString user_error_text(const std::exception& e)
{
    // System messages come in the platform's local encoding; everything else
    // this program raises (SQLite's messages among them) is UTF-8.
    if (dynamic_cast<const std::system_error*>(&e) != nullptr)
        return QString::fromLocal8Bit(e.what());
    return QString::fromStdString(e.what());
}

void show_error(QWidget* parent, const QString& text)
{
    QMessageBox::warning(parent, QStringLiteral("ZAVRI"), text);
}

} // namespace zavri
