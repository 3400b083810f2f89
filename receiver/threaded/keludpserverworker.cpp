/*
 * Runs the device port on a native non-blocking UDP socket in the worker's own thread.
 * initialize() creates the timers and schedules restartServer(), which binds the port or retries
 * on rebindTimer. From then on, readPendingData() drains datagrams in batches into the codecs,
 * which append records to pending, and flushDelayed() hands pending to the guard logic every flush
 * interval. Outgoing batches queue in outgoing and leave through sendPending() in bounded slices,
 * resumed by the write notifier. Silence, a socket error or an outside call goes through
 * scheduleRestart(), which closes the socket and rebinds a millisecond later, while the file-scope
 * serverValid flag tells other threads whether the port is bound.
 */
#include "keludpserverworker.h"

#include <QDebug>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/controller.h"
#include "core/kelclock.h"
#include "protocols/baseprotocol.h"
#include "protocols/ko_protocol.h"

namespace {

// Shared by every worker instance and read from other threads: true only from a successful bind,
// or a restartServer() call that finds the socket open, until the next scheduleRestart(),
// construction or destruction.
std::atomic<bool> serverValid{false};

// Larger than any datagram a device or group device sends (28 and at most
// 278 bytes); a longer one arrives cut and is dropped as unknown.
const int SlotSize = 2048;
// Room per message for the ancillary data of recvmmsg; only the SO_RXQ_OVFL drop counter is asked
// for.
const int ControlSize = 64;

// Gets the enumerator's name by streaming it through QDebug into a QString, for the error log.
QString socketErrorName(QAbstractSocket::SocketError error)
{
    QString text;
    QDebug(&text).nospace() << error;
    return text;
}

// Maps an errno from recvmmsg onto Qt's socket error kinds, so sockError() takes one type; any
// errno not listed becomes UnknownSocketError.
QAbstractSocket::SocketError socketErrorOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QAbstractSocket::SocketAccessError;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
        return QAbstractSocket::SocketResourceError;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return QAbstractSocket::NetworkError;
    default:
        return QAbstractSocket::UnknownSocketError;
    }
}

// Reads an integer socket option; -1 means the call failed, and the buffer log shows it as is.
int socketIntOption(int fd, int option)
{
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

// The forced form passes the system's limit when the program may do so.
void setBufferSize(int fd, int forced, int plain, int size)
{
    // When the forced option is refused, the plain one is tried and the system may cap it;
    // restartServer() reads back what was granted.
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof(size)) != 0)
        ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof(size));
}

} // namespace

// Default intervals and no explicit guard layer, so the GuardController child is looked up.
KelUdpServerWorker::KelUdpServerWorker()
    : KelUdpServerWorker(Intervals())
{
}

KelUdpServerWorker::KelUdpServerWorker(const Intervals &intervals, QObject *guardLayer)
    : controller(Controller::instance())
    , guard(guardLayer)
    , intervals(intervals)
{
    // Without a Controller, the port, buffer size and key keep their defaults and no guard is
    // found.
    if (controller) {
        port = controller->udpRcvPort;
        receiveBufferSize = controller->udpRcvBufferSize;
        groupDeviceKey = controller->groupDeviceKey;
        // The guard logic is the Controller's child; its signals and slots
        // are reached by name.
        const QObjectList children = controller->children();
        for (QObject *child : children) {
            // Searched only when no guard layer was passed; the first matching child is taken.
            if (!guard && child->inherits("GuardController")) {
                guard = child;
                break;
            }
        }
    }
    // Construction marks the port unbound for every reader until this worker binds.
    serverValid.store(false);
}

KelUdpServerWorker::~KelUdpServerWorker()
{
    closeSocket();
    serverValid.store(false);
}

bool KelUdpServerWorker::isServerValid()
{
    Controller *c = Controller::instance();
    // False while the Controller is not running, even with the port bound.
    return c && c->isRunning() && serverValid.load();
}

bool KelUdpServerWorker::isBound()
{
    return serverValid.load();
}

