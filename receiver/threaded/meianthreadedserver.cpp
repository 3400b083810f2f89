#include "meianthreadedserver.h"

#include <QDebug>
#include <QThread>

#include "core/controller.h"
#include "protocols/meian_protocol.h"

MeianThreadedServer::MeianThreadedServer(Controller *controller)
    : PcnBaseServer(controller)
{
    // The queued event call carries a PcnMessageStruct.
    registerProtocolTypes();
}

MeianThreadedServer::~MeianThreadedServer()
{
    qDebug().noquote() << "MEIAN сервер удален";
    stop();
}

bool MeianThreadedServer::startImpl()
{
    quint16 port = 7000;
    MEIAN_Protocol *protocol = nullptr;
    if (controller) {
        port = controller->meianPort;
        protocol = dynamic_cast<MEIAN_Protocol *>(controller->protocol(8));
    }

    thread = new QThread(this);
    worker = new MeianServerWorker(port, protocol, m_registry, m_eventTarget.data(), m_timings);
    connect(thread, &QThread::started, worker, &MeianServerWorker::initialize);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(thread);
    thread->start();
    if (controller)
        controller->meianWorker = worker;
    return true;
}

void MeianThreadedServer::stopImpl()
{
    if (thread && thread->isRunning()) {
        thread->quit();
        thread->wait();
    }
    if (thread)
        thread->deleteLater();
    thread = nullptr;
    worker = nullptr;
    if (controller)
        controller->meianWorker = nullptr;
}

void MeianThreadedServer::restartImpl()
{
    stopImpl();
    startImpl();
}
