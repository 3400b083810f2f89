/*
 * Plays the SMS service over UDP. Status frames and acknowledgements are built as little-endian
 * byte arrays and written to localhost at the port set by setClientPort(). Incoming datagrams are
 * sorted by size and tag: 250-byte requests tagged 0x5522 are parsed into Request records and,
 * with autoAck, acknowledged at once. 6-byte frames tagged 0x5511 are kept as status
 * acknowledgements, and anything else is dropped.
 */
#include "smsservicesimulator.h"

#include <QTest>
#include <QUdpSocket>

#include <cstring>

namespace {
void putLe(QByteArray &bytes, int offset, quint64 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xff);
}
// Reads from the last byte down, so the first byte ends least significant; e.g. bytes 22 55 give
// 0x5522.
quint64 getLe(const QByteArray &bytes, int offset, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | uchar(bytes.at(offset + i));
    return value;
}
} // namespace

SmsServiceSimulator::SmsServiceSimulator(QObject *parent)
    : QObject(parent)
    , socket(new QUdpSocket(this))
{
    connect(socket, &QUdpSocket::readyRead, this, &SmsServiceSimulator::onReadyRead);
}

bool SmsServiceSimulator::bind(const QHostAddress &address)
{
    // Port 0 lets the system choose a free port.
    return socket->bind(address, 0);
}

quint16 SmsServiceSimulator::checksum(const QByteArray &bytes)
{
    quint32 sum = 0;
    for (char c : bytes)
        sum += uchar(c);
    // Negates the byte sum, so the byte sum plus the checksum is 0 mod 65536; e.g. bytes summing
    // to 0x0123 give 0xFEDD.
    return quint16((0u - sum) & 0xffff);
}

QByteArray SmsServiceSimulator::statusFrame(quint8 status, double balance, bool balanceValid, quint32 frameNumber)
{
    QByteArray frame(22, '\0');
    putLe(frame, 0, 0x5511, 2);
    putLe(frame, 2, frameNumber, 4);
    quint64 bits = 0;
    // The double's bit pattern is stored unchanged as eight little-endian bytes.
    std::memcpy(&bits, &balance, sizeof(bits));
    putLe(frame, 6, bits, 8);
    frame[14] = balanceValid ? 1 : 0;
    frame[15] = char(status);
    // Bytes 16..19 stay zero; the checksum covers bytes 0..19.
    putLe(frame, 20, checksum(frame.left(20)), 2);
    return frame;
}

void SmsServiceSimulator::sendStatus(quint8 status, double balance, bool balanceValid, quint32 frameNumber)
{
    sendRaw(statusFrame(status, balance, balanceValid, frameNumber));
}

void SmsServiceSimulator::sendRaw(const QByteArray &datagram)
{
    socket->writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), clientPort);
}

void SmsServiceSimulator::acknowledge(quint32 number)
{
    QByteArray ack(6, '\0');
    putLe(ack, 0, 0x5522, 2);
    putLe(ack, 2, number, 4);
    sendRaw(ack);
}

void SmsServiceSimulator::onReadyRead()
{
    while (socket->hasPendingDatagrams()) {
        QByteArray datagram(int(socket->pendingDatagramSize()), '\0');
        socket->readDatagram(datagram.data(), datagram.size());
        if (datagram.size() == 250 && getLe(datagram, 0, 2) == 0x5522) {
            Request request;
            request.raw = datagram;
            request.number = quint32(getLe(datagram, 2, 4));
            request.phone = datagram.mid(6, 15);
            while (request.phone.endsWith('\0'))
                request.phone.chop(1);
            request.textLength = quint16(getLe(datagram, 245, 2));
            // Text is capped at 224 bytes, the room between offsets 21 and 245, whatever the
            // length field says.
            request.text = datagram.mid(21, qMin<int>(request.textLength, 224));
            request.encoding = quint8(datagram.at(247));
            // A request with a bad checksum is still recorded, with checksumOk false.
            request.checksumOk = getLe(datagram, 248, 2) == checksum(datagram.left(248));
            m_requests.append(request);
            if (autoAck)
                acknowledge(request.number);
        } else if (datagram.size() == 6 && getLe(datagram, 0, 2) == 0x5511) {
            m_statusAcks.append(datagram);
        }
    }
}

bool SmsServiceSimulator::waitForRequests(int count, int timeoutMs)
{
    // qWaitFor processes events, so onReadyRead runs during the wait; it returns false on timeout.
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

bool SmsServiceSimulator::waitForStatusAcks(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_statusAcks.size() >= count; }, timeoutMs);
}
