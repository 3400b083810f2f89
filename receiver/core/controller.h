#ifndef CONTROLLER_H
#define CONTROLLER_H

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

#include <atomic>

#include "irpcdispatcher.h"
#include "RemoteServer/uoorparamsdesc.h"
#include "keltypes.h"
#include "warninggate.h"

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
class QSettings;
class QThread;
class QTimer;
class RpcAuthManager;
class RpcController;
class SmsServiceClient;

// Assembles the receiving station: reads the settings, opens the databases,
// builds every component in a fixed order, starts and stops them, and keeps
// the outgoing queue of station lines. Lives in the GUI thread; its settings
// fields and component pointers are read by the other components.
//
// Threads: everything here runs in the GUI thread except sendToSysLog (any
// thread), isInitialized/isRunning (any thread) and the settings fields,
// which other threads read only while holding settingsLock for reading.
class Controller : public QObject, public IRpcDispatcher
{
    Q_OBJECT

public:
    // ------------------------------------------- assembly, start, stop and the station queue
    explicit Controller(QObject *parent = nullptr);
    ~Controller() override;

    // The one Controller of the process, or null.
    static Controller *instance();

    bool isInitialized() const { return m_initialized.load(); }
    bool isRunning() const { return m_running.load(); }
    // Lets tests and benchmarks drive components with a bare Controller,
    // standing in for initialize(), start() and stop().
    void setLifecycleFlags(bool initialized, bool running)
    {
        m_initialized = initialized;
        m_running = running;
    }

    // Milliseconds between restart()'s stop and its start (3000); tests shorten it.
    void setRestartDelay(int ms) { m_restartDelayMs = ms; }
    int restartDelay() const { return m_restartDelayMs; }

    // Station side.
    BaseProtocol *protocol(int type) const;
    BaseProtocol *pcnProtocol() const;
    bool enqueuePcnMessage(const QByteArray &line);
    bool takePcnMessage(QByteArray *out);
    // Puts a line that was in flight back at the head of the queue. Every
    // way in drops the oldest line of a full queue; drops are logged at
    // most once a minute with their count (checked again on each take).
    void requeuePcnMessage(const QByteArray &line);
    int pcnQueueSize() const { return pcnQueue.size(); }

    // ------------------------------------------------------------------- settings
    // Settings store and first-run rule.
    bool isFirstRun() const;
    // Reads the groups Common, Network and SMS into the fields (with the
    // one-time copy from the machine-wide scope first).
    void loadSettings();
    // Writes or removes the XDG autostart entry "KELReceiver.desktop".
    void updateAutostartEntry() const;
    // The autostart file, under $XDG_CONFIG_HOME/autostart.
    static QString autostartFilePath();

    // ------------------------------------------------------------------- databases
    // Schema.
    bool checkDataConsistecy();
    bool checkDatabaseUpdates(QString table);

    // ------------------------------------------------------- resource operations
    // Resource database: objects.
    bool addNewObject(quint32 card, QString name, int objtype);
    bool objectAlreadyExists(quint32 card);
    bool updateObjectName(quint32 card, QString name);
    bool updateObjectCode(quint32 oldCard, quint32 newCard);
    bool objectHasEnabledUoo(quint32 card);
    QList<quint32> getAllCards();
    QList<quint32> getUooFromCard(quint32 card, int column);
    bool removeObject(quint32 card);

