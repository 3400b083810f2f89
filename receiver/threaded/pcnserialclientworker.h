#ifndef PCNSERIALCLIENTWORKER_H
#define PCNSERIALCLIENTWORKER_H

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <atomic>

#include "stationanswerfilter.h"

class QTimer;

// Owns the serial port wired to the monitoring station. Created in the GUI
// thread without parent, then moved to its own thread: every slot runs
// there. The GUI thread only reads isConnected().
class PcnSerialClientWorker : public QObject
{
    Q_OBJECT

public:
    // Copies of the settings ComPort, ComBaudRate, ComParity, ComBits, ComStopBits.
    struct PortSettings
    {
        QString portName = QStringLiteral("None");
        quint32 baudRate = 19200;
        quint8 parity = 0;
        quint8 dataBits = 8;
        quint8 stopBits = 1;
    };

    struct Timings
    {
        int openDelayMs = 1;            // first attempt after the thread starts
        int checkIntervalMs = 3000;     // is the port still open?
        int reopenDelayMs = 15000;      // after finding it closed
    };

    PcnSerialClientWorker(const PortSettings &settings, const Timings &timings);
    ~PcnSerialClientWorker() override;

    // Any thread: the port is open.
    bool isConnected() const { return portOpenFlag.load(std::memory_order_acquire); }

    // Setting values to port values: parity 1 odd, 2 even, 3 mark, 4 space,
    // anything else none; stop bits 1 one, anything else two; data bits 5 to
    // 8, anything else 8.
    static QSerialPort::Parity parityFromSetting(quint8 value);
    static QSerialPort::StopBits stopBitsFromSetting(quint8 value);
    static QSerialPort::DataBits dataBitsFromSetting(quint8 value);

    // Answers handed on by received() and not yet taken (see StationAnswerFilter).
    std::shared_ptr<std::atomic<int>> queuedAnswers() const { return answers.queuedAnswers(); }

signals:
    // One read from the station that may be an answer: a single byte.
    void received(QByteArray data);

public slots:
    void initialize();
    void onReadyRead();
    void reconnectClient();
    void scheduleReconnect();
    void checkClientConnection();
    void onSend(QByteArray line);

private slots:
    void onPortError(QSerialPort::SerialPortError error);

private:
    void publishState();

    QSerialPort *port = nullptr;
    QTimer *checkTimer = nullptr;
    QTimer *reopenTimer = nullptr;
    PortSettings portSettings;
    Timings timings;
    bool reconnectScheduled = false;
    StationAnswerFilter answers;
    std::atomic<bool> portOpenFlag{false};
};

#endif // PCNSERIALCLIENTWORKER_H
