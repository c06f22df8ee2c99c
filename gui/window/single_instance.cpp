#include "gui/window/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent) : QObject(parent), _name(name)
{
    // Only the owner may connect: another user's start must not reach this window.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_on_connection);
}

QString SingleInstance::default_name()
{
    // XDG_RUNTIME_DIR is private to the user; without it Qt makes a private folder in /tmp.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder +
           QStringLiteral("/tavrin-%1.socket").arg(qEnvironmentVariable("USER", QStringLiteral("user")));
}

bool SingleInstance::ask_running_instance(int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(timeout_ms)) return false;
    socket.write(SHOW_REQUEST);
    // Once written, the request waits in the connection for the running instance to read it,
    // also after this program has ended.
    return socket.waitForBytesWritten(timeout_ms);
}

bool SingleInstance::listen()
{
    // Listening puts a new socket file in place of whatever is there, so first make sure no
    // instance answers on it (two starts at one moment); a file nobody answers on is a crash's
    // leftover.
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(_name);
    return _server.listen(_name);
}

void SingleInstance::_on_connection()
{
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto read_request = [this, socket] {
            if (!socket->canReadLine()) return;
            const QByteArray request = socket->readLine();
            socket->disconnectFromServer();
            if (request == SHOW_REQUEST) emit activation_requested();
        };
        connect(socket, &QLocalSocket::readyRead, this, read_request);
        // The request may have arrived with the connection.
        read_request();
    }
}
