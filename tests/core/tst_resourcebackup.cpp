/*
 * Tests ResourceBackup::run, which copies the live resource database into a backup folder as
 * kel_resource.db. From the copy it replaces, run also keeps one copy named after the Monday of
 * the current week. The file also tests the Controller's backup that rotateLogs starts on a
 * worker. init gives each test a fresh sandbox, an empty backup folder and an initialized
 * Controller whose live database holds one object, so a copy's row count shows which state it was
 * taken from. Helpers check copies with SQLite, write to the live file from a second thread,
 * record disk syncs and pin the clock.
 */
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

#include <unistd.h>

#include "controllertestsupport.h"
#include "core/controller.h"
#include "core/disksync.h"
#include "core/kelclock.h"
#include "core/resourcebackup.h"
#include "manualclock.h"

namespace {

QString integrity(const QString &file, int *rows = nullptr)
{
    const QString name = QStringLiteral("check_%1").arg(quintptr(&file));
    QString result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        if (q.exec("PRAGMA integrity_check") && q.next())
            result = q.value(0).toString();
        if (rows && q.exec("SELECT COUNT(*) FROM objects") && q.next())
            *rows = q.value(0).toInt();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

// Writes rows into the live database every few milliseconds from a thread
// of its own, as the storage workers do.
class Writer : public QThread
{
public:
    explicit Writer(const QString &file) : m_file(file) {}
    // Polled between batches; set it, then call wait(), to stop the thread.
    std::atomic<bool> stopFlag{false};
    // Rows committed so far, raised by 20 after each batch; the test waits on this before backing
    // up.
    std::atomic<int> written{0};

protected:
    void run() override
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "writer");
            db.setDatabaseName(m_file);
            db.open();
            QSqlQuery q(db);
            // WAL mode keeps recent writes in the -wal file beside the database, so a backup has
            // to cope with a file in that state.
            q.exec("PRAGMA journal_mode=WAL");
            // Card numbers start at 1000, clear of card 1 that init adds.
            int card = 1000;
            while (!stopFlag) {
                // Twenty inserts per transaction with a 2 ms pause keep commits frequent for as
                // long as a backup runs.
                db.transaction();
                for (int i = 0; i < 20; ++i) {
                    q.prepare("INSERT INTO objects (card, name, objtype) VALUES (?, ?, 0)");
                    q.addBindValue(card++);
                    q.addBindValue(QString(200, QChar('x')));
                    q.exec();
                }
                db.commit();
                written += 20;
                QThread::msleep(2);
            }
            db.close();
        }
        // The name can be removed only after the connection's handles have gone out of scope.
        QSqlDatabase::removeDatabase("writer");
    }

private:
    QString m_file;
};

// Returns empty bytes for a file that can't be opened, so a missing file compares unequal to any
// non-empty copy.
QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Records the syncs of a backup together with what the backup folder holds
// at each, and fails them on request.
class RecordingSync : public DiskSync
{
public:
    // Installs itself as the current DiskSync and clears it on destruction, so it must be created
    // before the run it records and must outlive that run.
    explicit RecordingSync(const QString &folder) : m_folder(folder) { DiskSync::setCurrent(this); }
    ~RecordingSync() override { DiskSync::setCurrent(nullptr); }

    bool failFile = false;
    QStringList events;

    bool syncFile(const QString &path, QString *error) override
    {
        // A temporary .part copy is logged as part, since its name varies, together with the
        // folder's state at that moment.
        events << QStringLiteral("file %1 %2").arg(QFileInfo(path).fileName().endsWith(".part") ? "part" : path, state());
        // With failFile set, the sync reports an I/O error text and the real sync is skipped.
        if (failFile) {
            *error = QStringLiteral("Input/output error");
            return false;
        }
        return DiskSync::syncFile(path, error);
    }
    bool syncFolder(const QString &path, QString *error) override
    {
        // The backup folder is logged as backup; any other folder is logged by its full path.
        events << QStringLiteral("folder %1 %2").arg(QDir(path) == QDir(m_folder) ? "backup" : path, state());
        return DiskSync::syncFolder(path, error);
    }

private:
    // Whether a temporary copy is there, the files of the folder otherwise.
    QString state() const
    {
        // QDir sorts by name by default, so the joined list is stable across runs.
        const QStringList files = QDir(m_folder).entryList(QDir::Files);
        return files.filter(".part").isEmpty() ? files.join(',') : QStringLiteral("part present");
    }
    QString m_folder;
};

