#ifndef DEVICESIMULATOR_H
#define DEVICESIMULATOR_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QVector>

class QUdpSocket;

// What a direct device puts into one datagram.
struct SimDeviceMessage
{
    quint32 code = 0;
    quint32 exchangeId = 0;         // byte 0 lowest, as the registry compares it
    quint16 deviceCounter = 0;
    quint16 receiverCounter = 0;
    quint8 type = 0;
    quint8 subType = 0;             // sent only for type 0x1f
    QByteArray payload;             // 0..6 bytes (0..5 for type 0x1f)
};

// The receiver's 19-byte reply as a device reads it.
struct SimReply
{
    quint32 code = 0;
    quint32 exchangeId = 0;
    quint16 receiverCounter = 0;
    quint8 type = 0;
    quint8 subType = 0;
    quint8 salts[4] = {0, 0, 0, 0}; // r0, r2, r4, r6
};

// One record of a group-device frame; `data` is everything after the type
// (a device's type-0x1f record starts it with the sub-type).
struct SimGroupRecord
{
    quint8 subAddress = 0;
    quint8 type = 0;
    QByteArray data;
};

struct SimGroupFrame
{
    quint32 code = 0;
    quint16 deviceCounter = 0;
    quint16 receiverCounter = 0;
    quint32 exchangeId = 0;
    bool newExchangeId = false;     // bit 7 of nonce byte 0 (receiver's frames)
    QVector<SimGroupRecord> records;
};

// A direct device and a group device on 127.0.0.1, written from the wire
// formats: builds datagrams and enciphered frames, sends them to the
// receiver's port and collects what comes back. The static builders and
// parsers need no socket. Lives in the thread that made it.
class DeviceSimulator : public QObject
{
    Q_OBJECT

public:
    explicit DeviceSimulator(QObject *parent = nullptr);
    ~DeviceSimulator() override;

    // --- byte formats -------------------------------------------------------

    // The 28-byte datagram; `salts` are s0, s2, s4, s6 (all zero: content in clear).
    static QByteArray buildDatagram(const SimDeviceMessage &message, const quint8 salts[4]);
    static QByteArray buildDatagram(const SimDeviceMessage &message);
    // The same with an inner block given as is: `innerLength` L (any value)
    // and nine inner bytes (block and filler, CRC included by the caller).
    static QByteArray buildRawDatagram(const SimDeviceMessage &header, quint8 innerLength,
                                       const QByteArray &inner, const quint8 salts[4]);
    // The inner block of a message: type, sub-type, payload and its CRC.
    static QByteArray innerBlock(const SimDeviceMessage &message);

    // Parses a 19-byte reply; false when its size, CRC or type sum is wrong.
    static bool parseReply(const QByteArray &datagram, SimReply *out);

    // The plain body of a frame: header, records, offset table, negated sum.
    static QByteArray groupBody(const SimGroupFrame &frame);
    // A frame from a plain body: head with salted identifier and `nonce`
    // (16 bytes), body enciphered under `key` (16 bytes).
    static QByteArray encipherGroupFrame(const QByteArray &body, quint32 exchangeId,
                                         const QByteArray &key, const QByteArray &nonce);
    static QByteArray buildGroupFrame(const SimGroupFrame &frame, const QByteArray &key,
                                      const QByteArray &nonce);
    // Deciphers and parses a frame (records keep their raw data); false when
    // the head, the checksum or the offset table is wrong.
    static bool parseGroupFrame(const QByteArray &frame, const QByteArray &key,
                                SimGroupFrame *out);
    // The deciphered body of a frame (no checks).
    static QByteArray decipherGroupBody(const QByteArray &frame, const QByteArray &key);

    // --- loopback traffic ---------------------------------------------------

    // Binds an ephemeral port on 127.0.0.1.
    bool open();
    quint16 localPort() const;
    static quint32 loopbackIpv4() { return 0x7f000001; }

    bool send(const QByteArray &datagram, quint16 receiverPort);
    // Sends `datagrams` round-robin at `perSecond` for `durationMs` without
    // an event loop; returns the number sent.
    qint64 sendPaced(const QList<QByteArray> &datagrams, quint16 receiverPort, int perSecond,
                     int durationMs);

    // Datagrams received so far (drained from the socket on each call).
    QList<QByteArray> received();
    // Waits, running the event loop, until `count` datagrams arrived in all.
    bool waitForDatagrams(int count, int timeoutMs);
    void clearReceived();

private:
    void drain();

    QUdpSocket *m_socket = nullptr;
    QList<QByteArray> m_received;
};

#endif // DEVICESIMULATOR_H
