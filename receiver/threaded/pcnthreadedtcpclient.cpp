#include "pcnthreadedtcpclient.h"

#include <QDebug>

#include "core/controller.h"
#include "protocols/baseprotocol.h"

PcnThreadedTcpClient::PcnThreadedTcpClient(Controller *controller)
    : PcnThreadedClient(controller)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
}

PcnThreadedTcpClient::~PcnThreadedTcpClient()
{
    qDebug().noquote() << "Подключение к ПЦН по TCP удалено";
    stop();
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

    startWorker(new PcnTcpClientWorker(address, port, silenceCheck, timings()));
    return true;
}
