#include "controller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "appdirpath.h"
#include "authmanager.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journal/databaseresourceworker.h"
#include "journal/databaseworker.h"
#include "RemoteParams/kelparamserver.h"
#include "RemoteServer/uoorparamsdesc.h"
#include "protocols/baseprotocol.h"
#include "threaded/kelhttpserver.h"
#include "threaded/kelthreadedserver.h"
#include "threaded/keludpserverworker.h"
#include "threaded/meianthreadedserver.h"
#include "threaded/pcndebugclient.h"
#include "threaded/pcnthreadedserialclient.h"
#include "threaded/pcnthreadedtcpclient.h"
#include "threaded/smsserviceclient.h"
#include "threaded/meianserverworker.h"
#include "guardcaches.h"
#include "kelclock.h"
#include "kelutils.h"
#include "resourcebackup.h"
#include "resourcetransaction.h"
#include "rpcpassworddigest.h"
#include "RemoteServer/rpcauthmanager.h"
#include "RemoteServer/rpccontroller.h"
#include "RemoteServer/rpcrecordtypes.h"
#include "textlog.h"

namespace {

std::atomic<Controller *> theController{nullptr};

const QString Organization = QStringLiteral("TARVEN");
const QString Application = QStringLiteral("KELReceiver");
const QString LogConnection = QStringLiteral("kel_log");
const QString ResourceConnection = QStringLiteral("kel_resource");
const QString LogFile = QStringLiteral("kel_log.db");
const QString ResourceFile = QStringLiteral("kel_resource.db");

// The schema; the statements stay byte for byte as existing files carry them.
const QStringList JournalTables = {QStringLiteral("system"), QStringLiteral("operation")};
const QStringList ResourceTables = {QStringLiteral("objects"), QStringLiteral("uoo"),
                                    QStringLiteral("keys"), QStringLiteral("sms"),
                                    QStringLiteral("rpc_users")};

// Text columns: with integer affinity a login such as "0123" or "1e3" would
// be stored as a number and come back as another text.
const QString RpcUsersStatement =
    QStringLiteral("CREATE TABLE rpc_users (login TEXT, pwd TEXT, fullname TEXT, "
                   "permissions INTEGER, writesleft INTEGER, lastwrite INTEGER)");

QHash<QString, QString> createStatements()
{
    return {
        {QStringLiteral("system"),
         QStringLiteral("CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)")},
        {QStringLiteral("operation"),
         QStringLiteral("CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,"
                        "time INTEGER, message INTEGER, mesdata INTEGER, remark INTEGER)")},
        {QStringLiteral("objects"),
         QStringLiteral("CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT, objtype INTEGER)")},
        {QStringLiteral("uoo"),
         QStringLiteral("CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, "
                        "enabled INTEGER, flags INTEGER, unique_num INTEGER, version INTEGER)")},
        {QStringLiteral("keys"),
         QStringLiteral("CREATE TABLE keys (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER, "
                        "key INTEGER,uid INTEGER, groupid INTEGER)")},
        {QStringLiteral("sms"),
         QStringLiteral("CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)")},
        {QStringLiteral("rpc_users"),
         RpcUsersStatement},
    };
}

// True when the accounts table has the text columns of RpcUsersStatement.
bool rpcUsersHoldText(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(rpc_users)")))
        return false;
    while (query.next()) {
        if (query.value(1).toString() == QLatin1String("login"))
            return query.value(2).toString().compare(QLatin1String("TEXT"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

// Rebuilds an accounts table of the older form with text columns, keeping
// every row; one transaction, so a failure leaves the old table.
bool convertRpcUsersToText(QSqlDatabase &db)
{
    if (!db.transaction())
        return false;
    const QStringList steps{
        QStringLiteral("ALTER TABLE rpc_users RENAME TO rpc_users_old"),
        RpcUsersStatement,
        QStringLiteral("INSERT INTO rpc_users (login, pwd, fullname, permissions, writesleft, lastwrite) "
                       "SELECT CAST(login AS TEXT), CAST(pwd AS TEXT), CAST(fullname AS TEXT), "
                       "permissions, writesleft, lastwrite FROM rpc_users_old ORDER BY rowid"),
        QStringLiteral("DROP TABLE rpc_users_old"),
    };
    for (const QString &step : steps) {
        QSqlQuery query(db);
        if (!query.exec(step)) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (rpc_users) - " << query.lastError().text();
            db.rollback();
            return false;
        }
    }
    return db.commit();
}

// Every settings object of the program: native format, user scope with the
// machine-wide fallback.
QSettings *userSettings(QObject *parent = nullptr)
{
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, Organization, Application,
                         parent);
}

// Integer settings: the store's integer conversion (no number gives 0), cut
// to the field's width by the caller.
int readInt(const QSettings &s, const char *key, int def)
{
    return s.value(QLatin1String(key), def).toInt();
}

uint readUInt(const QSettings &s, const char *key, uint def)
{
    return s.value(QLatin1String(key), def).toUInt();
}

// A flag is true unless the stored text is empty, 0 or false (any case).
bool readFlag(const QSettings &s, const char *key, bool def)
{
    const QVariant v = s.value(QLatin1String(key), def);
    if (v.type() == QVariant::Bool)
        return v.toBool();
    const QString text = v.toString().trimmed().toLower();
    return !(text.isEmpty() || text == QLatin1String("0") || text == QLatin1String("false"));
}

QByteArray permissionBytes(const QList<quint8> &permissions)
{
    QByteArray bytes;
    bytes.reserve(permissions.size());
    for (quint8 p : permissions)
        bytes.append(char(p));
    return bytes;
}

// Desktop-entry quoting of one argument of the Exec key.
QString quoteExecArgument(const QString &arg)
{
    QString quoted;
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

Controller::Controller(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<KelLogMessage>("KelLogMessage");
    qRegisterMetaType<QList<KelLogMessage>>("QList<KelLogMessage>");
    qRegisterMetaType<KelUooState>("KelUooState");
    qRegisterMetaType<QList<KelUooState>>("QList<KelUooState>");
    qRegisterMetaType<QList<QByteArray>>("QList<QByteArray>");
    qRegisterMetaType<QList<quint32>>("QList<quint32>");
    qRegisterMetaType<QList<quint16>>("QList<quint16>");
    qRegisterMetaType<NetworkStats>("NetworkStats");
    qRegisterMetaType<QList<quint64>>("QList<quint64>");
    qRegisterMetaType<QList<quint8>>("QList<quint8>");
    qRegisterMetaType<QList<quint8>>("QList<uchar>");
    qRegisterMetaType<QStringList>("QStringList");
    qRegisterMetaType<QList<QString>>("QList<QString>");
    // The records of the remote calls with their stream operators; the
    // list types get readers that do not trust a peer's count.
    registerRpcRecordTypes();

    dataDir = appDirPath;
    m_initialized = false;
    m_running = false;
    exportInProgress = false;
    theController = this;

    // Made here rather than late in initialize(): the configurator must open
    // and save even when initialisation fails.
    authManager = new AuthManager(this);
    connect(authManager, &AuthManager::modeChanged, this, &Controller::userModeChanged);

    // The configurator window drives the first-run dialog and shows the
    // station state; a plain parent (tests) has none of these.
    if (parent) {
        const QMetaObject *mo = parent->metaObject();
        if (mo->indexOfSlot("exec()") >= 0)
            connect(this, SIGNAL(showConfigWindow()), parent, SLOT(exec()));
        if (mo->indexOfSlot("newLogEvent(QString)") >= 0)
            connect(this, SIGNAL(logEvent(QString)), parent, SLOT(newLogEvent(QString)));
        if (mo->indexOfSignal("accepted()") >= 0)
            connect(parent, SIGNAL(accepted()), this, SLOT(applySettings()));
        if (mo->indexOfSlot("onControllerStart()") >= 0)
            connect(this, SIGNAL(started()), parent, SLOT(onControllerStart()));
        if (mo->indexOfSlot("onControllerStop()") >= 0)
            connect(this, SIGNAL(stopped()), parent, SLOT(onControllerStop()));
    }
}

Controller::~Controller()
{
    qDebug() << "Освобождение ресурсов приложения...";
    stop();
    // A backup reads the resource file; it must end before the program does.
    waitForBackup();

    if (logDb.isOpen())
        logDb.close();
    if (resourceDb.isOpen())
        resourceDb.close();

    // Journal records the guard layer still holds reach the writer before
    // its thread ends.
    if (guard)
        guard->flushDelayedLogMsg();

    for (QThread *thread : {dbThread, archiveThread, resourceThread}) {
        if (thread) {
            thread->quit();
            thread->wait();
        }
    }

    {
        // Under the log lock: the message handler never forwards a line to a
        // Controller being destroyed.
        QMutexLocker lock(&TextLog::lock());
        Controller *self = this;
        theController.compare_exchange_strong(self, nullptr);
    }

    logDb = QSqlDatabase();
    resourceDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(LogConnection);
    QSqlDatabase::removeDatabase(ResourceConnection);
}

Controller *Controller::instance()
{
    return theController.load();
}

// ---------------------------------------------------------------- lifecycle

void Controller::initialize()
{
    qDebug().noquote() << "====== Запуск программы Приемник КЕЛ версия" << Kel::version() << "-"
                       << Kel::buildInfo() << "=====";

    loadSettings();

    if (!openDatabase(&logDb, LogConnection, LogFile)) {
        qCritical() << "ERROR: Ошибка открытия файла БД журналов";
        emit notInitialized();
        return;
    }
    if (!openDatabase(&resourceDb, ResourceConnection, ResourceFile)) {
        qCritical() << "ERROR: Ошибка открытия файла БД ресурсов";
        emit notInitialized();
        return;
    }
    logJournalMode(resourceDb, QStringLiteral("Режим журналирования БД ресурсов выставлен в "));
    logJournalMode(logDb, QStringLiteral("Режим журналирования БД журналов выставлен в "));

    if (!checkDataConsistecy()) {
        qCritical() << "ERROR: Ошибка проверки целостности файлов БД. Требуется ручное восстановление.";
        emit notInitialized();
        return;
    }

    // Storage workers: no parent, each on a thread of its own that starts
    // only when initialized() is emitted, so nothing touches the databases
    // from another thread before the schema is settled.
    dbWorker = new DataBaseWorker(this);
    dbThread = startWorkerThread(dbWorker);
    archiveWorker = new ArchiveWorker(this);
    archiveWorker->setBaseDirectory(dataDir);
    archiveThread = startWorkerThread(archiveWorker);
    resourceWorker = new DataBaseResourceWorker(this);
    resourceThread = startWorkerThread(resourceWorker);

    mainLogModel = new BaseLogModel(this, this);
    mainLogModel->setTimeLimit(1);
    mainLogModel->setRowLimit(liveJournalMaxRows);
    archiveLogModel = new BaseLogModel(this, this);
    loadMainLog();

    guard = new GuardController(this);
    guardCaches = guard;
    guard->setJournalWriter(dbWorker);
    guard->setStateWriter(resourceWorker);
    guard->setServerValidProbe([] { return KelUdpServerWorker::isServerValid(); });
    guard->setRunningProbe([this] { return isRunning(); });
    guard->setStationLinkProbe([this] { return pcnClient && pcnClient->isConnected(); });
    resourceWorker->setConfirmationTarget(guard);
    guard->initGuardControlLayer();
    if (parent())
        connect(guard, SIGNAL(showPopupWarning(QString)), parent(), SLOT(showTrayPopupWarning(QString)));

    for (int type = 1; type <= 8; ++type)
        protocols.insert(type, createProtocol(type, this));

    httpServer = new KelHttpServer(this);

    smsClient = new SmsServiceClient(this);
    connect(smsClient, &SmsServiceClient::newSmsBalance, this, &Controller::smsBalance);
    if (parent())
        connect(smsClient, SIGNAL(showPopupWarning(QString,bool)), parent(),
                SLOT(showTrayPopupWarning(QString,bool)));
    connect(guard, &GuardController::sendNewSms, smsClient,
            QOverload<QString, QString, QString>::of(&SmsServiceClient::pushSMS));

    // The UDP server registers the record metatypes the panel server's
    // queued calls rely on, so it comes first.
    udpServer = new KelThreadedServer(this);
    udpServer->setGuardLayer(guard);
    meianServer = new MeianThreadedServer(this);
    meianServer->setPanelRegistry(guard);
    meianServer->setEventTarget(guard);

    pcnClients.insert(0, new PcnThreadedTcpClient(this));
    pcnClients.insert(1, new PcnThreadedSerialClient(this));
    pcnClients.insert(2, new PcnDebugClient(this));
    pcnClient = pcnClients.value(pcnTransport, nullptr);

    m_rotateTimer = new QTimer(this);
    connect(m_rotateTimer, &QTimer::timeout, this, &Controller::rotateLogs);
    m_rotateTimer->start(300000);

    // AuthManager exists from construction on (see the constructor).

    rpcAuthManager = new RpcAuthManager(this);
    rpcController = new RpcController(this);
    rpcControllerObject = rpcController;
    paramServer = new KelParamServer(this);
    connect(paramServer, &KelParamServer::uooRpamsUpdated, paramServer,
            [this](uint uoo) { rpcNewParamsState(rpcClientIds(), uoo); });

    if (isFirstRun())
        showFirstRunConfigurator();

    qDebug() << "Инициализация ресурсов завершена";
    m_initialized = true;
    emit initialized();
    start();
}

QThread *Controller::startWorkerThread(QObject *worker)
{
    auto *thread = new QThread(this);
    connect(thread, SIGNAL(started()), worker, SLOT(initialize()));
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &Controller::initialized, thread, [thread] { thread->start(); });
    worker->moveToThread(thread);
    return thread;
}

void Controller::showFirstRunConfigurator()
{
    // Without a display nobody could answer a modal dialog: run on what was read.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())
        || QGuiApplication::platformName() == QLatin1String("offscreen")) {
        qDebug() << "Первый запуск без дисплея: первичная настройка пропущена, используются текущие настройки";
        return;
    }
    QMessageBox::warning(nullptr, QStringLiteral("Внимание!"),
                         QStringLiteral("Вы запустили приемник КЕЛ в первый раз!\n\n"
                                        "Необходимо произвести первичную настройку в конфигураторе.\n"
                                        "В дальнейшем открыть окно конфигуратора можно будет из "
                                        "значка на панели задач."),
                         QMessageBox::Ok);
    emit showConfigWindow();
}

void Controller::start()
{
    if (!isInitialized())
        qFatal("ERROR: Cant start uninitialized controller");
    if (isRunning()) {
        qWarning() << "ERROR: Cant start already running controller";
        return;
    }
    qDebug() << "Старт главного контроллера...";

    if (useHttp && httpServer)
        httpServer->start();
    if (udpServer)
        udpServer->start();
    if (useMeian && meianServer)
        meianServer->start();
    if (enableSmsNotifications && smsClient)
        smsClient->start(smsPort);
    if (PcnBaseClient *link = pcnClients.value(pcnTransport, nullptr))
        link->start();
    if (guard)
        guard->start();
    pcnClient = pcnClients.value(pcnTransport, nullptr);
    if (rpcController)
        rpcController->start();
    if (paramServer)
        paramServer->start();

    m_running = true;
    if (enableBackup)
        qDebug().noquote() << "Резервирование БД включено, путь: " << backupPath;
    else
        qDebug() << "Резервирование БД выключено";
    emit started();
}

void Controller::stop()
{
    if (!isInitialized() || !isRunning())
        return;
    qDebug() << "Остановка приемника...";
    m_running = false;

    // The line in flight goes back to the head of the queue, and the queue is
    // kept: no alarm may be lost by a stop or a restart of the link.
    if (pcnClient)
        pcnClient->stop();
    if (udpServer)
        udpServer->stop();
    if (meianServer)
        meianServer->stop();
    if (smsClient)
        smsClient->stop();
    if (httpServer)
        httpServer->stop();
    if (guard)
        guard->stop();
    if (rpcController)
        rpcController->stop();
    if (paramServer)
        paramServer->stop();

    emit stopped();
}

void Controller::toggle()
{
    if (isRunning())
        stop();
    else
        start();
}

void Controller::restart()
{
    if (!isInitialized())
        return;
    stop();
    QTimer::singleShot(m_restartDelayMs, this, &Controller::start);
}

// ------------------------------------------------------------------ slots

void Controller::putLogMessage(KelLogMessage record)
{
    if (QObject *writer = dbWorker ? dbWorker : dbWorkerObject)
        QMetaObject::invokeMethod(writer, "putLogMessage", Qt::AutoConnection,
                                  Q_ARG(KelLogMessage, record));
}

void Controller::debugClientMsg(QString text)
{
    emit logEvent(text);
}

void Controller::sendToSysLog(QString line)
{
    emit newSyslogMessage(line);
}

void Controller::loadMainLog()
{
    if (QObject *writer = dbWorker ? dbWorker : dbWorkerObject)
        QMetaObject::invokeMethod(writer, "loadMainLog", Qt::AutoConnection);
}

void Controller::forceUserModeInfoShowup()
{
    emit userModeChanged();
}

void Controller::rotateLogs()
{
    TextLog::rotate();
    if (enableBackup && !backupPath.isEmpty() && !isBackupRunning()) {
        const QString path = backupPath;
        m_backup = QtConcurrent::run([this, path]() { return backupResourceDB(path); });
    }
}

// ---------------------------------------------------------------- station

BaseProtocol *Controller::protocol(int type) const
{
    return protocols.value(type, nullptr);
}

BaseProtocol *Controller::pcnProtocol() const
{
    if (pcnProtocolType > 4)
        return nullptr;
    return protocol(pcnProtocolType + 3);
}

bool Controller::enqueuePcnMessage(const QByteArray &line)
{
    if (line.isEmpty())
        return false;
    // At most 5000 wait before the append, so 5001 after it.
    while (pcnQueue.size() > MaxPcnQueue) {
        pcnQueue.removeFirst();
        countPcnDrop();
    }
    pcnQueue.append(line);
    return true;
}

bool Controller::takePcnMessage(QByteArray *out)
{
    reportPcnDrops();
    if (pcnQueue.isEmpty())
        return false;
    *out = pcnQueue.takeFirst();
    return true;
}

void Controller::requeuePcnMessage(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    // The line in flight is older than every waiting one, so on a full
    // queue it is the one that gives way.
    pcnQueue.prepend(line);
    while (pcnQueue.size() > MaxPcnQueue + 1) {
        pcnQueue.removeFirst();
        countPcnDrop();
    }
}

void Controller::countPcnDrop()
{
    ++m_pcnDropsUnreported;
    // While the station is away nothing is taken, so the count is reported
    // from here too, rate-limited like the rest.
    reportPcnDrops();
}

void Controller::reportPcnDrops()
{
    // A station that stays away for hours would otherwise write one line
    // per lost event.
    if (m_pcnDropsUnreported == 0 || !m_pcnDropWarning.pass(PcnDropReportIntervalMs))
        return;
    qWarning().noquote() << "Очередь сообщений ПЦН переполнена, удалено сообщений:"
                         << m_pcnDropsUnreported;
    m_pcnDropsUnreported = 0;
}

// --------------------------------------------------------------- settings

bool Controller::isFirstRun() const
{
    std::unique_ptr<QSettings> s(userSettings());
    return !readFlag(*s, "Common/SettingsSaved", false);
}

void Controller::loadSettings()
{
    std::unique_ptr<QSettings> s(userSettings());

    if (!readFlag(*s, "Common/SettingsSaved", false)) {
        const QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, Organization,
                                Application);
        if (readFlag(machine, "Common/SettingsSaved", false)) {
            const QStringList keys = machine.allKeys();
            for (const QString &key : keys)
                s->setValue(key, machine.value(key));
            s->sync();
        }
    }

    QWriteLocker lock(&settingsLock);

    // Each field still holds its default here (initialize runs once), so the
    // defaults are written in one place: the field initialisers.

    s->beginGroup(QStringLiteral("Common"));
    keyUooCode = readUInt(*s, "KeyUooCode", keyUooCode);
    receiverNum = quint8(readInt(*s, "ReceiverNum", receiverNum));
    lineNum = quint8(readInt(*s, "LineNum", lineNum));
    autoStartReceiver = readFlag(*s, "AutoStartReceiver", autoStartReceiver);
    const int protocolValue = readInt(*s, "PCNProtocol", 0);
    if (protocolValue < 0 || protocolValue > 4) {
        // Without a valid encoder the station would get no lines at all.
        qWarning().noquote() << "Неверное значение PCNProtocol:" << protocolValue
                             << "- используется 0 (Surgard 4)";
        pcnProtocolType = 0;
    } else {
        pcnProtocolType = quint8(protocolValue);
    }
    const int transportValue = readInt(*s, "PCNTransport", 0);
    if (transportValue < 0 || transportValue > 2) {
        qWarning().noquote() << "Неверное значение PCNTransport:" << transportValue
                             << "- используется 0 (TCP)";
        pcnTransport = 0;
    } else {
        pcnTransport = quint8(transportValue);
    }
    testMsgInterval = quint16(readInt(*s, "TestMsgInterval", testMsgInterval));
    sendDisconnectMessage = readFlag(*s, "SendDisconnectMessage", sendDisconnectMessage);
    sendGroupArrived = readFlag(*s, "SendGroupArrived", sendGroupArrived);
    sendStuffArrived = readFlag(*s, "SendStuffArrived", sendStuffArrived);
    sendAutoTest = readFlag(*s, "SendAutoTest", sendAutoTest);
    useSeqAlarmFilter = readFlag(*s, "UseSeqAlarmFilter", useSeqAlarmFilter);
    seqAlarmFilterTime = quint16(readInt(*s, "SeqAlarmFilterTime", seqAlarmFilterTime));
    sendKvrDisconnect = readFlag(*s, "SendKvrDisconnect", sendKvrDisconnect);
    sendKvrCaseOpen = readFlag(*s, "SendKvrCaseOpen", sendKvrCaseOpen);
    sendKvrWrongCode = readFlag(*s, "SendKvrWrongCode", sendKvrWrongCode);
    sendKvrValidCode = readFlag(*s, "SendKvrValidCode", sendKvrValidCode);
    sendKvrDuress = readFlag(*s, "SendKvrDuress", sendKvrDuress);
    sendDeviceReplaced = readFlag(*s, "SendDeviceReplaced", sendDeviceReplaced);
    sendKeyNotFound = readFlag(*s, "SendKeyNotFound", sendKeyNotFound);
    sendRepeatPowerOn = readFlag(*s, "SendRepeatPowerOn", sendRepeatPowerOn);
    sendRieltaDisconnect = readFlag(*s, "SendRieltaDisconnect", sendRieltaDisconnect);
    sendRieltaCaseOpen = readFlag(*s, "SendRieltaCaseOpen", sendRieltaCaseOpen);
    sendRieltaBattery = readFlag(*s, "SendRieltaBattery", sendRieltaBattery);
    sendRieltaFail = readFlag(*s, "SendRieltaFail", sendRieltaFail);
    disconnectCode = quint16(readInt(*s, "DisconnectCode", disconnectCode));
    stuffArrivedCode = quint16(readInt(*s, "StuffArrivedCode", stuffArrivedCode));
    groupArrivedCode = quint16(readInt(*s, "GroupArrivedCode", groupArrivedCode));
    kvrDisconnectCode = quint16(readInt(*s, "KvrDisconnectCode", kvrDisconnectCode));
    kvrCaseOpenCode = quint16(readInt(*s, "KvrCaseOpenCode", kvrCaseOpenCode));
    kvrWrongCode = quint16(readInt(*s, "KvrWrongCode", kvrWrongCode));
    kvrValidCode = quint16(readInt(*s, "KvrValidCode", kvrValidCode));
    kvrDuressCode = quint16(readInt(*s, "KvrDuressCode", kvrDuressCode));
    deviceReplacedCode = quint16(readInt(*s, "DeviceReplacedCode", deviceReplacedCode));
    keyNotFoundCode = quint16(readInt(*s, "KeyNotFoundCode", keyNotFoundCode));
    repeatPowerOnCode = quint16(readInt(*s, "RepeatPowerOnCode", repeatPowerOnCode));
    rieltaDisconnectCode = quint16(readInt(*s, "RieltaDisconnectCode", rieltaDisconnectCode));
    rieltaCaseOpenCode = quint16(readInt(*s, "RieltaCaseOpenCode", rieltaCaseOpenCode));
    rieltaBatteryCode = quint16(readInt(*s, "RieltaBatteryCode", rieltaBatteryCode));
    rieltaFailCode = quint16(readInt(*s, "RieltaFailCode", rieltaFailCode));
    enablePanicRestore = true;
    panicRestoreInterval = quint16(readInt(*s, "PanicRestoreInterval", panicRestoreInterval));
    mainLogRotateInterval = quint16(readInt(*s, "MainLogRotateInterval", mainLogRotateInterval));
    disconnectInterval = quint16(readInt(*s, "DisconnectInterval", disconnectInterval));
    enableBackup = readFlag(*s, "EnableBackup", enableBackup);
    backupPath = s->value(QStringLiteral("BackupPath"), backupPath).toString();
    sendControlObjTests = readFlag(*s, "SendControlObjTests", sendControlObjTests);
    controlObjectNumber = readInt(*s, "ControlObjectNumber", controlObjectNumber);
    controlObjectTestInterval = readInt(*s, "ControlObjectTestInterval", controlObjectTestInterval);
    {
        const int value = readInt(*s, "LiveJournalMaxRows", liveJournalMaxRows);
        if (value > 0) {
            liveJournalMaxRows = value;
        } else {
            qWarning().noquote() << "Неверное значение LiveJournalMaxRows:" << value
                                 << "- используется" << liveJournalMaxRows;
        }
    }
    s->endGroup();

    s->beginGroup(QStringLiteral("Network"));
    udpRcvPort = quint16(readInt(*s, "UdpRcvPort", udpRcvPort));
    {
        const int value = readInt(*s, "UdpRcvBufferSize", udpRcvBufferSize);
        if (value > 0) {
            udpRcvBufferSize = value;
        } else {
            qWarning().noquote() << "Неверное значение UdpRcvBufferSize:" << value
                                 << "- используется" << udpRcvBufferSize;
        }
    }
    tcpRemotePort = quint16(readInt(*s, "TcpRemotePort", tcpRemotePort));
    meianPort = quint16(readInt(*s, "MeianPort", meianPort));
    useMeian = readFlag(*s, "UseMeian", useMeian);
    tcpLocalPort = quint16(readInt(*s, "TcpLocalPort", tcpLocalPort));
    httpPort = quint16(readInt(*s, "HTTPPort", httpPort));
    {
        const QString text = s->value(QStringLiteral("TcpRemoteIP"), tcpRemoteIP.toString()).toString();
        QHostAddress address;
        if (!address.setAddress(text.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
            address = QHostAddress();
        tcpRemoteIP = address;
    }
    useHttp = readFlag(*s, "UseHTTP", useHttp);
    comPort = s->value(QStringLiteral("ComPort"), comPort).toString();
    comParity = quint8(readInt(*s, "ComParity", comParity));
    comBits = quint8(readInt(*s, "ComBits", comBits));
    comStopBits = quint8(readInt(*s, "ComStopBits", comStopBits));
    comBaudRate = readUInt(*s, "ComBaudRate", comBaudRate);
    rpcPort = quint16(readInt(*s, "RpcPort", rpcPort));
    paramsPort = quint16(readInt(*s, "ParamsPort", paramsPort));
    readGroupDeviceKey(*s);
    s->endGroup();

    s->beginGroup(QStringLiteral("SMS"));
    enableSmsNotifications = readFlag(*s, "EnableSmsNotifications", enableSmsNotifications);
    smsPort = quint16(readInt(*s, "SmsPort", smsPort));
    // Only datagrams from this address count as the SMS service's.
    {
        const QString text = s->value(QStringLiteral("SmsServiceAddress"),
                                      smsServiceAddress.toString()).toString();
        QHostAddress address;
        if (address.setAddress(text.trimmed()) && address.protocol() == QAbstractSocket::IPv4Protocol) {
            smsServiceAddress = address;
        } else {
            qWarning().noquote() << "Неверный адрес сервиса SMS (SMS/SmsServiceAddress):" << text
                                 << "- используется" << smsServiceAddress.toString();
        }
    }
    s->endGroup();
}

void Controller::readGroupDeviceKey(const QSettings &settings)
{
    // 32 hex digits; the key itself never reaches the log.
    const QString text = settings.value(QStringLiteral("GroupDeviceKey")).toString().trimmed();
    QByteArray key;
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    if (hex.match(text).hasMatch())
        key = QByteArray::fromHex(text.toLatin1());
    if (key.size() != 16) {
        key.clear();
        qCritical() << "ERROR: Ключ групповых устройств (Network/GroupDeviceKey) не задан или задан"
                       " неверно, кадры групповых устройств будут отклоняться";
    }
    groupDeviceKey = key;
}

void Controller::applySettings()
{
    std::unique_ptr<QSettings> s(userSettings());

    s->beginGroup(QStringLiteral("Common"));
    s->setValue(QStringLiteral("KeyUooCode"), uint(keyUooCode));
    s->setValue(QStringLiteral("ReceiverNum"), int(receiverNum));
    s->setValue(QStringLiteral("LineNum"), int(lineNum));
    s->setValue(QStringLiteral("AutoStartReceiver"), autoStartReceiver);
    s->setValue(QStringLiteral("SettingsSaved"), true);
    s->setValue(QStringLiteral("PCNProtocol"), int(pcnProtocolType));
    s->setValue(QStringLiteral("PCNTransport"), int(pcnTransport));
    s->setValue(QStringLiteral("TestMsgInterval"), int(testMsgInterval));
    s->setValue(QStringLiteral("SendDisconnectMessage"), sendDisconnectMessage);
    s->setValue(QStringLiteral("SendGroupArrived"), sendGroupArrived);
    s->setValue(QStringLiteral("SendStuffArrived"), sendStuffArrived);
    s->setValue(QStringLiteral("SendAutoTest"), sendAutoTest);
    s->setValue(QStringLiteral("UseSeqAlarmFilter"), useSeqAlarmFilter);
    s->setValue(QStringLiteral("SeqAlarmFilterTime"), int(seqAlarmFilterTime));
    s->setValue(QStringLiteral("DisconnectCode"), int(disconnectCode));
    s->setValue(QStringLiteral("StuffArrivedCode"), int(stuffArrivedCode));
    s->setValue(QStringLiteral("GroupArrivedCode"), int(groupArrivedCode));
    s->setValue(QStringLiteral("SendKvrDisconnect"), sendKvrDisconnect);
    s->setValue(QStringLiteral("SendKvrCaseOpen"), sendKvrCaseOpen);
    s->setValue(QStringLiteral("SendKvrWrongCode"), sendKvrWrongCode);
    s->setValue(QStringLiteral("SendKvrValidCode"), sendKvrValidCode);
    s->setValue(QStringLiteral("SendKvrDuress"), sendKvrDuress);
    s->setValue(QStringLiteral("SendRieltaDisconnect"), sendRieltaDisconnect);
    s->setValue(QStringLiteral("SendRieltaCaseOpen"), sendRieltaCaseOpen);
    s->setValue(QStringLiteral("SendRieltaBattery"), sendRieltaBattery);
    s->setValue(QStringLiteral("SendRieltaFail"), sendRieltaFail);
    s->setValue(QStringLiteral("SendDeviceReplaced"), sendDeviceReplaced);
    s->setValue(QStringLiteral("SendKeyNotFound"), sendKeyNotFound);
    s->setValue(QStringLiteral("SendRepeatPowerOn"), sendRepeatPowerOn);
    s->setValue(QStringLiteral("KvrDisconnectCode"), int(kvrDisconnectCode));
    s->setValue(QStringLiteral("KvrCaseOpenCode"), int(kvrCaseOpenCode));
    s->setValue(QStringLiteral("KvrWrongCode"), int(kvrWrongCode));
    s->setValue(QStringLiteral("KvrValidCode"), int(kvrValidCode));
    s->setValue(QStringLiteral("KvrDuressCode"), int(kvrDuressCode));
    s->setValue(QStringLiteral("RieltaDisconnectCode"), int(rieltaDisconnectCode));
    s->setValue(QStringLiteral("RieltaCaseOpenCode"), int(rieltaCaseOpenCode));
    s->setValue(QStringLiteral("RieltaBatteryCode"), int(rieltaBatteryCode));
    s->setValue(QStringLiteral("RieltaFailCode"), int(rieltaFailCode));
    s->setValue(QStringLiteral("DeviceReplacedCode"), int(deviceReplacedCode));
    s->setValue(QStringLiteral("KeyNotFoundCode"), int(keyNotFoundCode));
    s->setValue(QStringLiteral("RepeatPowerOnCode"), int(repeatPowerOnCode));
    s->setValue(QStringLiteral("EnablePanicRestore"), enablePanicRestore);
    s->setValue(QStringLiteral("PanicRestoreInterval"), int(panicRestoreInterval));
    s->setValue(QStringLiteral("MainLogRotateInterval"), int(mainLogRotateInterval));
    s->setValue(QStringLiteral("DisconnectInterval"), int(disconnectInterval));
    s->setValue(QStringLiteral("EnableBackup"), enableBackup);
    s->setValue(QStringLiteral("BackupPath"), backupPath);
    s->setValue(QStringLiteral("SendControlObjTests"), sendControlObjTests);
    s->setValue(QStringLiteral("ControlObjectNumber"), int(controlObjectNumber));
    s->setValue(QStringLiteral("ControlObjectTestInterval"), int(controlObjectTestInterval));
    s->endGroup();

    s->beginGroup(QStringLiteral("Network"));
    s->setValue(QStringLiteral("UdpRcvPort"), int(udpRcvPort));
    s->setValue(QStringLiteral("TcpRemotePort"), int(tcpRemotePort));
    s->setValue(QStringLiteral("MeianPort"), int(meianPort));
    s->setValue(QStringLiteral("UseMeian"), useMeian);
    s->setValue(QStringLiteral("TcpRemoteIP"), tcpRemoteIP.isNull() ? QString() : tcpRemoteIP.toString());
    s->setValue(QStringLiteral("TcpLocalPort"), int(tcpLocalPort));
    s->setValue(QStringLiteral("HTTPPort"), int(httpPort));
    s->setValue(QStringLiteral("UseHTTP"), useHttp);
    s->setValue(QStringLiteral("ComPort"), comPort);
    s->setValue(QStringLiteral("ComParity"), int(comParity));
    s->setValue(QStringLiteral("ComBits"), int(comBits));
    s->setValue(QStringLiteral("ComStopBits"), int(comStopBits));
    s->setValue(QStringLiteral("ComBaudRate"), uint(comBaudRate));
    s->setValue(QStringLiteral("RpcPort"), int(rpcPort));
    s->setValue(QStringLiteral("ParamsPort"), int(paramsPort));
    s->endGroup();

    s->beginGroup(QStringLiteral("SMS"));
    s->setValue(QStringLiteral("EnableSmsNotifications"), enableSmsNotifications);
    s->setValue(QStringLiteral("SmsPort"), int(smsPort));
    s->endGroup();
    s->sync();

    updateAutostartEntry();

    qDebug() << "Новые настройки успешно сохранены";

    if (isInitialized() && isRunning())
        askForRestart();
}

void Controller::askForRestart()
{
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        nullptr, QStringLiteral("Внимание!"),
        QStringLiteral("Для применения изменений, приемник должен быть перезапущен! Перезапустить его сейчас?"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        restart();
}

QString Controller::autostartFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/KELReceiver.desktop");
}

void Controller::updateAutostartEntry() const
{
    const QString path = autostartFilePath();
    if (!autoStartReceiver) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QString();
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=KELReceiver\n"
                                         "Comment=Приемник КЕЛ\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quoteExecArgument(program));
    file.write(entry.toUtf8());
    file.commit();
}

// ----------------------------------------------------------------- schema

bool Controller::openDatabase(QSqlDatabase *db, const QString &connection, const QString &file)
{
    *db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db->setDatabaseName(dataDir + QLatin1Char('/') + file);
    return db->open();
}

void Controller::logJournalMode(QSqlDatabase &db, const QString &text)
{
    QSqlQuery query(db);
    QString mode = QStringLiteral("DEFAULT");
    if (query.exec(QStringLiteral("PRAGMA journal_mode=WAL;")) && query.next())
        mode = query.value(0).toString();
    qDebug().noquote() << text << mode;
}

bool Controller::tableNames(QSqlDatabase &db, QStringList *names)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"))) {
        qDebug().noquote() << "ERROR: " << query.lastError().text();
        return false;
    }
    while (query.next())
        names->append(query.value(0).toString());
    return true;
}

bool Controller::createMissingTables(QSqlDatabase &db, const QStringList &order,
                                     const QHash<QString, QString> &statements,
                                     const QString &logText)
{
    QStringList existing;
    if (!tableNames(db, &existing))
        return false;
    for (const QString &table : order) {
        if (existing.contains(table)) {
            if (!checkDatabaseUpdates(table))
                return false;
            continue;
        }
        qDebug().noquote() << logText << table;
        QSqlQuery query(db);
        if (!query.exec(statements.value(table))) {
            qDebug().noquote() << "ERROR: " << query.lastError().text();
            return false;
        }
        if (table == QLatin1String("rpc_users")) {
            std::unique_ptr<QSettings> s(userSettings());
            const QString password = s->value(QStringLiteral("Network/RpcAdminPassword")).toString();
            // No built-in account without a password: an empty one would let
            // anybody in.
            if (password.isEmpty())
                qWarning() << "Пароль встроенной учетной записи удаленного администрирования "
                              "(Network/RpcAdminPassword) не задан: учетная запись adminkel не создана";
            else
                addNewRpcUser(QStringLiteral("adminkel"), password, QList<quint8>{127}, QString());
        }
    }
    return true;
}

bool Controller::checkDataConsistecy()
{
    const QHash<QString, QString> statements = createStatements();
    if (!createMissingTables(logDb, JournalTables, statements,
                             QStringLiteral("Создание таблицы журналов ")))
        return false;
    return createMissingTables(resourceDb, ResourceTables, statements,
                               QStringLiteral("Создание таблицы объектов "));
}

bool Controller::checkDatabaseUpdates(QString table)
{
    if (table == QLatin1String("rpc_users") && !rpcUsersHoldText(resourceDb)) {
        if (!convertRpcUsersToText(resourceDb))
            return false;
        qDebug() << "Обновление БД: столбцы login, pwd и fullname таблицы rpc_users хранят текст";
        return true;
    }
    if (table == QLatin1String("uoo") && !resourceDb.record(table).contains(QStringLiteral("version"))) {
        QSqlQuery query(resourceDb);
        if (!query.exec(QStringLiteral("ALTER TABLE uoo ADD COLUMN version INTEGER"))) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (uoo.version) - "
                                 << query.lastError().text();
            return false;
        }
        qDebug() << "Обновление БД: добавлена колонка version в таблицу uoo";
    }
    if (table == QLatin1String("objects")
        && !resourceDb.record(table).contains(QStringLiteral("objtype"))) {
        QSqlQuery query(resourceDb);
        if (!query.exec(QStringLiteral("ALTER TABLE objects ADD COLUMN objtype INTEGER"))) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (objects.objtype) - "
                                 << query.lastError().text();
            return false;
        }
        qDebug() << "Обновление БД: добавлена колонка objtype в таблицу objects";
        return true;
    }
    return true;
}

