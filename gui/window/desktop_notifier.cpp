/*
 * Sends one notification at a time, through the tray icon if tray_usable says so and otherwise as
 * an asynchronous D-Bus call. The id in the service's reply is kept in _shown_id; it lets the next
 * call replace that notification and lets _action_invoked recognise a click on it. Both routes end
 * in clicked().
 */
#include "gui/window/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {

const QString TITLE = QStringLiteral("Tavrin");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(QSystemTrayIcon *tray, QDBusConnection bus, QObject *parent)
    : QObject(parent), _tray(tray), _bus(std::move(bus))
{
    // Only the default: the owner may assign another check, but it must not return true when _tray
    // is null, since notify() then uses the pointer.
    tray_usable = [this] { return _tray && _tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); };
    if (_tray) connect(_tray, &QSystemTrayIcon::messageClicked, this, &DesktopNotifier::clicked);
    if (_bus.isConnected())
        _bus.connect(QString::fromLatin1(SERVICE), QString::fromLatin1(PATH), INTERFACE,
                     QStringLiteral("ActionInvoked"), this, SLOT(_action_invoked(uint, QString)));
}

void DesktopNotifier::notify(const QString &text)
{
    if (tray_usable()) {
        _tray->showMessage(TITLE, text, _tray->icon(), 10000);
        return;
    }
    if (!_bus.isConnected()) return;
    // _shown_id is the id to replace; 0, its value until a reply arrives, asks for a new
    // notification. The final -1 leaves the display time to the service.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(SERVICE), QString::fromLatin1(PATH), INTERFACE, QStringLiteral("Notify"));
    // The "default" action is a click on the notification itself.
    call << TITLE << _shown_id << QStringLiteral("io.github.tavrin.Tavrin") << TITLE << text
         << QStringList{QStringLiteral("default"), QStringLiteral("Show Tavrin")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("io.github.tavrin.Tavrin")}}
         << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        // No service answers: the desktop has no notifications, and there is nobody to tell.
        const QDBusPendingReply<uint> reply = *done;
        if (!reply.isError()) _shown_id = reply.value();
    });
}

void DesktopNotifier::_action_invoked(uint id, const QString &action)
{
    // The signal also arrives for other programs' notifications, so the id must match; the zero
    // test keeps out anything before our first reply.
    if (id == _shown_id && _shown_id != 0 && action == QLatin1String("default")) emit clicked();
}