void KelUdpServerWorker::initialize()
{
    // Created here rather than in the constructor, so the timers belong to the thread initialize()
    // runs in; restartServer(), checkServerTimeout() and the senders treat a null silenceTimer as
    // not yet initialized.
    silenceTimer = new QTimer(this);
    flushTimer = new QTimer(this);
    rebindTimer = new QTimer(this);
    rebindTimer->setSingleShot(true);
    // pending is reserved to PendingCapacity here and again after every flush.
    pending.reserve(PendingCapacity);
    // One slot per message of a batch: 64 × 2048 = 131072 bytes for data and 64 × 64 = 4096 for
    // control data, allocated once and reused by every read.
    readBuffers.resize(size_t(BatchSize) * SlotSize);
    controlBuffers.resize(size_t(BatchSize) * ControlSize);

    // The group-device key takes effect from this start on, like the port.
    if (controller) {
        // Only the codec of type 2 takes the key; a codec of another class is left as is.
        if (auto *ko = dynamic_cast<PROTO_KO::KO_Protocol *>(controller->protocol(2)))
            ko->setKey(groupDeviceKey);
        // Kept here, so that the regular check never reaches into the Controller.
        for (int type : {1, 2}) {
            BaseProtocol *protocol = controller->protocol(type);
            if (protocol && std::find(rejectionLimits.cbegin(), rejectionLimits.cend(),
                                      protocol->rejectionTextLimit()) == rejectionLimits.cend())
                rejectionLimits.push_back(protocol->rejectionTextLimit());
        }
    }

    connect(silenceTimer, &QTimer::timeout, this, &KelUdpServerWorker::checkServerTimeout);
    connect(flushTimer, &QTimer::timeout, this, &KelUdpServerWorker::flushDelayed);
    connect(rebindTimer, &QTimer::timeout, this, &KelUdpServerWorker::restartServer);
    // String-based connections, since the guard layer's type is not known here; with no guard,
    // records are still parsed and emitted but nothing receives them.
    if (guard) {
        connect(guard, SIGNAL(sendUooMessages(QVector<UooMsgStruct>,int)),
                this, SLOT(sendUooMessageList(QVector<UooMsgStruct>,int)));
        connect(this, SIGNAL(newDataFromDevices(QVector<UooMsgStruct>)),
                guard, SLOT(rcvDataFromDevices(QVector<UooMsgStruct>)));
    }

    // The bind waits for the event loop, so initialize() returns before any socket work and a
    // failed bind only starts rebindTimer.
    QTimer::singleShot(0, this, &KelUdpServerWorker::restartServer);

    // No silence rebind can fire before this worker reads its first datagram.
    lastDatagramMs = -1;
    silenceTimer->start(intervals.silenceCheckMs);
    flushTimer->start(intervals.flushMs);

    // Parented to the worker and kept in no member, so it lives and dies with the worker.
    auto *statisticsTimer = new QTimer(this);
    connect(statisticsTimer, &QTimer::timeout, this, &KelUdpServerWorker::fixStatistics);
    statisticsTimer->start(intervals.statisticsMs);
}

// Binds a fresh socket to the any-address on port and attaches the read and write notifiers; the
// previous socket must be closed (fd < 0). On failure fd stays -1 and no notifier exists.
bool KelUdpServerWorker::openSocket()
{
    // Dual-stack, as the any-address of the socket library binds; a host
    // without IPv6 gets a plain IPv4 socket.
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (s >= 0) {
        ipv6 = true;
        const int off = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        // A failed bind of the IPv6 socket ends this attempt; only a failed IPv6 socket creation
        // falls back to IPv4.
        bound = ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    } else {
        ipv6 = false;
        s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(port);
            bound = ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        }
    }
    // Not shared (no SO_REUSEADDR): a second program on the device port
    // must make the bind fail instead of splitting the traffic.
    if (!bound) {
        if (s >= 0)
            ::close(s);
        return false;
    }
    fd = s;
    // Each datagram read carries the socket's drop counter.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
    // A new socket's counter starts at zero, so the previous socket's last value must not be
    // carried over.
    lastDropCounter = 0;

    // The read notifier fires while datagrams wait; the write notifier stays off until
    // sendPending() leaves something unsent.
    readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readNotifier, SIGNAL(activated(int)), this, SLOT(readPendingData()));
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(false);
    connect(writeNotifier, SIGNAL(activated(int)), this, SLOT(sendPending()));
    return true;
}

