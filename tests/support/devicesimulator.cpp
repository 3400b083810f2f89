/*
 * Builds and parses both wire formats by hand and drives one loopback UDP socket. A direct-device
 * datagram is a salted 28-byte header carrying a CRC-protected inner block. A group frame is a
 * head with a salted exchange identifier and a nonce, followed by a body enciphered with Vmpc that
 * ends in a negated sum and holds an offset table. The static builders and parsers mirror each
 * other, so a test can build what the receiver should accept and check what it sends back. open()
 * must come first; the traffic methods do nothing while there is no socket.
 */
#include "devicesimulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/kelutils.h"
#include "protocols/vmpc.h"

namespace {

// Head of a group frame: two marker bytes, four salted identifier bytes and sixteen nonce bytes (2
// + 4 + 16).
const int HeadSize = 22;

// Bytes are read unsigned so that sums, differences and shifts of values of 0x80 and above are not
// sign-extended.
quint8 at(const QByteArray &bytes, int i)
{
    return quint8(bytes.at(i));
}

void appendLe16(QByteArray *bytes, quint16 value)
{
    bytes->append(char(value & 0xff));
    bytes->append(char(value >> 8));
}

quint16 crcOf(const QByteArray &bytes, int length)
{
    return Kel::crc16(reinterpret_cast<const uchar *>(bytes.constData()), length);
}

} // namespace

DeviceSimulator::DeviceSimulator(QObject *parent)
    : QObject(parent)
{
}

DeviceSimulator::~DeviceSimulator() = default;

// Example: type 0x05 with a 2-byte payload gives five bytes: type, payload, then the CRC of those
// three bytes, low byte first. Only type 0x1f carries the extra sub-type byte.
QByteArray DeviceSimulator::innerBlock(const SimDeviceMessage &message)
{
    QByteArray inner;
    inner.append(char(message.type));
    if (message.type == 0x1f)
        inner.append(char(message.subType));
    inner.append(message.payload);
    appendLe16(&inner, crcOf(inner, inner.size()));
    return inner;
}

QByteArray DeviceSimulator::buildRawDatagram(const SimDeviceMessage &header, quint8 innerLength,
                                             const QByteArray &inner, const quint8 salts[4])
{
    // The salts sit unchanged at the even positions 0, 2, 4 and 6. x = s4 + s6 modulo 256 is added
    // to most other bytes, and each code byte gets a different pair sum instead. Example: s4 0x10
    // and s6 0xF5 give x 0x05, so an exchangeId low byte 0x01 goes out as 0x06.
    const quint8 s0 = salts[0], s2 = salts[1], s4 = salts[2], s6 = salts[3];
    const quint8 x = quint8(s4 + s6);
    QByteArray d(28, '\0');
    auto put = [&d](int i, int value) { d[i] = char(quint8(value)); };
    put(0, s0);
    put(1, quint8(header.exchangeId) + x);
    put(2, s2);
    put(3, quint8(header.exchangeId >> 8) + x);
    put(4, s4);
    put(5, quint8(header.exchangeId >> 16) + x);
    put(6, s6);
    put(7, quint8(header.exchangeId >> 24) + x);
    put(8, quint8(header.deviceCounter) + x);
    put(9, quint8(header.deviceCounter >> 8) + x);
    put(10, quint8(header.receiverCounter) + x);
    put(11, quint8(header.receiverCounter >> 8) + x);
    put(12, quint8(header.code) + s0 + s2);
    put(13, quint8(header.code >> 8) + s2 + s4);
    put(14, quint8(header.code >> 16) + s4 + s6);
    put(15, quint8(header.code >> 24) + s6 + s0);
    put(16, innerLength + x);
    // Exactly nine inner bytes go out: a shorter block is padded with zeros before salting, and a
    // longer one is cut. A 6-byte payload gives 1 + 6 + 2 = 9.
    for (int i = 0; i < 9; ++i)
        put(17 + i, (i < inner.size() ? at(inner, i) : 0) + x);
    // The CRC covers the 26 salted bytes and is written low byte first without salt.
    const quint16 crc = crcOf(d, 26);
    put(26, crc & 0xff);
    put(27, crc >> 8);
    return d;
}

