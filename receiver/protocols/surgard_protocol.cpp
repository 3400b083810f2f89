/*
 * Builds one Surgard line per event from the controller's receiver and line numbers, judges the
 * one-byte station reply, and supplies the fixed link-test line as the heartbeat.
 */
#include "surgard_protocol.h"

#include "core/controller.h"
#include "stationline.h"

namespace PROTO_PCN {

SURGARD_Protocol::SURGARD_Protocol(int variant, QObject *parent)
    : BaseProtocol(parent)
    , m_variant(variant)
{
}

int SURGARD_Protocol::encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out)
{
    if (!controller || !out)
        return NotSupported;

    // Variant 5 gives 6 digits, variant 6 gives 8, and any other variant gives 4.
    const int accountDigits = m_variant == 5 ? 6 : m_variant == 6 ? 8 : 4;
    QByteArray line;
    line.reserve(32);
    line += '5';
    line += StationLine::padded(controller->receiverNum, 2);
    line += QByteArray::number(controller->lineNum);
    line += ' ';
    line += "18";
    line += StationLine::padded(event.account, accountDigits);
    // Qualifier 1 gives 'E', and every other value gives 'R'.
    line += event.qualifier == 1 ? 'E' : 'R';
    line += StationLine::padded(event.eventCode, 3);
    line += StationLine::padded(event.group, 2);
    line += StationLine::padded(event.zone, 3);
    line += StationLine::Dc4;
    out->append(line);
    return Done;
}

int SURGARD_Protocol::parseReply(const QByteArray &reply)
{
    return StationLine::judgeReply(reply);
}

int SURGARD_Protocol::heartbeat(QByteArray *out)
{
    if (!out)
        return NotSupported;
    *out = linkTestLine();
    return Done;
}

QByteArray SURGARD_Protocol::linkTestLine()
{
    QByteArray line("1011");
    line += QByteArray(11, ' ');
    line += char(0x40);
    line += QByteArray(4, ' ');
    line += StationLine::Dc4;
    return line;
}

} // namespace PROTO_PCN
