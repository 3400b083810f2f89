/*
 * Reads and writes the ciphered frames of group devices. A frame starts with a plain head: bytes 0
 * and 1 are derived from byte 6, bytes 2..5 hold the exchange identifier offset by a salt, and the
 * nonce starts at byte 6. The body after the head is ciphered with Vmpc under the key and that
 * nonce. parseDatagram decodes into m_records through decodeFrame, then checks the group device
 * and each record's member with the data provider; buildPackets fills the same m_records array and
 * encodes it through encodeFrame.
 */
#include "ko_protocol.h"

#include <cstring>

#include "core/controller.h"
#include "core/kelrandom.h"
#include "core/kelutils.h"
#include "core/uoodataprovider.h"

namespace PROTO_KO {

namespace {

const quint8 ExtendedType = 0x1f;
const int BodyHeaderSize = 10;
const int ChecksumSize = 2;

} // namespace

KO_Protocol::KO_Protocol(QObject *parent)
    : BaseProtocol(parent)
{
    // Cleared first so the key bytes are defined even without a Controller; a Controller's key is
    // then kept only if setKey finds exactly KeySize bytes.
    std::memset(m_key, 0, sizeof(m_key));
    if (controller)
        setKey(controller->groupDeviceKey);
}

void KO_Protocol::setKey(const QByteArray &key)
{
    // A key of any other length clears the stored key and marks it missing, so parseDatagram
    // answers Refused and encodeFrame returns -1.
    m_hasKey = key.size() == KeySize;
    if (m_hasKey)
        std::memcpy(m_key, key.constData(), KeySize);
    else
        std::memset(m_key, 0, sizeof(m_key));
}

bool KO_Protocol::isKoFrame(const QByteArray &datagram)
{
    if (datagram.size() < MinFrameSize)
        return false;
    const uchar *d = reinterpret_cast<const uchar *>(datagram.constData());
    // Only the head mark is tested: byte 0 must be two less and byte 1 one less than byte 6,
    // modulo 256. The body is not deciphered here.
    return d[0] == quint8(d[6] - 2) && d[1] == quint8(d[6] - 1);
}

void KO_Protocol::initCipher(Vmpc *cipher, const quint8 nonce[NonceSize]) const
{
    cipher->init(m_key, KeySize, nonce, NonceSize);
}

int KO_Protocol::decodeFrame(const quint8 *frame, int length, KoRecord *records, int capacity,
                             KoFrameHeader *header, quint8 exchangeId[4]) const
{
    // Negative results map onto Result, since parseDatagram returns -n: -6 is NotSupported, -2 is
    // BadRecord and -1 is BadChecksum.
    if (!frame || length <= 0)
        return -6;
    if (length < HeadSize || !records || !header)
        return -2;
    const int bodyLength = length - HeadSize;
    if (bodyLength > MaxBodySize || bodyLength < ChecksumSize)
        return -2;

    // The salt is the sum of the first two nonce bytes modulo 256; subtracting it undoes the
    // offset encodeFrame added to the exchange identifier.
    const quint8 salt = quint8(frame[6] + frame[7]);
    if (exchangeId) {
        for (int i = 0; i < 4; ++i)
            exchangeId[i] = quint8(frame[2 + i] - salt);
    }

    quint8 body[MaxBodySize];
    Vmpc cipher;
    initCipher(&cipher, frame + 6);
    cipher.apply(frame + HeadSize, body, bodyLength);

    // The last two body bytes hold, little-endian, Kel::negatedSum of every byte before them; a
    // mismatch returns -1 before any field is read.
    const quint16 sum = quint16(Kel::negatedSum(body, bodyLength - ChecksumSize));
    if (sum != Kel::readLe16(body + bodyLength - ChecksumSize))
        return -1;
    // Ten header bytes plus the checksum must be present before the header fields at body offsets
    // 0..9 are read.
    if (bodyLength < BodyHeaderSize + ChecksumSize)
        return -2;

    header->code = Kel::readLe32(body);
    header->deviceCounter = Kel::readLe16(body + 4);
    header->receiverCounter = Kel::readLe16(body + 6);
    header->recordCount = body[8];
    header->tableOffset = body[9];
    const int n = header->recordCount;
    const int table = header->tableOffset;
    if (n == 0 || n > capacity)
        return -2;
    // The offset table of n bytes must lie after the header and end before the checksum.
    if (table < BodyHeaderSize || table + n > bodyLength - ChecksumSize)
        return -2;

    for (int k = 0; k < n; ++k) {
        const int start = body[table + k];
        // Each record ends where the next one begins, and the last ends at the table. For example,
        // table 18 with entries 10 and 15 gives records of 5 and 3 bytes.
        const int end = k + 1 < n ? body[table + k + 1] : table;
        const int recordLength = end - start;
        // Entries must rise through the record area, and each record must hold at least its
        // sub-address and type bytes.
        if (start < BodyHeaderSize || end > table || recordLength < 2)
            return -2;
        const quint8 subAddress = body[start];
        const quint8 type = body[start + 1];
        if (type == ExtendedType && recordLength < 3)
            return -2;
        const int payload = recordLength - 2 - (type == ExtendedType ? 1 : 0);
        if (payload > MaxPayload)
            return -2;
        KoRecord &r = records[k];
        r.subAddress = subAddress;
        r.type = type;
        r.length = quint8(recordLength);
        std::memcpy(r.data, body + start + 2, size_t(recordLength - 2));
    }
    return n;
}

int KO_Protocol::encodeFrame(const KoRecord *records, int count, quint8 *out, int outCapacity,
                             const KoFrameHeader &header, const quint8 exchangeId[4],
                             bool newExchangeId) const
{
    // Returns -1 when no key is set, so this function never outputs a frame under an unset key.
    if (!records || !out || !exchangeId || count < 1 || !m_hasKey)
        return -1;
    int total = 0;
    for (int k = 0; k < count; ++k) {
        if (records[k].length < 2 || records[k].length > 2 + KoRecord::MaxData)
            return -1;
        total += records[k].length;
    }
    // The body is the header, the records back to back, the offset table and the checksum. For
    // example, records of 5 and 3 bytes give table 18 and a body of 18+2+2 = 22 bytes, with
    // entries 10 and 15.
    const int table = BodyHeaderSize + total;
    const int bodyLength = table + count + ChecksumSize;
    if (bodyLength > MaxBodySize || HeadSize + bodyLength > outCapacity)
        return -1;

    quint8 nonce[NonceSize];
    KelRandom::current()->fill(nonce, NonceSize);
    // The top bit of the first nonce byte carries the new-exchange-identifier flag; the other
    // nonce bits stay random.
    nonce[0] = quint8((nonce[0] & 0x7f) | (newExchangeId ? 0x80 : 0));
    const quint8 salt = quint8(nonce[0] + nonce[1]);

    // Written from the nonce so that isKoFrame finds nonce[0]-2 and nonce[0]-1 in front of byte 6.
    out[0] = quint8(nonce[0] - 2);
    out[1] = quint8(nonce[0] - 1);
    for (int i = 0; i < 4; ++i)
        out[2 + i] = quint8(exchangeId[i] + salt);
    std::memcpy(out + 6, nonce, NonceSize);

    quint8 *body = out + HeadSize;
    Kel::writeLe32(body, header.code);
    Kel::writeLe16(body + 4, header.deviceCounter);
    Kel::writeLe16(body + 6, header.receiverCounter);
    body[8] = quint8(count);
    body[9] = quint8(table);
    int offset = BodyHeaderSize;
    for (int k = 0; k < count; ++k) {
        const KoRecord &r = records[k];
        body[table + k] = quint8(offset);
        body[offset] = r.subAddress;
        body[offset + 1] = r.type;
        std::memcpy(body + offset + 2, r.data, size_t(r.length - 2));
        offset += r.length;
    }
    Kel::writeLe16(body + table + count, quint16(Kel::negatedSum(body, table + count)));

    Vmpc cipher;
    initCipher(&cipher, nonce);
    // Ciphered in place after the checksum is written, so the checksum is ciphered along with the
    // rest.
    cipher.apply(body, body, bodyLength);
    return HeadSize + bodyLength;
}

int KO_Protocol::parseDatagram(const QByteArray &datagram, QHostAddress sender, quint16 port,
                               QVector<UooMsgStruct> *out)
{
    if (!out || datagram.isEmpty())
        return NotSupported;
    if (!m_hasKey) {
        ++m_refusedWithoutKey;
        return Refused;
    }

    KoFrameHeader header;
    quint8 exchangeId[4] = {0, 0, 0, 0};
    const int n = decodeFrame(reinterpret_cast<const quint8 *>(datagram.constData()),
                              datagram.size(), m_records, MaxRecords, &header, exchangeId);
    if (n < 0)
        return -n;

    UooMsgStruct frame;
    frame.code = header.code;
    frame.deviceCounter = header.deviceCounter;
    frame.receiverCounter = header.receiverCounter;
    std::memcpy(frame.exchangeId, exchangeId, 4);
    frame.ipv4 = sender.toIPv4Address();
    frame.port = port;

    if (!dataProvider)
        return Unregistered;
    // The group device's own code is checked once for the whole frame. Refused and WrongExchangeId
    // both come back as Refused, and then no record is delivered.
    switch (dataProvider->checkMessage(header.code, frame, false)) {
    case UooCheckResult::Unregistered:
        if (countRejection(header.code))
            writeRejectionText(QStringLiteral("Запрос от КО с кодом %1, отсутствующим в базе").arg(header.code));
        return Unregistered;
    case UooCheckResult::NotServiced:
        if (countRejection(header.code))
            writeRejectionText(QStringLiteral("Запрос от необслуживаемого КО с кодом %1").arg(header.code));
        return NotServiced;
    case UooCheckResult::Refused:
    case UooCheckResult::WrongExchangeId:
        return Refused;
    case UooCheckResult::Accepted:
        break;
    }

    int badSubAddresses = 0;
    for (int k = 0; k < n; ++k) {
        const KoRecord &r = m_records[k];
        // A sub-address above 31 would let one group device speak for the
        // members of the next; only that record is refused, the others of
        // the frame are as good as ever.
        if (r.subAddress > MaxSubAddress) {
            ++badSubAddresses;
            continue;
        }
        UooMsgStruct m = frame;
        m.type = r.type;
        m.subAddress = r.subAddress;
        m.kind = r.subAddress == 0 ? 2 : 1;
        // For the extended type, the first data byte becomes subType and the data is the rest; for
        // example, a 7-byte record carries 4 data bytes.
        if (r.type == ExtendedType) {
            m.subType = r.data[0];
            m.dataLength = quint8(r.length - 3);
            std::memcpy(m.data.bytes, r.data + 1, m.dataLength);
        } else {
            m.dataLength = quint8(r.length - 2);
            std::memcpy(m.data.bytes, r.data, m.dataLength);
        }

        if (r.subAddress != 0) {
            // A member's code is the group device's code plus its sub-address; for example, code
            // 5000 with sub-address 3 gives member 5003.
            const quint32 memberCode = header.code + r.subAddress;
            const UooCheckResult member = dataProvider->checkMessage(memberCode, m, false);
            if (member == UooCheckResult::Unregistered || member == UooCheckResult::NotServiced) {
                if (countRejection(memberCode)) {
                    writeRejectionText(QStringLiteral("Запрос от необслуживаемого УОО N %1 на КО с кодом %2")
                                           .arg(r.subAddress)
                                           .arg(header.code));
                }
                continue;
            }
            // Any other member verdict drops the record without a text.
            if (member != UooCheckResult::Accepted)
                continue;
        }
        // The frame's identifier belongs to the group device, not to the member.
        if (dataProvider->checkMessage(header.code, m, true) != UooCheckResult::Accepted)
            continue;
        out->append(m);
    }
    if (badSubAddresses > 0) {
        m_badSubAddresses += quint64(badSubAddresses);
        dataProvider->sendProtoMessage(
            QStringLiteral("Запрос от КО с кодом %1: пропущено записей с субадресом больше 31: %2")
                .arg(header.code)
                .arg(badSubAddresses));
    }
    // Done is returned even when every record was dropped and nothing was appended.
    return Done;
}

int KO_Protocol::buildPackets(const QVector<UooMsgStruct> &messages, QList<QByteArray> *out)
{
    if (!out || messages.isEmpty() || !m_hasKey)
        return NotSupported;

    // The counters and the exchange identifier are taken from the first message only; the
    // new-identifier flag is set when any message asks for it.
    const UooMsgStruct &first = messages.first();
    KoFrameHeader header;
    header.code = first.code;
    header.deviceCounter = first.deviceCounter;
    header.receiverCounter = first.receiverCounter;
    bool newExchangeId = false;
    for (const UooMsgStruct &m : messages)
        newExchangeId = newExchangeId || m.newExchangeId != 0;

    // Records that do not fit one 256-byte body go into further frames with
    // their own nonces and the same header.
    quint8 buffer[OutBufferSize];
    int count = 0;
    int bodyLength = BodyHeaderSize + ChecksumSize;
    auto flush = [&]() {
        // A frame that encodeFrame refuses is not appended, and its records are discarded by the
        // reset below.
        const int length = encodeFrame(m_records, count, buffer, OutBufferSize, header,
                                       first.exchangeId, newExchangeId);
        if (length > 0)
            out->append(QByteArray(reinterpret_cast<const char *>(buffer), length));
        count = 0;
        bodyLength = BodyHeaderSize + ChecksumSize;
    };
    for (const UooMsgStruct &m : messages) {
        const int dataLength = qMin(int(m.dataLength), int(MaxPayload));
        const int recordCost = 2 + dataLength + 1;   // record plus its table entry
        // A record goes to a new frame when the record limit is reached or its cost would pass
        // MaxBodySize. With 5 data bytes a record costs 2+5+1 = 8, so it moves on once the body
        // already holds more than MaxBodySize-8 bytes.
        if (count == MaxRecords || bodyLength + recordCost > MaxBodySize)
            flush();
        KoRecord &r = m_records[count++];
        r.subAddress = m.subAddress;
        r.type = m.type;
        r.length = quint8(2 + dataLength);
        std::memcpy(r.data, m.data.bytes, size_t(dataLength));
        bodyLength += recordCost;
    }
    if (count > 0)
        flush();
    return Done;
}

} // namespace PROTO_KO
