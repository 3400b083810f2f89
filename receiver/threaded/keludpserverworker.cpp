#include "keludpserverworker.h"

#include <QDebug>
#include <QTimer>
#include <QUdpSocket>

#include "core/controller.h"
#include "core/kelclock.h"
#include "protocols/baseprotocol.h"
#include "protocols/ko_protocol.h"

namespace {

std::atomic<bool> serverValid{false};

const int MaxDatagramSize = 65536;

QString socketErrorName(QAbstractSocket::SocketError error)
{
    QString text;
    QDebug(&text).nospace() << error;
    return text;
}

} // namespace

KelUdpServerWorker::KelUdpServerWorker()
    : KelUdpServerWorker(Intervals())
{
}

KelUdpServerWorker::KelUdpServerWorker(const Intervals &intervals, QObject *guardLayer)
    : controller(Controller::instance())
    , guard(guardLayer)
    , intervals(intervals)
{
    if (controller) {
        port = controller->udpRcvPort;
        groupDeviceKey = controller->groupDeviceKey;
        // The guard logic is the Controller's child; its signals and slots
        // are reached by name.
        const QObjectList children = controller->children();
        for (QObject *child : children) {
            if (!guard && child->inherits("GuardController")) {
                guard = child;
                break;
            }
        }
    }
    serverValid.store(false);
}

KelUdpServerWorker::~KelUdpServerWorker()
{
    serverValid.store(false);
}

bool KelUdpServerWorker::isServerValid()
{
    Controller *c = Controller::instance();
    return c && c->isRunning() && serverValid.load();
}

bool KelUdpServerWorker::isBound()
{
    return serverValid.load();
}

void KelUdpServerWorker::initialize()
{
    socket = new QUdpSocket(this);
    silenceTimer = new QTimer(this);
    flushTimer = new QTimer(this);
    rebindTimer = new QTimer(this);
    rebindTimer->setSingleShot(true);
    pending.reserve(PendingCapacity);
    readBuffer.resize(MaxDatagramSize);

    // The group-device key takes effect from this start on, like the port.
    if (controller) {
        if (auto *ko = dynamic_cast<PROTO_KO::KO_Protocol *>(controller->protocol(2)))
            ko->setKey(groupDeviceKey);
    }

    connect(silenceTimer, &QTimer::timeout, this, &KelUdpServerWorker::checkServerTimeout);
    connect(flushTimer, &QTimer::timeout, this, &KelUdpServerWorker::flushDelayed);
    connect(rebindTimer, &QTimer::timeout, this, &KelUdpServerWorker::restartServer);
    connect(socket, &QUdpSocket::readyRead, this, &KelUdpServerWorker::readPendingData);
    connect(socket, &QAbstractSocket::errorOccurred,
            this, &KelUdpServerWorker::sockError);
    if (guard) {
        connect(guard, SIGNAL(sendUooMessages(QVector<UooMsgStruct>,int)),
                this, SLOT(sendUooMessageList(QVector<UooMsgStruct>,int)));
        connect(this, SIGNAL(newDataFromDevices(QVector<UooMsgStruct>)),
                guard, SLOT(rcvDataFromDevices(QVector<UooMsgStruct>)));
    }

    QTimer::singleShot(0, this, &KelUdpServerWorker::restartServer);

    lastDatagramTime = 0;
    silenceTimer->start(intervals.silenceCheckMs);
    flushTimer->start(intervals.flushMs);

    auto *statisticsTimer = new QTimer(this);
    connect(statisticsTimer, &QTimer::timeout, this, &KelUdpServerWorker::fixStatistics);
    statisticsTimer->start(intervals.statisticsMs);
}

void KelUdpServerWorker::restartServer()
{
    if (!socket) {
        restarting = false;
        return;
    }
    rebindTimer->stop();
    if (socket->state() == QAbstractSocket::BoundState) {
        restarting = false;
        serverValid.store(true);
        return;
    }
    qDebug().noquote() << "Попытка (пере)запуска UDP сервера...";

    // Not shared: a second program on the device port must make the bind
    // fail instead of splitting the traffic.
    inBindOrSend = true;
    const bool bound = socket->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress);
    inBindOrSend = false;
    if (!bound) {
        qCritical().noquote() << "ERROR: Невозможно привязать UDP порт" << port;
        restarting = false;
        // Tried again on a timer, so a port busy at start is taken once freed.
        rebindTimer->start(intervals.rebindMs);
        return;
    }
    qDebug().noquote() << "OK: UDP сервер открыл порт" << port;
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, SocketBufferSize);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SocketBufferSize);
    qDebug().noquote() << "Буферы UDP сокета: прием"
                       << socket->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt()
                       << "байт, передача"
                       << socket->socketOption(QAbstractSocket::SendBufferSizeSocketOption).toInt()
                       << "байт";
    restarting = false;
    serverValid.store(true);
}

