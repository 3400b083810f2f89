#include "pcnbaseserver.h"

#include <QDebug>

#include "core/controller.h"

PcnBaseServer::PcnBaseServer(Controller *controller)
    : QObject(controller)
    , controller(controller)
{
}

void PcnBaseServer::start()
{
    const char *name = metaObject()->className();
    if (running) {
        qWarning().noquote() << "Попытка запуска уже запущенного сервера ПЦН" << name;
        return;
    }
    qDebug().noquote() << "Старт сервера ПЦН" << name << "...";
    running = startImpl();
    if (running)
        qDebug().noquote() << "Старт сервера произведен";
    else
        qDebug().noquote() << "Ошибка старта сервера ПЦН";
}

void PcnBaseServer::stop()
{
    if (!running)
        return;
    qDebug().noquote() << "Остановка сервера ПЦН" << metaObject()->className() << "...";
    stopImpl();
    running = false;
}

void PcnBaseServer::restart()
{
    if (running)
        restartImpl();
}

bool PcnBaseServer::startImpl()
{
    return false;
}

void PcnBaseServer::stopImpl()
{
}

void PcnBaseServer::restartImpl()
{
}
