#include "controller.h"

#include <QDebug>

#include "kelclock.h"

namespace {
Controller *theController = nullptr;
}

Controller::Controller(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<KelLogMessage>("KelLogMessage");
    qRegisterMetaType<QList<KelLogMessage>>("QList<KelLogMessage>");
    qRegisterMetaType<KelUooState>("KelUooState");
    qRegisterMetaType<QList<KelUooState>>("QList<KelUooState>");
    qRegisterMetaType<NetworkStats>("NetworkStats");
    theController = this;
}

Controller::~Controller()
{
    if (theController == this)
        theController = nullptr;
}

Controller *Controller::instance()
{
    return theController;
}

BaseProtocol *Controller::protocol(int type) const
{
    return protocols.value(type, nullptr);
}

BaseProtocol *Controller::pcnProtocol() const
{
    if (pcnProtocolType > 4)
        return nullptr;
    return protocol(pcnProtocolType + 3);
}

bool Controller::enqueuePcnMessage(const QByteArray &line)
{
    if (line.isEmpty())
        return false;
    while (pcnQueue.size() >= MaxPcnQueue) {
        const QByteArray dropped = pcnQueue.takeFirst();
        qWarning() << "Очередь сообщений ПЦН переполнена, удалено сообщение:" << dropped;
    }
    pcnQueue.append(line);
    return true;
}

bool Controller::takePcnMessage(QByteArray *out)
{
    if (pcnQueue.isEmpty())
        return false;
    *out = pcnQueue.takeFirst();
    return true;
}

void Controller::requeuePcnMessage(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    pcnQueue.prepend(line);
    while (pcnQueue.size() > MaxPcnQueue) {
        const QByteArray dropped = pcnQueue.takeLast();
        qWarning() << "Очередь сообщений ПЦН переполнена, удалено сообщение:" << dropped;
    }
}

void Controller::rpcSysLogMessage(const QList<quint64> &, const QString &) {}
void Controller::rpcNewUooState(const QList<quint64> &, const UooDescriptor &) {}
void Controller::rpcUooRemoved(const QList<quint64> &, const UooDescriptor &) {}
void Controller::rpcNewParamsState(const QList<quint64> &, quint32) {}

void Controller::debugClientMsg(QString text)
{
    emit logEvent(text);
}

void Controller::sendToSysLog(QString line)
{
    emit newSyslogMessage(line);
}

void Controller::forceUserModeInfoShowup()
{
    emit userModeChanged();
}

quint32 currentUnixTime()
{
    return kelUnixTime();
}
