#include "pcnthreadedserialclient.h"

#include <QDebug>
#include <QThread>

#include "core/controller.h"

PcnThreadedSerialClient::PcnThreadedSerialClient(Controller *controller)
    : PcnBaseClient(controller)
{
    qRegisterMetaType<QSerialPort::SerialPortError>("QSerialPort::SerialPortError");
}

PcnThreadedSerialClient::~PcnThreadedSerialClient()
{
    qDebug().noquote() << "Подключение к ПЦН по последовательному порту удалено";
    stop();
}

bool PcnThreadedSerialClient::isConnected() const
{
    return worker && worker->isConnected();
}

bool PcnThreadedSerialClient::startImpl()
{
    PcnSerialClientWorker::PortSettings settings;
    if (controller) {
        settings.portName = controller->comPort;
        settings.baudRate = controller->comBaudRate;
        settings.parity = controller->comParity;
        settings.dataBits = controller->comBits;
        settings.stopBits = controller->comStopBits;
    }

    thread = new QThread(this);
    worker = new PcnSerialClientWorker(settings, m_timings);
    connect(thread, &QThread::started, worker, &PcnSerialClientWorker::initialize);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &PcnSerialClientWorker::received, this, &PcnBaseClient::receivedData);
    worker->moveToThread(thread);
    thread->start();
    return true;
}

bool PcnThreadedSerialClient::sendImpl(const QByteArray &line)
{
    if (!isRunning() || !worker || !worker->isConnected())
        return false;
    QMetaObject::invokeMethod(worker, "onSend", Qt::AutoConnection, Q_ARG(QByteArray, line));
    return true;
}

void PcnThreadedSerialClient::stopImpl()
{
    if (thread && thread->isRunning()) {
        thread->quit();
        thread->wait();
    }
    if (thread)
        thread->deleteLater();
    thread = nullptr;
    worker = nullptr;
}