// ------------------------------------------------------- remote-facing side

UooDescriptor Controller::describeUoo(quint32 code) const
{
    UooDescriptor d;
    d.code = qint32(code);
    UOO *device = guard ? guard->uoo(code) : nullptr;
    if (!device)
        return d;
    // GUI thread: the device's fields are written only here.
    d.objectName = guard->objectRecord(device->card).name;
    d.card = qint32(device->card);
    d.version = device->version.size() == 3 ? GuardController::versionToInt(device->version) : 0;
    d.status = qint32(device->flags);
    d.ipAddress = qint32(device->ipv4);
    d.port = qint32(device->udpPort);
    d.uniqueNum = qint16(device->uniqueNumber);
    d.enabled = device->enabled ? 1 : 0;
    d.source = 0;
    return d;
}

QList<UooDescriptor> Controller::getUooDescriptors() const
{
    QList<UooDescriptor> list;
    if (!guard)
        return list;
    const QHash<quint32, UOO *> table = guard->uooTableCopy();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        list.append(describeUoo(it.key()));
    return list;
}

bool Controller::uooExists(quint32 uoo) const
{
    return guard && guard->uoo(uoo);
}

bool Controller::changeUooGuardState(quint32 uoo)
{
    UOO *device = guard ? guard->uoo(uoo) : nullptr;
    if (!device || !device->isOnline() || device->isGuardCommandPending())
        return false;
    device->switchGuardMode();
    return true;
}

