#include "ui/DesktopNotifier.h"

#include "ui/format.h"

#ifdef Q_OS_WIN
#include <QApplication>
#include <QSystemTrayIcon>
#else
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#endif

namespace zavri {

namespace {

QString completed_body(const QString& file_name, qint64 size)
{
    return size > 0 ? file_name + QStringLiteral(" — ") + fmt_size(static_cast<double>(size)) : file_name;
}

QString failed_body(const QString& file_name, const QString& reason)
{
    return file_name + QStringLiteral(" — ") + reason;
}

} // namespace

#ifdef Q_OS_WIN

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent)
{
    // Balloons need an icon in the tray; it shows only while one is on its way.
    tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const QString& title, const QString& body)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    tray_->show();
    tray_->showMessage(title, body, QSystemTrayIcon::Information);
}

#else

DesktopNotifier::DesktopNotifier(QObject* parent) : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const QString& title, const QString& body)
{
    if (!bus_.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Most services read the body as markup; a file name is plain text.
    // The desktop entry gives the service our name and icon.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("zavri")}};
    call << QStringLiteral("ZAVRI") << 0u << QString() << title << body.toHtmlEscaped() << QStringList() << hints
         << -1;
    // No answer is awaited: an absent service must not hold up the window.
    call.setAutoStartService(true);
    bus_.send(call);
}

#endif

void DesktopNotifier::completed(const QString& file_name, qint64 size)
{
    if (enabled_)
        show(QString::fromLatin1(COMPLETED_TITLE), completed_body(file_name, size));
}

void DesktopNotifier::failed(const QString& file_name, const QString& reason)
{
    if (enabled_)
        show(QString::fromLatin1(FAILED_TITLE), failed_body(file_name, reason));
}

} // namespace zavri