void KelUdpServerWorker::closeSocket()
{
    // Called also from a notifier's own signal (a read error): the
    // notifiers go once control is back in the event loop.
    for (QSocketNotifier *notifier : {readNotifier, writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    // Nulled at once, so updateWriteNotifier() and the next open never touch the notifiers being
    // deleted.
    readNotifier = nullptr;
    writeNotifier = nullptr;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    // What was waiting to go out goes with the socket.
    outgoing.clear();
    // The slice state returns to empty, so the next socket starts with a fresh slice.
    sliceDatagrams.clear();
    sliceSent = 0;
}

// Reached from the initial single shot, from rebindTimer and from scheduleRestart(); before
// initialize() it only clears restarting.
void KelUdpServerWorker::restartServer()
{
    if (!silenceTimer) {
        restarting = false;
        return;
    }
    rebindTimer->stop();
    // A socket already open, for example from a second queued call, is kept and only marked valid.
    if (fd >= 0) {
        restarting = false;
        serverValid.store(true);
        return;
    }
    qDebug().noquote() << "Попытка (пере)запуска UDP сервера...";

    if (!openSocket()) {
        qCritical().noquote() << "ERROR: Невозможно привязать UDP порт" << port;
        restarting = false;
        // Tried again on a timer, so a port busy at start is taken once freed.
        rebindTimer->start(intervals.rebindMs);
        return;
    }
    qDebug().noquote() << "OK: UDP сервер открыл порт" << port;
    // The receive size comes from the Controller; the send size is fixed at 1048576 bytes.
    setBufferSize(fd, SO_RCVBUFFORCE, SO_RCVBUF, receiveBufferSize);
    setBufferSize(fd, SO_SNDBUFFORCE, SO_SNDBUF, SendBufferSize);
    // The kernel reports twice the size asked for (it counts its own
    // bookkeeping); less than that means a system limit cut it.
    const int granted = socketIntOption(fd, SO_RCVBUF);
    qDebug().noquote() << "Буферы UDP сокета: прием" << granted << "байт (запрошено"
                       << receiveBufferSize << "байт), передача" << socketIntOption(fd, SO_SNDBUF)
                       << "байт";
    // Doubled in 64 bits, so a requested size above 1073741823 does not overflow; asking 4194304
    // bytes expects 8388608 back, and a reported 425984 gives the warning.
    if (qint64(granted) < 2 * qint64(receiveBufferSize)) {
        qWarning().noquote() << "ERROR: Приемный буфер UDP порта ограничен системой (net.core.rmem_max):"
                             << granted << "байт вместо" << 2 * qint64(receiveBufferSize);
    }
    restarting = false;
    serverValid.store(true);
}

// Drains at most 16 batches of 64, so 1024 datagrams per call; parsed records go into pending for
// the next flush.
void KelUdpServerWorker::readPendingData()
{
    if (fd < 0)
        return;
    bool arrived = false;
    mmsghdr messages[BatchSize];
    iovec vectors[BatchSize];
    sockaddr_storage senders[BatchSize];
    // Bounded, so that sending and the timers get their turns under any load;
    // the notifier fires again while datagrams wait.
    for (int turn = 0; turn < ReadBatchesPerTurn; ++turn) {
        // Refilled before every call, because recvmmsg overwrites the name and control lengths and
        // the flags of each message it fills.
        for (int i = 0; i < BatchSize; ++i) {
            vectors[i].iov_base = readBuffers.data() + size_t(i) * SlotSize;
            vectors[i].iov_len = SlotSize;
            msghdr &header = messages[i].msg_hdr;
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof(senders[i]);
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = controlBuffers.data() + size_t(i) * ControlSize;
            header.msg_controllen = ControlSize;
            header.msg_flags = 0;
            messages[i].msg_len = 0;
        }
        // MSG_TRUNC: the length reported is the datagram's, also when cut.
        const int count = ::recvmmsg(fd, messages, BatchSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count < 0) {
            // An interrupted call is retried but uses up one of the turns.
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // A hard error ends the pass and, through sockError(), schedules a rebind unless one
            // is under way; records already parsed stay in pending.
            sockError(socketErrorOf(errno));
            return;
        }
        if (count == 0)
            break;
        // The time is taken once per call, at the first batch, not per datagram.
        if (!arrived) {
            lastDatagramMs = KelClock::current()->monotonicMs();
            arrived = true;
        }
        for (int i = 0; i < count; ++i) {
            msghdr &header = messages[i].msg_hdr;
            // Every message carries the counter; noteKernelDrops() ignores values it has already
            // seen.
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    quint32 counter = 0;
                    std::memcpy(&counter, CMSG_DATA(c), sizeof(counter));
                    noteKernelDrops(counter);
                }
            }
            const int size = int(messages[i].msg_len);
            // Truncated datagrams count in the traffic with their full length before they are
            // dropped.
            ++stats.rxPackets;
            stats.rxBytes += qint32(size);
            m_received.fetch_add(1, std::memory_order_relaxed);
            if (header.msg_flags & MSG_TRUNC) {
                m_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }

            QHostAddress sender;
            quint16 senderPort = 0;
            if (senders[i].ss_family == AF_INET6) {
                const auto *a = reinterpret_cast<const sockaddr_in6 *>(&senders[i]);
                const quint8 *bytes = a->sin6_addr.s6_addr;
                if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
                    sender = QHostAddress(quint32(bytes[12]) << 24 | quint32(bytes[13]) << 16
                                          | quint32(bytes[14]) << 8 | quint32(bytes[15]));
                } else {
                    sender = QHostAddress(bytes);
                }
                senderPort = ntohs(a->sin6_port);
            } else if (senders[i].ss_family == AF_INET) {
                const auto *a = reinterpret_cast<const sockaddr_in *>(&senders[i]);
                sender = QHostAddress(quint32(ntohl(a->sin_addr.s_addr)));
                senderPort = ntohs(a->sin_port);
            }

            // No copy: the bytes stay in the slot of readBuffers, which the next recvmmsg
            // overwrites, so a codec must copy whatever it keeps past parseDatagram().
            const QByteArray datagram = QByteArray::fromRawData(
                static_cast<const char *>(vectors[i].iov_base), size);
            // Type 0 means no codec claims the datagram, and it counts as dropped.
            const int type = detectDatagramType(datagram);
            if (type == 0) {
                m_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            BaseProtocol *protocol = controller ? controller->protocol(type) : nullptr;
            // A detected type with no codec ends the program.
            if (!protocol)
                qFatal("Protocol not found");
            protocol->parseDatagram(datagram, sender, senderPort, &pending);
        }
        // A short batch means the queue is empty; only a full batch leads to another turn.
        if (count < BatchSize)
            break;
    }
    // Drops seen in this pass are logged at most once per dropWarningMs.
    warnKernelDrops();
}

