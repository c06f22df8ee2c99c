#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// One running program per user. The first start listens on a local socket; a later start finds
// it, asks it to bring its window to the front, and ends. A socket file left by a crashed
// program answers nobody and is replaced.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // name: the socket's name or absolute path; default_name() is the per-user one.
    explicit SingleInstance(const QString &name = default_name(), QObject *parent = nullptr);

    // A path in the user's private runtime folder, so each user has an instance of their own.
    static QString default_name();

    // True when a running instance took the request to show itself: this one should end.
    bool ask_running_instance(int timeout_ms = 2000);
    // Becomes the running instance; false when the socket cannot be made or another start
    // listens on it already.
    bool listen();

signals:
    // A later start asked this instance to show its window.
    void activation_requested();

private:
    void _on_connection();

    QString _name;
    QLocalServer _server;
};
