/*
 * Each event is recorded before it is refused, delegated or formatted, so refused events still
 * appear in events.
 */
#include "stationeventrecorder.h"

#include <QString>

int StationEventRecorder::encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out)
{
    events.append(event);
    if (refusedCodes.contains(event.eventCode))
        return Refused;
    if (encoder)
        return encoder->encodeEvent(event, out);
    out->append(line(event));
    return Done;
}

QByteArray StationEventRecorder::line(const PcnMessageStruct &event)
{
    // E.g. account 12, qualifier 1, code 130, group 1 and zone 5 give "0012 18 1 130 01 005".
    return QStringLiteral("%1 18 %2 %3 %4 %5")
        .arg(event.account, 4, 10, QLatin1Char('0'))
        .arg(event.qualifier)
        .arg(event.eventCode, 3, 10, QLatin1Char('0'))
        .arg(event.group, 2, 10, QLatin1Char('0'))
        .arg(event.zone, 3, 10, QLatin1Char('0'))
        .toLatin1();
}