void Controller::notifyUooState(quint32 uoo)
{
    if (!rpcHasClients() || !uooExists(uoo))
        return;
    rpcNewUooState(rpcClientIds(), describeUoo(uoo));
}

void Controller::notifyCardUooStates(quint32 card)
{
    if (!guard)
        return;
    const QHash<quint32, UOO *> table = guard->uooTableCopy();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value()->card == card)
            notifyUooState(it.key());
    }
}

void Controller::notifyUooRemoved(quint32 uoo, quint32 card)
{
    UooDescriptor d;
    d.code = qint32(uoo);
    d.card = qint32(card);
    rpcUooRemoved(rpcClientIds(), d);
}

UooRParamsDesc Controller::uooRemoteParams(quint32 uoo) const
{
    return paramServer ? paramServer->getParamsDesc(uoo) : UooRParamsDesc();
}

bool Controller::sendNewUooParams(quint32 uoo, const UooRParamsDesc &params)
{
    return paramServer && paramServer->scheduleNewParams(uoo, params);
}

bool Controller::cancelUooParams(quint32 uoo)
{
    return paramServer && paramServer->cancelNewParams(uoo);
}

void Controller::sendToLog(QString login, QString target, int operation, QString text)
{
    Q_UNUSED(target)
    qDebug().noquote() << QStringLiteral("[RPC] [%1] %2 %3").arg(login).arg(operation).arg(text);
}