    // Resource database: keys.
    bool addNewKeyUser(quint32 card, quint32 uid, qulonglong key, QByteArray map, quint8 groupid);
    bool updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map,
                       quint8 groupid);
    bool updateKeyMap(qint32 id, QByteArray map);
    bool removeKeyUser(qint32 id);
    bool keyUserExists(quint32 uid, qint32 card);
    bool keyStuffExists(quint32 uid, qint32 groupid);
    bool keyCodeExistInBase(qulonglong key);
    bool keyCodeExistInObject(qulonglong key, qint32 card);
    QList<QSqlRecord> getKeysOfCard(quint32 card);

    // Resource database: remote-administration accounts. Passwords are
    // stored only as salted digests (RpcPasswordDigest).
    bool rpcUserExists(QString login);
    bool addNewRpcUser(QString login, QString pwd, QList<quint8> permissions, QString fullname);
    bool delRpcUser(QString login);
    bool modifyRpcUser(QString login, QList<quint8> permissions);
    // Replaces the account's stored password by the digest of `pwd`; used
    // by the remote login to retire a row still holding the clear form.
    bool setRpcUserPassword(QString login, QString pwd);

    // Journal database.
    bool clearMainLog();

    // Copies the resource database into `backupPath`; any thread.
    bool backupResourceDB(QString backupPath);
    // True while a backup started by rotateLogs runs.
    bool isBackupRunning() const;
    // Waits for a running backup to end.
    void waitForBackup();
    // GUI thread, when a backup started by rotateLogs has ended: logs the
    // first failure of a series as an error and the success that ends it.
    void backupFinished();

    // ---------------------------------------------------------- remote operations
    // Remote pushes (through the remote-administration server).
    void rpcSysLogMessage(const QList<quint64> &ids, const QString &text) override;
    void rpcNewUooState(const QList<quint64> &ids, const UooDescriptor &device) override;
    void rpcUooRemoved(const QList<quint64> &ids, const UooDescriptor &device) override;
    void rpcNewParamsState(const QList<quint64> &ids, quint32 uoo) override;

    // Remote-facing questions and operations on the guard layer's devices.
    QList<UooDescriptor> getUooDescriptors() const;
    bool uooExists(quint32 uoo) const;
    bool changeUooGuardState(quint32 uoo);
    // The parameters server's record of a device, scheduling and cancelling
    // an image: an empty record and false while there is no parameters server.
    UooRParamsDesc uooRemoteParams(quint32 uoo) const;
    bool sendNewUooParams(quint32 uoo, const UooRParamsDesc &params);
    bool cancelUooParams(quint32 uoo);
    void sendToLog(QString login, QString target, int operation, QString text);
    // The remote-administration accounts of the current Controller, or null.
    static RpcAuthManager *currentRpcAuthManager();

    // ------------------------------------------------------------------ data
    // The directory of the databases: appDirPath unless a test sets another.
    QString dataDir;

    // Guards the settings fields against readers in other threads.
    mutable QReadWriteLock settingsLock;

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
    qint32 liveJournalMaxRows = 200000;     // Common/LiveJournalMaxRows, rows the live journal view keeps

    // Settings, group Network.
    quint16 udpRcvPort = 10500;
    qint32 udpRcvBufferSize = 8 * 1024 * 1024;   // Network/UdpRcvBufferSize, bytes asked of the kernel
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

    // Receivers of the calls made by name when the components above are
    // absent (tests put recorders here); the components win when present.
    QObject *panelWorkerObject = nullptr;   // for meianWorker
    QObject *dbWorkerObject = nullptr;      // for dbWorker
    QObject *rpcControllerObject = nullptr; // rpcController (set it where that is created)

    static const int MaxPcnQueue = 5000;
    static const int PcnDropReportIntervalMs = 60000;
    // A lasting backup failure is repeated as an error at most this often.
    static const int BackupFailureWarningIntervalMs = 3600000;
    // The rotation and backup cycle: 300000 ms unless the environment
    // variable KEL_ROTATE_INTERVAL_MS gives another (process-level tests).
    static int rotateIntervalMs();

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
    // The current archive, at `path`, could not be emptied after the
    // journal was (clearMainLog returns before the archive's part is done).
    void currentArchiveClearFailed(QString path);

public slots:
    // Assembly, start, stop and the slots the components call.
    void initialize();
    void start();
    void stop();
    void toggle();
    void restart();
    void putLogMessage(KelLogMessage record);
    void debugClientMsg(QString text);
    void sendToSysLog(QString line);
    void loadMainLog();
    void forceUserModeInfoShowup();
    void rotateLogs();

    // Settings.
    void applySettings();

    // Pushes of device changes to the remote clients; the guard layer
    // reaches the first and the last by name, queued.
    void notifyUooState(quint32 uoo);
    void notifyCardUooStates(quint32 card);
    void notifyUooRemoved(quint32 uoo, quint32 card);

private:
    // Assembly.
    // Moves a storage worker to a new thread (a child of this Controller)
    // that starts when initialized() is emitted and deletes the worker when
    // it finishes.
    QThread *startWorkerThread(QObject *worker);
    void showFirstRunConfigurator();
    void countPcnDrop();
    void reportPcnDrops();

    // Settings.
    void readGroupDeviceKey(const QSettings &settings);
    void askForRestart();

    // Databases.
    bool openDatabase(QSqlDatabase *db, const QString &connection, const QString &file);
    void logJournalMode(QSqlDatabase &db, const QString &text);
    bool tableNames(QSqlDatabase &db, QStringList *names);
    bool createMissingTables(QSqlDatabase &db, const QStringList &order,
                             const QHash<QString, QString> &statements, const QString &logText);

    // Remote operations.
    UooDescriptor describeUoo(quint32 code) const;
    QList<quint64> rpcClientIds() const;
    bool rpcHasClients() const;
    void rpcForward(const QList<quint64> &ids, const QString &call, const QVariant &payload);

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_running{false};
    int m_restartDelayMs = 3000;
    QTimer *m_rotateTimer = nullptr;
    QFuture<bool> m_backup;
    QFutureWatcher<bool> *m_backupWatcher = nullptr;
    bool m_backupUnreported = false;
    int m_backupFailures = 0;
    WarningGate m_backupFailureWarning;
    int m_pcnDropsUnreported = 0;
    WarningGate m_pcnDropWarning;
};

// The current time in whole Unix seconds.
quint32 currentUnixTime();
// Milliseconds of a monotonic clock, wrapping at 2^32.
quint32 tickCount();

#endif // CONTROLLER_H
