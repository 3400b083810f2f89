/*
 * Checks the Controller's start-up and life cycle against files in a per-test program directory.
 * It covers schema creation and upgrade of the log and resource SQLite files, failures that must
 * stop initialisation, the start, stop and restart state machine, the bounded station message
 * queue, and calls that must stay quiet without a remote server or protocol objects. Each slot
 * starts from a reset ControllerSandbox, drives a Controller through initialize() with dataDir
 * pointed at the sandbox, and then inspects the files through Peek and the log through LogCapture.
 * Controllers and Peeks sit in brace scopes so one is gone before the next opens the same file or
 * connection name.
 */
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>

#include <unistd.h>

#include "controllertestsupport.h"
#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "core/rpcpassworddigest.h"

namespace {

// A connection of the test's own on a file of the program directory.
class Peek
{
public:
    // Adds a QSQLITE connection under the shared fixed name and opens the file. SQLite creates an
    // absent file, which lets a test lay out an older schema before any Controller runs. The open
    // result is not checked here; a failed open only shows up as failing queries.
    explicit Peek(const QString &file)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name());
        db.setDatabaseName(file);
        db.open();
    }
    // Every instance uses the same name, and a second addDatabase with that name replaces the
    // first connection, so only one Peek may live at a time. Queries built on db() must be
    // destroyed before the Peek, which declaration order inside a scope ensures.
    ~Peek() { QSqlDatabase::removeDatabase(name()); }
    QSqlDatabase db() const { return QSqlDatabase::database(name()); }
    // Returns the first column of the first row, or an invalid QVariant when the statement fails
    // or yields no row. A failed query and a SQL NULL therefore both read as isNull().
    QVariant value(const QString &statement) const
    {
        QSqlQuery q(db());
        if (!q.exec(statement) || !q.next())
            return QVariant();
        return q.value(0);
    }
    // QVERIFY2 records the failure with the statement as message and returns from this helper
    // only, so the calling test carries on.
    void exec(const QString &statement) const
    {
        QSqlQuery q(db());
        QVERIFY2(q.exec(statement), qPrintable(statement));
    }
    void close() { QSqlDatabase::database(name()).close(); }

private:
    static QString name() { return QStringLiteral("peek"); }
};

} // namespace

class TestController : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every slot. freshDirectoryGetsTheSchema sets a password and the next slot still
    // expects an empty settings store, so reset() must clear both the files and the settings left
    // behind.
    void init() { sandbox.reset(); }

    void freshDirectoryGetsTheSchema();
    void builtInAccountNeedsAPassword();
    void olderFileIsUpgradedOnce();
    void olderAccountsTableKeepsItsRowsAsText();
    void fileThatCannotBeUpgradedStopsTheStart();
    void corruptFileStopsTheStart();
    void unopenableJournalStopsBeforeTheResources();
    void readOnlyDirectory();

    void startAndStopOrder();
    void doubleStartStartsOnce();
    void stopWhenStoppedDoesNothing();
    void restartStopsThenStartsAfterTheDelay();
    void restartOfUninitialisedDoesNothing();
    void toggleSwitches();
    void heldJournalRecordsSurviveShutdown();

    void queueRefusesEmptyLines();
    void queueKeepsAtMost5001();
    void takeFromEmptyQueue();
    void pcnProtocolChoice();
    void remotePushesWithoutServerAreSilent();

private:
    QString resourceFile() const { return sandbox.programDir() + "/kel_resource.db"; }
    QString logFile() const { return sandbox.programDir() + "/kel_log.db"; }
    // Set-up shared by tests that need a running Controller. As freshDirectoryGetsTheSchema shows,
    // initialize() on a good directory also starts it and emits started once.
    void initialized(Controller &c)
    {
        c.dataDir = sandbox.programDir();
        c.initialize();
        QVERIFY(c.isInitialized());
    }

    ControllerSandbox sandbox;
};

