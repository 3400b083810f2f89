#ifndef UO_PROTOCOL_H
#define UO_PROTOCOL_H

#include "baseprotocol.h"

namespace PROTO_UOO {

// Codec of the single-device datagram (28 bytes, device to receiver) and of
// the reply (19 bytes, receiver to device). Both hide their content behind
// four clear salt bytes and close with a CRC-16/KERMIT.
//
// parseDatagram and buildPackets run in the UDP worker's thread only.
class UO_Protocol : public BaseProtocol
{
public:
    enum {
        DatagramSize = 28,
        ReplySize = 19,
        MinInnerLength = 3,
        MaxInnerLength = 9
    };

    explicit UO_Protocol(QObject *parent);

    // The datagram has 28 bytes, its outer CRC is 0, the inner length lies in
    // 3..9, the inner CRC is 0, and a type-0x1f block has room for its sub-type.
    static bool isValidDatagram(const QByteArray &datagram);

    int parseDatagram(const QByteArray &datagram, QHostAddress sender, quint16 port,
                      QVector<UooMsgStruct> *out) override;

    // One reply per record, each with fresh salts; always Done.
    int buildPackets(const QVector<UooMsgStruct> &messages, QList<QByteArray> *out) override;

    // The reply of one record with the salts r0, r2, r4, r6.
    static QByteArray buildReply(const UooMsgStruct &message, const quint8 salts[4]);
};

} // namespace PROTO_UOO

#endif // UO_PROTOCOL_H
