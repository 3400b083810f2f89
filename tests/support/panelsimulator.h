#ifndef PANELSIMULATOR_H
#define PANELSIMULATOR_H

#include <QByteArray>
#include <QObject>

class QTcpSocket;

// A Meian security panel: connects to the panel server on 127.0.0.1 and
// sends registration, event and echo frames built from the byte layout;
// records what the server sends back.
class PanelSimulator : public QObject
{
    Q_OBJECT

public:
    explicit PanelSimulator(QObject *parent = nullptr);
    ~PanelSimulator() override;

    // 92 bytes: 22 99, 4 filler bytes, 03 20, the object number as up to 8
    // decimal digits (NUL-padded), 76 filler bytes.
    static QByteArray registrationFrame(quint32 objectNumber);
    static QByteArray registrationFrameWithText(const QByteArray &digits);
    // 84 bytes: 22 99, filler, 01 50, zone byte, filler, the qualifier digit
    // and three event-code digits as ASCII.
    static QByteArray eventFrame(quint8 zone, const QByteArray &qualifierDigit, const QByteArray &codeDigits);
    static QByteArray echoFrame();

    bool connectTo(quint16 port, int timeoutMs = 2000);
    // Writes and flushes one frame.
    void send(const QByteArray &frame);
    void disconnectFromServer();
    // From now on reads nothing, with the smallest receive buffer the system
    // allows, so that what the server sends piles up on the server's side.
    void stopReading();

    bool isConnected() const;
    QByteArray received() const { return m_received; }
    void clearReceived() { m_received.clear(); }
    bool waitForReceived(int bytes, int timeoutMs = 2000);
    bool waitForDisconnected(int timeoutMs = 2000);
    // Watches for `ms` that nothing arrives; true when nothing did.
    bool staysQuiet(int ms);

private:
    QTcpSocket *socket;
    QByteArray m_received;
    bool m_reading = true;
};

#endif // PANELSIMULATOR_H
