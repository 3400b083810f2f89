/*
 * Carries remote calls over TCP. The listener hands each accepted socket to acceptConnection,
 * which gives it an increasing numeric id and a Connection holding a frame reader. readClient
 * feeds the socket's bytes to that reader, decodes each complete frame into a call, and dispatch
 * passes it to every slot attached under the call's name, with the client id as the first
 * argument. Outgoing calls are encoded once and written to each listed client through send.
 * Oversized or unreadable frames, and a client whose output backs up, end in dropClient, which
 * removes the entry first, so later lookups by that id return null.
 */
#include "kelrpcpeer.h"

#include <QDebug>
#include <QTcpSocket>
#include <QVector>

#include "rpcrecordtypes.h"
#include "rpctext.h"
#include "threaded/tcplistener.h"

namespace {

// Bytes taken from a socket at a time; with the frame reader's one unfinished
// frame this bounds what a connection holds.
const qint64 ReadChunk = 64 * 1024;

// Types between which deliver converts a mismatched argument. A UInt sent for an Int parameter is
// converted; a Double or QString is not, since neither is listed.
bool isNumber(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

} // namespace

KelRPCPeer::KelRPCPeer(QObject *parent)
    : QObject(parent)
    , m_listener(new TcpListener(this))
{
    registerRpcRecordTypes();
    m_listener->setRetryInterval(AcceptRetryMs);
    connect(m_listener, &TcpListener::newConnection, this, &KelRPCPeer::acceptConnection);
    // Accepting pauses while the system refuses connections (for instance
    // when out of descriptors) and resumes by itself; told once each time.
    connect(m_listener, &TcpListener::acceptFailed, this, &KelRPCPeer::serverError);
}

KelRPCPeer::~KelRPCPeer()
{
    // Disconnecting first keeps any disconnected signal from abort away from dropClient, so no
    // clientDisconnected is emitted during destruction. The sockets are then deleted at once.
    for (auto &entry : m_connections) {
        entry.second->socket->disconnect(this);
        entry.second->socket->abort();
        delete entry.second->socket;
    }
    m_connections.clear();
}

bool KelRPCPeer::listen(const QHostAddress &address, quint16 port)
{
    return m_listener->listen(address, port);
}

void KelRPCPeer::stopListening()
{
    m_listener->close();
}

bool KelRPCPeer::isListening() const
{
    return m_listener->isListening();
}

quint16 KelRPCPeer::serverPort() const
{
    return m_listener->serverPort();
}

bool KelRPCPeer::attachSlot(const QString &name, QObject *receiver, const char *slot)
{
    if (!receiver || !slot)
        return false;
    // SLOT(onLogin(quint64,QString)) arrives as "1onLogin(quint64,QString)" and is looked up as
    // "onLogin(quint64,QString)".
    QByteArray signature(slot);
    // SLOT() puts a code digit before the signature.
    if (!signature.isEmpty() && signature.at(0) >= '0' && signature.at(0) <= '9')
        signature.remove(0, 1);
    const QMetaObject *meta = receiver->metaObject();
    const int index = meta->indexOfMethod(QMetaObject::normalizedSignature(signature.constData()));
    if (index < 0)
        return false;
    const QMetaMethod method = meta->method(index);
    // The first parameter receives the client id, so it must be quint64; the others take the
    // call's arguments, at most MaxArguments of them. The same name may be attached more than
    // once.
    if (method.parameterCount() < 1 || method.parameterCount() > 1 + RpcCallCodec::MaxArguments
        || method.parameterType(0) != QMetaType::ULongLong)
        return false;
    m_targets.insert(name, Target{receiver, method});
    return true;
}

void KelRPCPeer::call(const QList<quint64> &ids, const QString &name, const QVariant &p1,
                      const QVariant &p2, const QVariant &p3, const QVariant &p4,
                      const QVariant &p5, const QVariant &p6, const QVariant &p7,
                      const QVariant &p8)
{
    if (ids.isEmpty())
        return;
    QVariantList args;
    // Arguments end at the first invalid QVariant. With p1 and p2 set, p3 empty and p4 set, only
    // two arguments are sent.
    for (const QVariant *p : {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8}) {
        if (!p->isValid())
            break;
        args.append(*p);
    }
    // Encoded once for all recipients. An empty result means the codec cannot write one of the
    // argument types, and nothing is sent to anyone.
    const QByteArray frame = RpcCallCodec::encode(name, args);
    if (frame.isEmpty()) {
        qWarning().noquote() << "[RpcServer] Вызов" << RpcText::forLog(name)
                             << "не отправлен: аргумент неподдерживаемого типа";
        return;
    }
    for (quint64 id : ids)
        send(id, frame);
}

void KelRPCPeer::call(quint64 id, const QString &name, const QVariantList &args)
{
    const QByteArray frame = RpcCallCodec::encode(name, args);
    if (frame.isEmpty()) {
        qWarning().noquote() << "[RpcServer] Вызов" << RpcText::forLog(name)
                             << "не отправлен: аргумент неподдерживаемого типа";
        return;
    }
    send(id, frame);
}

void KelRPCPeer::disconnectClient(quint64 id)
{
    dropClient(id);
}

void KelRPCPeer::disconnectAll()
{
    // The ids are collected first because dropClient erases entries from m_connections.
    QList<quint64> ids;
    for (const auto &entry : m_connections)
        ids.append(entry.first);
    for (quint64 id : ids)
        dropClient(id);
}

QList<quint64> KelRPCPeer::clients() const
{
    QList<quint64> ids;
    for (const auto &entry : m_connections)
        ids.append(entry.first);
    return ids;
}

KelRPCPeer::Connection *KelRPCPeer::connection(quint64 id) const
{
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.get();
}

void KelRPCPeer::acceptConnection(QTcpSocket *socket)
{
    // The peer becomes the socket's parent. A read buffer of 4 × 64 KiB caps what Qt holds before
    // readClient takes it.
    socket->setParent(this);
    socket->setReadBufferSize(4 * ReadChunk);
    const quint64 id = m_nextId++;
    auto entry = std::make_unique<Connection>();
    entry->socket = socket;
    m_connections[id] = std::move(entry);
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { readClient(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { dropClient(id); });
    // Slots of clientConnected run before any bytes are read, and they may drop the client; the
    // check below catches that.
    emit clientConnected(id);
    // Bytes that came with the connection are not announced again.
    if (connection(id) && socket->bytesAvailable() > 0)
        readClient(id);
}

void KelRPCPeer::readClient(quint64 id)
{
    QPointer<KelRPCPeer> self(this);
    Connection *c = connection(id);
    // Reads at most 64 KiB, drains every complete frame from it, then reads again. At most one
    // chunk plus one unfinished frame is held.
    while (c && c->socket->bytesAvailable() > 0) {
        c->reader.append(c->socket->read(ReadChunk));
        for (;;) {
            QByteArray body;
            const RpcFrameReader::Result result = c->reader.next(&body);
            if (result == RpcFrameReader::NeedMore)
                break;
            if (result == RpcFrameReader::Oversized) {
                qWarning().noquote() << "[RpcServer] Слишком длинный кадр от клиента ID=" << id
                                     << ", клиент отключен";
                dropClient(id);
                return;
            }
            RpcCall call;
            if (!RpcCallCodec::decodeBody(body, &call)) {
                qWarning().noquote() << "[RpcServer] Нечитаемый вызов от клиента ID=" << id
                                     << ", клиент отключен";
                dropClient(id);
                return;
            }
            dispatch(id, call);
            // A handler may have dropped the client or ended the peer.
            if (!self)
                return;
            // dispatch may have dropped this client and destroyed its Connection, so the pointer
            // is looked up again instead of reused.
            c = connection(id);
            if (!c)
                return;
        }
    }
}

void KelRPCPeer::dispatch(quint64 id, const RpcCall &call)
{
    // An unknown name is skipped and the client stays connected. The warned flag, shared with the
    // argument-type warning in deliver, allows one warning per connection.
    const QList<Target> targets = m_targets.values(call.name);
    if (targets.isEmpty()) {
        Connection *c = connection(id);
        if (c && !c->warned) {
            c->warned = true;
            qWarning().noquote() << "[RpcServer] Неизвестный вызов" << RpcText::forLog(call.name)
                                 << "от клиента ID=" << id << "пропущен";
        }
        return;
    }
    // values() lists the last attached first.
    for (int i = targets.size() - 1; i >= 0; --i) {
        deliver(id, targets.at(i), call);
        if (!connection(id))
            return;
    }
}

void KelRPCPeer::deliver(quint64 id, const Target &target, const RpcCall &call)
{
    if (!target.receiver)
        return;
    const QMetaMethod &method = target.method;
    // values[0] carries the client id. A missing argument becomes the parameter type's default
    // value, and arguments beyond the slot's parameters are ignored.
    const int parameters = method.parameterCount();
    QVector<QVariant> values(parameters);
    values[0] = QVariant::fromValue(id);
    for (int i = 1; i < parameters; ++i) {
        const int type = method.parameterType(i);
        QVariant value = i - 1 < call.args.size() ? call.args.at(i - 1) : QVariant();
        if (!value.isValid()) {
            value = QVariant(type, nullptr);
        } else if (value.userType() != type) {
            // Only number-to-number conversions are tried. A failed or refused one skips the whole
            // call for this target, and no default value is put in its place.
            if (!isNumber(value.userType()) || !isNumber(type) || !value.convert(type)) {
                Connection *c = connection(id);
                if (c && !c->warned) {
                    c->warned = true;
                    qWarning().noquote()
                        << "[RpcServer] Вызов" << RpcText::forLog(call.name) << "от клиента ID="
                        << id << "пропущен: аргумент" << i << "другого типа";
                }
                return;
            }
        }
        values[i] = value;
    }
    const QList<QByteArray> names = method.parameterTypes();
    // Entries past the slot's parameter count stay as empty QGenericArgument values.
    QGenericArgument args[10];
    for (int i = 0; i < parameters; ++i)
        args[i] = QGenericArgument(names.at(i).constData(), values.at(i).constData());
    method.invoke(target.receiver.data(), Qt::AutoConnection, args[0], args[1], args[2], args[3],
                  args[4], args[5], args[6], args[7], args[8], args[9]);
}

void KelRPCPeer::send(quint64 id, const QByteArray &frame)
{
    Connection *c = connection(id);
    if (!c)
        return;
    // The check runs after the write, so the frame that pushes the backlog past MaxPendingOutput
    // is the one that gets the client dropped.
    c->socket->write(frame);
    // A client that does not read must not make the receiver hold its pushes forever.
    if (c->socket->bytesToWrite() > MaxPendingOutput) {
        qWarning().noquote() << "[RpcServer] Клиент ID=" << id
                             << "не принимает данные, клиент отключен";
        dropClient(id);
    }
}

void KelRPCPeer::dropClient(quint64 id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // The entry leaves the map before the socket is aborted, so a repeated call for the same id,
    // or a lookup from a clientDisconnected slot, finds nothing. deleteLater is used because
    // dropClient can run from within the socket's own disconnected or readyRead handling.
    std::unique_ptr<Connection> c = std::move(it->second);
    m_connections.erase(it);
    c->socket->disconnect(this);
    c->socket->abort();
    c->socket->deleteLater();
    emit clientDisconnected(id);
}