RpcAuthManager *Controller::currentRpcAuthManager()
{
    Controller *c = instance();
    return c ? c->rpcAuthManager : nullptr;
}

bool Controller::rpcHasClients() const
{
    return rpcAuthManager && rpcAuthManager->hasClients();
}

QList<quint64> Controller::rpcClientIds() const
{
    // Only clients that have logged in receive pushes.
    return rpcAuthManager ? rpcAuthManager->getClients() : QList<quint64>();
}

void Controller::rpcForward(const QList<quint64> &ids, const QString &call, const QVariant &payload)
{
    if (!rpcControllerObject)
        return;
    QMetaObject::invokeMethod(rpcControllerObject, "rpcForwardMany", Qt::AutoConnection,
                              Q_ARG(QList<quint64>, ids), Q_ARG(QString, call),
                              Q_ARG(QVariant, payload));
}

void Controller::rpcSysLogMessage(const QList<quint64> &ids, const QString &text)
{
    rpcForward(ids, QStringLiteral("RPC_SYS_LOG_MESSAGE"), QVariant(text));
}

void Controller::rpcNewUooState(const QList<quint64> &ids, const UooDescriptor &device)
{
    rpcForward(ids, QStringLiteral("RPC_NEW_UOOSTATE"), QVariant::fromValue(device));
}

