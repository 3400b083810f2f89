#ifndef IRPCDISPATCHER_H
#define IRPCDISPATCHER_H

#include <QList>
#include <QString>

#include "RemoteServer/uoodescriptor.h"

// The four pushes to connected remote clients; the Controller implements them.
class IRpcDispatcher
{
public:
    virtual void rpcSysLogMessage(const QList<quint64> &ids, const QString &text) = 0;
    virtual void rpcNewUooState(const QList<quint64> &ids, const UooDescriptor &device) = 0;
    virtual void rpcUooRemoved(const QList<quint64> &ids, const UooDescriptor &device) = 0;
    virtual void rpcNewParamsState(const QList<quint64> &ids, quint32 uoo) = 0;

protected:
    ~IRpcDispatcher() = default;
};

#endif // IRPCDISPATCHER_H
