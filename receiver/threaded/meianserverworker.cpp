/*
 * Serves security panels over TCP in the worker's own thread: TcpListener hands over each accepted
 * socket, MEIAN_Protocol turns each read into a registration, event or echo with its answer, and
 * events go to eventTarget through invokeMethod. A socket sits in several tables: pendingSockets
 * from accept until registration, lastActivity from its first recognized frame, clients and
 * socketByObject once registered, and closingSockets while a closed socket still holds unsent
 * answers. Changes to clients and socketByObject take clientsLock, as other threads read them. Two
 * timers sweep out unregistered, closing and silent sockets.
 */
#include "meianserverworker.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>

#include "core/kelclock.h"
#include "meianobjectregistry.h"
#include "protocols/meian_protocol.h"
#include "tcplistener.h"

namespace {
qint64 nowMs()
{
    return KelClock::current()->monotonicMs();
}

// The sockets whose time lies more than `limitMs` before `now`.
QList<QTcpSocket *> olderThan(const QHash<QTcpSocket *, qint64> &times, qint64 now, qint64 limitMs)
{
    // The list is built first, so callers can close sockets, which edits the table, while going
    // through it.
    QList<QTcpSocket *> expired;
    for (auto it = times.constBegin(); it != times.constEnd(); ++it) {
        if (now - it.value() > limitMs)
            expired.append(it.key());
    }
    return expired;
}
} // namespace

MeianServerWorker::MeianServerWorker(quint16 port, MEIAN_Protocol *protocol,
                                     MeianObjectRegistry *registry, QObject *eventTarget,
                                     const Timings &timings)
    : port(port)
    , protocol(protocol)
    , registry(registry)
    , eventTarget(eventTarget)
    , timings(timings)
{
    // Without a codec passed in, the worker makes and owns one.
    if (!this->protocol) {
        ownProtocol.reset(new MEIAN_Protocol(nullptr));
        this->protocol = ownProtocol.get();
    }
}

MeianServerWorker::~MeianServerWorker()
{
    // Zeroed first, so readers of boundPort see no bound port while the rest is torn down.
    boundPort.store(0, std::memory_order_release);
    // The sockets go with the listener; keep their disconnections away from
    // the half-destroyed tables.
    const QList<QTcpSocket *> sockets = pendingSockets.keys() + clients.keys() + lastActivity.keys()
                                        + closingSockets.keys();
    // A socket in several tables is listed more than once; disconnecting it again does no harm.
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
    // Locked, since other threads may still call isClientConnected() or clientAddress().
    QMutexLocker locker(&clientsLock);
    clients.clear();
    socketByObject.clear();
}

QString MeianServerWorker::peerText(const QTcpSocket *socket)
{
    // The dual-stack listener sees IPv4 panels as IPv4-mapped IPv6 addresses.
    QHostAddress address = socket->peerAddress();
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        address = QHostAddress(ipv4);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(socket->peerPort());
}

bool MeianServerWorker::isClientConnected(quint32 objectNumber) const
{
    // Locked, as it is called from other threads while this thread edits the tables.
    QMutexLocker locker(&clientsLock);
    return socketByObject.contains(objectNumber);
}

QString MeianServerWorker::clientAddress(quint32 objectNumber) const
{
    QMutexLocker locker(&clientsLock);
    QTcpSocket *socket = socketByObject.value(objectNumber, nullptr);
    // An empty string when the object has no registered socket.
    return socket ? clients.value(socket).peerText : QString();
}

