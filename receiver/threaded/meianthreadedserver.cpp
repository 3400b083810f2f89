/*
 * Runs the panel worker on a thread of its own and publishes it as the Controller's meianWorker
 * while started; a restart builds a fresh worker with the settings current at that moment.
 */
#include "meianthreadedserver.h"

#include <QDebug>

#include "core/controller.h"
#include "protocols/meian_protocol.h"

MeianThreadedServer::MeianThreadedServer(Controller *controller)
    : PcnBaseServer(controller)
    , link(this)
{
    // The queued event call carries a PcnMessageStruct.
    registerProtocolTypes();
}

MeianThreadedServer::~MeianThreadedServer()
{
    qDebug().noquote() << "MEIAN сервер удален";
    // Called here because the base destructor cannot reach this class's stopImpl; stop() does
    // nothing unless running.
    stop();
}

bool MeianThreadedServer::startImpl()
{
    // Used only when there is no Controller.
    quint16 port = 7000;
    MEIAN_Protocol *protocol = nullptr;
    if (controller) {
        port = controller->meianPort;
        protocol = dynamic_cast<MEIAN_Protocol *>(controller->protocol(8));
    }

    // The registry, target and timings are the values set before this start.
    link.start(new MeianServerWorker(port, protocol, m_registry, m_eventTarget.data(), m_timings));
    if (controller)
        controller->meianWorker = link.current();
    return true;
}

void MeianThreadedServer::stopImpl()
{
    link.stop();
    if (controller)
        controller->meianWorker = nullptr;
}

void MeianThreadedServer::restartImpl()
{
    // running stays true across the restart, so stop() and start() are bypassed.
    stopImpl();
    startImpl();
}
