#ifndef KELUDPSERVERWORKER_H
#define KELUDPSERVERWORKER_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "core/keltypes.h"
#include "core/warninggate.h"
#include "protocols/rejectiontextlimit.h"

class Controller;
class QSocketNotifier;
class QTimer;

// Owns the device port: reads every datagram, has the codec of its kind parse
// it, hands the records to the guard logic in one batch per flush interval,
// sends the guard logic's outgoing batches, rebinds after long silence or a
// socket error, and counts the traffic and the datagrams the kernel dropped.
//
// Reading never waits on sending: outgoing batches are queued and go out in
// bounded slices whenever the socket is writable, so a pass of thousands of
// replies is interleaved with reads instead of holding them off. Datagrams
// move in batches (recvmmsg/sendmmsg) on a native socket.
//
// Constructed in the GUI thread (copies the port, the receive buffer size and
// the group-device key), then moved to its own thread; every slot runs in
// that thread. The GUI thread reaches it only through queued calls, the
// static isServerValid() and the atomic counters.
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
        int dropWarningMs = 60000;  // least spacing of the kernel-drop warnings
    };

    // Seconds without any datagram after which the port is rebound, measured
    // on the monotonic clock: a wall clock set forward or back forces no rebind.
    static const quint32 SilenceLimit = 180;
    static const int PendingCapacity = 8192;
    static const int SendBufferSize = 1048576;
    // Datagrams per system call, and per turn of the event loop: a turn of
    // reading or sending stays well below a millisecond or two.
    static constexpr int BatchSize = 64;
    static constexpr int ReadBatchesPerTurn = 16;
    static constexpr int SendSlice = 256;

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
    quint64 kernelDrops() const { return m_kernelDrops.load(std::memory_order_relaxed); }
    quint64 sentDatagrams() const { return m_sent.load(std::memory_order_relaxed); }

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

private slots:
    // Sends one bounded slice of the queued datagrams; the write notifier
    // calls it again while more wait.
    void sendPending();

private:
    // A queued outgoing batch; records of type 1 are built a slice at a
    // time (one datagram per record), other types whole.
    struct OutgoingBatch
    {
        QVector<UooMsgStruct> records;
        int type = 0;
        int next = 0;
        QByteArray raw;         // a single prebuilt datagram when records is empty
        quint32 ipv4 = 0;
        quint16 port = 0;
    };
    struct Datagram
    {
        QByteArray data;
        quint32 ipv4 = 0;
        quint16 port = 0;
    };

    bool openSocket();
    void closeSocket();
    void buildSlice(std::vector<Datagram> *out);
    int sendDatagrams(const std::vector<Datagram> &datagrams, int first);
    void noteKernelDrops(quint32 counter);
    void pollKernelDrops();
    void warnKernelDrops();
    void updateWriteNotifier();

    Controller *controller = nullptr;
    QPointer<QObject> guard;        // the guard logic, found among the Controller's children
    quint16 port = 0;
    int receiveBufferSize = 0;
    QByteArray groupDeviceKey;
    Intervals intervals;
    int fd = -1;
    bool ipv6 = false;              // a dual-stack socket: IPv4 peers as mapped addresses
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    bool restarting = false;
    QTimer *silenceTimer = nullptr;
    QTimer *flushTimer = nullptr;
    QTimer *rebindTimer = nullptr;
    qint64 lastDatagramMs = -1;     // monotonic ms of the last read pass or silence rebind, -1 none
    QVector<UooMsgStruct> pending;
    std::deque<OutgoingBatch> outgoing;
    std::vector<Datagram> sliceDatagrams;
    int sliceSent = 0;
    NetworkStats stats;
    std::vector<char> readBuffers;
    std::vector<char> controlBuffers;
    quint32 lastDropCounter = 0;    // the socket's own drop counter as last seen
    quint64 dropsSinceWarning = 0;
    WarningGate dropWarning;
    // The device codecs' limits of texts about rejected requests.
    std::vector<std::shared_ptr<RejectionTextLimit>> rejectionLimits;
    std::atomic<quint64> m_received{0};
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_kernelDrops{0};
    std::atomic<quint64> m_sent{0};
};

#endif // KELUDPSERVERWORKER_H
