/*
 * Keeps a TCP connection to the station alive from the worker's own thread. initialize() builds
 * the socket and two timers: the single-shot timer drives every connection attempt, and the
 * periodic timer watches for silence. Socket errors and long silence both go through
 * scheduleReconnect(), which aborts the socket and rearms the single-shot timer, while
 * reconnectScheduled keeps a second reset from piling onto a pending one. Each read goes through
 * the answer filter before it is emitted to the GUI thread, and connectedFlag mirrors the socket
 * state for isConnected().
 */
#include "pcntcpclientworker.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include "core/kelclock.h"

namespace {
qint64 nowMs()
{
    return KelClock::current()->monotonicMs();
}
} // namespace

PcnTcpClientWorker::PcnTcpClientWorker(const QHostAddress &stationAddress, quint16 stationPort,
                                       bool silenceCheck, const Timings &timings)
    : stationAddress(stationAddress)
    , stationPort(stationPort)
    , silenceCheck(silenceCheck)
    , timings(timings)
{
}

PcnTcpClientWorker::~PcnTcpClientWorker()
{
    if (checkTimer)
        checkTimer->stop();
    // Disconnecting first keeps the stateChanged emitted by abort() from reaching sockChanged()
    // while the worker is being destroyed.
    if (socket) {
        // No state-change slots into a half-destroyed worker.
        socket->disconnect(this);
        socket->abort();
    }
    connectedFlag.store(false, std::memory_order_release);
}

// Must run in the worker's thread after the move: the socket and timers get this as parent, so
// they live in that thread too.
void PcnTcpClientWorker::initialize()
{
    socket = new QTcpSocket(this);
    // Bounds the socket's own buffer, so a station that streams data cannot make it grow without
    // end.
    socket->setReadBufferSize(StationAnswerFilter::ReadBufferSize);
    checkTimer = new QTimer(this);
    reconnectTimer = new QTimer(this);
    reconnectTimer->setSingleShot(true);

    connect(checkTimer, &QTimer::timeout, this, &PcnTcpClientWorker::checkServerTimeout);
    connect(reconnectTimer, &QTimer::timeout, this, &PcnTcpClientWorker::reconnectClient);
    connect(socket, &QTcpSocket::readyRead, this, &PcnTcpClientWorker::onNewDataAvailable);
    connect(socket, &QTcpSocket::stateChanged, this, &PcnTcpClientWorker::sockChanged);
    connect(socket, &QTcpSocket::errorOccurred, this, &PcnTcpClientWorker::sockError);

    // The silence clock starts here, so the first silence check counts from thread start and not
    // from zero.
    lastRxMs = nowMs();
    reconnectTimer->start(timings.connectDelayMs);
    checkTimer->start(timings.checkIntervalMs);
}

void PcnTcpClientWorker::onSend(QByteArray line)
{
    // Dropped while not connected: the sender offers the line again later.
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(line);
}

void PcnTcpClientWorker::onNewDataAvailable()
{
    // Any bytes reset the silence clock, including reads the filter then discards.
    lastRxMs = nowMs();
    const QByteArray data = socket->readAll();
    if (!data.isEmpty() && answers.admit(data))
        emit received(data);
}

void PcnTcpClientWorker::reconnectClient()
{
    // Cleared before connecting, so that a failure of this attempt can schedule the next one.
    reconnectScheduled = false;
    if (!socket)
        return;
    qDebug().noquote() << "Попытка (пере)подключения TCP клиента...";
    socket->connectToHost(stationAddress, stationPort, QIODevice::ReadWrite);
}

void PcnTcpClientWorker::scheduleReconnect()
{
    // Set before abort(): if aborting reports an error, sockError() finds the flag set and does
    // not schedule again.
    reconnectScheduled = true;
    if (socket)
        socket->abort();
    if (reconnectTimer)
        reconnectTimer->start(timings.reconnectDelayMs);
}

void PcnTcpClientWorker::sockError(QAbstractSocket::SocketError)
{
    qDebug().noquote() << "ERROR: ошибка в работе сокета TCP:" << socket->errorString();
    if (!reconnectScheduled)
        scheduleReconnect();
}

void PcnTcpClientWorker::checkServerTimeout()
{
    // Skipped while a reset is pending, and when silence is not a sign of trouble for this
    // encoder.
    if (reconnectScheduled || !socket || !silenceCheck)
        return;
    // With the defaults (1000 ms checks, 120000 ms timeout), a quiet station is reset between 120
    // and 121 s after its last byte.
    if (nowMs() - lastRxMs > timings.silenceTimeoutMs) {
        qWarning().noquote() << "Сервер ПЦН не отвечает слишком долго. Попытка переподключения...";
        // Restarting the clock makes the next reset wait another full timeout after this
        // reconnect.
        lastRxMs = nowMs();
        scheduleReconnect();
    }
}

void PcnTcpClientWorker::sockChanged(QAbstractSocket::SocketState state)
{
    // Only ConnectedState counts; HostLookup and Connecting read as not connected, so sends are
    // refused until then.
    connectedFlag.store(state == QAbstractSocket::ConnectedState, std::memory_order_release);
    if (state == QAbstractSocket::UnconnectedState) {
        qWarning().noquote() << "TCP подключение к ПЦН было потеряно или закрыто";
    } else if (state == QAbstractSocket::ConnectedState) {
        qDebug().noquote() << "Есть подключение к ПЦН по TCP"
                           << socket->peerAddress().toString() + ":" + QString::number(socket->peerPort());
    }
}
