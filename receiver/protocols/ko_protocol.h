#ifndef KO_PROTOCOL_H
#define KO_PROTOCOL_H

#include <QByteArray>

#include "baseprotocol.h"
#include "vmpc.h"

namespace PROTO_KO {

// Body bytes 0..9 of a group-device frame.
struct KoFrameHeader
{
    quint32 code = 0;
    quint16 deviceCounter = 0;
    quint16 receiverCounter = 0;
    quint8 recordCount = 0;
    quint8 tableOffset = 0;
};

// One record of a frame: sub-address, type and data; `length` is 2 + data bytes.
struct KoRecord
{
    enum { MaxData = 64 };
    quint8 subAddress = 0;
    quint8 type = 0;
    quint8 data[MaxData];
    quint8 length = 0;
};

// Codec of the group-device frame: a clear head with the salted exchange
// identifier and a 16-byte nonce, and a VMPC-enciphered body of records with
// an offset table and a negated 16-bit sum. The key is the installation's
// 16-byte group-device key; without a valid key every frame is refused.
//
// parseDatagram and buildPackets run in the UDP worker's thread only; the
// cipher state belongs to one frame operation.
class KO_Protocol : public BaseProtocol
{
public:
    enum {
        HeadSize = 22,
        NonceSize = 16,
        KeySize = 16,
        MinFrameSize = 33,
        MaxBodySize = 256,
        MaxFrameSize = HeadSize + MaxBodySize,
        MaxPayload = 48,
        MaxSubAddress = 31,
        // 10 header bytes, 2 checksum bytes and 3 bytes at least per record
        MaxRecords = (MaxBodySize - 12) / 3,
        OutBufferSize = 1460
    };

    // Takes the key from the Controller's GroupDeviceKey setting when the
    // parent is the Controller.
    explicit KO_Protocol(QObject *parent);

    // A key of exactly 16 bytes makes frames usable; anything else refuses them.
    void setKey(const QByteArray &key);
    bool hasKey() const { return m_hasKey; }

    // Frames refused since construction because no valid key is set.
    quint64 framesRefusedWithoutKey() const { return m_refusedWithoutKey; }
    // Records skipped since construction for a sub-address above 31.
    quint64 recordsWithBadSubAddress() const { return m_badSubAddresses; }

    // At least 33 bytes, byte 0 = byte 6 - 2 and byte 1 = byte 6 - 1.
    static bool isKoFrame(const QByteArray &datagram);

    int parseDatagram(const QByteArray &datagram, QHostAddress sender, quint16 port,
                      QVector<UooMsgStruct> *out) override;

    // Packs the batch of one group device into frames (more than one only
    // when the records do not fit the 256-byte body); NotSupported for an
    // empty batch or without a key.
    int buildPackets(const QVector<UooMsgStruct> &messages, QList<QByteArray> *out) override;

    // Number of records, or -6 (no frame data), -1 (checksum), -2 (no record
    // or a bad record). A sub-address above 31 is left to parseDatagram,
    // which skips that record alone. `records` has room for `capacity` records.
    int decodeFrame(const quint8 *frame, int length, KoRecord *records, int capacity,
                    KoFrameHeader *header, quint8 exchangeId[4]) const;

    // Length of the frame written to `out`, or -1 when the records are
    // missing, fewer than one, or do not fit the body or `outCapacity`.
    int encodeFrame(const KoRecord *records, int count, quint8 *out, int outCapacity,
                    const KoFrameHeader &header, const quint8 exchangeId[4],
                    bool newExchangeId) const;

    void initCipher(Vmpc *cipher, const quint8 nonce[NonceSize]) const;

private:
    quint8 m_key[KeySize];
    bool m_hasKey = false;
    quint64 m_refusedWithoutKey = 0;
    quint64 m_badSubAddresses = 0;
    KoRecord m_records[MaxRecords];
};

} // namespace PROTO_KO

#endif // KO_PROTOCOL_H