class FixedClock : public KelClock
{
public:
    // The Unix time handed out. monotonicMs stays 0, so no time passes by that measure.
    quint32 now = 0;
    quint32 unixTime() const override { return now; }
    qint64 monotonicMs() const override { return 0; }
};

} // namespace

class TestResourceBackup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void weeklyName_data();
    void weeklyName();
    void backupOfADatabaseBeingWritten();
    void weeklyCopyComesFromThePreviousBackup();
    void programDirectoryIsRefused_data();
    void programDirectoryIsRefused();
    void missingFolderIsRefused();
    void rotationRunsTheBackupOffTheGuiThread();
    void sourceWithoutResourceTablesLeavesTheBackup_data();
    void sourceWithoutResourceTablesLeavesTheBackup();
    void copyIsSyncedBeforeTheRenameAndTheFolderAfter();
    void failedSyncKeepsThePreviousBackup();
    void leftoverTemporaryCopiesAreRemoved();
    void rotationReportsLastingFailureOnceAndTheRecovery();

private:
    QString live() const { return sandbox.programDir() + "/kel_resource.db"; }
    QString backupDir() const { return sandbox.path("backup"); }

    ControllerSandbox sandbox;
    Controller *c = nullptr;
};

// sandbox.reset comes first so the Controller starts on an empty program directory. The one object
// added makes every good copy hold at least one row.
void TestResourceBackup::init()
{
    sandbox.reset();
    QDir(backupDir()).removeRecursively();
    QDir().mkpath(backupDir());
    c = new Controller;
    c->dataDir = sandbox.programDir();
    c->initialize();
    QVERIFY(c->isInitialized());
    QVERIFY(c->addNewObject(1, "first", 0));
}

void TestResourceBackup::cleanup()
{
    delete c;
    c = nullptr;
    // Clears any clock a test installed, so the next test runs on the default one.
    KelClock::setCurrent(nullptr);
}

// The name gives the Monday of the day's week as day_month_year, with two-digit day and month.
// Wednesday, Monday and Sunday of one week share a name. A first of January falling on a Wednesday
// gives the Monday two days before, in the previous year.
void TestResourceBackup::weeklyName_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("name");
    QTest::newRow("wednesday") << QDate(2024, 3, 6) << "kel_resource_04_03_2024.db";
    QTest::newRow("monday") << QDate(2024, 3, 4) << "kel_resource_04_03_2024.db";
    QTest::newRow("sunday") << QDate(2024, 3, 10) << "kel_resource_04_03_2024.db";
    QTest::newRow("across a year") << QDate(2025, 1, 1) << "kel_resource_30_12_2024.db";
}

void TestResourceBackup::weeklyName()
{
    QFETCH(QDate, day);
    QFETCH(QString, name);
    QCOMPARE(ResourceBackup::weeklyName(day), name);
}

void TestResourceBackup::backupOfADatabaseBeingWritten()
{
    Writer writer(live());
    writer.start();
    // Backing up starts only once over a hundred rows are committed, so every round copies a
    // database under write.
    QTRY_VERIFY(writer.written > 100);
    for (int round = 0; round < 5; ++round) {
        // Every round uses the same day, so the first round leaves only the latest copy and the
        // second adds the weekly one from it.
        QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
        int rows = 0;
        QCOMPARE(integrity(backupDir() + "/kel_resource.db", &rows), QStringLiteral("ok"));
        QVERIFY(rows >= 1);
        // Lets the writer commit more rows between rounds.
        QTest::qWait(20);
    }
    writer.stopFlag = true;
    writer.wait();
    // No temporary file is left behind.
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), (QStringList{"kel_resource.db", "kel_resource_04_03_2024.db"}));
    QCOMPARE(integrity(live()), QStringLiteral("ok"));
}