void Controller::rpcUooRemoved(const QList<quint64> &ids, const UooDescriptor &device)
{
    rpcForward(ids, QStringLiteral("RPC_UOO_REMOVED"), QVariant::fromValue(device));
}

void Controller::rpcNewParamsState(const QList<quint64> &ids, quint32 uoo)
{
    rpcForward(ids, QStringLiteral("RPC_NEW_PARAMSSTATE"), QVariant(uint(uoo)));
}

// ------------------------------------------------------------------ time

quint32 currentUnixTime()
{
    return kelUnixTime();
}

quint32 tickCount()
{
    return quint32(quint64(KelClock::current()->monotonicMs()));
}

// ------------------------------------------------------ resource database
//
// Every value from a user, a card file or a remote client reaches SQL only
// as a bound parameter. Operations of several statements run as one
// savepoint; the guard layer's caches follow only after it was committed.

bool Controller::addNewObject(quint32 card, QString name, int objtype)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO objects (card, name, objtype) VALUES (?, ?, ?)"));
    query.addBindValue(uint(card));
    query.addBindValue(name);
    query.addBindValue(objtype);
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in addNewObject with card= " << card << " error: "
                             << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::objectAlreadyExists(quint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT name FROM objects WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in objectAlreadyExists within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next();
}

