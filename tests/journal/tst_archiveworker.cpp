/*
 * Tests ArchiveWorker, which moves journal rows older than a day from the live SQLite journal into
 * a current archive file, renames that file under a dated name once its time span grows too wide,
 * clears it, and loads archive rows into a model. Each case builds a fresh Controller with a
 * journal database and two BaseLogModel instances through setUp, starts the worker via
 * startWorker, and calls its slots with blocking queued calls so files can be checked as soon as a
 * call returns. Helpers open archive files on a separate "probe" connection to count, read, write
 * or hash them without the worker. Failure cases check LogCapture warnings, the progress and
 * failure signals, and that a sentinel row placed in the archive model survives a failed load.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

#include "core/controller.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journalfixture.h"
#include "logcapture.h"

using namespace JournalFixture;

typedef QList<int> IntList;

namespace {

// Compares every stored field except id, so a row can be matched in a file that numbers it
// differently; in markLeftAfterJournalDeleteLosesNothing, rows with journal ids 1 to 3 end up at
// archive positions 4 to 6.
bool sameFields(const KelLogMessage &a, const KelLogMessage &b)
{
    return a.card == b.card && a.uoo == b.uoo && a.time == b.time && a.message == b.message
        && a.mesdata == b.mesdata && a.remark == b.remark;
}

// Opens an archive file on a connection of the test's own for one look.
template <typename F>
auto withFile(const QString &path, F f) -> decltype(f(QSqlDatabase()))
{
    QSqlDatabase db = openDatabase(QStringLiteral("probe"), path, false);
    auto result = f(db);
    // The local handle is dropped before closeDatabase so that no copy of the "probe" connection
    // is still alive when it is closed; the lambda's own copy has already gone out of scope once f
    // returned.
    db = QSqlDatabase();
    closeDatabase(QStringLiteral("probe"));
    return result;
}

int archiveCount(const QString &path)
{
    // Counts the rows of the operation table in the file at path.
    return withFile(path, [](QSqlDatabase db) { return countRows(db, "operation"); });
}

QList<KelLogMessage> readArchive(const QString &path)
{
    return withFile(path, [](QSqlDatabase db) { return readJournal(db); });
}

bool writeArchive(const QString &path, const QList<KelLogMessage> &records)
{
    // Gives the file the same tables as the journal before inserting, so the worker reads it as it
    // would read one of its own archives.
    return withFile(path, [&](QSqlDatabase db) {
        return createJournalTables(db) && insertJournalRows(db, records);
    });
}

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    // Returns an empty array when the file cannot be opened, so a missing file hashes the same
    // before and after a load, which badFiles relies on for its "missing" row.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Builds a row with a fixed uoo of 3 and a one-byte mesdata; id and remark keep their defaults,
// and the database assigns the id on insert.
KelLogMessage row(quint32 card, quint16 code, quint32 time)
{
    KelLogMessage r;
    r.card = card;
    r.message = code;
    r.time = time;
    r.uoo = 3;
    r.mesdata = QByteArray::fromHex("01");
    return r;
}

} // namespace

class TestArchiveWorker : public StorageWorkerCase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void movesInBatchesOf30000();
    void movesExactlyTheSelectedRows();
    void timerDrivesMoves();
    void lockedJournalLosesNothing();
    void damagedJournalMovesNothing();
    void killAfterArchiveCommitCopiesOnce();
    void markLeftAfterJournalDeleteLosesNothing();
    void stoppedReceiverMovesNothing();
    void rotation_data();
    void rotation();
    void rotationReadsIntervalUnderSettingsLock();
    void nameClashKeepsCurrentArchive();
    void clearing();
    void loadProgress_data();
    void loadProgress();
    void loadConditions();
    void currentArchiveRecognisedByPath();
    void badFiles_data();
    void badFiles();
    void damagedPageShowsNothing_data();
    void damagedPageShowsNothing();

private:
    // journalOptions are passed to openDatabase as the journal connection's options;
    // lockedJournalLosesNothing uses them to shorten the busy timeout.
    void setUp(const QString &journalOptions = QString());
    void call(const char *slot);
    QList<int> progressOf(const std::function<void()> &load);
    // The path at which the worker is expected to keep its current archive, under the base
    // directory set in setUp.
    QString currentPath() const { return dir->filePath("arc_pcn_logs/kel_current.arc"); }

    BaseLogModel *live = nullptr;
    BaseLogModel *archive = nullptr;
    ArchiveWorker *worker = nullptr;
    // Set in init to one day before the fixture clock. Rows timed strictly before it are the ones
    // a move is expected to take; a row timed exactly at it stays.
    quint32 limit = 0;
};

void TestArchiveWorker::initTestCase()
{
    // UTC with tzset makes the dated names of rotated archives independent of the machine's zone,
    // so rotation_data can spell them out.
    qputenv("TZ", "UTC");
    tzset();
}

void TestArchiveWorker::init()
{
    QVERIFY(beginCase());
    limit = clock.now - 86400;
}

void TestArchiveWorker::cleanup()
{
    // Closes the journal connection and the one lockedJournalLosesNothing opens, then clears the
    // worker pointer so no later case sees a stale one.
    endCase({"kel_log", "locker"});
    worker = nullptr;
}

void TestArchiveWorker::setUp(const QString &journalOptions)
{
    controller.reset(new Controller);
    controller->logDb = openDatabase("kel_log", dir->filePath("kel_log.db"), true, journalOptions);
    QVERIFY(createJournalTables(controller->logDb));
    live = new BaseLogModel(controller.data(), controller.data());
    live->setTimeLimit(1);
    archive = new BaseLogModel(controller.data(), controller.data());
    controller->mainLogModel = live;
    controller->archiveLogModel = archive;
    // Both lifecycle flags are set; stoppedReceiverMovesNothing clears the second one and expects
    // moves and rotation to stop.
    controller->setLifecycleFlags(true, true);

    worker = new ArchiveWorker(controller.data());
    worker->setBaseDirectory(dir->path());
    // Hour-long intervals keep the timers from firing during a case, so moves happen only through
    // call(); timerDrivesMoves shortens the first interval instead.
    worker->setTimerIntervals(3600000, 3600000);
    thread = startWorker(worker);
}

void TestArchiveWorker::call(const char *slot)
{
    // The slot runs on the worker's thread while this thread waits for it to finish, so files can
    // be checked right afterwards. The worker must live on another thread, or the call deadlocks.
    QVERIFY(QMetaObject::invokeMethod(worker, slot, Qt::BlockingQueuedConnection));
}

QList<int> TestArchiveWorker::progressOf(const std::function<void()> &load)
{
    // QSignalSpy records through a direct connection, so every emission made on the worker's
    // thread during a blocking call is captured by the time load returns.
    QSignalSpy spy(worker, &ArchiveWorker::arcLogLoadingProgress);
    load();
    QList<int> sent;
    for (const QList<QVariant> &args : qAsConst(spy))
        sent << args.at(0).toInt();
    return sent;
}

void TestArchiveWorker::movesInBatchesOf30000()
{
    setUp();
    const QList<KelLogMessage> old = makeRecords(70000, limit - 100000);
    QVERIFY(insertJournalRows(controller->logDb, old));
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(100, clock.now - 60)));

    // Each pair is archive rows, then journal rows, after one more call. Starting from 70000 old
    // rows plus 100 recent ones, each call moves at most 30000: 30000/40100, 60000/10100, then the
    // last 10000 gives 70000/100. A fourth call finds nothing left to move.
    const int expected[][2] = {{30000, 40100}, {60000, 10100}, {70000, 100}, {70000, 100}};
    for (const auto &pass : expected) {
        call("checkPcnLogFlush");
        QCOMPARE(archiveCount(currentPath()), pass[0]);
        QCOMPARE(countRows(controller->logDb, "operation"), pass[1]);
    }
    const QList<KelLogMessage> archived = readArchive(currentPath());
    // The journal was empty before the insert, so the old rows had ids 1 to 70000, and the archive
    // keeps those ids.
    for (int i = 0; i < old.size(); ++i) {
        QCOMPARE(archived.at(i).id, i + 1);
        QVERIFY(sameFields(archived.at(i), old.at(i)));
    }
    // The last day stays, with its ids.
    const QList<KelLogMessage> kept = readJournal(controller->logDb);
    QCOMPARE(kept.first().id, 70001);
    QCOMPARE(kept.last().id, 70100);
}

void TestArchiveWorker::movesExactlyTheSelectedRows()
{
    setUp();
    // Times that do not rise with the ids (the clock was set back); a row
    // exactly at the limit stays.
    const QList<KelLogMessage> rows = {row(1, 20, limit - 1), row(2, 20, limit), row(3, 20, limit + 5),
                                       row(4, 20, limit - 50), row(5, 20, clock.now), row(6, 20, limit - 2)};
    QVERIFY(insertJournalRows(controller->logDb, rows));
    call("checkPcnLogFlush");
    const QList<KelLogMessage> archived = readArchive(currentPath());
    // Only ids 1, 4 and 6 are strictly before the limit. The archive holds them in id order, not
    // time order: row 4 is the oldest yet comes second.
    QCOMPARE(archived.size(), 3);
    QVERIFY(sameFields(archived.at(0), rows.at(0)));
    QVERIFY(sameFields(archived.at(1), rows.at(3)));
    QVERIFY(sameFields(archived.at(2), rows.at(5)));
    const QList<KelLogMessage> kept = readJournal(controller->logDb);
    QCOMPARE(kept.size(), 3);
    QCOMPARE(kept.at(0).id, 2);
    QCOMPARE(kept.at(1).id, 3);
    QCOMPARE(kept.at(2).id, 5);
    // The archive has both journal tables.
    QCOMPARE(withFile(currentPath(), [](QSqlDatabase db) { return db.tables().size(); }), 2);
}

void TestArchiveWorker::timerDrivesMoves()
{
    controller.reset();
    setUp();
    // The first worker is stopped so that only the new one, with a 20 ms first interval, runs;
    // QTRY_COMPARE then polls until its timer has emptied the journal.
    stopWorker(thread);
    worker = new ArchiveWorker(controller.data());
    worker->setBaseDirectory(dir->path());
    worker->setTimerIntervals(20, 3600000);
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(10, limit - 100)));
    thread = startWorker(worker);
    QTRY_COMPARE(countRows(controller->logDb, "operation"), 0);
    QCOMPARE(archiveCount(currentPath()), 10);
}

void TestArchiveWorker::lockedJournalLosesNothing()
{
    LogCapture log;
    // A 20 ms busy timeout makes the blocked journal write fail quickly instead of waiting on the
    // lock.
    setUp("QSQLITE_BUSY_TIMEOUT=20");
    const QList<KelLogMessage> old = makeRecords(10, limit - 100);
    QVERIFY(insertJournalRows(controller->logDb, old));
    QSqlDatabase locker = openDatabase("locker", dir->filePath("kel_log.db"), false);
    // BEGIN IMMEDIATE takes the journal's write lock on another connection, and the transaction is
    // held until the commit below.
    QVERIFY(QSqlQuery(locker).exec("BEGIN IMMEDIATE"));

    call("checkPcnLogFlush");
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: in checkPcnLogFlush() : Удаление перемещаемых записей :"), 1);
    QCOMPARE(countRows(controller->logDb, "operation"), 10);
    // After the failed move, the journal still has all 10 rows and the archive has none, so no row
    // is lost or copied twice.
    QCOMPARE(archiveCount(currentPath()), 0);

    QVERIFY(locker.commit());
    // With the lock released, the same move goes through: the journal empties and all 10 rows
    // reach the archive unchanged.
    call("checkPcnLogFlush");
    QCOMPARE(countRows(controller->logDb, "operation"), 0);
    const QList<KelLogMessage> archived = readArchive(currentPath());
    QCOMPARE(archived.size(), 10);
    for (int i = 0; i < 10; ++i)
        QVERIFY(sameFields(archived.at(i), old.at(i)));
}

void TestArchiveWorker::damagedJournalMovesNothing()
{
    // The rows before a damaged page read well; a part is not taken for the
    // batch.
    LogCapture log;
    setUp();
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(20000, limit - 100000)));
    controller->logDb.close();
    QVERIFY(damageMiddlePage(dir->filePath("kel_log.db")));
    QVERIFY(controller->logDb.open());

    call("checkPcnLogFlush");
    // The selection fails as a whole, and the rows that could be read before the damaged page do
    // not reach the archive.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR in checkPcnLogFlush() : выборка архивных записей :"), 1);
    QCOMPARE(archiveCount(currentPath()), 0);
}

void TestArchiveWorker::killAfterArchiveCommitCopiesOnce()
{
    setUp();
    const QList<KelLogMessage> old = makeRecords(1000, limit - 5000);
    QVERIFY(insertJournalRows(controller->logDb, old));
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(10, clock.now - 60)));

    // A child process moves and is ended between the archive's commit and
    // the journal's delete. No thread and no open connection crosses the fork.
    stopWorker(thread);
    thread = nullptr;
    controller->logDb.close();
    // The child runs the move alone while the parent waits for it with waitpid.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ArchiveWorker doomed(controller.data());
        doomed.setBaseDirectory(dir->path());
        doomed.setTimerIntervals(3600000, 3600000);
        // The checkpoint runs right after the archive commit. _exit ends the child there without
        // running destructors or exit handlers. Status 0 shows the checkpoint was reached;
        // returning from checkPcnLogFlush gives status 1 instead.
        doomed.setArchiveCommitCheckpoint([] { ::_exit(0); });
        doomed.initialize();
        doomed.checkPcnLogFlush();
        ::_exit(1);
    }
    int status = -1;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(controller->logDb.open());
    // The interrupted move left the archive committed with 1000 rows and the journal untouched
    // with all 1010.
    QCOMPARE(archiveCount(currentPath()), 1000);
    QCOMPARE(countRows(controller->logDb, "operation"), 1010);

    worker = new ArchiveWorker(controller.data());
    worker->setBaseDirectory(dir->path());
    worker->setTimerIntervals(3600000, 3600000);
    thread = startWorker(worker);
    // A fresh worker finishes the interrupted move: it deletes the 1000 rows from the journal
    // without adding them to the archive a second time.
    call("checkPcnLogFlush");
    QCOMPARE(countRows(controller->logDb, "operation"), 10);
    const QList<KelLogMessage> archived = readArchive(currentPath());
    QCOMPARE(archived.size(), 1000);
    for (int i = 0; i < old.size(); ++i)
        QVERIFY(sameFields(archived.at(i), old.at(i)));

    // Later moves go on as before, and the archive has its two tables again.
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(5, limit - 10)));
    call("checkPcnLogFlush");
    QCOMPARE(archiveCount(currentPath()), 1005);
    QCOMPARE(countRows(controller->logDb, "operation"), 10);
    // Two tables again means no extra table from the interrupted move is left in the archive.
    QCOMPARE(withFile(currentPath(), [](QSqlDatabase db) { return db.tables().size(); }), 2);
}

void TestArchiveWorker::markLeftAfterJournalDeleteLosesNothing()
{
    setUp();
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(3, limit - 100)));
    call("checkPcnLogFlush");
    QCOMPARE(archiveCount(currentPath()), 3);
    // A process ended after the journal's delete but before the mark was
    // dropped; the emptied journal then gives ids 1 to 3 to other rows.
    QVERIFY(withFile(currentPath(), [this](QSqlDatabase db) {
        QSqlQuery query(db);
        return query.exec("CREATE TABLE pending_move (journal_id INTEGER, time_limit INTEGER, "
                          "first_id INTEGER, last_id INTEGER)")
            && query.exec(QStringLiteral("INSERT INTO pending_move VALUES (3, %1, 1, 3)").arg(limit));
    }));
    const QList<KelLogMessage> later = makeRecords(3, limit - 50, 1, 7);
    QVERIFY(insertJournalRows(controller->logDb, later));
    // The emptied journal hands out ids from 1 again, as this check confirms, so the mark's id
    // range 1 to 3 now covers rows that were never archived.
    QCOMPARE(readJournal(controller->logDb).first().id, 1);

    call("checkPcnLogFlush");
    QCOMPARE(countRows(controller->logDb, "operation"), 0);
    const QList<KelLogMessage> archived = readArchive(currentPath());
    // All six rows are archived and the journal is empty, so the new rows were not skipped as
    // already moved, and the mark table is gone.
    QCOMPARE(archived.size(), 6);
    for (int i = 0; i < later.size(); ++i)
        QVERIFY(sameFields(archived.at(3 + i), later.at(i)));
    QCOMPARE(withFile(currentPath(), [](QSqlDatabase db) { return db.tables().size(); }), 2);
}

void TestArchiveWorker::stoppedReceiverMovesNothing()
{
    setUp();
    // With the second lifecycle flag cleared, flush and rotate leave the journal and the archive
    // as they are, while loading and clearing below still work.
    controller->setLifecycleFlags(true, false);
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(10, limit - 100)));
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QVERIFY(writeArchive(currentPath(), {row(1, 20, 1000), row(1, 20, 1000 + 40 * 86400)}));

    call("checkPcnLogFlush");
    call("checkPcnLogRotate");
    QCOMPARE(countRows(controller->logDb, "operation"), 10);
    QCOMPARE(archiveCount(currentPath()), 2);

    QSignalSpy reset(archive, &QAbstractItemModel::modelReset);
    // Both archive rows have card 1, so loading object 1 shows two rows.
    QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromCurrent", Qt::BlockingQueuedConnection,
                                      Q_ARG(int, 1)));
    QTRY_COMPARE(archive->rowCount(), 2);
    call("clearCurrentArchive");
    QCOMPARE(archiveCount(currentPath()), 0);
}

void TestArchiveWorker::rotation_data()
{
    QTest::addColumn<int>("intervalDays");
    QTest::addColumn<qint64>("minTime");
    QTest::addColumn<qint64>("maxTime");
    QTest::addColumn<QString>("rotatedName");

    // 1600000000 is 13 Sep 2020 12:26:40 UTC.
    const qint64 t0 = 1600000000;
    // The archive rotates only when maxTime - minTime is more than intervalDays * 86400. The new
    // name is the largest time as day_month_year_hour_minute_second: t0 + 30 days + 1 s gives
    // kel_13_10_2020_12_26_41.arc.
    QTest::newRow("exactly the interval") << 30 << t0 << t0 + 30 * 86400 << QString();
    QTest::newRow("one second more") << 30 << t0 << t0 + 30 * 86400 + 1 << "kel_13_10_2020_12_26_41.arc";
    QTest::newRow("one day") << 1 << t0 << t0 + 86401 << "kel_14_09_2020_12_26_41.arc";
    QTest::newRow("zero, a second's span") << 0 << t0 << t0 + 1 << "kel_13_09_2020_12_26_41.arc";
    QTest::newRow("zero, two days' span") << 0 << t0 << t0 + 2 * 86400 << "kel_15_09_2020_12_26_40.arc";
    // A span of 4294967295 s does not fit in a signed 32-bit int and must still count as more than
    // 30 days; that time is 7 Feb 2106 06:28:15.
    QTest::newRow("span beyond 32 bits signed") << 30 << qint64(0) << qint64(4294967295)
                                                << "kel_07_02_2106_06_28_15.arc";
    // -1 means no rows are written, and an empty archive is not rotated.
    QTest::newRow("empty archive") << 1 << qint64(-1) << qint64(-1) << QString();
}

void TestArchiveWorker::rotation()
{
    QFETCH(int, intervalDays);
    QFETCH(qint64, minTime);
    QFETCH(qint64, maxTime);
    QFETCH(QString, rotatedName);

    LogCapture log;
    setUp();
    controller->mainLogRotateInterval = quint16(intervalDays);
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QList<KelLogMessage> rows;
    // The largest time is on the first row, not the last, so the name must come from the maximum
    // rather than from row order.
    if (minTime >= 0)
        rows = {row(1, 20, quint32(maxTime)), row(2, 21, quint32(minTime)), row(3, 22, quint32(minTime + 1))};
    QVERIFY(writeArchive(currentPath(), rows));

    call("checkPcnLogRotate");
    const QStringList files = QDir(dir->filePath("arc_pcn_logs")).entryList(QDir::Files);
    if (rotatedName.isEmpty()) {
        // Without rotation, only the current archive remains and no rename message is logged.
        QCOMPARE(files, QStringList{"kel_current.arc"});
        QCOMPARE(log.countStarting(QtDebugMsg, "Файл текущего архива переименован в "), 0);
        return;
    }
    // After rotation, the current archive no longer exists and the renamed file keeps all three
    // rows.
    QCOMPARE(files, QStringList{rotatedName});
    QCOMPARE(log.countStarting(QtDebugMsg, "Файл текущего архива переименован в "), 1);
    QCOMPARE(readArchive(dir->filePath("arc_pcn_logs/" + rotatedName)).size(), 3);

    // The next move begins a new current archive.
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(4, limit - 10)));
    call("checkPcnLogFlush");
    QCOMPARE(archiveCount(currentPath()), 4);
    // The next move starts a new current archive whose ids begin at 1.
    QCOMPARE(readArchive(currentPath()).first().id, 1);
}

void TestArchiveWorker::rotationReadsIntervalUnderSettingsLock()
{
    setUp();
    controller->mainLogRotateInterval = 1;
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    const qint64 t0 = 1600000000;
    QVERIFY(writeArchive(currentPath(), {row(1, 20, quint32(t0)), row(1, 20, quint32(t0 + 86401))}));
    const QString rotated = dir->filePath("arc_pcn_logs/kel_14_09_2020_12_26_41.arc");
    {
        // A save of the settings is under way: the check waits for it.
        QWriteLocker saving(&controller->settingsLock);
        // A queued, non-blocking call is used because the slot waits for the write lock this
        // thread holds, and a blocking call would deadlock.
        QVERIFY(QMetaObject::invokeMethod(worker, "checkPcnLogRotate", Qt::QueuedConnection));
        QTest::qWait(100);
        // After 100 ms the rename has not happened, so the check is still waiting for the lock.
        QVERIFY(!QFile::exists(rotated));
    }
    // Once the write lock is released at the end of the block, the rotation goes ahead.
    QTRY_VERIFY(QFile::exists(rotated));
}

void TestArchiveWorker::nameClashKeepsCurrentArchive()
{
    LogCapture log;
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    const qint64 t0 = 1600000000;
    QVERIFY(writeArchive(currentPath(), {row(1, 20, quint32(t0)), row(1, 20, quint32(t0 + 30 * 86400 + 1))}));
    const QString target = dir->filePath("arc_pcn_logs/kel_13_10_2020_12_26_41.arc");
    {
        // A file already sits at the name the rotation would use, with known content.
        QFile clash(target);
        QVERIFY(clash.open(QIODevice::WriteOnly));
        clash.write("older archive");
    }
    call("checkPcnLogRotate");
    QCOMPARE(log.countStarting(QtWarningMsg,
                       "ERROR in checkPcnLogRotate(): Ошибка переименования архивного файла : "), 1);
    // The rename fails and the existing file keeps its exact content.
    QCOMPARE(fileHash(target), QCryptographicHash::hash("older archive", QCryptographicHash::Sha256));
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(5, limit - 10)));
    call("checkPcnLogFlush");
    // The current archive keeps its two rows, so the next move adds five more for seven.
    QCOMPARE(archiveCount(currentPath()), 7);
}

void TestArchiveWorker::clearing()
{
    LogCapture log;
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QVERIFY(writeArchive(currentPath(), makeRecords(5, 1000)));
    call("clearCurrentArchive");
    QCOMPARE(archiveCount(currentPath()), 0);
    QCOMPARE(log.countStarting(QtDebugMsg, "Все записи текущего архива успешно удалены"), 1);
    // A fresh folder: the archive and its tables are created first.
    QVERIFY(QDir(dir->filePath("arc_pcn_logs")).removeRecursively());
    call("clearCurrentArchive");
    QCOMPARE(archiveCount(currentPath()), 0);
    // The creation message is expected twice over the whole case.
    QCOMPARE(log.countStarting(QtDebugMsg, "Создание таблицы архива "), 2);
}

void TestArchiveWorker::loadProgress_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<IntList>("progress");

    // The expected lists match a 0 at the start, a report of rows*100/total after every 100 rows
    // read, and a closing 100. With 250 rows, 100 and 200 rows give 40 and 80. With 1000 rows, the
    // report at 1000 gives 100 before the closing 100.
    QTest::newRow("250 rows") << 250 << IntList{0, 40, 80, 100};
    QTest::newRow("1000 rows") << 1000 << IntList{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100};
    QTest::newRow("no rows") << 0 << IntList{0, 100};
}

void TestArchiveWorker::loadProgress()
{
    QFETCH(int, rows);
    QFETCH(IntList, progress);

    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QVERIFY(writeArchive(currentPath(), makeRecords(rows, 1000)));
    QSignalSpy reset(archive, &QAbstractItemModel::modelReset);
    QCOMPARE(progressOf([&] {
                 // A 20-bit array with no bit set applies no filter, so every row is loaded.
                 QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromCurrentWhere",
                                                   Qt::BlockingQueuedConnection,
                                                   Q_ARG(QBitArray, QBitArray(20))));
             }),
             progress);
    // The model reset arrives through the event loop after the slot returns, so it is polled for.
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(archive->rowCount(), rows);
}

void TestArchiveWorker::loadConditions()
{
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    const QList<KelLogMessage> rows = {row(7, 20, 1000), row(8, 181, 1001), row(7, 604, 1002),
                                       row(9, 1130, 1003), row(7, 181, 1004)};
    QVERIFY(writeArchive(currentPath(), rows));
    const QString rotated = dir->filePath("arc_pcn_logs/kel_01_01_2020_00_00_00.arc");
    QVERIFY(writeArchive(rotated, {row(7, 3, 5), row(6, 3, 6)}));

    // The message code of each row shown, in model order.
    auto codes = [this] {
        IntList shown;
        for (int r = 0; r < archive->rowCount(); ++r)
            shown << archive->messageAt(r);
        return shown;
    };
    // Waits for exactly one model reset per load.
    auto load = [&](const std::function<bool()> &invoke) {
        QSignalSpy reset(archive, &QAbstractItemModel::modelReset);
        QVERIFY(invoke());
        QTRY_COMPARE(reset.count(), 1);
    };
    QBitArray alarm(20);
    alarm.setBit(LogFilterAlarm);
    // Filter arrays of different lengths are passed; each sets only its one filter bit.
    QBitArray registration(11);
    registration.setBit(LogFilterRegistration);

    load([&] { return QMetaObject::invokeMethod(worker, "loadArcFromCurrent", Qt::BlockingQueuedConnection, Q_ARG(int, 7)); });
    // Loading object 7 gives the card-7 rows in id order.
    QCOMPARE(codes(), (IntList{20, 604, 181}));
    load([&] { return QMetaObject::invokeMethod(worker, "loadArcFromCurrentWhere", Qt::BlockingQueuedConnection, Q_ARG(QBitArray, alarm)); });
    // The alarm filter picks codes 20 and 1130 from the five rows.
    QCOMPARE(codes(), (IntList{20, 1130}));
    load([&] { return QMetaObject::invokeMethod(worker, "loadArcFromCurrentWhere", Qt::BlockingQueuedConnection, Q_ARG(QBitArray, registration)); });
    // The registration filter picks both 181 rows, from cards 8 and 7.
    QCOMPARE(codes(), (IntList{181, 181}));
    // From the rotated file, object 7 matches one row of two.
    load([&] { return QMetaObject::invokeMethod(worker, "loadArcFromFile", Qt::BlockingQueuedConnection, Q_ARG(int, 7), Q_ARG(QString, rotated)); });
    QCOMPARE(archive->rowCount(), 1);
    QCOMPARE(archive->data(archive->index(0, BaseLogModel::ColumnCard)).toUInt(), 7u);
    // An empty bit array sets no filter, so both rows of the rotated file load.
    load([&] { return QMetaObject::invokeMethod(worker, "loadArcFromFileWhere", Qt::BlockingQueuedConnection, Q_ARG(QString, rotated), Q_ARG(QBitArray, QBitArray())); });
    QCOMPARE(codes(), (IntList{3, 3}));
}

void TestArchiveWorker::currentArchiveRecognisedByPath()
{
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QVERIFY(writeArchive(currentPath(), {row(1, 20, 1000), row(1, 21, 1001)}));
    // A name that merely contains the current archive's path is another file.
    const QString lookalike = currentPath() + ".bak";
    QVERIFY(writeArchive(lookalike, {row(1, 22, 1000)}));

    // A path spelled with .. and . that names the same file must load the current archive's two
    // rows.
    const QString otherSpelling = dir->filePath("arc_pcn_logs/../arc_pcn_logs/./kel_current.arc");
    QSignalSpy reset(archive, &QAbstractItemModel::modelReset);
    QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromFileWhere", Qt::BlockingQueuedConnection,
                                      Q_ARG(QString, otherSpelling), Q_ARG(QBitArray, QBitArray())));
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(archive->rowCount(), 2);
    QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromFileWhere", Qt::BlockingQueuedConnection,
                                      Q_ARG(QString, lookalike), Q_ARG(QBitArray, QBitArray())));
    QTRY_COMPARE(reset.count(), 2);
    // The lookalike loads its own single row, code 22, not the current archive.
    QCOMPARE(archive->rowCount(), 1);
    QCOMPARE(archive->messageAt(0), quint16(22));
}

void TestArchiveWorker::badFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<IntList>("progress");

    const QString loadFailure = "ERROR: Ошибка загрузки записей из архивного файла (loadArcFromFile): ";
    QTest::newRow("not SQLite") << "text" << loadFailure << IntList{0, 100};
    QTest::newRow("empty file") << "empty" << loadFailure << IntList{0, 100};
    QTest::newRow("corrupt") << "corrupt" << loadFailure << IntList{0, 100};
    QTest::newRow("newer program, extra column") << "extra" << loadFailure << IntList{0, 100};
    QTest::newRow("no operation table") << "system only" << loadFailure << IntList{0, 100};
    // A missing file fails when opened, with its own warning, and sends no progress at all.
    QTest::newRow("missing file") << "missing" << "ERROR: Ошибка открытия архивного файла: " << IntList{};
}

void TestArchiveWorker::badFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    QFETCH(IntList, progress);

    LogCapture log;
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    QVERIFY(writeArchive(currentPath(), makeRecords(3, 1000)));
    const QByteArray currentBefore = fileHash(currentPath());

    const QString path = dir->filePath("chosen.arc");
    // "text" writes 300 repeated lines of plain text; "empty" leaves the file at zero bytes.
    if (kind == "text" || kind == "empty") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == "text")
            file.write(QByteArray("not a database at all\n").repeated(300));
    } else if (kind == "corrupt") {
        QVERIFY(writeArchive(path, makeRecords(500, 1000)));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Overwrites everything after the 100-byte SQLite header with 0xAB, so the file still
        // starts like a database but its pages are unreadable.
        file.seek(100);
        file.write(QByteArray(int(file.size()) - 100, char(0xAB)));
    } else if (kind == "extra") {
        // An operation table with one more column, source, than the journal's, and one row in it.
        QVERIFY(withFile(path, [](QSqlDatabase db) {
            QSqlQuery query(db);
            return query.exec("CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,"
                              "time INTEGER, message INTEGER, mesdata INTEGER, remark INTEGER, source INTEGER)")
                && query.exec("INSERT INTO operation VALUES (1, 2, 3, 4, 20, NULL, 'x', 9)");
        }));
    } else if (kind == "system only") {
        QVERIFY(withFile(path, [](QSqlDatabase db) {
            // Creates only JournalTables[0]; as the row name says, the file then has no operation
            // table.
            return QSqlQuery(db).exec(JournalTables[0]);
        }));
    }
    const QByteArray chosenBefore = fileHash(path);

    // A sentinel row placed before the load; the checks below read 4242 back through the time
    // column's ValueRole to show a failed load left it as the only row.
    KelLogMessage sentinel;
    sentinel.id = 4242;
    archive->setModeldata({sentinel});
    QCOMPARE(progressOf([&] {
                 QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromFileWhere",
                                                   Qt::BlockingQueuedConnection, Q_ARG(QString, path),
                                                   Q_ARG(QBitArray, QBitArray())));
             }),
             progress);
    QCOMPARE(log.countStarting(QtWarningMsg, warning), 1);
    // Lets any queued model update from the worker land before the model is checked.
    QCoreApplication::processEvents();
    QCOMPARE(archive->rowCount(), 1);
    QCOMPARE(archive->data(archive->index(0, BaseLogModel::ColumnTime), BaseLogModel::ValueRole).toInt(), 4242);
    // Nothing was written to either file, and a missing file stays missing.
    QCOMPARE(fileHash(path), chosenBefore);
    QCOMPARE(QFile::exists(path), kind != "missing");
    QCOMPARE(fileHash(currentPath()), currentBefore);

    // The worker is still sound afterwards.
    QSignalSpy reset(archive, &QAbstractItemModel::modelReset);
    // The worker still loads object 1 from the current archive after the failed load, and one row
    // is shown.
    QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromCurrent", Qt::BlockingQueuedConnection,
                                      Q_ARG(int, 1)));
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(archive->rowCount(), 1);
}

void TestArchiveWorker::damagedPageShowsNothing_data()
{
    QTest::addColumn<bool>("current");
    QTest::addColumn<bool>("byObject");
    QTest::addColumn<QString>("warning");

    const QString currentFailure = "ERROR: ошибка загрузки записей из текущего архива (loadArcFromCurrent): ";
    const QString fileFailure = "ERROR: Ошибка загрузки записей из архивного файла (loadArcFromFile): ";
    QTest::newRow("current archive, one object") << true << true << currentFailure;
    QTest::newRow("current archive, alarms") << true << false << currentFailure;
    QTest::newRow("chosen file, one object") << false << true << fileFailure;
    QTest::newRow("chosen file, alarms") << false << false << fileFailure;
}

void TestArchiveWorker::damagedPageShowsNothing()
{
    // 20000 rows of objects 1, 2 and 3 in turn, one page in the middle
    // overwritten: the rows before it still read, the load fails as a whole.
    QFETCH(bool, current);
    QFETCH(bool, byObject);
    QFETCH(QString, warning);

    LogCapture log;
    setUp();
    QDir().mkpath(dir->filePath("arc_pcn_logs"));
    const QString path = current ? currentPath() : dir->filePath("arc_pcn_logs/kel_01_01_2020_00_00_00.arc");
    QVERIFY(writeArchive(path, makeRecords(20000, 1000)));
    QVERIFY(damageMiddlePage(path));

    KelLogMessage sentinel;
    sentinel.id = 4242;
    archive->setModeldata({sentinel});
    QBitArray alarms(20);
    alarms.setBit(LogFilterAlarm);
    // Counts failure signals so the test can check that each failed load reports exactly once.
    QSignalSpy failed(worker, &ArchiveWorker::arcLogLoadingFailed);
    const IntList progress = progressOf([&] {
        if (current && byObject)
            QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromCurrent", Qt::BlockingQueuedConnection, Q_ARG(int, 1)));
        else if (current)
            QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromCurrentWhere", Qt::BlockingQueuedConnection, Q_ARG(QBitArray, alarms)));
        else if (byObject)
            QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromFile", Qt::BlockingQueuedConnection, Q_ARG(int, 1), Q_ARG(QString, path)));
        else
            QVERIFY(QMetaObject::invokeMethod(worker, "loadArcFromFileWhere", Qt::BlockingQueuedConnection, Q_ARG(QString, path), Q_ARG(QBitArray, alarms)));
    });
    // value(0, -1) gives -1 when no progress was sent, so an empty list fails this check instead
    // of reaching last() below.
    QCOMPARE(progress.value(0, -1), 0);
    QCOMPARE(progress.last(), 100);
    // Each of the four load slots reports the failure exactly once through arcLogLoadingFailed.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(log.countStarting(QtWarningMsg, warning), 1);
    QCoreApplication::processEvents();
    // The model still shows only the sentinel, so no row read before the damaged page was shown.
    QCOMPARE(archive->rowCount(), 1);
    QCOMPARE(archive->data(archive->index(0, BaseLogModel::ColumnTime), BaseLogModel::ValueRole).toInt(), 4242);
}

QTEST_MAIN(TestArchiveWorker)
#include "tst_archiveworker.moc"
