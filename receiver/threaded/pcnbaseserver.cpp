/*
 * Wraps three virtual operations in a running flag: a second start only warns, stop does nothing
 * when not running, and restart reaches restartImpl only while running.
 */
#include "pcnbaseserver.h"

#include <QDebug>

#include "core/controller.h"

// Parented to the Controller, which therefore deletes it.
PcnBaseServer::PcnBaseServer(Controller *controller)
    : QObject(controller)
    , controller(controller)
{
}

PcnBaseServer::~PcnBaseServer()
{
    // Threaded subclasses stop (and join their thread) in their own destructors.
}

bool PcnBaseServer::startImpl()
{
    // The base runs nothing, so start() leaves running false.
    return false;
}

void PcnBaseServer::stopImpl()
{
}

void PcnBaseServer::restartImpl()
{
}

QString PcnBaseServer::serverName() const
{
    return QString::fromLatin1(metaObject()->className());
}

void PcnBaseServer::start()
{
    if (running) {
        qWarning().noquote() << "Попытка запуска уже запущенного сервера ПЦН" << serverName();
        return;
    }
    qDebug().noquote() << "Старт сервера ПЦН" << serverName() << "...";
    // running takes startImpl's verdict, so a failed start can be retried with start().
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
    qDebug().noquote() << "Остановка сервера ПЦН" << serverName() << "...";
    stopImpl();
    // Cleared after stopImpl, so the subclass still sees running set while it shuts down.
    running = false;
}

void PcnBaseServer::restart()
{
    if (running)
        restartImpl();
}