QByteArray DeviceSimulator::buildDatagram(const SimDeviceMessage &message, const quint8 salts[4])
{
    const QByteArray inner = innerBlock(message);
    return buildRawDatagram(message, quint8(inner.size()), inner, salts);
}

QByteArray DeviceSimulator::buildDatagram(const SimDeviceMessage &message)
{
    const quint8 zero[4] = {0, 0, 0, 0};
    return buildDatagram(message, zero);
}

bool DeviceSimulator::parseReply(const QByteArray &datagram, SimReply *out)
{
    // The check requires the CRC of all 19 bytes, trailing CRC included, to come out as 0.
    if (datagram.size() != 19 || crcOf(datagram, 19) != 0)
        return false;
    const quint8 r0 = at(datagram, 0), r2 = at(datagram, 2), r4 = at(datagram, 4), r6 = at(datagram, 6);
    const quint8 x = quint8(r4 + r6);
    SimReply reply;
    reply.salts[0] = r0;
    reply.salts[1] = r2;
    reply.salts[2] = r4;
    reply.salts[3] = r6;
    // Unsalting mirrors buildRawDatagram: x is subtracted from each byte, and the quint8 casts
    // keep the wraparound modulo 256.
    reply.exchangeId = quint32(quint8(at(datagram, 1) - x)) | (quint32(quint8(at(datagram, 3) - x)) << 8)
                       | (quint32(quint8(at(datagram, 5) - x)) << 16)
                       | (quint32(quint8(at(datagram, 7) - x)) << 24);
    reply.receiverCounter = quint16(quint8(at(datagram, 8) - x) | (quint8(at(datagram, 9) - x) << 8));
    // The code bytes take the same pairwise salts the device side adds: r0+r2, r2+r4, r4+r6 and
    // r6+r0.
    reply.code = quint32(quint8(at(datagram, 10) - r0 - r2)) | (quint32(quint8(at(datagram, 11) - r2 - r4)) << 8)
                 | (quint32(quint8(at(datagram, 12) - r4 - r6)) << 16)
                 | (quint32(quint8(at(datagram, 13) - r6 - r0)) << 24);
    reply.subType = quint8(at(datagram, 14) - x);
    reply.type = quint8(at(datagram, 15) - x);
    // Bytes 14..16 without X add up to 0.
    if (quint8(reply.subType + reply.type + quint8(at(datagram, 16) - x)) != 0)
        return false;
    if (out)
        *out = reply;
    return true;
}

// Body layout: code (4 bytes, low first), device counter, receiver counter, record count, table
// offset 10 + total, the records, one offset byte per record, then the negated sum. Example:
// records with 3 and 1 data bytes sit at 10..14 and 15..17, and the table is at 18 and holds 10
// and 15.
QByteArray DeviceSimulator::groupBody(const SimGroupFrame &frame)
{
    QByteArray body;
    for (int i = 0; i < 4; ++i)
        body.append(char(quint8(frame.code >> (8 * i))));
    appendLe16(&body, frame.deviceCounter);
    appendLe16(&body, frame.receiverCounter);
    int total = 0;
    for (const SimGroupRecord &r : frame.records)
        total += 2 + r.data.size();
    // Count and offsets are single bytes, so the body up to the table has to stay under 256 bytes
    // for the offsets to hold.
    body.append(char(quint8(frame.records.size())));
    body.append(char(quint8(10 + total)));
    QByteArray table;
    for (const SimGroupRecord &r : frame.records) {
        table.append(char(quint8(body.size())));
        body.append(char(r.subAddress));
        body.append(char(r.type));
        body.append(r.data);
    }
    body.append(table);
    // The sum covers everything before it; only its low 16 bits are stored, low byte first.
    const quint32 sum = Kel::negatedSum(reinterpret_cast<const uchar *>(body.constData()), body.size());
    appendLe16(&body, quint16(sum));
    return body;
}

