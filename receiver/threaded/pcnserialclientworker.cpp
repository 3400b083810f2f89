/*
 * Drives the station's serial port in the worker's thread: initialize() builds and configures the
 * port and starts two timers, a single-shot reopen timer for the first open and a periodic check.
 * The check, reconnectClient and scheduleReconnect together keep the port reopening after it
 * closes, onPortError closes a port whose device vanished, and publishState mirrors whether it is
 * open into an atomic flag that other threads can read.
 */
#include "pcnserialclientworker.h"

#include <QDebug>
#include <QTimer>

PcnSerialClientWorker::PcnSerialClientWorker(const PortSettings &settings, const Timings &timings)
    : portSettings(settings)
    , timings(timings)
{
}

PcnSerialClientWorker::~PcnSerialClientWorker()
{
    if (checkTimer)
        checkTimer->stop();
    if (port) {
        // Detached before closing, so the close calls none of this worker's slots while it is
        // being destroyed.
        port->disconnect(this);
        port->close();
    }
    // Left cleared, so a reader in another thread stops seeing the port as open.
    portOpenFlag.store(false, std::memory_order_release);
}

QSerialPort::Parity PcnSerialClientWorker::parityFromSetting(quint8 value)
{
    // Any value from 0 up, other than 1 to 4, gives no parity.
    switch (value) {
    case 1: return QSerialPort::OddParity;
    case 2: return QSerialPort::EvenParity;
    case 3: return QSerialPort::MarkParity;
    case 4: return QSerialPort::SpaceParity;
    default: return QSerialPort::NoParity;
    }
}

QSerialPort::StopBits PcnSerialClientWorker::stopBitsFromSetting(quint8 value)
{
    // Only 1 gives one stop bit; 0, 2 or anything else gives two.
    return value == 1 ? QSerialPort::OneStop : QSerialPort::TwoStop;
}

QSerialPort::DataBits PcnSerialClientWorker::dataBitsFromSetting(quint8 value)
{
    switch (value) {
    case 5: return QSerialPort::Data5;
    case 6: return QSerialPort::Data6;
    case 7: return QSerialPort::Data7;
    // 8 and every out-of-range value give eight bits; the warning above covers the latter.
    default: return QSerialPort::Data8;
    }
}

void PcnSerialClientWorker::initialize()
{
    // Created here rather than in the constructor, so it lives in the thread that calls
    // initialize(); the worker is its parent and deletes it.
    port = new QSerialPort(portSettings.portName, this);
    port->setReadBufferSize(StationAnswerFilter::ReadBufferSize);
    port->setBaudRate(qint32(portSettings.baudRate), QSerialPort::AllDirections);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setParity(parityFromSetting(portSettings.parity));
    if (portSettings.dataBits < 5 || portSettings.dataBits > 8)
        qWarning().noquote() << "Недопустимое число бит данных COM порта" << portSettings.dataBits
                             << ", используется 8";
    port->setDataBits(dataBitsFromSetting(portSettings.dataBits));
    port->setStopBits(stopBitsFromSetting(portSettings.stopBits));
    qDebug().noquote() << "Используются параметры COM порта: BaudRate=" + QString::number(port->baudRate())
                       << "Parity=" + QString::number(int(port->parity()))
                       << "DataBits=" + QString::number(int(port->dataBits()))
                       << "StopBits=" + QString::number(int(port->stopBits()));

    connect(port, &QSerialPort::readyRead, this, &PcnSerialClientWorker::onReadyRead);
    connect(port, &QSerialPort::errorOccurred, this, &PcnSerialClientWorker::onPortError);

    reopenTimer = new QTimer(this);
    reopenTimer->setSingleShot(true);
    connect(reopenTimer, &QTimer::timeout, this, &PcnSerialClientWorker::reconnectClient);
    // The first open waits openDelayMs; later opens are driven by the check timer.
    reopenTimer->start(timings.openDelayMs);

    checkTimer = new QTimer(this);
    connect(checkTimer, &QTimer::timeout, this, &PcnSerialClientWorker::checkClientConnection);
    checkTimer->start(timings.checkIntervalMs);
}

void PcnSerialClientWorker::publishState()
{
    portOpenFlag.store(port && port->isOpen(), std::memory_order_release);
}

void PcnSerialClientWorker::reconnectClient()
{
    // Cleared first, so after a failed open the next check tick schedules another attempt: the
    // port stays closed, the check sees that, and reopenDelayMs later this runs again.
    reconnectScheduled = false;
    if (!port || port->isOpen())
        return;
    if (port->open(QIODevice::ReadWrite)) {
        qDebug().noquote() << "Есть (пере)подключение к порту:" << port->portName();
    } else {
        qDebug().noquote() << "ERROR: ошибка открытия COM порта" << "DEVICE" << portSettings.portName
                           << port->errorString() << "Попытка переподключения...";
    }
    publishState();
}

void PcnSerialClientWorker::checkClientConnection()
{
    if (!reconnectScheduled && port && !port->isOpen())
        scheduleReconnect();
}

void PcnSerialClientWorker::scheduleReconnect()
{
    // While set, check ticks do not restart reopenTimer; otherwise a check interval shorter than
    // reopenDelayMs would keep postponing the reopen.
    reconnectScheduled = true;
    if (port)
        port->close();
    publishState();
    if (reopenTimer)
        reopenTimer->start(timings.reopenDelayMs);
}

void PcnSerialClientWorker::onReadyRead()
{
    if (!port || !port->isOpen())
        return;
    const QByteArray data = port->readAll();
    // Only what the answer filter admits reaches the client; empty reads are dropped.
    if (!data.isEmpty() && answers.admit(data))
        emit received(data);
}

void PcnSerialClientWorker::onSend(QByteArray line)
{
    // A line arriving while the port is closed is dropped here.
    if (!port || !port->isOpen())
        return;
    // write() returns -1 on failure, in which case nothing is flushed.
    if (port->write(line) >= 0)
        port->flush();
}

void PcnSerialClientWorker::onPortError(QSerialPort::SerialPortError error)
{
    // A vanished device (USB adapter pulled: resource error; line hung up:
    // reads at end of file) leaves the port unusable though still "open",
    // and would keep signalling: close it so that the check reopens it.
    const bool unusable = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (unusable && port && port->isOpen()) {
        qWarning().noquote() << "ERROR: COM порт" << portSettings.portName
                             << "недоступен:" << port->errorString();
        // After the close the check timer finds the port shut and schedules a reopen; other error
        // kinds leave the port as it is.
        port->close();
        publishState();
    }
}