void MeianServerWorker::initialize()
{
    listener = new TcpListener(this);
    // On failure the whole initialize() runs again after listenRetryMs; the checks below keep a
    // later run from connecting commands or creating timers twice.
    if (!listener->listen(QHostAddress::Any, port)) {
        delete listener;
        listener = nullptr;
        qCritical().noquote() << "ERROR: Невозможно запустить сервер охранных панелей на порту" << port;
        qDebug().noquote() << "Попытка перезапуска сервера охранных панелей через 15 сек...";
        QTimer::singleShot(timings.listenRetryMs, this, &MeianServerWorker::initialize);
        return;
    }
    boundPort.store(listener->serverPort(), std::memory_order_release);
    qDebug().noquote() << QStringLiteral("Сервер охранных панелей запущен на порту %1").arg(listener->serverPort());
    listener->setRetryInterval(timings.acceptRetryMs);
    connect(listener, &TcpListener::newConnection, this, &MeianServerWorker::onNewConnection);
    connect(listener, &TcpListener::acceptFailed, this,
            [this](QAbstractSocket::SocketError, const QString &errorText) { acceptFailed(errorText); });

    // Connected only when eventTarget declares that signal, and only once.
    if (eventTarget && !commandsConnected
        && eventTarget->metaObject()->indexOfSignal("sendMeianCommand(quint32,quint32)") >= 0) {
        connect(eventTarget, SIGNAL(sendMeianCommand(quint32,quint32)),
                this, SLOT(sendMeianCommand(quint32,quint32)));
        commandsConnected = true;
    }

    if (!pendingTimer) {
        pendingTimer = new QTimer(this);
        connect(pendingTimer, &QTimer::timeout, this, &MeianServerWorker::checkPendingClients);
        pendingTimer->start(timings.checkIntervalMs);
    }
    if (!heartBeatTimer) {
        heartBeatTimer = new QTimer(this);
        connect(heartBeatTimer, &QTimer::timeout, this, &MeianServerWorker::checkHeartBeatTimeout);
        heartBeatTimer->start(timings.checkIntervalMs);
    }
}

void MeianServerWorker::acceptFailed(const QString &errorText)
{
    // The listener tells once per shortage and retries by itself.
    acceptFailing = true;
    qWarning().noquote() << "Сервер охранных панелей не может принять подключение:" << errorText
                         << QStringLiteral("(повтор каждые %1 мс)").arg(timings.acceptRetryMs);
}

void MeianServerWorker::onNewConnection(QTcpSocket *socket)
{
    if (acceptFailing) {
        acceptFailing = false;
        qDebug().noquote() << "Сервер охранных панелей снова принимает подключения";
    }
    // Connections that never register must not pile up without bound,
    // nor those closed but still held open by their unsent answers.
    if (pendingSockets.size() + closingSockets.size() >= timings.maxPendingConnections) {
        // Only the 1st, 101st, 201st and later hundredth refusals are logged, each with the
        // running total.
        if (refusedConnections++ % 100 == 0)
            qWarning().noquote() << "Слишком много неидентифицированных подключений охранных панелей,"
                                 << "подключение отклонено:" << peerText(socket)
                                 << QStringLiteral("(всего отклонено %1)").arg(refusedConnections);
        // The refused socket is dropped at once and never enters any table.
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QTcpSocket::readyRead, this, &MeianServerWorker::onSocketRead);
    connect(socket, &QTcpSocket::disconnected, this, &MeianServerWorker::onDisconnect);
    // The accept time drives the pendingTimeoutMs sweep; registration removes the entry.
    pendingSockets.insert(socket, nowMs());
}