void TestResourceBackup::weeklyCopyComesFromThePreviousBackup()
{
    LogCapture log;
    // The first backup has no earlier copy to keep, so no weekly file appears.
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), QStringList{"kel_resource.db"});

    QVERIFY(c->addNewObject(2, "second", 0));
    // On the next day, the weekly copy is taken from the one-row backup before the latest is
    // replaced by the two-row live state.
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 7)));
    int weeklyRows = 0, latestRows = 0;
    QCOMPARE(integrity(backupDir() + "/kel_resource_04_03_2024.db", &weeklyRows), QStringLiteral("ok"));
    QCOMPARE(integrity(backupDir() + "/kel_resource.db", &latestRows), QStringLiteral("ok"));
    QCOMPARE(weeklyRows, 1);
    QCOMPARE(latestRows, 2);
    QCOMPARE(log.count("Создана недельная копия БД ресурсов. Имя файла: "), 1);

    // Later in the same week the weekly copy stays as it was.
    QVERIFY(c->addNewObject(3, "third", 0));
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 10)));
    QCOMPARE(integrity(backupDir() + "/kel_resource_04_03_2024.db", &weeklyRows), QStringLiteral("ok"));
    QCOMPARE(weeklyRows, 1);
    QCOMPARE(log.count("Создана недельная копия"), 1);
}

void TestResourceBackup::programDirectoryIsRefused_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("same path") << "same";
    QTest::newRow("trailing slash") << "slash";
    QTest::newRow("symlink") << "link";
    QTest::newRow("dot segments") << "dots";
    // Another folder whose kel_resource.db is the live file itself.
    QTest::newRow("hard link to the live database") << "hardlink";
}