QByteArray DeviceSimulator::encipherGroupFrame(const QByteArray &body, quint32 exchangeId,
                                               const QByteArray &key, const QByteArray &nonce)
{
    // The nonce must hold at least 16 bytes. Its byte 0 gives the two markers and, added to byte
    // 1, the salt of the identifier bytes.
    const quint8 n0 = at(nonce, 0);
    const quint8 salt = quint8(n0 + at(nonce, 1));
    QByteArray frame;
    frame.append(char(quint8(n0 - 2)));
    frame.append(char(quint8(n0 - 1)));
    for (int i = 0; i < 4; ++i)
        frame.append(char(quint8(quint8(exchangeId >> (8 * i)) + salt)));
    frame.append(nonce.left(16));
    QByteArray enciphered(body.size(), '\0');
    Vmpc cipher;
    cipher.init(reinterpret_cast<const quint8 *>(key.constData()), key.size(),
                reinterpret_cast<const quint8 *>(nonce.constData()), 16);
    cipher.apply(reinterpret_cast<const quint8 *>(body.constData()),
                 reinterpret_cast<quint8 *>(enciphered.data()), body.size());
    frame.append(enciphered);
    return frame;
}

QByteArray DeviceSimulator::buildGroupFrame(const SimGroupFrame &frame, const QByteArray &key,
                                            const QByteArray &nonce)
{
    return encipherGroupFrame(groupBody(frame), frame.exchangeId, key, nonce);
}

QByteArray DeviceSimulator::decipherGroupBody(const QByteArray &frame, const QByteArray &key)
{
    // Returns an empty array when the frame is shorter than its head or the key is not 16 bytes.
    if (frame.size() < HeadSize || key.size() != 16)
        return QByteArray();
    QByteArray body(frame.size() - HeadSize, '\0');
    Vmpc cipher;
    // The nonce is read back from offset 6, where encipherGroupFrame put it, and the enciphered
    // body starts after the head.
    cipher.init(reinterpret_cast<const quint8 *>(key.constData()), 16,
                reinterpret_cast<const quint8 *>(frame.constData()) + 6, 16);
    cipher.apply(reinterpret_cast<const quint8 *>(frame.constData()) + HeadSize,
                 reinterpret_cast<quint8 *>(body.data()), body.size());
    return body;
}

bool DeviceSimulator::parseGroupFrame(const QByteArray &frame, const QByteArray &key,
                                      SimGroupFrame *out)
{
    // Twelve bytes is the size of a body with its 10 fixed header bytes and 2 sum bytes.
    if (frame.size() < HeadSize + 12)
        return false;
    const quint8 n0 = at(frame, 6);
    // The markers must equal nonce byte 0 minus 2 and minus 1, as encipherGroupFrame writes them.
    if (at(frame, 0) != quint8(n0 - 2) || at(frame, 1) != quint8(n0 - 1))
        return false;
    const QByteArray body = decipherGroupBody(frame, key);
    const int length = body.size();
    const quint16 sum = quint16(Kel::negatedSum(reinterpret_cast<const uchar *>(body.constData()), length - 2));
    if (sum != quint16(at(body, length - 2) | (at(body, length - 1) << 8)))
        return false;
    SimGroupFrame f;
    const quint8 salt = quint8(n0 + at(frame, 7));
    for (int i = 0; i < 4; ++i)
        f.exchangeId |= quint32(quint8(at(frame, 2 + i) - salt)) << (8 * i);
    f.newExchangeId = (n0 & 0x80) != 0;
    f.code = quint32(at(body, 0)) | (quint32(at(body, 1)) << 8) | (quint32(at(body, 2)) << 16)
             | (quint32(at(body, 3)) << 24);
    f.deviceCounter = quint16(at(body, 4) | (at(body, 5) << 8));
    f.receiverCounter = quint16(at(body, 6) | (at(body, 7) << 8));
    const int n = at(body, 8);
    const int table = at(body, 9);
    // The table must start after the fixed header and, with one byte per record, end before the
    // sum.
    if (n == 0 || table < 10 || table + n > length - 2)
        return false;
    for (int k = 0; k < n; ++k) {
        const int start = at(body, table + k);
        // Each record runs up to the next record's offset, and the last runs up to the table. In
        // the example above, the records are 10..14 and 15..17.
        const int end = k + 1 < n ? at(body, table + k + 1) : table;
        if (start < 10 || end > table || end - start < 2)
            return false;
        SimGroupRecord r;
        r.subAddress = at(body, start);
        r.type = at(body, start + 1);
        r.data = body.mid(start + 2, end - start - 2);
        f.records.append(r);
    }
    if (out)
        *out = f;
    return true;
}

