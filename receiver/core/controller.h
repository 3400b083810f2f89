#ifndef CONTROLLER_H
#define CONTROLLER_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include "irpcdispatcher.h"
#include "keltypes.h"

class ArchiveWorker;
class AuthManager;
class BaseLogModel;
class BaseProtocol;
class DataBaseResourceWorker;
class DataBaseWorker;
class GuardCaches;
class GuardController;
class KelHttpServer;
class KelParamServer;
class KelThreadedServer;
class MeianServerWorker;
class MeianThreadedServer;
class PcnBaseClient;
class QThread;
class RpcAuthManager;
class RpcController;
class SmsServiceClient;

// Assembles the receiving station: reads the settings, opens the databases,
// builds every component in a fixed order, starts and stops them, and keeps
// the outgoing queue of station lines. Lives in the GUI thread; its settings
// fields and component pointers are read by the other components.
class Controller : public QObject, public IRpcDispatcher
{
    Q_OBJECT

public:
    explicit Controller(QObject *parent = nullptr);
    ~Controller() override;

    // The one Controller of the process, or null.
    static Controller *instance();

    // Station side.
    BaseProtocol *protocol(int type) const;
    BaseProtocol *pcnProtocol() const;
    bool enqueuePcnMessage(const QByteArray &line);
    bool takePcnMessage(QByteArray *out);
    // Puts a line that was in flight back at the head of the queue.
    void requeuePcnMessage(const QByteArray &line);
    int pcnQueueSize() const { return pcnQueue.size(); }

    // Remote pushes.
    void rpcSysLogMessage(const QList<quint64> &ids, const QString &text) override;
    void rpcNewUooState(const QList<quint64> &ids, const UooDescriptor &device) override;
    void rpcUooRemoved(const QList<quint64> &ids, const UooDescriptor &device) override;
    void rpcNewParamsState(const QList<quint64> &ids, quint32 uoo) override;

    bool isInitialized() const { return m_initialized; }
    bool isRunning() const { return m_running; }
    // Lets tests and benchmarks drive components with a bare Controller,
    // standing in for initialize(), start() and stop().
    void setLifecycleFlags(bool initialized, bool running)
    {
        m_initialized = initialized;
        m_running = running;
    }

    // Settings, group Common.
    quint32 keyUooCode = 0;
    quint8 receiverNum = 1;
    quint8 lineNum = 1;
    bool autoStartReceiver = true;
    quint8 pcnProtocolType = 0;     // PCNProtocol
    quint8 pcnTransport = 0;        // PCNTransport
    quint16 testMsgInterval = 900;
    bool sendDisconnectMessage = false;
    bool sendGroupArrived = false;
    bool sendStuffArrived = false;
    bool sendAutoTest = true;
    bool useSeqAlarmFilter = false;
    quint16 seqAlarmFilterTime = 30;
    bool sendKvrDisconnect = true;
    bool sendKvrCaseOpen = true;
    bool sendKvrWrongCode = true;
    bool sendKvrValidCode = true;
    bool sendKvrDuress = true;
    bool sendDeviceReplaced = false;
    bool sendKeyNotFound = false;
    bool sendRepeatPowerOn = false;
    bool sendRieltaDisconnect = true;
    bool sendRieltaCaseOpen = true;
    bool sendRieltaBattery = true;
    bool sendRieltaFail = true;
    quint16 disconnectCode = 350;
    quint16 stuffArrivedCode = 702;
    quint16 groupArrivedCode = 701;
    quint16 kvrDisconnectCode = 353;
    quint16 kvrCaseOpenCode = 341;
    quint16 kvrWrongCode = 461;
    quint16 kvrValidCode = 462;
    quint16 kvrDuressCode = 121;
    quint16 deviceReplacedCode = 950;
    quint16 keyNotFoundCode = 720;
    quint16 repeatPowerOnCode = 721;
    quint16 rieltaDisconnectCode = 381;
    quint16 rieltaCaseOpenCode = 383;
    quint16 rieltaBatteryCode = 384;
    quint16 rieltaFailCode = 380;
    bool enablePanicRestore = true;
    quint16 panicRestoreInterval = 60;
    quint16 mainLogRotateInterval = 30;
    quint16 disconnectInterval = 300;
    bool enableBackup = false;
    bool exportInProgress = false;
    QString backupPath;
    bool sendControlObjTests = false;
    qint32 controlObjectNumber = 0;
    qint32 controlObjectTestInterval = 600;

    // Settings, group Network.
    quint16 udpRcvPort = 10500;
    quint16 tcpRemotePort = 5001;
    quint16 meianPort = 7000;
    bool useMeian = false;
    quint16 tcpLocalPort = 5002;
    quint16 httpPort = 8001;
    QHostAddress tcpRemoteIP = QHostAddress(QStringLiteral("127.0.0.1"));
    bool useHttp = false;
    QString comPort = QStringLiteral("None");
    quint8 comParity = 0;
    quint8 comBits = 8;
    quint8 comStopBits = 1;
    quint32 comBaudRate = 19200;
    quint16 rpcPort = 45432;
    quint16 paramsPort = 25002;
    QByteArray groupDeviceKey;      // Network/GroupDeviceKey, 16 bytes when valid; never logged

    // Settings, group SMS.
    bool enableSmsNotifications = false;
    quint16 smsPort = 3124;
    QHostAddress smsServiceAddress = QHostAddress(QStringLiteral("127.0.0.1"));

    // Components; null until initialize() builds them.
    KelHttpServer *httpServer = nullptr;
    PcnBaseClient *pcnClient = nullptr;
    KelThreadedServer *udpServer = nullptr;
    MeianThreadedServer *meianServer = nullptr;
    GuardController *guard = nullptr;
    GuardCaches *guardCaches = nullptr;     // the guard layer seen by the resource operations
    BaseLogModel *mainLogModel = nullptr;
    BaseLogModel *archiveLogModel = nullptr;
    DataBaseWorker *dbWorker = nullptr;
    ArchiveWorker *archiveWorker = nullptr;
    DataBaseResourceWorker *resourceWorker = nullptr;
    AuthManager *authManager = nullptr;
    RpcAuthManager *rpcAuthManager = nullptr;
    RpcController *rpcController = nullptr;
    MeianServerWorker *meianWorker = nullptr;
    SmsServiceClient *smsClient = nullptr;
    KelParamServer *paramServer = nullptr;
    QSqlDatabase resourceDb;
    QSqlDatabase logDb;
    QHash<int, BaseProtocol *> protocols;
    QHash<int, PcnBaseClient *> pcnClients;
    QList<QByteArray> pcnQueue;
    QThread *dbThread = nullptr;
    QThread *archiveThread = nullptr;
    QThread *resourceThread = nullptr;

    static const int MaxPcnQueue = 5000;

signals:
    void newKeyFromUooReceived(QByteArray key);
    void showConfigWindow();
    void logEvent(QString text);
    void stopped();
    void started();
    void initialized();
    void notInitialized();
    void newSyslogMessage(QString line);
    void userModeChanged();
    void netStatsUpdate(NetworkStats stats);
    void smsBalance(QString balance);

public slots:
    void debugClientMsg(QString text);
    void sendToSysLog(QString line);
    void forceUserModeInfoShowup();

private:
    bool m_initialized = false;
    bool m_running = false;
};

// The current time in whole Unix seconds.
quint32 currentUnixTime();

#endif // CONTROLLER_H
