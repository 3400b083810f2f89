/*
 * Gives every codec a do-nothing default for each operation and a bounded per-key rejection
 * counter. Two free functions sit beside it: one sorts a datagram into single-device, group-device
 * or neither by asking the two codecs' static checks in that order, and one registers the record
 * types for queued calls. The constructor takes the Controller and its guard layer from the
 * parent, so a codec built with any other parent has neither until the setters supply them.
 */
#include "baseprotocol.h"

#include "core/controller.h"
#include "core/uoodataprovider.h"
#include "guard/guardcontroller.h"
#include "ko_protocol.h"
#include "uo_protocol.h"

BaseProtocol::BaseProtocol(QObject *parent)
    : QObject(parent)
    , controller(qobject_cast<Controller *>(parent))
{
    // The Controller builds the guard layer before the protocol objects.
    if (controller && controller->guard)
        dataProvider = controller->guard;
}

int BaseProtocol::parseDatagram(const QByteArray &, QHostAddress, quint16, QVector<UooMsgStruct> *)
{
    return NotSupported;
}

int BaseProtocol::buildPackets(const QVector<UooMsgStruct> &, QList<QByteArray> *)
{
    return NotSupported;
}

int BaseProtocol::encodeEvent(const PcnMessageStruct &, QList<QByteArray> *)
{
    return NotSupported;
}

int BaseProtocol::parseReply(const QByteArray &)
{
    return NotSupported;
}

int BaseProtocol::heartbeat(QByteArray *)
{
    return NotSupported;
}

bool BaseProtocol::countRejection(quint32 key)
{
    if (!requestCounters.contains(key)) {
        // Codes arrive from anywhere on the network: spoofed ones must not
        // grow the table without end.
        while (requestCounters.size() >= MaxRequestCounters && !requestCounterOrder.isEmpty())
            requestCounters.remove(requestCounterOrder.dequeue());
        // A key is queued only when it is first counted, so eviction follows first insertion;
        // counting the key again does not move it in the queue.
        requestCounterOrder.enqueue(key);
    }
    int &count = requestCounters[key];
    if (++count <= 30)
        return false;
    count = 0;
    return true;
}

int detectDatagramType(const QByteArray &datagram)
{
    // The single-device check runs first, so a datagram that passes both checks counts as type 1.
    if (PROTO_UOO::UO_Protocol::isValidDatagram(datagram))
        return 1;
    if (PROTO_KO::KO_Protocol::isKoFrame(datagram))
        return 2;
    return 0;
}

void registerProtocolTypes()
{
    qRegisterMetaType<UooMsgStruct>("UooMsgStruct");
    qRegisterMetaType<QList<UooMsgStruct>>("QList<UooMsgStruct>");
    qRegisterMetaType<QVector<UooMsgStruct>>("QVector<UooMsgStruct>");
    qRegisterMetaType<UooMsgData>("UooMsgData");
    qRegisterMetaType<PcnMessageStruct>("PcnMessageStruct");
}
