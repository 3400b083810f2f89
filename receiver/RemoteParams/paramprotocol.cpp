/*
 * Converts between the datagrams of the remote-parameters exchange and their structs. parseHeader
 * checks the framing and reads the 24-byte header, parseSyncInfo and parseChunk read the fixed
 * payload layouts, and buildSyncInfo, buildChunk and frame write them back, all little-endian
 * through the Kel read and write helpers. The readers fill their output only after every length
 * and magic test has passed, so a rejected datagram leaves the caller's struct as it was. The
 * builders compose into zero-filled fixed arrays, so unset fields and text padding come out as
 * zero.
 */
#include "paramprotocol.h"

#include <array>
#include <cstring>

#include "core/kelutils.h"

namespace ParamProtocol {

namespace {

const uchar *bytes(const QByteArray &a) { return reinterpret_cast<const uchar *>(a.constData()); }

// Frames are composed in a buffer of their fixed size and copied out whole:
// writing through QByteArray::data() leaves the compiler unable to see that
// the bytes written lie inside the allocation.
template<std::size_t N>
QByteArray toByteArray(const std::array<uchar, N> &buffer)
{
    return QByteArray(reinterpret_cast<const char *>(buffer.data()), int(N));
}

// A zero-terminated UTF-8 text in a fixed field; a full field ends at its end.
QString fixedText(const uchar *p, int size)
{
    // Stops at the first zero byte. A field with no zero yields all of its bytes: 24 name bytes
    // with no terminator are read in full.
    int n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return QString::fromUtf8(reinterpret_cast<const char *>(p), n);
}

void putFixedText(uchar *p, int size, const QString &text)
{
    // At most size - 1 bytes are copied into the zero-filled buffer, so the last byte stays zero.
    // A 30-byte UTF-8 name in the 24-byte field keeps only its first 23 bytes.
    const QByteArray utf8 = text.toUtf8();
    // Keep room for the terminating zero.
    std::memcpy(p, utf8.constData(), size_t(qMin(utf8.size(), size - 1)));
}

} // namespace

ParseResult parseHeader(const QByteArray &datagram, ParamPacketHeader *header)
{
    if (datagram.size() < HeaderSize)
        return ParseResult::Invalid;
    const uchar *p = bytes(datagram);
    ParamPacketHeader h;
    h.magic1 = Kel::readLe32(p);
    h.magic2 = Kel::readLe32(p + 4);
    h.uoo = Kel::readLe32(p + 8);
    h.message = Kel::readLe32(p + 12);
    h.length = Kel::readLe32(p + 16);
    h.aux = Kel::readLe16(p + 20);
    h.crc = Kel::readLe16(p + 22);
    // Header plus length must equal the datagram size exactly, so trailing bytes are refused as
    // well as missing ones. A 100-byte datagram needs a length of 76; 75 or 77 gives Invalid.
    if (quint64(HeaderSize) + quint64(h.length) != quint64(datagram.size())
        || h.magic1 != FirstMagic || h.magic2 != SecondMagic)
        return ParseResult::Invalid;
    *header = h;
    return ParseResult::Ok;
}

bool parseSyncInfo(const QByteArray &payload, ParamSyncInfo *info)
{
    if (payload.size() < SyncInfoSize)
        return false;
    const uchar *p = bytes(payload);
    ParamSyncInfo s;
    // Layout: name 0–23, version text 24–31, three version words 32–43, code 44, image size 48,
    // time 52–57, CRC 58, command 60–63.
    s.deviceName = fixedText(p, DeviceNameSize);
    s.paramsVersion = fixedText(p + 24, VersionTextSize);
    s.version[0] = Kel::readLe32(p + 32);
    s.version[1] = Kel::readLe32(p + 36);
    s.version[2] = Kel::readLe32(p + 40);
    s.uoo = Kel::readLe32(p + 44);
    s.imageSize = Kel::readLe32(p + 48);
    std::memcpy(s.imageTime, p + 52, ImageTimeSize);
    s.imageCrc = Kel::readLe16(p + 58);
    s.command = Kel::readLe32(p + 60);
    *info = s;
    return true;
}

bool parseChunk(const QByteArray &payload, ParamChunk *chunk)
{
    if (payload.size() < ChunkSize)
        return false;
    const uchar *p = bytes(payload);
    // The data fills the first 512 bytes. Offset, length, remaining and CRC follow at 512, 516,
    // 520 and 524, and bytes 526–531 are not read.
    const quint32 length = Kel::readLe32(p + 516);
    if (length > quint32(ChunkDataSize))
        return false;
    // Only `length` bytes are kept: a length of 100 keeps bytes 0–99 and drops the padding up to
    // 512.
    chunk->data = payload.left(int(length));
    chunk->offset = Kel::readLe32(p + 512);
    chunk->remaining = Kel::readLe32(p + 520);
    chunk->dataCrc = Kel::readLe16(p + 524);
    return true;
}

QByteArray buildSyncInfo(const ParamSyncInfo &info)
{
    std::array<uchar, SyncInfoSize> buffer{};
    uchar *p = buffer.data();
    putFixedText(p, DeviceNameSize, info.deviceName);
    putFixedText(p + 24, VersionTextSize, info.paramsVersion);
    Kel::writeLe32(p + 32, info.version[0]);
    Kel::writeLe32(p + 36, info.version[1]);
    Kel::writeLe32(p + 40, info.version[2]);
    Kel::writeLe32(p + 44, info.uoo);
    Kel::writeLe32(p + 48, info.imageSize);
    std::memcpy(p + 52, info.imageTime, ImageTimeSize);
    Kel::writeLe16(p + 58, info.imageCrc);
    Kel::writeLe32(p + 60, info.command);
    return toByteArray(buffer);
}

QByteArray buildChunk(const ParamChunk &chunk)
{
    std::array<uchar, ChunkSize> buffer{};
    uchar *p = buffer.data();
    // Data beyond 512 bytes is cut off, and the length field records what was copied. It therefore
    // never claims more bytes than the frame holds.
    const int length = qMin(chunk.data.size(), ChunkDataSize);
    std::memcpy(p, chunk.data.constData(), size_t(length));
    Kel::writeLe32(p + 512, chunk.offset);
    Kel::writeLe32(p + 516, quint32(length));
    Kel::writeLe32(p + 520, chunk.remaining);
    Kel::writeLe16(p + 524, chunk.dataCrc);
    return toByteArray(buffer);
}

QByteArray frame(quint32 uoo, quint32 message, const QByteArray &payload, quint16 aux)
{
    std::array<uchar, HeaderSize> buffer{};
    uchar *p = buffer.data();
    Kel::writeLe32(p, FirstMagic);
    Kel::writeLe32(p + 4, SecondMagic);
    Kel::writeLe32(p + 8, uoo);
    Kel::writeLe32(p + 12, message);
    Kel::writeLe32(p + 16, quint32(payload.size()));
    Kel::writeLe16(p + 20, aux);
    // The CRC covers the payload only, never the header.
    if (!payload.isEmpty())
        Kel::writeLe16(p + 22, Kel::crc16(bytes(payload), payload.size()));
    return toByteArray(buffer) + payload;
}

quint16 imageCrc(const QByteArray &image)
{
    // A 1000-byte image gives the CRC of its first 998 bytes; the last two bytes are left out.
    if (image.size() <= 2)
        return 0;
    return Kel::crc16(bytes(image), image.size() - 2);
}

QDateTime dateFromBytes(const quint8 b[ImageTimeSize])
{
    // The bytes are taken as day, month, year since 2000, hour, minute and second, and parsed as
    // text. QDateTime::fromString then yields an invalid value for an impossible field, such as a
    // month of 13 or an hour of 25.
    const QString text = QStringLiteral("%1.%2.%3 %4:%5:%6")
                             .arg(2000 + b[2])
                             .arg(b[1])
                             .arg(b[0])
                             .arg(b[3])
                             .arg(b[4])
                             .arg(b[5]);
    QDateTime t = QDateTime::fromString(text, QStringLiteral("yyyy.M.d h:m:s"));
    t.setTimeSpec(Qt::LocalTime);
    return t;
}

} // namespace ParamProtocol
