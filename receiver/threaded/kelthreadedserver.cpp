/*
 * Runs the UDP device worker through a WorkerThread link: each start hands it a new worker built
 * from the current intervals and guard layer, and stop ends it.
 */
#include "kelthreadedserver.h"

#include <QDebug>

#include "protocols/baseprotocol.h"

KelThreadedServer::KelThreadedServer(Controller *controller)
    : PcnBaseServer(controller)
    , link(this)
{
    registerProtocolTypes();
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
}

KelThreadedServer::~KelThreadedServer()
{
    qDebug().noquote() << "UDP сервер удален";
    stopImpl();
}

bool KelThreadedServer::startImpl()
{
    link.start(new KelUdpServerWorker(intervals, guardLayer.data()));
    return true;
}

void KelThreadedServer::stopImpl()
{
    link.stop();
}

void KelThreadedServer::restartImpl()
{
    // Queued into the worker's thread; with no running worker nothing happens.
    if (KelUdpServerWorker *worker = link.current())
        QMetaObject::invokeMethod(worker, "scheduleRestart", Qt::AutoConnection);
}
