/*
 * Encodes each station event as one ContactID line framed by StationLine's line-feed and
 * carriage-return bytes, and leaves judging the station's reply to StationLine. Without a
 * Controller or an output list nothing is encoded and NotSupported is returned.
 */
#include "ademco_protocol.h"

#include "core/controller.h"
#include "stationline.h"

namespace PROTO_PCN {

ADEMCO_Protocol::ADEMCO_Protocol(int variant, QObject *parent)
    : BaseProtocol(parent)
    , m_variant(variant)
{
}

int ADEMCO_Protocol::encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out)
{
    if (!controller || !out)
        return NotSupported;

    // Receiver and line come from the settings at each call, not from the event.
    QByteArray line;
    line.reserve(32);
    line += StationLine::Lf;
    line += QByteArray::number(controller->receiverNum);
    line += QByteArray::number(controller->lineNum);
    line += ' ';
    line += StationLine::padded(event.account, 4);
    line += " 18 ";
    // Qualifier 1 gives E; every other value gives R.
    line += event.qualifier == 1 ? 'E' : 'R';
    line += StationLine::padded(event.eventCode, 3);
    line += ' ';
    line += StationLine::padded(event.group, 2);
    line += ' ';
    if (m_variant == 4)
        line += event.eventCode == 401 ? 'U' : 'C';
    line += StationLine::padded(event.zone, 3);
    line += StationLine::Cr;
    out->append(line);
    return Done;
}

int ADEMCO_Protocol::parseReply(const QByteArray &reply)
{
    return StationLine::judgeReply(reply);
}

int ADEMCO_Protocol::heartbeat(QByteArray *)
{
    // ContactID has no link test.
    return NotSupported;
}

} // namespace PROTO_PCN
