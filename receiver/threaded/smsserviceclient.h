#ifndef SMSSERVICECLIENT_H
#define SMSSERVICECLIENT_H

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

// One SMS request: the message, the recipient's number and the name of the
// text encoding ("UTF-8", "UTF-16", anything else Windows-1251).
struct SmsMessageStruct
{
    QString text;
    QString phone;
    QString encoding;
};

// A status frame of the SMS service as read from the wire.
struct SmsStatusFrame
{
    quint32 frameNumber = 0;
    double balance = 0.0;
    bool balanceValid = false;
    quint8 status = 0;      // 0 normal, 1 provider unreachable, 2 no funds, 3 a request failed
};

// Client of the SMS service over UDP: hands requests to the service one at a
// time, re-sends the one in flight until acknowledged, follows the service's
// status frames and reports the provider balance. Accepts datagrams only
// from the configured service address (SMS/SmsServiceAddress). GUI thread.
class SmsServiceClient : public QObject
{
    Q_OBJECT

public:
    struct Intervals
    {
        int tickMs = 10;
        int resendMs = 3000;        // request not acknowledged
        int lossMs = 60000;         // no status frame for longer: service lost
    };

    enum : quint8 { StatusLost = 0xfe, StatusUnknown = 0xff };
    enum { RequestSize = 250, StatusFrameSize = 22, AckSize = 6, PhoneBytes = 15, TextBytes = 224 };

    explicit SmsServiceClient(QObject *parent = nullptr);
    ~SmsServiceClient() override;

    // Take effect at the next start.
    void setIntervals(const Intervals &intervals) { m_intervals = intervals; }
    // Defaults to the Controller's smsServiceAddress when the parent is the Controller.
    void setServiceAddress(const QHostAddress &address) { addressOverride = address; }

    quint8 status() const { return serviceStatus; }
    bool isBound() const { return bound; }
    bool isAwaitingAck() const { return awaitingAck; }
    int queueSize() const { return queue.size(); }
    quint16 localPort() const;

    // Reads a 22-byte status frame (tag 0x5511, checksum); false for anything else.
    static bool parseStatusFrame(const QByteArray &datagram, SmsStatusFrame *frame);
    // The 250-byte request datagram.
    static QByteArray buildRequest(quint32 requestNumber, const SmsMessageStruct &message);
    // The text in the named encoding, cut at a character boundary to fit the
    // text field; `encodingByte` gets 1 UTF-8, 2 UTF-16LE, 0 Windows-1251.
    static QByteArray encodeText(const QString &text, const QString &encoding, quint8 *encodingByte);

signals:
    void showPopupWarning(QString text, bool information);
    void newSmsBalance(QString balance);

public slots:
    void start(int port);
    void stop();
    void pushSMS(QString text, QString phone, QString encoding);
    void pushSMS(QString text, QString phone);
    void socketReceive();
    void delayedTick();
    void sendSMS(QString text, QString phone, QString encoding);

private:
    void handleStatusFrame(const SmsStatusFrame &frame, const QByteArray &datagram,
                           const QHostAddress &sender, quint16 senderPort);
    void dropQueue(const char *reason);

    QUdpSocket *socket;
    QTimer *tickTimer;
    quint32 requestNumber = 0;
    bool awaitingAck = false;
    QHostAddress serviceAddress;
    quint16 servicePort = 0;
    QHostAddress allowedAddress;       // taken at start
    QHostAddress addressOverride;
    QList<SmsMessageStruct> queue;
    SmsMessageStruct current;
    qint64 lastSendMs = 0;
    qint64 lastStatusMs = 0;
    quint8 serviceStatus = StatusUnknown;
    bool bound = false;
    Intervals m_intervals;
};

#endif // SMSSERVICECLIENT_H
