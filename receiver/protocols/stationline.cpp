/*
 * Zero-pads numbers for the station lines and reduces a station reply to Ack, Nak or BadRecord.
 */
#include "stationline.h"

#include "baseprotocol.h"

namespace StationLine {

QByteArray padded(quint32 value, int width)
{
    QByteArray digits = QByteArray::number(value);
    // padded(7, 3) gives "007"; padded(1234, 3) gives "1234".
    if (digits.size() < width)
        digits.prepend(QByteArray(width - digits.size(), '0'));
    return digits;
}

int judgeReply(const QByteArray &reply)
{
    // Any longer reply, such as 0x06 followed by CR, counts as BadRecord.
    if (reply.size() == 1 && reply.at(0) == Ack)
        return BaseProtocol::Ack;
    if (reply.size() == 1 && reply.at(0) == Nak)
        return BaseProtocol::Nak;
    return BaseProtocol::BadRecord;
}

} // namespace StationLine
