#ifndef KELRPCPEER_H
#define KELRPCPEER_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QMetaMethod>
#include <QMultiHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>

#include "rpccallcodec.h"

class QTcpSocket;
class TcpListener;

// The remote-administration server's RPC peer: accepts workstation
// connections over TCP, gives each a client id from a counter, delivers
// incoming calls (RpcCallCodec's format) to the slots attached by name with
// the caller's id first, and sends calls to one client or to a list.
//
// A client is dropped, alone, when it sends a frame longer than
// RpcCallCodec::MaxBodySize or a body that does not read, or when more than
// MaxPendingOutput bytes wait to be sent to it. A call name nobody attached
// is ignored. GUI thread only.
class KelRPCPeer : public QObject
{
    Q_OBJECT

public:
    static const qint64 MaxPendingOutput = 16 * 1024 * 1024;
    // Pause before accepting again after the system refused a connection
    // (for instance when out of descriptors).
    static const int AcceptRetryMs = 1000;

    explicit KelRPCPeer(QObject *parent = nullptr);
    ~KelRPCPeer() override;

    bool listen(const QHostAddress &address, quint16 port);
    void stopListening();
    bool isListening() const;
    quint16 serverPort() const;

    // Attaches `slot` (a SLOT() text) of `receiver` to the call `name`. The
    // slot's first parameter takes the client id (quint64), the others the
    // call's arguments in order; arguments the call leaves out arrive
    // default-constructed, extra ones are dropped. False when the slot does
    // not exist or does not take a quint64 first.
    bool attachSlot(const QString &name, QObject *receiver, const char *slot);

    // Sends the call to each listed client that is connected. Arguments are
    // taken up to the first invalid one.
    void call(const QList<quint64> &ids, const QString &name, const QVariant &p1 = QVariant(),
              const QVariant &p2 = QVariant(), const QVariant &p3 = QVariant(),
              const QVariant &p4 = QVariant(), const QVariant &p5 = QVariant(),
              const QVariant &p6 = QVariant(), const QVariant &p7 = QVariant(),
              const QVariant &p8 = QVariant());
    void call(quint64 id, const QString &name, const QVariantList &args);

    // Drops the connection at once; clientDisconnected follows.
    void disconnectClient(quint64 id);
    void disconnectAll();
    QList<quint64> clients() const;

signals:
    void clientConnected(quint64 id);
    void clientDisconnected(quint64 id);
    void serverError(QAbstractSocket::SocketError error);

private:
    struct Connection
    {
        QTcpSocket *socket = nullptr;   // child of this peer
        RpcFrameReader reader;
        bool warned = false;            // a call was ignored and logged once
    };
    struct Target
    {
        QPointer<QObject> receiver;
        QMetaMethod method;
    };

    Connection *connection(quint64 id) const;
    void acceptConnection(QTcpSocket *socket);
    void readClient(quint64 id);
    void dropClient(quint64 id);
    void dispatch(quint64 id, const RpcCall &call);
    void deliver(quint64 id, const Target &target, const RpcCall &call);
    void send(quint64 id, const QByteArray &frame);

    TcpListener *m_listener = nullptr;
    std::map<quint64, std::unique_ptr<Connection>> m_connections;
    QMultiHash<QString, Target> m_targets;
    quint64 m_nextId = 1;
};

#endif // KELRPCPEER_H
