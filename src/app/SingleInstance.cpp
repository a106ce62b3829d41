/*
 * A later process sends a request over a local socket and waits for the reply, while the listening
 * one answers and emits activationRequested(). Both sides must use the same path.
 * notifyRunningInstance() has to run before listen(), which removes the socket at that path even
 * if a live instance owns it.
 */
#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace ql {
namespace {
constexpr char kShowMessage[] = "show\n";
constexpr int kTimeoutMs = 1000;
} // namespace

QString SingleInstance::defaultSocketPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        dir = QDir::tempPath();
    }
    return dir + QStringLiteral("/org.quorumledger.QuorumLedger.socket");
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_path(std::move(socketPath))
{}

bool SingleInstance::notifyRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(kTimeoutMs)) {
        return false;
    }
    socket.write(kShowMessage);
    if (!socket.waitForBytesWritten(kTimeoutMs)) {
        return false;
    }
    // The running instance answers once it has taken the request.
    return socket.waitForReadyRead(kTimeoutMs) && socket.readAll().startsWith("ok");
}

bool SingleInstance::listen()
{
    QLocalServer::removeServer(m_path);
    m_server = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these access rights: the same
    // user alone may connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (client->readAll().contains("show")) {
                    client->write("ok\n");
                    // Pushes the reply out before the slots of the signal run, as the caller gives
                    // up after kTimeoutMs.
                    client->flush();
                    Q_EMIT activationRequested();
                }
            });
        }
    });
    return true;
}

} // namespace ql
