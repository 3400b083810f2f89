/*
 * Accepts launcher connections on a socket only its own user may open, reads one 4-byte
 * little-endian number from each, and emits numbers from 0x8001 upwards as messageReceived;
 * slotFor maps the three known numbers to window slot names. A connection is read at once, again
 * on each readyRead until 4 bytes are there, and is closed after that read or when the idle
 * timeout ends it.
 */
#include "launcherserver.h"

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "core/kelutils.h"

namespace {
// A launcher that connects and sends nothing is dropped after this long.
const int IdleTimeoutMs = 2000;
}

LauncherServer::LauncherServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &LauncherServer::onNewConnection);
}

bool LauncherServer::listen(const QString &name)
{
    QLocalServer::removeServer(name);
    return m_server->listen(name);
}

QString LauncherServer::errorString() const
{
    return m_server->errorString();
}

const char *LauncherServer::slotFor(quint32 message)
{
    switch (message) {
    case ShowConfig:
        return "showConfig";
    case ShowJournal:
        return "showJournal";
    case ShowResources:
        return "showResources";
    default:
        return nullptr;
    }
}

void LauncherServer::onNewConnection()
{
    // Takes every pending connection, since one signal may stand for several.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        // The socket is the timer's context, so the lambda is dropped if the socket is deleted
        // first.
        QTimer::singleShot(IdleTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        // Bytes may already be buffered before readyRead was connected.
        readMessage(socket);
    }
}

void LauncherServer::readMessage(QLocalSocket *socket)
{
    if (socket->bytesAvailable() < 4)
        return;
    uchar bytes[4];
    socket->read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    socket->disconnectFromServer();
    // Bytes 01 80 00 00 give 0x8001, ShowConfig.
    const quint32 message = Kel::readLe32(bytes);
    if (message < ShowConfig)
        return;
    qDebug() << "Получено сообщение от запускающего процесса:"
             << QStringLiteral("0x%1").arg(message, 4, 16, QLatin1Char('0'));
    emit messageReceived(message);
}