void KelUdpServerWorker::readPendingData()
{
    if (!socket)
        return;
    lastDatagramTime = kelUnixTime();
    char *buffer = readBuffer.data();
    while (socket->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(buffer, MaxDatagramSize, &sender, &senderPort);
        if (size < 0)
            break;
        ++stats.rxPackets;
        stats.rxBytes += qint32(size);
        m_received.fetch_add(1, std::memory_order_relaxed);

        const QByteArray datagram = QByteArray::fromRawData(buffer, int(size));
        const int type = detectDatagramType(datagram);
        if (type == 0) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        BaseProtocol *protocol = controller ? controller->protocol(type) : nullptr;
        if (!protocol)
            qFatal("Protocol not found");
        protocol->parseDatagram(datagram, sender, senderPort, &pending);
    }
}

void KelUdpServerWorker::flushDelayed()
{
    if (pending.isEmpty())
        return;
    // The batch leaves by move; the queued signal shares it with the receiver.
    QVector<UooMsgStruct> batch;
    batch.swap(pending);
    pending.reserve(PendingCapacity);
    emit newDataFromDevices(batch);
}

void KelUdpServerWorker::checkServerTimeout()
{
    if (restarting || !socket || lastDatagramTime == 0)
        return;
    const quint32 now = kelUnixTime();
    // Unsigned: a clock set back counts as silence.
    if (quint32(now - lastDatagramTime) > SilenceLimit) {
        qWarning().noquote() << "Зафиксировано отсутствие извещений от УОО в течении долгого времени. "
                                "Попытка рестарта UDP сервера...";
        lastDatagramTime = now;
        scheduleRestart();
    }
}

void KelUdpServerWorker::scheduleRestart()
{
    if (!socket)
        return;
    restarting = true;
    serverValid.store(false);
    rebindTimer->stop();
    socket->abort();
    QTimer::singleShot(1, this, &KelUdpServerWorker::restartServer);
}

void KelUdpServerWorker::sockError(QAbstractSocket::SocketError error)
{
    qCritical().noquote() << "ERROR: UDP socket error:" << socketErrorName(error);
    if (!restarting && !inBindOrSend)
        scheduleRestart();
}

void KelUdpServerWorker::sendUooMessageList(QVector<UooMsgStruct> batch, int type)
{
    BaseProtocol *protocol = controller ? controller->protocol(type) : nullptr;
    if (!protocol)
        return;
    QList<QByteArray> datagrams;
    if (protocol->buildPackets(batch, &datagrams) != BaseProtocol::Done)
        return;
    for (int i = 0; i < datagrams.size() && i < batch.size(); ++i)
        sendPackageToRemote(datagrams.at(i), batch.at(i).ipv4, batch.at(i).port);
}

void KelUdpServerWorker::sendPackageToRemote(QByteArray data, quint32 ipv4, quint16 port)
{
    if (!socket || restarting)
        return;
    if (socket->state() != QAbstractSocket::BoundState) {
        // A failed bind is retried on its own timer; sending does not restart.
        qWarning().noquote() << "Попытка отправки данных через невалидный сокет!";
        return;
    }
    inBindOrSend = true;
    const qint64 written = socket->writeDatagram(data, QHostAddress(ipv4), port);
    inBindOrSend = false;
    if (written == data.size()) {
        ++stats.txPackets;
        stats.txBytes += data.size();
    } else {
        qWarning().noquote() << "Ошибка отправки пакета удаленнуму узлу:" << socket->errorString();
    }
}

void KelUdpServerWorker::fixStatistics()
{
    // Per-second averages over the window.
    const qint64 window = qMax(1, intervals.statisticsMs);
    NetworkStats perSecond;
    perSecond.rxPackets = qint32(qint64(stats.rxPackets) * 1000 / window);
    perSecond.rxBytes = qint32(qint64(stats.rxBytes) * 1000 / window);
    perSecond.txPackets = qint32(qint64(stats.txPackets) * 1000 / window);
    perSecond.txBytes = qint32(qint64(stats.txBytes) * 1000 / window);
    if (controller)
        QMetaObject::invokeMethod(controller, "netStatsUpdate", Qt::AutoConnection,
                                  Q_ARG(NetworkStats, perSecond));
    stats = NetworkStats();
}
