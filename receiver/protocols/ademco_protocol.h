#ifndef ADEMCO_PROTOCOL_H
#define ADEMCO_PROTOCOL_H

#include "baseprotocol.h"

namespace PROTO_PCN {

// ContactID station lines: type 4 "Ademco 685 ContactID" (with the zone
// letter U/C) and type 7 "ContactID (R)" (without it). No link test.
// Called from the GUI thread only (guard logic and station sender).
class ADEMCO_Protocol : public BaseProtocol
{
public:
    ADEMCO_Protocol(int variant, QObject *parent);

    int encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out) override;
    int parseReply(const QByteArray &reply) override;
    int heartbeat(QByteArray *out) override;

    int variant() const { return m_variant; }

private:
    int m_variant;
};

} // namespace PROTO_PCN

#endif // ADEMCO_PROTOCOL_H
