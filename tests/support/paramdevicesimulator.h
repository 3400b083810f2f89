#ifndef PARAMDEVICESIMULATOR_H
#define PARAMDEVICESIMULATOR_H

#include <QByteArray>
#include <QList>
#include <QObject>

class QUdpSocket;

// The 64-byte sync payload as a device writes and reads it.
struct SimParamSync
{
    QByteArray deviceName;        // up to 24 bytes, zero-padded
    QByteArray paramsVersion;     // up to 8 bytes, zero-padded
    quint32 version[3] = {0, 0, 0};
    quint32 uoo = 0;
    quint32 imageSize = 0;
    quint8 imageTime[6] = {0, 0, 0, 0, 0, 0}; // day, month, year-2000, hour, minute, second
    quint16 imageCrc = 0;
    quint32 command = 0;
};

// The 532-byte chunk payload.
struct SimParamChunk
{
    QByteArray data;              // the used bytes
    quint32 offset = 0;
    quint32 length = 0;
    quint32 remaining = 0;
    quint16 crc = 0;
};

// One datagram of the parameters exchange, as read off the wire.
struct SimParamPacket
{
    quint32 magic1 = 0;
    quint32 magic2 = 0;
    quint32 uoo = 0;
    quint32 message = 0;
    quint32 length = 0;
    quint16 aux = 0;
    quint16 crc = 0;
    QByteArray payload;
};

// A device of the remote-parameters exchange on 127.0.0.1, written from the
// byte format: 24-byte little-endian header (magics A1B2C3D4, 5E4D3C2B,
// device code, message code, payload length, aux, CRC-16/KERMIT of the
// payload), then the payload. The static builders and parsers need no
// socket. Waiting runs the event loop, so a server in the same thread answers.
class ParamDeviceSimulator : public QObject
{
    Q_OBJECT

public:
    enum : quint32 {
        SyncRequest = 0xAA01,
        SendRequest = 0xBB01,
        RcvAck = 0xBB02,
        DownloadRequest = 0xCC01,
        DownloadFinished = 0xCC02,
        DownloadFinishedAck = 0xCC03,
    };
    enum : quint32 { SendParams = 0, InSync = 1, NewParams = 3 };

    explicit ParamDeviceSimulator(quint32 uoo = 0, QObject *parent = nullptr);
    ~ParamDeviceSimulator() override;

    // --- byte formats -------------------------------------------------------

    static QByteArray packet(quint32 uoo, quint32 message, const QByteArray &payload,
                             quint16 aux = 0);
    static QByteArray syncPayload(const SimParamSync &sync);
    // Length and CRC are taken from `chunk` as given.
    static QByteArray chunkPayload(const SimParamChunk &chunk);
    // A well-formed chunk of `image` from `offset` (at most 512 bytes).
    static SimParamChunk chunkOf(const QByteArray &image, int offset);
    static bool parsePacket(const QByteArray &datagram, SimParamPacket *out);
    static bool parseSync(const QByteArray &payload, SimParamSync *out);
    static bool parseChunk(const QByteArray &payload, SimParamChunk *out);
    static quint16 crc(const QByteArray &bytes);
    // CRC of an image: all bytes but the last two; 0 for two bytes or fewer.
    static quint16 imageCrc(const QByteArray &image);

    // --- the device ---------------------------------------------------------

    quint32 uoo;
    QByteArray name = "SIM";
    QByteArray paramsVersion = "1.10";
    quint32 version[3] = {2, 8, 1};
    quint16 status = 0x0003;
    QByteArray image;                            // the device's parameter image
    quint8 imageTime[6] = {13, 12, 24, 8, 30, 0}; // 13.12.2024 08:30:00

    // The sync request describing `image`.
    SimParamSync syncInfo() const;

    // --- loopback traffic ---------------------------------------------------

    bool open();
    quint16 localPort() const;
    void setServerPort(quint16 port) { m_serverPort = port; }

    bool send(const QByteArray &datagram);
    // The next datagram from anywhere; false when none came in time.
    bool next(SimParamPacket *out, int timeoutMs = 2000);
    // True when nothing arrives within `ms`.
    bool silentFor(int ms);

    // Sends a sync request and returns the reply's payload.
    bool sync(SimParamSync *reply, int timeoutMs = 2000);
    // Uploads `image` chunk by chunk, each waiting for its acknowledgement.
    bool upload(int timeoutMs = 2000);
    // Asks for the offered image and takes chunks until the last is
    // acknowledged; `out` gets the image as assembled from the offsets.
    bool download(QByteArray *out, int timeoutMs = 2000);

private:
    QUdpSocket *m_socket = nullptr;
    quint16 m_serverPort = 0;
    QList<QByteArray> m_pending;
};

#endif // PARAMDEVICESIMULATOR_H
