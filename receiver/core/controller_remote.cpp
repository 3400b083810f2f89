// Controller: what the remote services ask of the station: device descriptors, pushes, remote parameters.

#include "controller.h"

#include <QDebug>

#include "authmanager.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "RemoteParams/kelparamserver.h"
#include "RemoteServer/rpcauthmanager.h"
#include "RemoteServer/rpccontroller.h"

// ------------------------------------------------------- remote-facing side

UooDescriptor Controller::describeUoo(quint32 code) const
{
    // An unknown code, or a missing guard controller, still yields a descriptor that carries only
    // the code, with every other field at its default.
    UooDescriptor d;
    d.code = qint32(code);
    UOO *device = guard ? guard->uoo(code) : nullptr;
    if (!device)
        return d;
    // GUI thread: the device's fields are written only here.
    d.objectName = guard->objectRecord(device->card).name;
    d.card = qint32(device->card);
    // Only a version of exactly three elements goes to versionToInt; any other size is reported as
    // 0.
    d.version = device->version.size() == 3 ? GuardController::versionToInt(device->version) : 0;
    d.status = qint32(device->flags);
    d.ipAddress = qint32(device->ipv4);
    d.port = qint32(device->udpPort);
    d.uniqueNum = qint16(device->uniqueNumber);
    d.enabled = device->enabled ? 1 : 0;
    d.source = 0;
    return d;
}

QList<UooDescriptor> Controller::getUooDescriptors() const
{
    QList<UooDescriptor> list;
    if (!guard)
        return list;
    // The table is copied from the guard layer, and each key is looked up again through
    // describeUoo.
    const QHash<quint32, UOO *> table = guard->uooTableCopy();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        list.append(describeUoo(it.key()));
    return list;
}

bool Controller::uooExists(quint32 uoo) const
{
    return guard && guard->uoo(uoo);
}

bool Controller::changeUooGuardState(quint32 uoo)
{
    UOO *device = guard ? guard->uoo(uoo) : nullptr;
    // The switch is refused for an unknown or offline device, and while a guard command is
    // pending, so only one command is in flight per device.
    if (!device || !device->isOnline() || device->isGuardCommandPending())
        return false;
    device->switchGuardMode();
    return true;
}

void Controller::notifyUooState(quint32 uoo)
{
    // Nothing is built when no client has logged in or when the device is no longer known.
    if (!rpcHasClients() || !uooExists(uoo))
        return;
    rpcNewUooState(rpcClientIds(), describeUoo(uoo));
}

void Controller::notifyCardUooStates(quint32 card)
{
    if (!guard)
        return;
    const QHash<quint32, UOO *> table = guard->uooTableCopy();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value()->card == card)
            notifyUooState(it.key());
    }
}

void Controller::notifyUooRemoved(quint32 uoo, quint32 card)
{
    // Only the code and card are sent, because the device itself can no longer be described.
    UooDescriptor d;
    d.code = qint32(uoo);
    d.card = qint32(card);
    rpcUooRemoved(rpcClientIds(), d);
}

UooRParamsDesc Controller::uooRemoteParams(quint32 uoo) const
{
    return paramServer ? paramServer->getParamsDesc(uoo) : UooRParamsDesc();
}

bool Controller::sendNewUooParams(quint32 uoo, const UooRParamsDesc &params)
{
    return paramServer && paramServer->scheduleNewParams(uoo, params);
}

bool Controller::cancelUooParams(quint32 uoo)
{
    return paramServer && paramServer->cancelNewParams(uoo);
}

void Controller::sendToLog(QString login, QString target, int operation, QString text)
{
    // Writes only to debug output; target is ignored.
    Q_UNUSED(target)
    qDebug().noquote() << QStringLiteral("[RPC] [%1] %2 %3").arg(login).arg(operation).arg(text);
}

RpcAuthManager *Controller::currentRpcAuthManager()
{
    // Reaches the auth manager through instance(). The result is null when there is no controller
    // or it has no auth manager.
    Controller *c = instance();
    return c ? c->rpcAuthManager : nullptr;
}

bool Controller::rpcHasClients() const
{
    return rpcAuthManager && rpcAuthManager->hasClients();
}

QList<quint64> Controller::rpcClientIds() const
{
    // Only clients that have logged in receive pushes.
    return rpcAuthManager ? rpcAuthManager->getClients() : QList<quint64>();
}

// Every push goes through this method, and it does nothing without an RPC controller object. With
// AutoConnection, rpcForwardMany runs directly if that object lives in the calling thread and is
// queued to its thread otherwise. Queueing needs the argument types registered with the meta-type
// system.
void Controller::rpcForward(const QList<quint64> &ids, const QString &call, const QVariant &payload)
{
    if (!rpcControllerObject)
        return;
    QMetaObject::invokeMethod(rpcControllerObject, "rpcForwardMany", Qt::AutoConnection,
                              Q_ARG(QList<quint64>, ids), Q_ARG(QString, call),
                              Q_ARG(QVariant, payload));
}

void Controller::rpcSysLogMessage(const QList<quint64> &ids, const QString &text)
{
    rpcForward(ids, QStringLiteral("RPC_SYS_LOG_MESSAGE"), QVariant(text));
}

void Controller::rpcNewUooState(const QList<quint64> &ids, const UooDescriptor &device)
{
    rpcForward(ids, QStringLiteral("RPC_NEW_UOOSTATE"), QVariant::fromValue(device));
}

void Controller::rpcUooRemoved(const QList<quint64> &ids, const UooDescriptor &device)
{
    rpcForward(ids, QStringLiteral("RPC_UOO_REMOVED"), QVariant::fromValue(device));
}

void Controller::rpcNewParamsState(const QList<quint64> &ids, quint32 uoo)
{
    rpcForward(ids, QStringLiteral("RPC_NEW_PARAMSSTATE"), QVariant(uint(uoo)));
}
