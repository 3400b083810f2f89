/*
 * Accepts TCP connections on localhost and feeds every socket's bytes through one shared
 * StationLineRecorder, so lines from all connections land in one list and share one answer queue.
 * A reply goes back only on the socket whose data completed the line, while send() writes to all.
 * Sockets leave the list and are deleted when they disconnect or when closeConnections() runs.
 */
#include "stationsimulator.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

StationSimulator::StationSimulator(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &StationSimulator::onNewConnection);
}

StationSimulator::~StationSimulator() = default;

bool StationSimulator::listen(quint16 port)
{
    return server->listen(QHostAddress::LocalHost, port);
}

quint16 StationSimulator::port() const
{
    return server->serverPort();
}

void StationSimulator::stopListening()
{
    server->close();
}

void StationSimulator::closeConnections()
{
    // Works on a copy and first disconnects this object's handlers, so the disconnected handler
    // neither edits the list nor deletes the socket again.
    const QList<QTcpSocket *> open = sockets;
    sockets.clear();
    for (QTcpSocket *socket : open) {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
}

void StationSimulator::send(const QByteArray &bytes)
{
    for (QTcpSocket *socket : qAsConst(sockets))
        socket->write(bytes);
}

bool StationSimulator::waitForBytesWritten(int timeoutMs)
{
    for (QTcpSocket *socket : qAsConst(sockets)) {
        while (socket->bytesToWrite() > 0) {
            if (!socket->waitForBytesWritten(timeoutMs))
                return false;
        }
    }
    return true;
}

void StationSimulator::onNewConnection()
{
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        ++accepted;
        sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            sockets.removeAll(socket);
            socket->deleteLater();
        });
    }
}

void StationSimulator::onReadyRead(QTcpSocket *socket)
{
    // The lines this feed adds are those past the count taken before it; each is signalled in
    // order.
    const int before = recorder.lineCount();
    const QByteArray reply = recorder.feed(socket->readAll());
    const QList<QByteArray> all = recorder.lines();
    for (int i = before; i < all.size(); ++i)
        emit lineReceived(all.at(i));
    if (!reply.isEmpty())
        socket->write(reply);
}

bool StationSimulator::waitForLines(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return recorder.lineCount() >= count; }, timeoutMs);
}

bool StationSimulator::waitForConnections(int acceptedCount, int timeoutMs)
{
    return QTest::qWaitFor([&] { return accepted >= acceptedCount; }, timeoutMs);
}