void TestController::freshDirectoryGetsTheSchema()
{
    // The configured value is "Secret", while the stored digest is later expected to match
    // "secret" and not "secret2". The assertions below pin that case behaviour.
    ControllerSandbox::setUser(QStringLiteral("Network/RpcAdminPassword"), QStringLiteral("Secret"));
    LogCapture log;
    {
        // The Controller lives only in this scope, so its connections are closed before the files
        // are inspected.
        Controller c;
        QSignalSpy init(&c, &Controller::initialized);
        QSignalSpy started(&c, &Controller::started);
        initialized(c);
        QCOMPARE(init.count(), 1);
        QCOMPARE(started.count(), 1);
        QVERIFY(c.isRunning());
    }
    // The start banner must be the very first captured line, at index 0.
    QVERIFY(log.indexOf(QStringLiteral("====== Запуск программы Приемник КЕЛ версия 2.08 -")) == 0);
    // Creation order of the tables as logged.
    const QStringList order = {"Создание таблицы журналов  system", "Создание таблицы журналов  operation",
                               "Создание таблицы объектов  objects", "Создание таблицы объектов  uoo",
                               "Создание таблицы объектов  keys", "Создание таблицы объектов  sms",
                               "Создание таблицы объектов  rpc_users"};
    // Each creation line must come after the previous one. last starts at -1, so the first line
    // only has to be present, and a missing line (indexOf gives -1) fails.
    int last = -1;
    for (const QString &line : order) {
        const int at = log.indexOf(line);
        QVERIFY2(at > last, qPrintable(line));
        last = at;
    }

    const QHash<QString, QString> expected = {
        {"system", "CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)"},
        {"operation", "CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,time INTEGER, message INTEGER, mesdata INTEGER, remark INTEGER)"},
        {"objects", "CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT, objtype INTEGER)"},
        {"uoo", "CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, enabled INTEGER, flags INTEGER, unique_num INTEGER, version INTEGER)"},
        {"keys", "CREATE TABLE keys (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER, key INTEGER,uid INTEGER, groupid INTEGER)"},
        {"sms", "CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)"},
        {"rpc_users", "CREATE TABLE rpc_users (login TEXT, pwd TEXT, fullname TEXT, permissions INTEGER, writesleft INTEGER, lastwrite INTEGER)"},
    };
    // Both files must be in WAL mode and hold exactly the expected CREATE statements: 2 tables in
    // the log file (system and operation) and 5 in the resource file. expected.value gives an
    // empty string for an unknown name, so any extra table fails the comparison.
    for (const QString &file : {logFile(), resourceFile()}) {
        Peek peek(file);
        QCOMPARE(peek.value("PRAGMA journal_mode").toString(), QStringLiteral("wal"));
        QSqlQuery q(peek.db());
        QVERIFY(q.exec("SELECT name, sql FROM sqlite_master"));
        int tables = 0;
        while (q.next()) {
            QCOMPARE(q.value(1).toString(), expected.value(q.value(0).toString()));
            ++tables;
        }
        QCOMPARE(tables, file == logFile() ? 2 : 5);
    }

    Peek peek(resourceFile());
    // Exactly one account is seeded from the configured password: login adminkel, a digest instead
    // of the plain text, null fullname and writesleft, and permissions stored as a one-byte blob.
    QCOMPARE(peek.value("SELECT COUNT(*) FROM rpc_users").toInt(), 1);
    QSqlQuery q(peek.db());
    QVERIFY(q.exec("SELECT login, pwd, fullname, permissions, writesleft FROM rpc_users"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("adminkel"));
    const QString pwd = q.value(1).toString();
    QVERIFY(RpcPasswordDigest::isDigest(pwd));
    QVERIFY(!pwd.contains(QStringLiteral("ecret")));
    QVERIFY(RpcPasswordDigest::matches(pwd, QStringLiteral("secret")));
    QVERIFY(!RpcPasswordDigest::matches(pwd, QStringLiteral("secret2")));
    QVERIFY(q.value(2).isNull());
    QCOMPARE(q.value(3).toByteArray(), QByteArray("\x7f"));
    QVERIFY(q.value(4).isNull());
    // The plain password must never reach the log.
    QCOMPARE(log.count(QStringLiteral("Secret")), 0);
}

void TestController::builtInAccountNeedsAPassword()
{
    LogCapture log;
    {
        Controller c;
        initialized(c);
    }
    // With no configured password, the missing setting key is logged exactly once and no account
    // is created.
    QCOMPARE(log.count(QStringLiteral("RpcAdminPassword")), 1);
    // A start on an empty store writes nothing to it.
    {
        QSettings user(QSettings::NativeFormat, QSettings::UserScope, "TARVEN", "KELReceiver");
        // With fallbacks off, allKeys() lists only this exact user store and not the
        // organisation-wide or system ones.
        user.setFallbacksEnabled(false);
        QVERIFY(user.allKeys().isEmpty());
    }
    {
        Peek peek(resourceFile());
        QCOMPARE(peek.value("SELECT COUNT(*) FROM rpc_users").toInt(), 0);
    }
    // An existing table is never seeded again.
    ControllerSandbox::setUser(QStringLiteral("Network/RpcAdminPassword"), QStringLiteral("x"));
    {
        Controller c;
        initialized(c);
    }
    Peek peek(resourceFile());
    QCOMPARE(peek.value("SELECT COUNT(*) FROM rpc_users").toInt(), 0);
}

void TestController::olderFileIsUpgradedOnce()
{
    {
        // Lays out the older schema: objects without objtype and uoo without version, with one row
        // each so the test can check that the data survives.
        Peek peek(resourceFile());
        peek.exec("CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT)");
        peek.exec("CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, enabled INTEGER, flags INTEGER, unique_num INTEGER)");
        peek.exec("INSERT INTO objects VALUES (5, 'Склад')");
        peek.exec("INSERT INTO uoo VALUES (100, 5, 1, 'true', 128, 77)");
    }
    LogCapture log;
    {
        Controller c;
        initialized(c);
    }
    // Each added column is logged exactly once.
    QCOMPARE(log.count(QStringLiteral("Обновление БД: добавлена колонка version в таблицу uoo")), 1);
    QCOMPARE(log.count(QStringLiteral("Обновление БД: добавлена колонка objtype в таблицу objects")), 1);
    {
        Peek peek(resourceFile());
        // Old values stay, and the added columns are NULL for the old rows.
        QCOMPARE(peek.value("SELECT name FROM objects WHERE card=5").toString(), QStringLiteral("Склад"));
        QVERIFY(peek.value("SELECT objtype FROM objects WHERE card=5").isNull());
        QCOMPARE(peek.value("SELECT unique_num FROM uoo WHERE code=100").toInt(), 77);
        QVERIFY(peek.value("SELECT version FROM uoo WHERE code=100").isNull());
    }
    // A second start on the upgraded file logs neither an upgrade nor a table creation, so the
    // schema check is repeatable.
    log.clear();
    {
        Controller c;
        initialized(c);
    }
    QCOMPARE(log.count(QStringLiteral("Обновление БД")), 0);
    QCOMPARE(log.count(QStringLiteral("Создание таблицы")), 0);
}

void TestController::olderAccountsTableKeepsItsRowsAsText()
{
    {
        Peek peek(resourceFile());
        // With INTEGER affinity, SQLite stores '123' as the integer 123, while 'oper' and the
        // digest string stay text.
        peek.exec("CREATE TABLE rpc_users (login INTEGER, pwd INTEGER, fullname INTEGER, "
                  "permissions INTEGER, writesleft INTEGER, lastwrite INTEGER)");
        peek.exec("INSERT INTO rpc_users VALUES ('oper', 'secret', 'Иванов', x'0306', 4, 5)");
        peek.exec("INSERT INTO rpc_users VALUES ('123', 'pbkdf2-sha256$1$c2FsdA==$ZGlnZXN0', NULL, x'7f', NULL, NULL)");
    }
    LogCapture log;
    {
        Controller c;
        initialized(c);
        // Under INTEGER affinity, "0123" would have become 123. After the upgrade to text, "0123"
        // and "123" exist side by side, and "00123" matches neither.
        QVERIFY(c.addNewRpcUser(QStringLiteral("0123"), QStringLiteral("x"), {6}, QStringLiteral("007")));
        QVERIFY(c.rpcUserExists(QStringLiteral("0123")));
        QVERIFY(c.rpcUserExists(QStringLiteral("123")));
        QVERIFY(!c.rpcUserExists(QStringLiteral("00123")));
    }
    QCOMPARE(log.count(QStringLiteral("Обновление БД: столбцы login, pwd и fullname таблицы rpc_users хранят текст")), 1);
    {
        Peek peek(resourceFile());
        // All three logins come out as text in insertion order. The other columns keep their
        // values: hex(x'0306') gives "0306", and appending writesleft 4 and lastwrite 5 gives
        // "030645".
        QCOMPARE(peek.value("SELECT count(*) FROM rpc_users").toInt(), 3);
        QCOMPARE(peek.value("SELECT group_concat(typeof(login)) FROM rpc_users").toString(),
                 QStringLiteral("text,text,text"));
        QCOMPARE(peek.value("SELECT group_concat(login, '|') FROM rpc_users").toString(),
                 QStringLiteral("oper|123|0123"));
        QCOMPARE(peek.value("SELECT fullname FROM rpc_users WHERE login='0123'").toString(), QStringLiteral("007"));
        QCOMPARE(peek.value("SELECT pwd FROM rpc_users WHERE login='oper'").toString(), QStringLiteral("secret"));
        QCOMPARE(peek.value("SELECT hex(permissions) || writesleft || lastwrite FROM rpc_users WHERE login='oper'")
                     .toString(),
                 QStringLiteral("030645"));
        // No table named rpc_users_old is left behind.
        QCOMPARE(peek.value("SELECT count(*) FROM sqlite_master WHERE name='rpc_users_old'").toInt(), 0);
    }
    log.clear();
    {
        Controller c;
        initialized(c);
    }
    QCOMPARE(log.count(QStringLiteral("Обновление БД")), 0);
}

void TestController::fileThatCannotBeUpgradedStopsTheStart()
{
    // A virtual table has no version column and cannot be altered: the
    // upgrade fails whoever runs the test (root ignores file modes).
    {
        Peek peek(resourceFile());
        peek.exec("CREATE VIRTUAL TABLE uoo USING fts5(code, card)");
    }
    LogCapture log;
    Controller c;
    QSignalSpy failed(&c, &Controller::notInitialized);
    QSignalSpy started(&c, &Controller::started);
    c.dataDir = sandbox.programDir();
    c.initialize();
    // notInitialized fires once and started never does. No QTimer child is left, so a failed start
    // schedules nothing.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(started.count(), 0);
    QVERIFY(!c.isInitialized());
    QVERIFY(!c.isRunning());
    // The upgrade error and the integrity error are each logged exactly once.
    QCOMPARE(log.count(QStringLiteral("ERROR: ошибка обновления таблицы (uoo.version) - ")), 1);
    QCOMPARE(log.count(QStringLiteral("ERROR: Ошибка проверки целостности файлов БД. Требуется ручное восстановление.")), 1);
    QVERIFY(c.findChildren<QTimer *>().isEmpty());
}

void TestController::corruptFileStopsTheStart()
{
    QFile junk(resourceFile());
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // 8192 bytes of 'x' carry no SQLite header, so either the open or the integrity check fails.
    junk.write(QByteArray(8192, 'x'));
    junk.close();
    LogCapture log;
    Controller c;
    QSignalSpy failed(&c, &Controller::notInitialized);
    c.dataDir = sandbox.programDir();
    c.initialize();
    QCOMPARE(failed.count(), 1);
    QVERIFY(!c.isInitialized());
    // Either message is accepted, because the failure can surface at the open or at the check.
    QVERIFY(log.count(QStringLiteral("ERROR: Ошибка проверки целостности файлов БД.")) == 1
            || log.count(QStringLiteral("ERROR: Ошибка открытия файла БД ресурсов")) == 1);
    // The resource journal mode is reported as DEFAULT exactly once instead of wal.
    QCOMPARE(log.count(QStringLiteral("Режим журналирования БД ресурсов выставлен в  DEFAULT")), 1);
}

void TestController::unopenableJournalStopsBeforeTheResources()
{
    // A program "directory" that is a file: nothing can be opened in it.
    const QString notADir = sandbox.programDir() + "/file";
    QFile f(notADir);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    LogCapture log;
    Controller c;
    QSignalSpy failed(&c, &Controller::notInitialized);
    c.dataDir = notADir;
    c.initialize();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(log.count(QStringLiteral("ERROR: Ошибка открытия файла БД журналов")), 1);
    // The log file is opened first, and its failure ends initialisation. No resource-file line is
    // logged at all, and resourceDb stays invalid.
    QCOMPARE(log.count(QStringLiteral("БД ресурсов")), 0);
    QVERIFY(!c.resourceDb.isValid());
}

void TestController::readOnlyDirectory()
{
    // Root bypasses file modes, so the directory would still be writable.
    if (geteuid() == 0)
        QSKIP("file modes do not bind root");
    // Owner read and execute only: the directory can be listed, but nothing can be created in it.
    QVERIFY(QFile::setPermissions(sandbox.programDir(), QFile::ReadOwner | QFile::ExeOwner));
    LogCapture log;
    {
        Controller c;
        QSignalSpy failed(&c, &Controller::notInitialized);
        c.dataDir = sandbox.programDir();
        c.initialize();
        QCOMPARE(failed.count(), 1);
    }
    // Write permission is given back so the sandbox directory can be reset or removed afterwards.
    QFile::setPermissions(sandbox.programDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(log.count(QStringLiteral("ERROR: Ошибка открытия файла БД журналов")), 1);
}

void TestController::startAndStopOrder()
{
    Controller c;
    initialized(c);
    // Stopped first so the capture and the spies see only the start below.
    c.stop();
    LogCapture log;
    QSignalSpy started(&c, &Controller::started);
    QSignalSpy stopped(&c, &Controller::stopped);
    // Backup settings must be set before start(), which logs them after the start line.
    c.enableBackup = true;
    c.backupPath = QStringLiteral("/srv/backup");
    c.start();
    QVERIFY(c.isRunning());
    QCOMPARE(started.count(), 1);
    // Components (and worker threads) log their own lines around these two.
    const int first = log.indexOf(QStringLiteral("Старт главного контроллера..."));
    const int backup = log.indexOf(QStringLiteral("Резервирование БД включено, путь:  /srv/backup"));
    QVERIFY(first >= 0);
    QVERIFY(backup > first);

    // One queued line is left in place to show that stop() keeps the queue.
    c.enqueuePcnMessage("line");
    log.clear();
    c.stop();
    QVERIFY(!c.isRunning());
    QCOMPARE(stopped.count(), 1);
    QVERIFY(log.indexOf(QStringLiteral("Остановка приемника...")) >= 0);
    // Waiting station lines survive the stop; they go out after the next start.
    QCOMPARE(c.pcnQueueSize(), 1);
}

void TestController::doubleStartStartsOnce()
{
    Controller c;
    initialized(c);
    QSignalSpy started(&c, &Controller::started);
    LogCapture log;
    // initialize() has already started it, so a second start only logs the error. It emits nothing
    // and writes no start line.
    c.start();
    QCOMPARE(started.count(), 0);
    QCOMPARE(log.count(QStringLiteral("ERROR: Cant start already running controller")), 1);
    QCOMPARE(log.count(QStringLiteral("Старт главного контроллера")), 0);
}

void TestController::stopWhenStoppedDoesNothing()
{
    // A never-initialised Controller emits nothing on stop.
    Controller fresh;
    QSignalSpy freshStopped(&fresh, &Controller::stopped);
    fresh.stop();
    QCOMPARE(freshStopped.count(), 0);

    Controller c;
    initialized(c);
    c.stop();
    QSignalSpy stopped(&c, &Controller::stopped);
    // A second stop after a stop is silent too.
    c.stop();
    QCOMPARE(stopped.count(), 0);
}

void TestController::restartStopsThenStartsAfterTheDelay()
{
    Controller c;
    // The default restart delay is 3000 ms.
    QCOMPARE(c.restartDelay(), 3000);
    initialized(c);
    c.setRestartDelay(200);
    QSignalSpy started(&c, &Controller::started);
    QSignalSpy stopped(&c, &Controller::stopped);
    QElapsedTimer timer;
    timer.start();
    // restart() stops synchronously and schedules the start. QTRY_COMPARE runs the event loop
    // until the delayed start arrives. The 190 ms bound leaves 10 ms of slack under the 200 ms
    // delay for timer precision.
    c.restart();
    QCOMPARE(stopped.count(), 1);
    QCOMPARE(started.count(), 0);
    QVERIFY(!c.isRunning());
    QTRY_COMPARE(started.count(), 1);
    QVERIFY(timer.elapsed() >= 190);
    QVERIFY(c.isRunning());

    // Started by hand meanwhile: the delayed start starts nothing a second time.
    c.restart();
    c.start();
    QCOMPARE(started.count(), 2);
    // Waiting past the 200 ms delay shows that the pending start found the Controller running and
    // did nothing.
    QTest::qWait(300);
    QCOMPARE(started.count(), 2);
}

void TestController::restartOfUninitialisedDoesNothing()
{
    Controller c;
    c.setRestartDelay(10);
    QSignalSpy started(&c, &Controller::started);
    QSignalSpy stopped(&c, &Controller::stopped);
    // A Controller that was never initialised neither stops nor starts later. The 50 ms wait
    // covers the 10 ms delay.
    c.restart();
    QTest::qWait(50);
    QCOMPARE(started.count(), 0);
    QCOMPARE(stopped.count(), 0);
}

void TestController::toggleSwitches()
{
    Controller c;
    initialized(c);
    // toggle() stops a running Controller and starts a stopped one.
    c.toggle();
    QVERIFY(!c.isRunning());
    c.toggle();
    QVERIFY(c.isRunning());
}

void TestController::heldJournalRecordsSurviveShutdown()
{
    {
        Controller c;
        initialized(c);
        QVERIFY(c.guard);
        // Held by the guard layer until its next 300 ms flush, which never
        // comes: the Controller goes first.
        c.guard->logEvent(77, 3, 407, QByteArray(), QStringLiteral("held"));
        QCOMPARE(c.guard->pendingLogMessages().size(), 1);
    }
    // A separate connection on the log file after the Controller is gone. The held record must
    // have been written while the Controller was being destroyed.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(logFile());
    QVERIFY(db.open());
    {
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("SELECT card, uoo, message, remark FROM operation")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toUInt(), 77u);
        QCOMPARE(query.value(1).toUInt(), 3u);
        QCOMPARE(query.value(2).toUInt(), 407u);
        QCOMPARE(query.value(3).toString(), QStringLiteral("held"));
        QVERIFY(!query.next());
    }
    db.close();
    // The handle is cleared before removeDatabase so that no QSqlDatabase still refers to the
    // connection.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

void TestController::queueRefusesEmptyLines()
{
    Controller c;
    // No initialisation is needed, because the queue works on a bare Controller. An empty line is
    // refused and not stored.
    QVERIFY(c.enqueuePcnMessage("a"));
    QVERIFY(!c.enqueuePcnMessage(QByteArray()));
    QCOMPARE(c.pcnQueueSize(), 1);
}

void TestController::queueKeepsAtMost5001()
{
    Controller c;
    for (int i = 0; i < 5000; ++i)
        QVERIFY(c.enqueuePcnMessage(QByteArray::number(i)));
    LogCapture log;
    QVERIFY(c.enqueuePcnMessage("5000"));
    QCOMPARE(c.pcnQueueSize(), 5001);
    QCOMPARE(log.lines().size(), 0);
    QVERIFY(c.enqueuePcnMessage("new"));
    QCOMPARE(c.pcnQueueSize(), 5001);
    QCOMPARE(log.count(QStringLiteral("Очередь сообщений ПЦН переполнена")), 1);
    QByteArray first;
    QVERIFY(c.takePcnMessage(&first));
    QCOMPARE(first, QByteArray("1"));
    QCOMPARE(c.pcnQueue.last(), QByteArray("new"));
}

void TestController::takeFromEmptyQueue()
{
    Controller c;
    QByteArray out("untouched");
    // An empty queue returns false and leaves the output argument as it was.
    QVERIFY(!c.takePcnMessage(&out));
    QCOMPARE(out, QByteArray("untouched"));
}

void TestController::pcnProtocolChoice()
{
    Controller c;
    // Without protocol objects every choice is null; out of range always is.
    for (int type = 0; type <= 5; ++type) {
        c.pcnProtocolType = quint8(type);
        QVERIFY(!c.pcnProtocol());
    }
    QVERIFY(!c.protocol(0));
    QVERIFY(!c.protocol(9));
}

void TestController::remotePushesWithoutServerAreSilent()
{
    Controller c;
    LogCapture log;
    // With no rpcControllerObject and no guard layer, pushes do nothing and lookups report
    // absence. sendToLog writes one debug line formatted as login, code and source, here "[RPC]
    // [oper] 110 guard", and the message text "ignored" does not appear.
    c.notifyUooState(5);
    c.notifyUooRemoved(5, 7);
    QVERIFY(!c.uooExists(5));
    QVERIFY(!c.changeUooGuardState(5));
    QVERIFY(c.getUooDescriptors().isEmpty());
    c.sendToLog(QStringLiteral("oper"), QStringLiteral("ignored"), 110, QStringLiteral("guard"));
    const QList<LogLine> lines = log.messages();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(int(lines.at(0).type), int(QtDebugMsg));
    QCOMPARE(lines.at(0).text, QStringLiteral("[RPC] [oper] 110 guard"));
    QCOMPARE(Controller::currentRpcAuthManager(), nullptr);
}

QTEST_MAIN(TestController)
#include "tst_controller.moc"