// Each variant names the program folder or its database another way, and every one must be
// refused. The variants are a trailing slash, a symlink to the folder, a path through .. and .
// that leads back into it, and a folder whose kel_resource.db is a hard link made with POSIX
// link(), which returns 0 on success.
void TestResourceBackup::programDirectoryIsRefused()
{
    QFETCH(QString, how);
    QString target = sandbox.programDir();
    if (how == "slash")
        target += "/";
    if (how == "dots")
        target = sandbox.programDir() + "/../program/.";
    if (how == "link") {
        target = sandbox.path("link");
        QFile::remove(target);
        QVERIFY(QFile::link(sandbox.programDir(), target));
    }
    if (how == "hardlink") {
        target = sandbox.path("linked");
        QDir(target).removeRecursively();
        QVERIFY(QDir().mkpath(target));
        QCOMPARE(::link(QFile::encodeName(live()).constData(),
                        QFile::encodeName(target + "/kel_resource.db").constData()), 0);
    }
    LogCapture log;
    // A refusal must log the error once and leave the live database whole, with its object still
    // present.
    QVERIFY(!ResourceBackup::run(live(), target, sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов"), 1);
    QVERIFY(c->objectAlreadyExists(1));
    QCOMPARE(integrity(live()), QStringLiteral("ok"));

    // The Controller's own entry checks it at every backup too.
    QVERIFY(!c->backupResourceDB(target));
    QVERIFY(c->objectAlreadyExists(1));
}

void TestResourceBackup::missingFolderIsRefused()
{
    LogCapture log;
    // A folder that doesn't exist is refused with its own log line rather than created.
    QVERIFY(!ResourceBackup::run(live(), sandbox.path("nowhere"), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов: указанный путь не доступен"), 1);
}

void TestResourceBackup::rotationRunsTheBackupOffTheGuiThread()
{
    FixedClock clock;
    // The pinned time puts the Controller's backups in the week whose weekly name is checked at
    // the end.
    clock.now = QDateTime(QDate(2024, 3, 6), QTime(12, 0)).toSecsSinceEpoch();
    KelClock::setCurrent(&clock);

    c->enableBackup = true;
    // With backups on but no path set, rotateLogs starts nothing: no backup is running and the
    // folder stays empty.
    c->backupPath = QString();
    c->rotateLogs();
    QVERIFY(!c->isBackupRunning());
    QVERIFY(QDir(backupDir()).entryList(QDir::Files).isEmpty());

    c->backupPath = backupDir();
    // waitForBackup blocks until the worker is done, so the copy can be checked at once.
    c->rotateLogs();
    c->waitForBackup();
    QCOMPARE(integrity(backupDir() + "/kel_resource.db"), QStringLiteral("ok"));
    // This third rotation is the one that creates the weekly file from the second run's copy. The
    // file must exist after delete c, which therefore has to wait for the run to finish.
    c->rotateLogs();
    // The Controller's destruction waits for a running backup.
    delete c;
    c = nullptr;
    QVERIFY(QFile::exists(backupDir() + "/kel_resource_04_03_2024.db"));
}

void TestResourceBackup::sourceWithoutResourceTablesLeavesTheBackup_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("missing") << "missing";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("database of other tables") << "foreign";
    QTest::newRow("not a database") << "junk";
}

void TestResourceBackup::sourceWithoutResourceTablesLeavesTheBackup()
{
    QFETCH(QString, source);
    // A good backup is made first; its bytes are what the failing run must leave untouched.
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    const QByteArray good = contents(backupDir() + "/kel_resource.db");

    // The Controller keeps its connection to the file that is now unlinked.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(live() + QLatin1String(suffix));
    // The live file is replaced by an empty file, by 4096 bytes that are not SQLite, or by a
    // database holding an unrelated table; the missing case leaves nothing there.
    if (source == "empty" || source == "junk") {
        QFile file(live());
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (source == "junk")
            file.write(QByteArray(4096, 'j'));
    }
    if (source == "foreign") {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
        db.setDatabaseName(live());
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec("CREATE TABLE notes (text TEXT)"));
        db.close();
    }
    // Runs for every row. For the foreign case it follows the end of the db handle's scope, so the
    // connection is unused when it is removed.
    QSqlDatabase::removeDatabase("foreign");

    LogCapture log;
    // A later day of the week: not even the weekly copy is made.
    QVERIFY(!ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 7)));
    QCOMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов: "), 1);
    // Neither a weekly copy nor a temporary file is added, and the latest copy keeps its bytes and
    // its single row.
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), QStringList{"kel_resource.db"});
    QVERIFY(contents(backupDir() + "/kel_resource.db") == good);
    int rows = 0;
    QCOMPARE(integrity(backupDir() + "/kel_resource.db", &rows), QStringLiteral("ok"));
    QCOMPARE(rows, 1);
    // The run neither creates nor deletes the source.
    QCOMPARE(QFile::exists(live()), source != "missing");
}

void TestResourceBackup::copyIsSyncedBeforeTheRenameAndTheFolderAfter()
{
    // A first run outside the recorder leaves a backup to replace, so the recorded run also makes
    // the weekly copy.
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    RecordingSync sync(backupDir());
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 7)));
    // Exactly two syncs are expected, in this order. First the file sync, while the .part file is
    // present; then the folder sync after the rename, when the folder holds the latest and weekly
    // copies and no .part.
    QCOMPARE(sync.events, QStringList({"file part part present",
                                       "folder backup kel_resource.db,kel_resource_04_03_2024.db"}));
}

