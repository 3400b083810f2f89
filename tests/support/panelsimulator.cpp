/*
 * Plays a panel over a loopback TCP socket that the object owns. Static helpers build fixed-size
 * frames, while connectTo and send drive the connection. A readyRead handler appends incoming
 * bytes to m_received while reading is on. The wait helpers run the event loop through QTest until
 * a socket state or a byte count is reached, so a server in the same thread keeps working
 * meanwhile. stopReading turns collection off and shrinks both buffers so that unsent data backs
 * up at the sender.
 */
#include "panelsimulator.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

PanelSimulator::PanelSimulator(QObject *parent)
    : QObject(parent)
    , socket(new QTcpSocket(this))
{
    // After stopReading nothing is taken out of the socket, so its one-byte read buffer stays full
    // and no more data comes in from the system.
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (m_reading)
            m_received += socket->readAll();
    });
}

PanelSimulator::~PanelSimulator()
{
    // abort drops the connection at once and discards whatever is still waiting to be written.
    socket->abort();
}

QByteArray PanelSimulator::registrationFrameWithText(const QByteArray &digits)
{
    QByteArray frame(92, '\0');
    frame[0] = char(0x22);
    frame[1] = char(0x99);
    frame[2] = char(0x5a); // filler bytes the server does not examine
    frame[6] = char(0x03);
    frame[7] = char(0x20);
    // Digits past the eighth are dropped, and fewer digits leave the NUL padding: "123" fills
    // bytes 8 to 10.
    for (int i = 0; i < digits.size() && i < 8; ++i)
        frame[8 + i] = digits.at(i);
    frame[40] = char(0x77);
    return frame;
}

QByteArray PanelSimulator::registrationFrame(quint32 objectNumber)
{
    return registrationFrameWithText(QByteArray::number(objectNumber));
}

QByteArray PanelSimulator::eventFrame(quint8 zone, const QByteArray &qualifierDigit, const QByteArray &codeDigits)
{
    QByteArray frame(84, '\0');
    frame[0] = char(0x22);
    frame[1] = char(0x99);
    frame[3] = char(0x4e);
    frame[6] = char(0x01);
    frame[7] = char(0x50);
    frame[8] = char(zone);
    frame[9] = char(0x33);
    // Only the first byte of qualifierDigit and the first three of codeDigits are copied, so "1"
    // and "130" land at byte 10 and bytes 11 to 13.
    for (int i = 0; i < qualifierDigit.size() && i < 1; ++i)
        frame[10 + i] = qualifierDigit.at(i);
    for (int i = 0; i < codeDigits.size() && i < 3; ++i)
        frame[11 + i] = codeDigits.at(i);
    frame[14] = '9'; // filler that must not leak into the event code
    return frame;
}

QByteArray PanelSimulator::echoFrame()
{
    return QByteArray::fromHex("2299000000000100");
}

bool PanelSimulator::connectTo(quint16 port, int timeoutMs)
{
    socket->connectToHost(QHostAddress::LocalHost, port);
    // qWaitFor keeps events running so the connection can complete; it returns false once
    // timeoutMs has passed.
    return QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

void PanelSimulator::send(const QByteArray &frame)
{
    socket->write(frame);
    socket->flush();
}

void PanelSimulator::disconnectFromServer()
{
    socket->disconnectFromHost();
}

void PanelSimulator::stopReading()
{
    m_reading = false;
    // Qt stops taking bytes from the system once its own buffer is full.
    socket->setReadBufferSize(1);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1);
}

bool PanelSimulator::isConnected() const
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

bool PanelSimulator::waitForReceived(int bytes, int timeoutMs)
{
    // m_received grows only through the readyRead handler, so this can succeed only while reading
    // is still on.
    return QTest::qWaitFor([&] { return m_received.size() >= bytes; }, timeoutMs);
}

bool PanelSimulator::waitForDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

bool PanelSimulator::staysQuiet(int ms)
{
    const int before = m_received.size();
    QTest::qWait(ms);
    // Bytes that arrive during the wait come in through readyRead while qWait processes events.
    return m_received.size() == before;
}