void KelUdpServerWorker::noteKernelDrops(quint32 counter)
{
    // The counter only grows; a datagram queued before an earlier reading
    // of it may carry an older value.
    const qint32 delta = qint32(counter - lastDropCounter);
    // The difference is taken in 32 bits: a last value of 4294967290 and a counter of 5 give 11
    // drops across the wrap, while 100 after 120 gives -20 and is ignored.
    if (delta <= 0)
        return;
    lastDropCounter = counter;
    m_kernelDrops.fetch_add(quint64(delta), std::memory_order_relaxed);
    dropsSinceWarning += quint64(delta);
}

void KelUdpServerWorker::pollKernelDrops()
{
    // Drops after the last datagram read show only here.
    if (fd < 0)
        return;
    // SO_MEMINFO fills an array of SK_MEMINFO_VARS counters; the drops entry is used only when the
    // returned length reaches past it.
    quint32 info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0
        && length > SK_MEMINFO_DROPS * sizeof(quint32))
        noteKernelDrops(info[SK_MEMINFO_DROPS]);
}

void KelUdpServerWorker::warnKernelDrops()
{
    // Drops keep adding up while the gate holds the warning back, so one message reports all of
    // them since the last one.
    if (dropsSinceWarning == 0)
        return;
    if (!dropWarning.pass(intervals.dropWarningMs))
        return;
    qWarning().noquote() << "ERROR: Переполнение приемного буфера UDP порта, потеряно датаграмм:"
                         << dropsSinceWarning;
    dropsSinceWarning = 0;
}

