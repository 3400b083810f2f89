// Controller: construction, start-up, start, stop and restart of the components, and the station queue.

#include "controller.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "appdirpath.h"
#include "authmanager.h"
#include "guard/guardcontroller.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journal/databaseresourceworker.h"
#include "journal/databaseworker.h"
#include "RemoteParams/kelparamserver.h"
#include "protocols/baseprotocol.h"
#include "threaded/kelhttpserver.h"
#include "threaded/kelthreadedserver.h"
#include "threaded/keludpserverworker.h"
#include "threaded/meianthreadedserver.h"
#include "threaded/pcndebugclient.h"
#include "threaded/pcnthreadedserialclient.h"
#include "threaded/pcnthreadedtcpclient.h"
#include "threaded/smsserviceclient.h"
#include "guardcaches.h"
#include "kelclock.h"
#include "kelutils.h"
#include "RemoteServer/rpcauthmanager.h"
#include "RemoteServer/rpccontroller.h"
#include "RemoteServer/rpcrecordtypes.h"
#include "textlog.h"
#include "controller_p.h"

namespace {

std::atomic<Controller *> theController{nullptr};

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
    connect(archiveWorker, &ArchiveWorker::currentArchiveClearFailed, this,
            &Controller::currentArchiveClearFailed);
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
    // Texts about rejected device requests: one budget a minute for both codecs.
    protocols.value(2)->shareRejectionLimit(protocols.value(1));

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
    m_rotateTimer->start(rotateIntervalMs());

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

int Controller::rotateIntervalMs()
{
    // Process-level tests shorten the cycle so that they see backups without
    // waiting minutes.
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KEL_ROTATE_INTERVAL_MS", &ok);
    return ok && ms > 0 ? ms : 300000;
}

void Controller::rotateLogs()
{
    TextLog::rotate();
    if (enableBackup && !backupPath.isEmpty() && !isBackupRunning()) {
        const QString path = backupPath;
        // Setting a new future drops a finished signal still on its way.
        if (m_backupUnreported)
            backupFinished();
        if (!m_backupWatcher) {
            m_backupWatcher = new QFutureWatcher<bool>(this);
            connect(m_backupWatcher, &QFutureWatcher<bool>::finished, this, &Controller::backupFinished);
        }
        m_backup = QtConcurrent::run([this, path]() { return backupResourceDB(path); });
        m_backupUnreported = true;
        m_backupWatcher->setFuture(m_backup);
    }
}

void Controller::backupFinished()
{
    if (!m_backupUnreported || !m_backup.isFinished() || m_backup.isCanceled())
        return;
    m_backupUnreported = false;
    // Each failed backup logs its own reason; this line stands out once
    // (and again each hour while the failures last), and the recovery is
    // told too, so a lasting failure cannot hide among routine lines.
    if (m_backup.result()) {
        if (m_backupFailures > 0)
            qDebug() << "Резервное копирование БД ресурсов возобновлено, неудачных попыток перед этим:"
                     << m_backupFailures;
        m_backupFailures = 0;
        m_backupFailureWarning.reset();
        return;
    }
    ++m_backupFailures;
    if (m_backupFailureWarning.pass(BackupFailureWarningIntervalMs))
        qCritical() << "ERROR: Резервное копирование БД ресурсов не выполняется, неудачных попыток подряд:"
                    << m_backupFailures;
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

// ------------------------------------------------------------------ time

quint32 currentUnixTime()
{
    return kelUnixTime();
}

quint32 tickCount()
{
    return quint32(quint64(KelClock::current()->monotonicMs()));
}
