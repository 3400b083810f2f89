#include "pcnthreadedtcpclient.h"

#include <QDebug>
#include <QThread>

#include "core/controller.h"
#include "protocols/baseprotocol.h"

PcnThreadedTcpClient::PcnThreadedTcpClient(Controller *controller)
    : PcnBaseClient(controller)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
}

PcnThreadedTcpClient::~PcnThreadedTcpClient()
{
    qDebug().noquote() << "Подключение к ПЦН по TCP удалено";
    stop();
}

bool PcnThreadedTcpClient::isConnected() const
{
    return worker && worker->isConnected();
}

bool PcnThreadedTcpClient::startImpl()
{
    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = 5001;
    bool silenceCheck = false;
    if (controller) {
        address = controller->tcpRemoteIP;
        port = controller->tcpRemotePort;
        // A quiet station is only suspicious when the encoder has a link test
        // that draws answers; a quiet ContactID link is healthy.
        BaseProtocol *encoder = controller->pcnProtocol();
        QByteArray probe;
        silenceCheck = encoder && encoder->heartbeat(&probe) == BaseProtocol::Done;
    }

    thread = new QThread(this);
    worker = new PcnTcpClientWorker(address, port, silenceCheck, m_timings);
    connect(thread, &QThread::started, worker, &PcnTcpClientWorker::initialize);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &PcnTcpClientWorker::received, this, &PcnBaseClient::receivedData);
    worker->moveToThread(thread);
    thread->start();
    return true;
}

bool PcnThreadedTcpClient::sendImpl(const QByteArray &line)
{
    if (!isRunning() || !worker || !worker->isConnected())
        return false;
    QMetaObject::invokeMethod(worker, "onSend", Qt::AutoConnection, Q_ARG(QByteArray, line));
    return true;
}

void PcnThreadedTcpClient::stopImpl()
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