bool Controller::updateObjectName(quint32 card, QString name)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE objects SET name=:new_name WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    query.bindValue(QStringLiteral(":new_name"), name);
    if (!query.exec()) {
        qWarning().noquote() << "SQL error in updateObjectName: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::updateObjectCode(quint32 oldCard, quint32 newCard)
{
    struct Step {
        const char *statement;
        const char *error;
    };
    static const Step steps[] = {
        {"UPDATE objects SET card=:new_card WHERE card=:old_card", "SQL error in updateObjectCode: "},
        {"UPDATE uoo SET card=:new_card WHERE card=:old_card",
         "SQL error in updateObjectCode (update UOO): "},
        {"UPDATE keys SET card=:new_card WHERE card=:old_card",
         "SQL error in updateObjectCode (update Keys): "},
        {"UPDATE sms SET card=:new_card WHERE card=:old_card", "SQL error in updating sms table: "},
    };

    // All four tables change together or not at all: a half-renumbered
    // object would lose its devices, keys or recipients.
    ResourceTransaction transaction(resourceDb, QStringLiteral("update_object_code"));
    if (!transaction.isActive()) {
        qWarning().noquote() << steps[0].error << transaction.errorText();
        return false;
    }
    for (const Step &step : steps) {
        QSqlQuery query(resourceDb);
        query.prepare(QLatin1String(step.statement));
        query.bindValue(QStringLiteral(":new_card"), uint(newCard));
        query.bindValue(QStringLiteral(":old_card"), uint(oldCard));
        if (!query.exec()) {
            qWarning().noquote() << step.error << query.lastError().text();
            return false;
        }
    }
    if (!transaction.commit()) {
        qWarning().noquote() << steps[0].error << transaction.errorText();
        return false;
    }
    if (guardCaches) {
        guardCaches->updateUooCard(oldCard, newCard);
        guardCaches->updateKeysCard(oldCard, newCard);
    }
    return true;
}

bool Controller::objectHasEnabledUoo(quint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE card=:card AND enabled='true'"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in objectHasEnabledUoo within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next() && query.value(0).toInt() > 0;
}

QList<quint32> Controller::getAllCards()
{
    QList<quint32> cards;
    QSqlQuery query(resourceDb);
    if (!query.exec(QStringLiteral("SELECT card FROM objects")))
        return cards;
    while (query.next())
        cards.append(query.value(0).toUInt());
    return cards;
}

QList<quint32> Controller::getUooFromCard(quint32 card, int column)
{
    QList<quint32> values;
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT code, place FROM uoo WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL error in selectCard: " << query.lastError().text();
        return values;
    }
    const int index = column == 1 ? 1 : 0;
    while (query.next())
        values.append(query.value(index).toUInt());
    return values;
}

