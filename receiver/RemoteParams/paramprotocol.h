#ifndef PARAMPROTOCOL_H
#define PARAMPROTOCOL_H

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The datagrams of the remote-parameters exchange: a 24-byte header and a
// payload, all numbers little-endian. Pure functions, no state.
namespace ParamProtocol {

constexpr quint32 FirstMagic = 0xA1B2C3D4;
constexpr quint32 SecondMagic = 0x5E4D3C2B;
constexpr int HeaderSize = 24;

enum MessageCode : quint32 {
    PAR_PROTO_SYNC_REQUEST = 0xAA01,
    PAR_PROTO_SEND_REQUEST = 0xBB01,
    PAR_PROTO_RCV_ACK = 0xBB02,
    PAR_PROTO_DWLD_REQUEST = 0xCC01,
    PAR_PROTO_DWLD_FINISHED = 0xCC02,
    PAR_PROTO_DWLD_FINISHED_ACK = 0xCC03,
};

// Commands of the server's sync reply.
enum SyncCommand : quint32 {
    PAR_SYNC_SEND_PARAMS = 0, // upload your image
    PAR_SYNC_IN_SYNC = 1,     // nothing to do
    PAR_SYNC_NEW_PARAMS = 3,  // a new image waits: size and CRC given
};

struct ParamPacketHeader
{
    quint32 magic1 = FirstMagic;
    quint32 magic2 = SecondMagic;
    quint32 uoo = 0;
    quint32 message = 0;
    quint32 length = 0;
    quint16 aux = 0;
    quint16 crc = 0;
};

constexpr int SyncInfoSize = 64;
constexpr int DeviceNameSize = 24;
constexpr int VersionTextSize = 8;
constexpr int ImageTimeSize = 6;

struct ParamSyncInfo
{
    QString deviceName;
    QString paramsVersion;
    quint32 version[3] = {0, 0, 0};
    quint32 uoo = 0;
    quint32 imageSize = 0;
    quint8 imageTime[ImageTimeSize] = {0, 0, 0, 0, 0, 0}; // d, m, y-2000, h, m, s
    quint16 imageCrc = 0;
    quint32 command = 0;
};

constexpr int ChunkSize = 532;
constexpr int ChunkDataSize = 512;

struct ParamChunk
{
    QByteArray data; // the used bytes only (at most 512)
    quint32 offset = 0;
    quint32 remaining = 0;
    quint16 dataCrc = 0;
};

enum class ParseResult {
    Ok,
    Invalid,   // too short, length field not matching the size, or a wrong magic
};

// Checks the framing of a datagram and reads its header. The size test is
// done in 64 bits, so no length field can wrap around.
ParseResult parseHeader(const QByteArray &datagram, ParamPacketHeader *header);

// Payload readers; false when the payload is shorter than the layout or a
// chunk claims more than 512 data bytes. Nothing is read beyond the end.
bool parseSyncInfo(const QByteArray &payload, ParamSyncInfo *info);
bool parseChunk(const QByteArray &payload, ParamChunk *chunk);

QByteArray buildSyncInfo(const ParamSyncInfo &info);
QByteArray buildChunk(const ParamChunk &chunk);

// A whole datagram: header with the payload's CRC (0 for an empty payload).
QByteArray frame(quint32 uoo, quint32 message, const QByteArray &payload, quint16 aux);

// CRC-16/KERMIT of all bytes but the last two; 0 for two bytes or fewer.
quint16 imageCrc(const QByteArray &image);

// The six image-time bytes as a local date-time; invalid when out of range.
QDateTime dateFromBytes(const quint8 bytes[ImageTimeSize]);

} // namespace ParamProtocol

#endif // PARAMPROTOCOL_H
