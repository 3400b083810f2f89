#ifndef KELUDPSERVERWORKER_H
#define KELUDPSERVERWORKER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <atomic>

#include "core/keltypes.h"

class Controller;
class QTimer;
class QUdpSocket;

// Owns the device port: reads every datagram, has the codec of its kind parse
// it, hands the records to the guard logic in one batch per flush interval,
// sends the guard logic's outgoing batches, rebinds after long silence or a
// socket error, and counts the traffic.
//
// Constructed in the GUI thread (copies the port and the group-device key),
// then moved to its own thread; every slot runs in that thread. The GUI
// thread reaches it only through queued calls and the static isServerValid().
class KelUdpServerWorker : public QObject
{
    Q_OBJECT

public:
    // Timer periods; the defaults are the production values.
    struct Intervals
    {
        int flushMs = 50;
        int silenceCheckMs = 1000;
        int statisticsMs = 5000;
        int rebindMs = 5000;        // retry of a bind that failed
    };

    // Seconds without any datagram after which the port is rebound.
    static const quint32 SilenceLimit = 180;
    static const int PendingCapacity = 8192;
    static const int SocketBufferSize = 1048576;

    KelUdpServerWorker();
    // `guardLayer`: the object with the signal sendUooMessages and the slot
    // rcvDataFromDevices; null looks for the Controller's GuardController child.
    explicit KelUdpServerWorker(const Intervals &intervals, QObject *guardLayer = nullptr);
    ~KelUdpServerWorker() override;

    // GUI thread: the Controller runs and the device port is bound.
    static bool isServerValid();
    // The device port is bound and no rebind is under way (any thread).
    static bool isBound();

    // Totals since construction, readable from any thread.
    quint64 receivedDatagrams() const { return m_received.load(std::memory_order_relaxed); }
    quint64 droppedDatagrams() const { return m_dropped.load(std::memory_order_relaxed); }

signals:
    void newDataFromDevices(QVector<UooMsgStruct> batch);

public slots:
    void initialize();
    void checkServerTimeout();
    void scheduleRestart();
    void sendUooMessageList(QVector<UooMsgStruct> batch, int type);
    void sendPackageToRemote(QByteArray data, quint32 ipv4, quint16 port);
    void sockError(QAbstractSocket::SocketError error);
    void readPendingData();
    void restartServer();
    void flushDelayed();
    void fixStatistics();

private:
    Controller *controller = nullptr;
    QPointer<QObject> guard;        // the guard logic, found among the Controller's children
    quint16 port = 0;
    QByteArray groupDeviceKey;
    Intervals intervals;
    QUdpSocket *socket = nullptr;
    bool restarting = false;
    // Errors raised while binding or sending are reported, never answered
    // with a restart: a busy port or an unreachable device must not loop.
    bool inBindOrSend = false;
    QTimer *silenceTimer = nullptr;
    QTimer *flushTimer = nullptr;
    QTimer *rebindTimer = nullptr;
    quint32 lastDatagramTime = 0;
    QVector<UooMsgStruct> pending;
    NetworkStats stats;
    QByteArray readBuffer;
    std::atomic<quint64> m_received{0};
    std::atomic<quint64> m_dropped{0};
};

#endif // KELUDPSERVERWORKER_H
