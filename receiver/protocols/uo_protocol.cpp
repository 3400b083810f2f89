/*
 * Salts sit in the clear at bytes 0, 2, 4 and 6. Their sum x = d4 + d6 hides the exchange
 * identifier, the counters and the inner block, while each code byte hides under its own pair of
 * salts. isValidDatagram must pass before parseDatagram unpacks the fields into a UooMsgStruct.
 * The data provider then judges that struct, and only accepted ones are appended. buildReply
 * applies the same salting to the answer, and buildPackets gives each answer fresh random salts.
 */
#include "uo_protocol.h"

#include "core/kelrandom.h"
#include "core/kelutils.h"
#include "core/uoodataprovider.h"

namespace PROTO_UOO {

namespace {

const quint8 ExtendedType = 0x1f;

// Removes the salts from the inner bytes 17..25 into `inner`; returns L.
quint8 unsaltInner(const uchar *d, quint8 inner[9])
{
    // All sums wrap mod 256: d4 = 0xF0 and d6 = 0x20 give x = 0x10.
    const quint8 x = quint8(d[4] + d[6]);
    for (int i = 0; i < 9; ++i)
        inner[i] = quint8(d[17 + i] - x);
    // Byte 16 holds the inner length L, salted like the rest.
    return quint8(d[16] - x);
}

} // namespace

UO_Protocol::UO_Protocol(QObject *parent)
    : BaseProtocol(parent)
{
}

bool UO_Protocol::isValidDatagram(const QByteArray &datagram)
{
    if (datagram.size() != DatagramSize)
        return false;
    const uchar *d = reinterpret_cast<const uchar *>(datagram.constData());
    // The CRC runs over all 28 bytes, including the stored CRC, so a matching CRC makes the result
    // 0.
    if (Kel::crc16(d, DatagramSize) != 0)
        return false;
    quint8 inner[9];
    const quint8 length = unsaltInner(d, inner);
    // The range check comes before the inner CRC, so crc16 never reads past the 9-byte inner
    // array.
    if (length < MinInnerLength || length > MaxInnerLength)
        return false;
    if (Kel::crc16(inner, length) != 0)
        return false;
    // A type-0x1f block of three bytes has no room for its sub-type: the
    // payload length would come out negative.
    if (inner[0] == ExtendedType && length < MinInnerLength + 1)
        return false;
    return true;
}

int UO_Protocol::parseDatagram(const QByteArray &datagram, QHostAddress sender, quint16 port,
                               QVector<UooMsgStruct> *out)
{
    // The worker hands over classified datagrams only; checking again keeps
    // the codec safe on its own.
    if (!out || !isValidDatagram(datagram))
        return NotSupported;
    const uchar *d = reinterpret_cast<const uchar *>(datagram.constData());
    const quint8 x = quint8(d[4] + d[6]);

    UooMsgStruct m;
    m.kind = 0;
    m.exchangeId[0] = quint8(d[1] - x);
    m.exchangeId[1] = quint8(d[3] - x);
    m.exchangeId[2] = quint8(d[5] - x);
    m.exchangeId[3] = quint8(d[7] - x);
    m.deviceCounter = quint16(quint8(d[8] - x) | (quint8(d[9] - x) << 8));
    m.receiverCounter = quint16(quint8(d[10] - x) | (quint8(d[11] - x) << 8));
    // Each code byte subtracts a different pair of salts. For example, d12 = 0x50, d0 = 0x10 and
    // d2 = 0x20 give 0x20.
    m.code = quint32(quint8(d[12] - d[0] - d[2]))
             | (quint32(quint8(d[13] - d[2] - d[4])) << 8)
             | (quint32(quint8(d[14] - d[4] - d[6])) << 16)
             | (quint32(quint8(d[15] - d[6] - d[0])) << 24);

    quint8 inner[9];
    const quint8 length = unsaltInner(d, inner);
    m.type = inner[0];
    int payloadStart = 1;
    if (m.type == ExtendedType) {
        m.subType = inner[1];
        payloadStart = 2;
    }
    // Payload ends before the two inner CRC bytes: 0..6 bytes.
    const int payloadLength = length - 2 - payloadStart;
    m.dataLength = quint8(payloadLength);
    for (int i = 0; i < payloadLength; ++i)
        m.data[i] = inner[payloadStart + i];
    m.ipv4 = sender.toIPv4Address();
    m.port = port;

    // Without a provider every datagram counts as unregistered, and nothing is appended.
    if (!dataProvider)
        return Unregistered;
    // A text is written for an unregistered or unserviced code only when countRejection allows it.
    // WrongExchangeId and Refused are returned without a text.
    switch (dataProvider->checkMessage(m.code, m, true)) {
    case UooCheckResult::Unregistered:
        if (countRejection(m.code))
            writeRejectionText(QStringLiteral("Запрос от УО с кодом %1, отсутствующим в базе").arg(m.code));
        return Unregistered;
    case UooCheckResult::NotServiced:
        if (countRejection(m.code))
            writeRejectionText(QStringLiteral("Запрос от необслуживаемого УОО с кодом %1").arg(m.code));
        return NotServiced;
    case UooCheckResult::WrongExchangeId:
        return WrongExchangeId;
    case UooCheckResult::Refused:
        return Refused;
    case UooCheckResult::Accepted:
        break;
    }
    out->append(m);
    return Done;
}

QByteArray UO_Protocol::buildReply(const UooMsgStruct &message, const quint8 salts[4])
{
    const quint8 r0 = salts[0], r2 = salts[1], r4 = salts[2], r6 = salts[3];
    // x uses the same sum as parseDatagram, taken over the third and fourth salts.
    const quint8 x = quint8(r4 + r6);
    QByteArray reply(ReplySize, '\0');
    uchar *d = reinterpret_cast<uchar *>(reply.data());
    d[0] = r0;
    d[1] = quint8(message.exchangeId[0] + x);
    d[2] = r2;
    d[3] = quint8(message.exchangeId[1] + x);
    d[4] = r4;
    d[5] = quint8(message.exchangeId[2] + x);
    d[6] = r6;
    d[7] = quint8(message.exchangeId[3] + x);
    // Only the receiver counter is sent back; the device counter has no place in the reply.
    d[8] = quint8(quint8(message.receiverCounter) + x);
    d[9] = quint8(quint8(message.receiverCounter >> 8) + x);
    d[10] = quint8(quint8(message.code) + r0 + r2);
    d[11] = quint8(quint8(message.code >> 8) + r2 + r4);
    d[12] = quint8(quint8(message.code >> 16) + r4 + r6);
    d[13] = quint8(quint8(message.code >> 24) + r6 + r0);
    d[14] = quint8(message.subType + x);
    d[15] = quint8(message.type + x);
    // Byte 16 is x minus (type + subType), wrapping mod 256.
    d[16] = quint8(x - quint8(message.type + message.subType));
    // The CRC of bytes 0..16 is stored low byte first in bytes 17 and 18, completing the 19 bytes.
    Kel::writeLe16(d + 17, Kel::crc16(d, 17));
    return reply;
}

int UO_Protocol::buildPackets(const QVector<UooMsgStruct> &messages, QList<QByteArray> *out)
{
    if (!out)
        return NotSupported;
    KelRandom *random = KelRandom::current();
    for (const UooMsgStruct &m : messages) {
        quint8 salts[4];
        random->fill(salts, 4);
        out->append(buildReply(m, salts));
    }
    return Done;
}

} // namespace PROTO_UOO
