#ifndef SURGARD_PROTOCOL_H
#define SURGARD_PROTOCOL_H

#include "baseprotocol.h"

namespace PROTO_PCN {

// Surgard station lines with a 4 (type 3), 6 (type 5) or 8 (type 6) digit
// account, and the Surgard link test. Called from the GUI thread only.
class SURGARD_Protocol : public BaseProtocol
{
public:
    SURGARD_Protocol(int variant, QObject *parent);

    int encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out) override;
    int parseReply(const QByteArray &reply) override;
    int heartbeat(QByteArray *out) override;

    int variant() const { return m_variant; }

    // The 21-byte link test: "1011", eleven blanks, '@', four blanks, DC4.
    static QByteArray linkTestLine();

private:
    int m_variant;
};

} // namespace PROTO_PCN

#endif // SURGARD_PROTOCOL_H
