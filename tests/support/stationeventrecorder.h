#ifndef STATIONEVENTRECORDER_H
#define STATIONEVENTRECORDER_H

#include <QByteArray>
#include <QList>
#include <QSet>

#include "protocols/baseprotocol.h"

// A station encoder for tests: records every event it is given and encodes
// it as one readable line "AAAA 18 Q EEE GG ZZZ" (account, qualifier digit,
// event code, group, zone), the ContactID fields in their order, or by the
// real encoder in `encoder` when one is set. Event codes listed in
// `refusedCodes` are refused like an encoder that cannot encode.
class StationEventRecorder : public BaseProtocol
{
public:
    explicit StationEventRecorder(QObject *parent = nullptr) : BaseProtocol(parent) {}

    int encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out) override;

    static QByteArray line(const PcnMessageStruct &event);

    QList<PcnMessageStruct> events;
    QSet<quint16> refusedCodes;
    BaseProtocol *encoder = nullptr;   // not owned
};

#endif // STATIONEVENTRECORDER_H