// Runs every flushMs; an empty pending emits nothing.
void KelUdpServerWorker::flushDelayed()
{
    if (pending.isEmpty())
        return;
    // The batch leaves by move; the queued signal shares it with the receiver.
    QVector<UooMsgStruct> batch;
    batch.swap(pending);
    // The vector swapped in has no capacity, so the reserve is renewed on each flush.
    pending.reserve(PendingCapacity);
    emit newDataFromDevices(batch);
}

// Runs every silenceCheckMs.
void KelUdpServerWorker::checkServerTimeout()
{
    // Texts about rejected requests held back by the codecs are reported
    // when their minute is over, also after the flood that caused them ends.
    for (const std::shared_ptr<RejectionTextLimit> &limit : rejectionLimits)
        limit->flush();
    // No silence check during a rebind, before initialize(), or before this worker has read any
    // datagram.
    if (restarting || !silenceTimer || lastDatagramMs < 0)
        return;
    const qint64 nowMs = KelClock::current()->monotonicMs();
    // With a 180 s limit and the last read at 1000000 ms, the rebind comes on the first check
    // after 1180000 ms.
    if (nowMs - lastDatagramMs > qint64(SilenceLimit) * 1000) {
        qWarning().noquote() << "Зафиксировано отсутствие извещений от УОО в течении долгого времени. "
                                "Попытка рестарта UDP сервера...";
        // The wait restarts from now, so a port that stays silent is rebound again only 180 s
        // later, not on every check.
        lastDatagramMs = nowMs;
        scheduleRestart();
    }
}

// Also invoked from the GUI thread through KelThreadedServer::restartImpl().
void KelUdpServerWorker::scheduleRestart()
{
    if (!silenceTimer)
        return;
    // restarting holds off sends, further sockError() restarts and silence checks until
    // restartServer() clears it.
    restarting = true;
    serverValid.store(false);
    // A waiting bind retry is cancelled, as the 1 ms shot below takes its place.
    rebindTimer->stop();
    // Drops are read before closeSocket(), since the counter goes with the socket.
    pollKernelDrops();
    closeSocket();
    QTimer::singleShot(1, this, &KelUdpServerWorker::restartServer);
}

void KelUdpServerWorker::sockError(QAbstractSocket::SocketError error)
{
    qCritical().noquote() << "ERROR: UDP socket error:" << socketErrorName(error);
    // An error during a rebind is only logged.
    if (!restarting)
        scheduleRestart();
}

// Queued from the guard layer; a batch whose type has no codec, an empty batch, or one arriving
// before initialize(), during a rebind or while unbound is discarded.
void KelUdpServerWorker::sendUooMessageList(QVector<UooMsgStruct> batch, int type)
{
    if (!controller || !controller->protocol(type) || batch.isEmpty())
        return;
    if (!silenceTimer || restarting)
        return;
    if (fd < 0) {
        // A failed bind is retried on its own timer; sending does not restart.
        qWarning().noquote() << "Попытка отправки данных через невалидный сокет!";
        return;
    }
    OutgoingBatch item;
    item.records = std::move(batch);
    item.type = type;
    // Sent at once as far as the budget and the socket allow; the rest waits for the write
    // notifier.
    outgoing.push_back(std::move(item));
    sendPending();
}

