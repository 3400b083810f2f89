#ifndef SMSSERVICESIMULATOR_H
#define SMSSERVICESIMULATOR_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

class QUdpSocket;

// The SMS service: a UDP peer that sends status frames to the receiver's
// SMS client, records and (optionally) acknowledges its requests.
class SmsServiceSimulator : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray raw;
        quint32 number = 0;
        QByteArray phone;       // bytes 6..20 without trailing NULs
        QByteArray text;        // the first `textLength` bytes from offset 21
        quint16 textLength = 0;
        quint8 encoding = 0;
        bool checksumOk = false;
    };

    explicit SmsServiceSimulator(QObject *parent = nullptr);

    // Binds to `address` on any free port (use 127.0.0.2 for a stranger).
    bool bind(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    // Where the client listens (127.0.0.1).
    void setClientPort(quint16 port) { clientPort = port; }
    void setAutoAck(bool on) { autoAck = on; }

    // 22 bytes: tag 0x5511, frame number, balance (double), balance flag,
    // status, 4 spare bytes, negated-sum checksum; all little-endian.
    static QByteArray statusFrame(quint8 status, double balance, bool balanceValid, quint32 frameNumber);
    static quint16 checksum(const QByteArray &bytes);

    void sendStatus(quint8 status, double balance = 0.0, bool balanceValid = false, quint32 frameNumber = 1);
    void sendRaw(const QByteArray &datagram);
    // 6 bytes: tag 0x5522 and the request number.
    void acknowledge(quint32 number);

    QList<Request> requests() const { return m_requests; }
    QList<QByteArray> statusAcks() const { return m_statusAcks; }
    bool waitForRequests(int count, int timeoutMs = 2000);
    bool waitForStatusAcks(int count, int timeoutMs = 2000);

private:
    void onReadyRead();

    QUdpSocket *socket;
    quint16 clientPort = 0;
    bool autoAck = false;
    QList<Request> m_requests;
    QList<QByteArray> m_statusAcks;
};

#endif // SMSSERVICESIMULATOR_H