bool Controller::removeObject(quint32 card)
{
    // The panel link of the object goes whatever happens to the rows.
    if (QObject *panels = meianWorker ? meianWorker : panelWorkerObject)
        QMetaObject::invokeMethod(panels, "removeClient", Qt::AutoConnection, Q_ARG(quint32, card));

    ResourceTransaction transaction(resourceDb, QStringLiteral("remove_object"));
    if (!transaction.isActive()) {
        qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                             << transaction.errorText();
        return false;
    }
    {
        QSqlQuery query(resourceDb);
        query.prepare(QStringLiteral("DELETE FROM objects WHERE card=:card"));
        query.bindValue(QStringLiteral(":card"), uint(card));
        if (!query.exec()) {
            qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                                 << query.lastError().text();
            return false;
        }
    }
    const QList<quint32> codes = getUooFromCard(card, 0);
    struct Step {
        const char *statement;
        const char *error;
    };
    static const Step steps[] = {
        {"DELETE FROM uoo WHERE card=?", "SQL Error при удалении УОО объекта: "},
        {"DELETE FROM keys WHERE card=?", "SQL error on deleting from keys table: "},
        {"DELETE FROM sms WHERE card=?", "SQL error on deleting from sms table: "},
    };
    for (const Step &step : steps) {
        QSqlQuery query(resourceDb);
        query.prepare(QLatin1String(step.statement));
        query.addBindValue(uint(card));
        if (!query.exec()) {
            qWarning().noquote() << step.error << query.lastError().text();
            return false;
        }
    }
    if (!transaction.commit()) {
        qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                             << transaction.errorText();
        return false;
    }
    if (guardCaches) {
        // The rows are gone already; removeUoo drops each device from the
        // guard layer and tells the remote clients.
        for (quint32 code : codes)
            guardCaches->removeUoo(code);
        guardCaches->removeObject(card);
    }
    return true;
}