void TestResourceBackup::failedSyncKeepsThePreviousBackup()
{
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    const QByteArray good = contents(backupDir() + "/kel_resource.db");
    QVERIFY(c->addNewObject(2, "second", 0));
    RecordingSync sync(backupDir());
    sync.failFile = true;
    LogCapture log;
    // Runs on the same day as the first run. The failed file sync must fail the run, log the error
    // prefix and the error text once each, and keep the old latest bytes.
    QVERIFY(!ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(log.countStarting("ERROR: Невозможно создать резервную копию БД ресурсов: "), 1);
    QCOMPARE(log.count("Input/output error"), 1);
    QVERIFY(contents(backupDir() + "/kel_resource.db") == good);
    // The unsynced copy is not left behind.
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), QStringList({"kel_resource.db", "kel_resource_04_03_2024.db"}));
}

void TestResourceBackup::leftoverTemporaryCopiesAreRemoved()
{
    // What a backup killed before its rename leaves, and files of others.
    for (const char *name : {"kel_resource.a1B2c3.part", "kel_resource.Zz9yX8.part", "notes.part", "kel_resource.txt"}) {
        QFile file(backupDir() + "/" + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(65536, 'p'));
    }
    // Only .part files named kel_resource.<something>.part are removed, while notes.part and
    // kel_resource.txt are kept. With no earlier backup, no weekly copy appears.
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files),
             QStringList({"kel_resource.db", "kel_resource.txt", "notes.part"}));
}

void TestResourceBackup::rotationReportsLastingFailureOnceAndTheRecovery()
{
    ManualClock clock(QDateTime(QDate(2024, 3, 6), QTime(12, 0)).toSecsSinceEpoch());
    const QString failed = "ERROR: Резервное копирование БД ресурсов не выполняется, неудачных попыток подряд:";
    const QString resumed = "Резервное копирование БД ресурсов возобновлено, неудачных попыток перед этим:";
    LogCapture log;
    c->enableBackup = true;
    c->backupPath = sandbox.path("not yet");
    // Each call runs a rotation, waits for its worker and then handles pending events, so anything
    // the finished backup posts to this thread is processed before the checks.
    auto backupOnce = [this]() {
        c->rotateLogs();
        c->waitForBackup();
        QCoreApplication::processEvents();
    };
    // Three failures five minutes apart each log the path error, but the lasting-failure message
    // comes only once, at the first failure, with count 1.
    for (int round = 0; round < 3; ++round) {
        backupOnce();
        clock.advanceMs(300000);
    }
    QTRY_COMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов: указанный путь не доступен"), 3);
    QCOMPARE(log.countStarting(QtCriticalMsg, failed), 1);
    QCOMPARE(log.countStarting(failed + " 1"), 1);

    // An hour on, a failure that lasts is told again with its count.
    clock.advanceMs(Controller::BackupFailureWarningIntervalMs);
    // Once the warning interval has passed, the fourth failure repeats the message, now with count
    // 4.
    backupOnce();
    QTRY_COMPARE(log.countStarting(failed), 2);
    QCOMPARE(log.countStarting(failed + " 4"), 1);

    // Creating the folder lets the next run succeed. The recovery is logged once, with the four
    // failures before it, and the later successes log nothing new.
    QVERIFY(QDir().mkpath(sandbox.path("not yet")));
    backupOnce();
    QTRY_COMPARE(log.countStarting(resumed), 1);
    QCOMPARE(log.countStarting(resumed + " 4"), 1);
    backupOnce();
    backupOnce();
    QCOMPARE(log.countStarting(resumed), 1);
    QCOMPARE(log.countStarting(failed), 2);

    // A new failure after the recovery is told at once.
    QVERIFY(QDir(sandbox.path("not yet")).removeRecursively());
    // The failure count goes from two to three at the first failure after recovery, without
    // waiting for the interval.
    backupOnce();
    QTRY_COMPARE(log.countStarting(failed), 3);
}

QTEST_MAIN(TestResourceBackup)
#include "tst_resourcebackup.moc"