// One prebuilt datagram for ipv4:port, queued behind earlier batches so that order is kept.
void KelUdpServerWorker::sendPackageToRemote(QByteArray data, quint32 ipv4, quint16 port)
{
    if (!silenceTimer || restarting)
        return;
    if (fd < 0) {
        qWarning().noquote() << "Попытка отправки данных через невалидный сокет!";
        return;
    }
    OutgoingBatch item;
    item.raw = data;
    item.ipv4 = ipv4;
    item.port = port;
    outgoing.push_back(std::move(item));
    sendPending();
}

// Turns the front of outgoing into datagrams appended to out and removes the front once it is used
// up; 1000 records of type 1 give slices of 256, 256, 256 and 232 records over four calls.
void KelUdpServerWorker::buildSlice(std::vector<Datagram> *out)
{
    OutgoingBatch &front = outgoing.front();
    if (front.records.isEmpty()) {
        out->push_back(Datagram{front.raw, front.ipv4, front.port});
        outgoing.pop_front();
        return;
    }
    BaseProtocol *protocol = controller ? controller->protocol(front.type) : nullptr;
    QVector<UooMsgStruct> records;
    if (front.type == 1) {
        // One datagram per record: built a slice at a time, so a large
        // pass never holds the reading off while it is built.
        const int count = qMin(SendSlice, front.records.size() - front.next);
        records = front.records.mid(front.next, count);
        front.next += count;
        if (front.next >= front.records.size())
            outgoing.pop_front();
    } else {
        records = std::move(front.records);
        outgoing.pop_front();
    }
    QList<QByteArray> datagrams;
    // If the codec is missing or building fails, the records taken here leave without a datagram.
    if (!protocol || protocol->buildPackets(records, &datagrams) != BaseProtocol::Done)
        return;
    // Datagram i goes to the address of record i; extras on either side are left out.
    const int count = qMin(datagrams.size(), records.size());
    for (int i = 0; i < count; ++i)
        out->push_back(Datagram{datagrams.at(i), records.at(i).ipv4, records.at(i).port});
}

// A slice that yields no datagram costs no budget, so the loop moves straight on to the next
// batch.
void KelUdpServerWorker::sendPending()
{
    if (fd < 0)
        return;
    int budget = SendSlice;
    while (budget > 0) {
        // The current slice is done: the next is built from outgoing, or the loop stops when
        // nothing is queued.
        if (sliceSent >= int(sliceDatagrams.size())) {
            sliceDatagrams.clear();
            sliceSent = 0;
            if (outgoing.empty())
                break;
            buildSlice(&sliceDatagrams);
            continue;
        }
        const int done = sendDatagrams(sliceDatagrams, sliceSent);
        if (done <= 0)
            break;          // the send buffer is full: the write notifier resumes
        sliceSent += done;
        budget -= done;
    }
    // The notifier is on only while something is left, so an idle writable socket does not keep
    // waking the loop.
    updateWriteNotifier();
}

