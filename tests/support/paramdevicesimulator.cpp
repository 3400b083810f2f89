/*
 * Runs a loopback UDP device for the parameters exchange. Static helpers write and read the
 * little-endian header and the sync and chunk payloads at fixed offsets. The public fields
 * describe the device whose image is offered in sync and sent by upload. open binds a socket on a
 * free local port, and setServerPort must be called before send reaches anyone. next moves every
 * waiting datagram into a queue and hands them out one at a time; sync, upload and download are
 * request-and-reply steps built on it.
 */
#include "paramdevicesimulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>

#include <cstring>

#include "core/kelutils.h"

namespace {

void putLe32(QByteArray *b, int at, quint32 v)
{
    // The least significant byte comes first: message 0xAA01 at offset 12 is written as 01 AA 00
    // 00.
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = char((v >> (8 * i)) & 0xff);
}

void putLe16(QByteArray *b, int at, quint16 v)
{
    (*b)[at] = char(v & 0xff);
    (*b)[at + 1] = char(v >> 8);
}

quint32 le32(const QByteArray &b, int at)
{
    // Each byte is turned into quint8 before widening, so a negative char cannot spread its sign
    // into the upper bits.
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8
        | quint32(quint8(b[at + 2])) << 16 | quint32(quint8(b[at + 3])) << 24;
}

quint16 le16(const QByteArray &b, int at)
{
    return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8);
}

QByteArray zeroEnded(const QByteArray &field)
{
    // Text fields stop at the first NUL; a field with no NUL, such as a name that fills all 24
    // bytes, is returned whole.
    const int end = field.indexOf('\0');
    return end < 0 ? field : field.left(end);
}

} // namespace

ParamDeviceSimulator::ParamDeviceSimulator(quint32 code, QObject *parent)
    : QObject(parent)
    , uoo(code)
{
}

ParamDeviceSimulator::~ParamDeviceSimulator() = default;

quint16 ParamDeviceSimulator::crc(const QByteArray &bytes)
{
    return Kel::crc16(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size());
}

quint16 ParamDeviceSimulator::imageCrc(const QByteArray &image)
{
    // The last two bytes are left out: a 10-byte image is checked over its first 8.
    return image.size() <= 2 ? 0 : crc(image.left(image.size() - 2));
}

QByteArray ParamDeviceSimulator::packet(quint32 code, quint32 message, const QByteArray &payload,
                                        quint16 aux)
{
    QByteArray b(24, '\0');
    putLe32(&b, 0, 0xA1B2C3D4);
    putLe32(&b, 4, 0x5E4D3C2B);
    putLe32(&b, 8, code);
    putLe32(&b, 12, message);
    putLe32(&b, 16, quint32(payload.size()));
    putLe16(&b, 20, aux);
    // An empty payload carries CRC 0 in the header instead of a computed value.
    putLe16(&b, 22, payload.isEmpty() ? 0 : crc(payload));
    return b + payload;
}

QByteArray ParamDeviceSimulator::syncPayload(const SimParamSync &s)
{
    QByteArray b(64, '\0');
    // Longer names and version strings are cut to 24 and 8 bytes; shorter ones leave the zero
    // padding that parseSync trims.
    std::memcpy(b.data(), s.deviceName.constData(), size_t(qMin(s.deviceName.size(), 24)));
    std::memcpy(b.data() + 24, s.paramsVersion.constData(), size_t(qMin(s.paramsVersion.size(), 8)));
    putLe32(&b, 32, s.version[0]);
    putLe32(&b, 36, s.version[1]);
    putLe32(&b, 40, s.version[2]);
    putLe32(&b, 44, s.uoo);
    putLe32(&b, 48, s.imageSize);
    std::memcpy(b.data() + 52, s.imageTime, 6);
    putLe16(&b, 58, s.imageCrc);
    putLe32(&b, 60, s.command);
    return b;
}

QByteArray ParamDeviceSimulator::chunkPayload(const SimParamChunk &c)
{
    QByteArray b(532, '\0');
    // Data past 512 bytes is dropped, while length, remaining and crc are written as given, so a
    // test can send a chunk whose fields disagree with its data.
    std::memcpy(b.data(), c.data.constData(), size_t(qMin(c.data.size(), 512)));
    putLe32(&b, 512, c.offset);
    putLe32(&b, 516, c.length);
    putLe32(&b, 520, c.remaining);
    putLe16(&b, 524, c.crc);
    return b;
}

SimParamChunk ParamDeviceSimulator::chunkOf(const QByteArray &image, int offset)
{
    SimParamChunk c;
    c.data = image.mid(offset, 512);
    c.offset = quint32(offset);
    c.length = quint32(c.data.size());
    // remaining counts the bytes after this chunk. For a 1300-byte image, offset 0 gives 512 bytes
    // with 788 remaining, and offset 1024 gives 276 bytes with 0 remaining.
    c.remaining = quint32(image.size() - offset - c.data.size());
    c.crc = crc(c.data);
    return c;
}

bool ParamDeviceSimulator::parsePacket(const QByteArray &d, SimParamPacket *out)
{
    if (d.size() < 24)
        return false;
    out->magic1 = le32(d, 0);
    out->magic2 = le32(d, 4);
    out->uoo = le32(d, 8);
    out->message = le32(d, 12);
    out->length = le32(d, 16);
    out->aux = le16(d, 20);
    out->crc = le16(d, 22);
    out->payload = d.mid(24);
    // The fields are filled even when parsing fails. Success needs both magics and a length field
    // equal to the datagram size minus 24; the sum is taken in 64 bits so a huge length cannot
    // wrap.
    return out->magic1 == 0xA1B2C3D4 && out->magic2 == 0x5E4D3C2B
        && quint64(out->length) + 24 == quint64(d.size());
}

