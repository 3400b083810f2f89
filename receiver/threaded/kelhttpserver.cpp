/*
 * startImpl always reports success, and stopImpl does nothing.
 */
#include "kelhttpserver.h"

KelHttpServer::KelHttpServer(Controller *controller)
    : PcnBaseServer(controller)
{
}

bool KelHttpServer::startImpl()
{
    return true;
}

void KelHttpServer::stopImpl()
{
}
