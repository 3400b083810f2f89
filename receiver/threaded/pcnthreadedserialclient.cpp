/*
 * Serial station link for the GUI thread: startImpl() copies the port settings from the Controller
 * and starts a worker that owns the port.
 */
#include "pcnthreadedserialclient.h"

#include <QDebug>

#include "core/controller.h"

PcnThreadedSerialClient::PcnThreadedSerialClient(Controller *controller)
    : PcnThreadedClient(controller)
{
    // Registered so that QSerialPort::SerialPortError can travel in queued connections across the
    // thread boundary.
    qRegisterMetaType<QSerialPort::SerialPortError>("QSerialPort::SerialPortError");
}

PcnThreadedSerialClient::~PcnThreadedSerialClient()
{
    qDebug().noquote() << "Подключение к ПЦН по последовательному порту удалено";
    stop();
}

bool PcnThreadedSerialClient::startImpl()
{
    PcnSerialClientWorker::PortSettings settings;
    // Without a Controller, the PortSettings defaults are used.
    if (controller) {
        settings.portName = controller->comPort;
        settings.baudRate = controller->comBaudRate;
        settings.parity = controller->comParity;
        settings.dataBits = controller->comBits;
        settings.stopBits = controller->comStopBits;
    }

    startWorker(new PcnSerialClientWorker(settings, timings()));
    // Returns before any attempt to open the port; the worker opens it in its own thread after
    // openDelayMs.
    return true;
}
