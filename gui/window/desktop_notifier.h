#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

class QSystemTrayIcon;

// Tells the desktop something happened while the window is out of sight. Through the tray icon
// when it is shown (its balloon or the desktop's notification), otherwise straight to the
// desktop's notification service (org.freedesktop.Notifications on the session bus), asked
// without waiting. A click on the notification is clicked().
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *SERVICE = "org.freedesktop.Notifications";
    static constexpr const char *PATH = "/org/freedesktop/Notifications";

    // tray may be null: then the service alone.
    explicit DesktopNotifier(QSystemTrayIcon *tray, QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject *parent = nullptr);

    // Whether the tray's path is taken; the window says whether its tray is there.
    std::function<bool()> tray_usable;

    // A notification titled "Tavrin" with this text; it replaces the one shown before.
    void notify(const QString &text);

signals:
    void clicked();

private slots:
    void _action_invoked(uint id, const QString &action);

private:
    QSystemTrayIcon *_tray;
    QDBusConnection _bus;
    uint _shown_id = 0;
};