bool Controller::addNewKeyUser(quint32 card, quint32 uid, qulonglong key, QByteArray map,
                               quint8 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO keys (card, uoo, key, uid, groupid) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(uint(card));
    query.addBindValue(map);
    query.addBindValue(key);
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при добавлении нового ключа: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->addNewKeyUser(query.lastInsertId().toInt(), card, uid, key, map, groupid);
    return true;
}

bool Controller::updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map,
                               quint8 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE keys SET card = ?, uoo=?, key=?, uid=?, groupid=? WHERE id=?"));
    query.addBindValue(uint(card));
    query.addBindValue(map);
    query.addBindValue(key);
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при обновлении абонента: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->updateKeyUser(id, card, uid, key, map, groupid);
    return true;
}

bool Controller::updateKeyMap(qint32 id, QByteArray map)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE keys SET uoo=? WHERE id=?"));
    query.addBindValue(map);
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при обновлении абонента: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->updateKeyMap(id, map);
    return true;
}

bool Controller::removeKeyUser(qint32 id)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("DELETE FROM keys WHERE id=?"));
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL error при удалении ключа: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->removeKeyUser(id);
    return true;
}

bool Controller::keyUserExists(quint32 uid, qint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE uid=? AND card=?"));
    query.addBindValue(uint(uid));
    query.addBindValue(int(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyUserExists within uid = " << uid << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

bool Controller::keyStuffExists(quint32 uid, qint32 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE uid=? AND groupid=?"));
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyUserExists within uid = " << uid << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

bool Controller::keyCodeExistInBase(qulonglong key)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE key=? AND groupid>0"));
    query.addBindValue(key);
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyCodeExistInBase within key = " << key << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

bool Controller::keyCodeExistInObject(qulonglong key, qint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE key=? AND card=?"));
    query.addBindValue(key);
    query.addBindValue(int(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyCodeExistInObject within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next();
}

QList<QSqlRecord> Controller::getKeysOfCard(quint32 card)
{
    QList<QSqlRecord> records;
    QSqlQuery query(resourceDb);
    // The only statement with a value in its text: a number, never text.
    if (!query.exec(QStringLiteral("SELECT * FROM keys WHERE card=%1").arg(card)))
        return records;
    while (query.next())
        records.append(query.record());
    return records;
}

bool Controller::rpcUserExists(QString login)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT login FROM rpc_users WHERE login=:login"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec())
        return false;
    return query.next();
}

bool Controller::addNewRpcUser(QString login, QString pwd, QList<quint8> permissions,
                               QString fullname)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO rpc_users (login, pwd, permissions, fullname) "
                                 "VALUES (:login, :pwd, :perms, :fullname)"));
    query.bindValue(QStringLiteral(":login"), login);
    query.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(pwd));
    query.bindValue(QStringLiteral(":perms"), permissionBytes(permissions));
    query.bindValue(QStringLiteral(":fullname"), fullname);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR inserting RPC user to DB: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::delRpcUser(QString login)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("DELETE FROM rpc_users WHERE login=:login"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR deletting RPC user to DB: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::modifyRpcUser(QString login, QList<quint8> permissions)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE rpc_users SET permissions=:perms WHERE login=:login"));
    query.bindValue(QStringLiteral(":perms"), permissionBytes(permissions));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR updating RPC user in DB: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::setRpcUserPassword(QString login, QString pwd)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE rpc_users SET pwd=:pwd WHERE login=:login"));
    query.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(pwd));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR updating RPC user in DB: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::clearMainLog()
{
    if (!logDb.transaction()) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << logDb.lastError().text();
        return false;
    }
    QSqlQuery query(logDb);
    if (!query.exec(QStringLiteral("DELETE from operation"))) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << query.lastError().text();
        logDb.rollback();
        return false;
    }
    query.finish();
    if (!logDb.commit()) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << logDb.lastError().text();
        logDb.rollback();
        return false;
    }
    qDebug() << "Все записи главного журнала успешно удалены";
    // The view follows only a deletion that held.
    if (mainLogModel)
        mainLogModel->setModeldata(QList<KelLogMessage>());
    query.exec(QStringLiteral("VACUUM"));
    if (archiveWorker)
        QMetaObject::invokeMethod(archiveWorker, "clearCurrentArchive", Qt::AutoConnection);
    return true;
}

// ----------------------------------------------------------------- backup

bool Controller::backupResourceDB(QString backupPath)
{
    const QDate today = QDateTime::fromSecsSinceEpoch(qint64(kelUnixTime())).date();
    return ResourceBackup::run(dataDir + QLatin1Char('/') + ResourceFile, backupPath, dataDir, today);
}

bool Controller::isBackupRunning() const
{
    return m_backup.isRunning();
}

void Controller::waitForBackup()
{
    m_backup.waitForFinished();
}
