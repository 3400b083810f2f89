#ifndef MEIANSERVERWORKER_H
#define MEIANSERVERWORKER_H

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

class MEIAN_Protocol;
class MeianObjectRegistry;
class QTcpSocket;
class QTimer;
class TcpListener;

// Serves the security panels on the panel port. Created in the GUI thread
// without parent and moved to its own thread: every slot runs there.
// isClientConnected() and clientAddress() are for the GUI thread and read
// only the table of identified panels under clientsLock.
class MeianServerWorker : public QObject
{
    Q_OBJECT

public:
    struct Timings
    {
        int checkIntervalMs = 1000;         // pending and silence checks
        int pendingTimeoutMs = 60000;       // unidentified connection closed after
        int silenceTimeoutMs = 90000;       // no recognised frame for longer: closed
        int listenRetryMs = 15000;          // after a failed listen
        int maxPendingConnections = 256;    // unidentified or closing connections kept at most
        int acceptRetryMs = 1000;           // accepting resumes after a failed accept (no descriptors)
        int closeGraceMs = 5000;            // a closed connection with answers unsent is aborted after
        qint64 maxUnsentBytes = 4096;       // a peer that leaves more unread is cut off
    };

    // `protocol` may be null (a private codec is used); `registry` answers
    // which objects are panel objects (null: none); `eventTarget` receives
    // "forwardMeianMessage"(PcnMessageStruct) queued and, when it has the
    // signal sendMeianCommand(quint32,quint32), sends the operator's commands.
    MeianServerWorker(quint16 port, MEIAN_Protocol *protocol, MeianObjectRegistry *registry,
                      QObject *eventTarget, const Timings &timings);
    ~MeianServerWorker() override;

    // GUI thread.
    bool isClientConnected(quint32 objectNumber) const;
    QString clientAddress(quint32 objectNumber) const;
    // Any thread: the port actually listened on, 0 while not listening.
    quint16 listeningPort() const { return boundPort.load(std::memory_order_acquire); }

public slots:
    void initialize();
    void sendMeianCommand(quint32 objectNumber, quint32 command);
    void onSocketRead();
    void onNewConnection(QTcpSocket *socket);
    void onDisconnect();
    void addClient(quint32 objectNumber, QTcpSocket *socket);
    void removeClient(quint32 objectNumber);
    void checkPendingClients();
    void checkHeartBeatTimeout();

private:
    struct PanelEntry
    {
        quint32 objectNumber = 0;
        QString peerText;
    };

    static QString peerText(const QTcpSocket *socket);
    void acceptFailed(const QString &errorText);
    void writeFrame(QTcpSocket *socket, const QByteArray &frame);
    bool isTracked(QTcpSocket *socket) const;
    void untrack(QTcpSocket *socket);
    void forget(QTcpSocket *socket);
    void closeSocket(QTcpSocket *socket);
    void abortSocket(QTcpSocket *socket);

    quint16 port;
    MEIAN_Protocol *protocol;
    std::unique_ptr<MEIAN_Protocol> ownProtocol;
    MeianObjectRegistry *registry;
    QPointer<QObject> eventTarget;
    Timings timings;

    TcpListener *listener = nullptr;
    QTimer *pendingTimer = nullptr;
    QTimer *heartBeatTimer = nullptr;
    bool acceptFailing = false;        // reported once until a connection is accepted again
    bool commandsConnected = false;
    std::atomic<quint16> boundPort{0};

    // Written only in the worker's thread, under clientsLock.
    QHash<QTcpSocket *, PanelEntry> clients;
    QHash<quint32, QTcpSocket *> socketByObject;
    mutable QMutex clientsLock;

    QHash<QTcpSocket *, qint64> pendingSockets;    // accepted, not identified: acceptance time
    QHash<QTcpSocket *, qint64> lastActivity;      // last recognised frame
    // Closed by the server while answers were unsent, so still open: the
    // time of closing. Such a connection serves no more but keeps its place
    // among the pending ones until it ends.
    QHash<QTcpSocket *, qint64> closingSockets;
    QSet<QTcpSocket *> junkReported;               // one warning per connection
    int refusedConnections = 0;
};

#endif // MEIANSERVERWORKER_H
