#ifndef PCNTCPCLIENTWORKER_H
#define PCNTCPCLIENTWORKER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <atomic>

#include "stationanswerfilter.h"

class QTcpSocket;
class QTimer;

// Owns the TCP connection to the monitoring station. Created in the GUI
// thread without parent, then moved to its own thread: every slot runs
// there. The GUI thread only reads isConnected().
class PcnTcpClientWorker : public QObject
{
    Q_OBJECT

public:
    struct Timings
    {
        int connectDelayMs = 10;        // first attempt after the thread starts
        int reconnectDelayMs = 15000;   // after an error or a silence reset
        int checkIntervalMs = 1000;     // silence check
        int silenceTimeoutMs = 120000;  // station quiet for longer: reset
    };

    // `silenceCheck`: reset the connection when the station stays quiet; only
    // sensible with an encoder that has a link test (which keeps answers coming).
    PcnTcpClientWorker(const QHostAddress &stationAddress, quint16 stationPort,
                       bool silenceCheck, const Timings &timings);
    ~PcnTcpClientWorker() override;

    // Any thread: the socket is in the connected state.
    bool isConnected() const { return connectedFlag.load(std::memory_order_acquire); }

    // Answers handed on by received() and not yet taken (see StationAnswerFilter).
    std::shared_ptr<std::atomic<int>> queuedAnswers() const { return answers.queuedAnswers(); }

signals:
    // One read from the station that may be an answer: a single byte.
    void received(QByteArray data);

public slots:
    void initialize();
    void onSend(QByteArray line);
    void sockChanged(QAbstractSocket::SocketState state);
    void onNewDataAvailable();
    void reconnectClient();
    void scheduleReconnect();
    void sockError(QAbstractSocket::SocketError error);
    void checkServerTimeout();

private:
    QTcpSocket *socket = nullptr;
    QTimer *checkTimer = nullptr;
    QTimer *reconnectTimer = nullptr;
    bool reconnectScheduled = false;
    qint64 lastRxMs = 0;
    QHostAddress stationAddress;
    quint16 stationPort;
    bool silenceCheck;
    Timings timings;
    StationAnswerFilter answers;
    std::atomic<bool> connectedFlag{false};
};

#endif // PCNTCPCLIENTWORKER_H