// Sends up to 64 datagrams from index first in one sendmmsg and returns how many are done, or 0
// when the socket takes none now; the addresses sit in stack arrays, one per message.
int KelUdpServerWorker::sendDatagrams(const std::vector<Datagram> &datagrams, int first)
{
    const int count = qMin(BatchSize, int(datagrams.size()) - first);
    mmsghdr messages[BatchSize];
    iovec vectors[BatchSize];
    sockaddr_in6 targets6[BatchSize];
    sockaddr_in targets4[BatchSize];
    for (int i = 0; i < count; ++i) {
        const Datagram &d = datagrams[size_t(first + i)];
        vectors[i].iov_base = const_cast<char *>(d.data.constData());
        vectors[i].iov_len = size_t(d.data.size());
        msghdr &header = messages[i].msg_hdr;
        std::memset(&header, 0, sizeof(header));
        if (ipv6) {
            // An IPv4 peer on a dual-stack socket: its mapped address.
            sockaddr_in6 &a = targets6[i];
            std::memset(&a, 0, sizeof(a));
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(d.port);
            // In the ::ffff:a.b.c.d form, bytes 0 to 9 stay zero, bytes 10 and 11 are 0xff, and
            // bytes 12 to 15 hold the address high byte first, so 0x0A010203 gives 10, 1, 2, 3.
            a.sin6_addr.s6_addr[10] = 0xff;
            a.sin6_addr.s6_addr[11] = 0xff;
            a.sin6_addr.s6_addr[12] = quint8(d.ipv4 >> 24);
            a.sin6_addr.s6_addr[13] = quint8(d.ipv4 >> 16);
            a.sin6_addr.s6_addr[14] = quint8(d.ipv4 >> 8);
            a.sin6_addr.s6_addr[15] = quint8(d.ipv4);
            header.msg_name = &a;
            header.msg_namelen = sizeof(a);
        } else {
            sockaddr_in &a = targets4[i];
            std::memset(&a, 0, sizeof(a));
            a.sin_family = AF_INET;
            a.sin_port = htons(d.port);
            a.sin_addr.s_addr = htonl(d.ipv4);
            header.msg_name = &a;
            header.msg_namelen = sizeof(a);
        }
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
        messages[i].msg_len = 0;
    }
    const int sent = ::sendmmsg(fd, messages, unsigned(count), MSG_DONTWAIT);
    if (sent < 0) {
        // A temporary shortage counts nothing as sent and keeps the slice position for the write
        // notifier.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
            return 0;
        // This datagram cannot go (an unreachable or refused address): it
        // is lost, the rest go on.
        qWarning().noquote() << "Ошибка отправки пакета удаленнуму узлу:"
                             << QString::fromLocal8Bit(std::strerror(errno));
        // Counting the failed datagram as done moves sliceSent past it.
        return 1;
    }
    // sendmmsg may send fewer than count, and only those enter the statistics.
    for (int i = 0; i < sent; ++i) {
        ++stats.txPackets;
        stats.txBytes += datagrams[size_t(first + i)].data.size();
    }
    m_sent.fetch_add(quint64(sent), std::memory_order_relaxed);
    return sent;
}

void KelUdpServerWorker::updateWriteNotifier()
{
    if (!writeNotifier)
        return;
    writeNotifier->setEnabled(!outgoing.empty() || sliceSent < int(sliceDatagrams.size()));
}

// Runs every statisticsMs and hands the figures to the Controller's thread through invokeMethod.
void KelUdpServerWorker::fixStatistics()
{
    pollKernelDrops();
    warnKernelDrops();
    // Per-second averages over the window; the kernel drops as a total, so
    // that a single lost datagram shows.
    const qint64 window = qMax(1, intervals.statisticsMs);
    NetworkStats perSecond;
    // 12000 datagrams in a 5000 ms window give 12000 × 1000 / 5000 = 2400 per second; the 64-bit
    // product keeps large totals from overflowing before the division.
    perSecond.rxPackets = qint32(qint64(stats.rxPackets) * 1000 / window);
    perSecond.rxBytes = qint32(qint64(stats.rxBytes) * 1000 / window);
    perSecond.txPackets = qint32(qint64(stats.txPackets) * 1000 / window);
    perSecond.txBytes = qint32(qint64(stats.txBytes) * 1000 / window);
    // The total since construction, capped at INT_MAX to fit the field.
    perSecond.kernelDrops = qint32(qMin<quint64>(kernelDrops(), quint64(INT_MAX)));
    if (controller)
        QMetaObject::invokeMethod(controller, "netStatsUpdate", Qt::AutoConnection,
                                  Q_ARG(NetworkStats, perSecond));
    // The window counters restart; the atomic totals are untouched.
    stats = NetworkStats();
}