void MeianServerWorker::onSocketRead()
{
    QTcpSocket *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    // Each read is taken as one whole frame.
    const QByteArray frame = socket->readAll();
    PcnMessageStruct event;
    QByteArray answer;
    const int kind = protocol->parseFrame(frame, &event, &answer);
    if (kind == MEIAN_Protocol::Unrecognised) {
        // Reported once per socket; junk does not refresh lastActivity, so a socket that sends
        // only junk still times out as pending.
        if (!junkReported.contains(socket)) {
            junkReported.insert(socket);
            qWarning().noquote() << "Неопознанные данные от охранной панели" << peerText(socket)
                                 << QStringLiteral("(%1 байт) отброшены").arg(frame.size());
        }
        return;
    }
    // Any recognized frame counts as activity, also from a socket not yet registered.
    lastActivity.insert(socket, nowMs());

    switch (kind) {
    case MEIAN_Protocol::Registration:
        // A registration for a number the registry does not know as a panel object closes the
        // connection without an answer.
        if (registry && registry->isPanelObject(event.account)) {
            addClient(event.account, socket);
            writeFrame(socket, answer);
        } else {
            closeSocket(socket);
        }
        break;
    case MEIAN_Protocol::Event: {
        auto it = clients.constFind(socket);
        if (it == clients.constEnd())
            break;
        // The registered number replaces the one in the frame, so a socket only reports for the
        // object it registered as.
        event.account = it->objectNumber;
        if (eventTarget) {
            QMetaObject::invokeMethod(eventTarget, "forwardMeianMessage", Qt::AutoConnection,
                                      Q_ARG(PcnMessageStruct, event));
        } else {
            qWarning().noquote() << "Событие охранной панели объекта" << event.account
                                 << "некому передать";
        }
        writeFrame(socket, answer);
        break;
    }
    case MEIAN_Protocol::Echo:
        writeFrame(socket, answer);
        break;
    default:
        break;
    }
}

void MeianServerWorker::addClient(quint32 objectNumber, QTcpSocket *socket)
{
    // A second socket registering the same object closes and replaces the first.
    QTcpSocket *older = socketByObject.value(objectNumber, nullptr);
    if (older && older != socket) {
        qWarning().noquote() << "Охранная панель объекта" << objectNumber << "подключилась с адреса"
                             << peerText(socket) << "и заменяет подключение" << clients.value(older).peerText;
        removeClient(objectNumber);
    }
    {
        QMutexLocker locker(&clientsLock);
        // A socket re-registering under another number gives up the old one.
        auto previous = clients.constFind(socket);
        if (previous != clients.constEnd() && previous->objectNumber != objectNumber)
            socketByObject.remove(previous->objectNumber);
        clients.insert(socket, PanelEntry{objectNumber, peerText(socket)});
        socketByObject.insert(objectNumber, socket);
    }
    qDebug().noquote() << QStringLiteral("Новое подключение охранной панели: %1").arg(peerText(socket));
    // A registered socket no longer counts against maxPendingConnections or the pending timeout.
    pendingSockets.remove(socket);
}

void MeianServerWorker::removeClient(quint32 objectNumber)
{
    // Does nothing for an object with no socket.
    QTcpSocket *socket = socketByObject.value(objectNumber, nullptr);
    if (!socket)
        return;
    closeSocket(socket);
    QMutexLocker locker(&clientsLock);
    // closeSocket() may already have removed the entries through onDisconnect(); the check keeps
    // the mapping of a newer socket.
    if (socketByObject.value(objectNumber, nullptr) == socket)
        socketByObject.remove(objectNumber);
    clients.remove(socket);
}

void MeianServerWorker::writeFrame(QTcpSocket *socket, const QByteArray &frame)
{
    socket->write(frame);
    // With maxUnsentBytes at 65536 and 70000 bytes queued, flush() hands over what the system
    // takes now; if more than 65536 still wait, the socket is aborted.
    if (socket->bytesToWrite() <= timings.maxUnsentBytes)
        return;
    // Qt hands bytes to the system from its event loop: only what the system
    // does not take now counts against the peer.
    socket->flush();
    const qint64 unsent = socket->bytesToWrite();
    if (unsent <= timings.maxUnsentBytes)
        return;
    qWarning().noquote() << QStringLiteral("Охранная панель %1 не принимает данные (%2 байт не отправлено),"
                                           " соединение разорвано").arg(peerText(socket)).arg(unsent);
    abortSocket(socket);
}

