#include "kelthreadedserver.h"

#include <QDebug>
#include <QThread>

#include "protocols/baseprotocol.h"

KelThreadedServer::KelThreadedServer(Controller *controller)
    : PcnBaseServer(controller)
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
    thread = new QThread(this);
    worker = new KelUdpServerWorker(intervals, guardLayer.data());
    connect(thread, &QThread::started, worker, &KelUdpServerWorker::initialize);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(thread);
    thread->start();
    return true;
}

void KelThreadedServer::stopImpl()
{
    if (!thread)
        return;
    if (thread->isRunning()) {
        thread->quit();
        thread->wait();
    }
    thread->deleteLater();
    thread = nullptr;
    worker = nullptr;
}

void KelThreadedServer::restartImpl()
{
    if (worker)
        QMetaObject::invokeMethod(worker, "scheduleRestart", Qt::AutoConnection);
}