// Calling it again deletes the old socket and binds a new ephemeral port. The 1 MiB buffers hold
// the bursts sendPaced produces.
bool DeviceSimulator::open()
{
    delete m_socket;
    m_socket = new QUdpSocket(this);
    if (!m_socket->bind(QHostAddress(QHostAddress::LocalHost), 0))
        return false;
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1 << 20);
    return true;
}

quint16 DeviceSimulator::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

bool DeviceSimulator::send(const QByteArray &datagram, quint16 receiverPort)
{
    return m_socket
           && m_socket->writeDatagram(datagram, QHostAddress::LocalHost, receiverPort) == datagram.size();
}

qint64 DeviceSimulator::sendPaced(const QList<QByteArray> &datagrams, quint16 receiverPort,
                                  int perSecond, int durationMs)
{
    if (!m_socket || datagrams.isEmpty() || perSecond <= 0)
        return 0;
    // Straight to the descriptor: the generator must outrun the receiver.
    const int fd = int(m_socket->socketDescriptor());
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Devices send independently: a generator that was itself descheduled
    // does not make up for the gap with a burst, it moves its schedule on
    // (at most 20 ms of backlog is sent at once). The rate actually sent is
    // the count over the elapsed time.
    QElapsedTimer clock;
    clock.start();
    // Example: 5000 per second for 2000 ms gives total 10000 and maxBacklog 100.
    const qint64 total = qint64(perSecond) * durationMs / 1000;
    const qint64 maxBacklog = qMax<qint64>(1, qint64(perSecond) * 20 / 1000);
    qint64 sent = 0;
    qint64 skipped = 0;
    while (sent < total && clock.elapsed() < durationMs) {
        // due is the number scheduled by now; the +1 makes the first datagram go at once.
        // Datagrams dropped from the schedule earlier are subtracted. Example: at 5000/s after 30
        // ms with 50 sent, 151 are due; 1 is skipped and 150 are sent now.
        qint64 due = qMin(total, clock.nsecsElapsed() * perSecond / 1000000000 + 1) - skipped;
        if (due - sent > maxBacklog) {
            skipped += due - sent - maxBacklog;
            due = sent + maxBacklog;
        }
        while (sent < due) {
            const QByteArray &d = datagrams.at(int(sent % datagrams.size()));
            const ssize_t r = ::sendto(fd, d.constData(), size_t(d.size()), 0,
                                       reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            // A full send buffer is retried without counting the datagram; any other error still
            // counts it as sent.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
                continue;
            ++sent;
        }
        // The generator sleeps only when it is ahead of its schedule; otherwise it loops straight
        // on.
        if ((clock.nsecsElapsed() * perSecond / 1000000000) - skipped < sent)
            QThread::usleep(50);
    }
    return sent;
}

void DeviceSimulator::drain()
{
    while (m_socket && m_socket->hasPendingDatagrams()) {
        // Each buffer is sized from the pending datagram. A read error ends the loop, leaving the
        // rest in the socket.
        QByteArray d(int(qMax<qint64>(0, m_socket->pendingDatagramSize())), '\0');
        if (m_socket->readDatagram(d.data(), d.size()) < 0)
            break;
        m_received.append(d);
    }
}

QList<QByteArray> DeviceSimulator::received()
{
    drain();
    return m_received;
}

bool DeviceSimulator::waitForDatagrams(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    drain();
    // Datagrams received before this call count toward `count` unless clearReceived() came first.
    while (m_received.size() < count && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
        drain();
    }
    return m_received.size() >= count;
}

void DeviceSimulator::clearReceived()
{
    // Draining first discards datagrams still queued in the socket as well, so a later received()
    // does not report them.
    drain();
    m_received.clear();
}