void MeianServerWorker::closeSocket(QTcpSocket *socket)
{
    // close() of a connected socket with nothing left to send runs
    // onDisconnect() at once; a socket that never reaches that is forgotten
    // here.
    socket->close();
    // Unconnected after close() means nothing waits, so the socket leaves every table and is
    // deleted.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        if (isTracked(socket))
            forget(socket);
        return;
    }
    // Already closing, or already forgotten through onDisconnect(): nothing more to do.
    if (closingSockets.contains(socket) || !isTracked(socket))
        return;
    // Qt keeps the connection until its unsent answers are written, which a
    // peer that does not read never allows: it serves no more from now on
    // and is aborted when the grace period is over.
    auto it = clients.constFind(socket);
    if (it != clients.constEnd())
        qDebug().noquote() << QStringLiteral("Соединение с охранной панелью потеряно: %1").arg(it->peerText);
    untrack(socket);
    // The close time drives the closeGraceMs sweep.
    closingSockets.insert(socket, nowMs());
}

void MeianServerWorker::abortSocket(QTcpSocket *socket)
{
    // abort() of a connected or closing socket runs onDisconnect() at once.
    socket->abort();
    // The check avoids a second forget() when onDisconnect() has already run.
    if (isTracked(socket))
        forget(socket);
}

void MeianServerWorker::onDisconnect()
{
    QTcpSocket *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket)
        return;
    auto it = clients.constFind(socket);
    if (it != clients.constEnd())
        qDebug().noquote() << QStringLiteral("Соединение с охранной панелью потеряно: %1").arg(it->peerText);
    // Every disconnection, whether from the peer or caused here, ends in forget().
    forget(socket);
}

bool MeianServerWorker::isTracked(QTcpSocket *socket) const
{
    return pendingSockets.contains(socket) || lastActivity.contains(socket) || clients.contains(socket)
           || closingSockets.contains(socket);
}

void MeianServerWorker::forget(QTcpSocket *socket)
{
    // Disconnected first, so no readyRead or disconnected signal of this socket reaches the worker
    // before deletion.
    socket->disconnect(this);
    socket->deleteLater();
    closingSockets.remove(socket);
    untrack(socket);
}

void MeianServerWorker::untrack(QTcpSocket *socket)
{
    pendingSockets.remove(socket);
    lastActivity.remove(socket);
    junkReported.remove(socket);
    QMutexLocker locker(&clientsLock);
    auto it = clients.find(socket);
    if (it != clients.end()) {
        // Only a mapping still pointing at this socket is removed, so a newer socket for the same
        // object keeps its entry.
        if (socketByObject.value(it->objectNumber, nullptr) == socket)
            socketByObject.remove(it->objectNumber);
        clients.erase(it);
    }
}

void MeianServerWorker::sendMeianCommand(quint32 objectNumber, quint32 command)
{
    // An object with no registered socket, or a command for which commandFrame() gives an empty
    // frame, sends nothing.
    QTcpSocket *socket = socketByObject.value(objectNumber, nullptr);
    const QByteArray frame = MEIAN_Protocol::commandFrame(command);
    if (socket && !frame.isEmpty())
        writeFrame(socket, frame);
}

void MeianServerWorker::checkPendingClients()
{
    // Every expired connection goes in one tick, so a flood of silent
    // connections is cleared in one timeout rather than one per second.
    const qint64 now = nowMs();
    for (QTcpSocket *socket : olderThan(pendingSockets, now, timings.pendingTimeoutMs)) {
        // A socket handled earlier in this loop may already be gone from the table.
        if (!pendingSockets.contains(socket))
            continue;
        closeSocket(socket);
        pendingSockets.remove(socket);
    }
    // A peer that never takes the unsent answers would hold these open for good.
    for (QTcpSocket *socket : olderThan(closingSockets, now, timings.closeGraceMs)) {
        if (closingSockets.contains(socket))
            abortSocket(socket);
    }
}

void MeianServerWorker::checkHeartBeatTimeout()
{
    // Only sockets that sent a recognized frame are watched here; the others are left to the
    // pending sweep.
    for (QTcpSocket *socket : olderThan(lastActivity, nowMs(), timings.silenceTimeoutMs)) {
        if (lastActivity.contains(socket))
            closeSocket(socket);
    }
}