bool ParamDeviceSimulator::parseSync(const QByteArray &p, SimParamSync *s)
{
    if (p.size() != 64)
        return false;
    s->deviceName = zeroEnded(p.left(24));
    s->paramsVersion = zeroEnded(p.mid(24, 8));
    s->version[0] = le32(p, 32);
    s->version[1] = le32(p, 36);
    s->version[2] = le32(p, 40);
    s->uoo = le32(p, 44);
    s->imageSize = le32(p, 48);
    std::memcpy(s->imageTime, p.constData() + 52, 6);
    s->imageCrc = le16(p, 58);
    s->command = le32(p, 60);
    return true;
}

bool ParamDeviceSimulator::parseChunk(const QByteArray &p, SimParamChunk *c)
{
    if (p.size() != 532)
        return false;
    c->offset = le32(p, 512);
    c->length = le32(p, 516);
    c->remaining = le32(p, 520);
    c->crc = le16(p, 524);
    // A length over 512 would take bytes from the trailing fields as data, so it is refused.
    if (c->length > 512)
        return false;
    c->data = p.left(int(c->length));
    return true;
}

SimParamSync ParamDeviceSimulator::syncInfo() const
{
    SimParamSync s;
    s.deviceName = name;
    s.paramsVersion = paramsVersion;
    std::memcpy(s.version, version, sizeof version);
    s.uoo = uoo;
    s.imageSize = quint32(image.size());
    std::memcpy(s.imageTime, imageTime, 6);
    s.imageCrc = imageCrc(image);
    return s;
}

bool ParamDeviceSimulator::open()
{
    // Reopening replaces the socket, so localPort can change and datagrams still waiting on the
    // old socket are lost.
    delete m_socket;
    m_socket = new QUdpSocket(this);
    return m_socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
}

quint16 ParamDeviceSimulator::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

bool ParamDeviceSimulator::send(const QByteArray &datagram)
{
    // This is true only when the whole datagram was written; with no socket, nothing is sent.
    return m_socket
        && m_socket->writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), m_serverPort)
        == datagram.size();
}

bool ParamDeviceSimulator::next(SimParamPacket *out, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Every ready datagram is queued first, in arrival order, before one is handed out.
        while (m_socket && m_socket->hasPendingDatagrams()) {
            QByteArray d(int(qMax<qint64>(0, m_socket->pendingDatagramSize())), '\0');
            if (m_socket->readDatagram(d.data(), d.size()) < 0)
                break;
            m_pending.append(d);
        }
        if (!m_pending.isEmpty()) {
            const QByteArray d = m_pending.takeFirst();
            // A datagram that fails parsePacket is still returned, with zeroed header fields, so
            // the caller can reject it by message code; the payload is whatever follows the first
            // 24 bytes.
            if (!parsePacket(d, out))
                *out = SimParamPacket{};
            out->payload = d.mid(24);
            return true;
        }
        if (deadline.hasExpired())
            return false;
        // Pending events run briefly and the thread then sleeps 200 µs, so a server in this thread
        // can answer without a busy spin.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

bool ParamDeviceSimulator::silentFor(int ms)
{
    SimParamPacket p;
    // Any datagram within ms counts as noise, whether it is valid or not.
    return !next(&p, ms);
}

bool ParamDeviceSimulator::sync(SimParamSync *reply, int timeoutMs)
{
    // The device's status goes in the header's aux word.
    if (!send(packet(uoo, SyncRequest, syncPayload(syncInfo()), status)))
        return false;
    SimParamPacket p;
    // The reply counts only when the first datagram to arrive is a sync request with a payload of
    // exactly 64 bytes.
    return next(&p, timeoutMs) && p.message == SyncRequest && parseSync(p.payload, reply);
}

bool ParamDeviceSimulator::upload(int timeoutMs)
{
    int offset = 0;
    // The do-while sends at least one chunk, so an empty image goes as one zero-length chunk with
    // remaining 0.
    do {
        const SimParamChunk c = chunkOf(image, offset);
        if (!send(packet(uoo, SendRequest, chunkPayload(c))))
            return false;
        SimParamPacket ack;
        // The acknowledgement must carry this chunk's CRC in aux; any other first reply ends the
        // upload with false.
        if (!next(&ack, timeoutMs) || ack.message != RcvAck || ack.aux != c.crc)
            return false;
        offset += c.data.size();
    } while (offset < image.size());
    return true;
}

bool ParamDeviceSimulator::download(QByteArray *out, int timeoutMs)
{
    out->clear();
    if (!send(packet(uoo, DownloadRequest, QByteArray())))
        return false;
    for (;;) {
        SimParamPacket p;
        SimParamChunk c;
        // Chunks must come in order and without gaps: each offset must equal the number of bytes
        // assembled so far, and the data must match its own CRC.
        if (!next(&p, timeoutMs) || p.message != SendRequest || !parseChunk(p.payload, &c)
            || c.crc != crc(c.data) || int(c.offset) != out->size())
            return false;
        out->append(c.data);
        // Each chunk is acknowledged, with its CRC in aux, before remaining is checked, so the
        // last chunk is acknowledged too.
        if (!send(packet(uoo, RcvAck, QByteArray(), c.crc)))
            return false;
        if (c.remaining == 0)
            return true;
    }
}
