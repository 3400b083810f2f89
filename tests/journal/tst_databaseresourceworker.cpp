/*
 * Tests DataBaseResourceWorker, which takes uoo device states through queued saveUooState calls on
 * its own thread, keeps them pending, and writes them as updates of the uoo table in one
 * transaction. A write happens on flushDelayed, on its flush timer, when enough states make up a
 * batch, or when the thread ends. After a committed write it sends the batch to a confirmation
 * target (UooStateRecorder). The StorageWorkerCase fixture supplies the temporary directory,
 * controller, clock and worker thread. Each test seeds rows 100, 200 and 300, posts states, forces
 * flushes with blocking calls and reads the table back. Cases cover rollback, locked databases,
 * bounded queues that report drops to the journal, full batches, an uninitialised controller and
 * the write at shutdown.
 */
#include <QtTest>

#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/controller.h"
#include "journal/databaseresourceworker.h"
#include "journalfixture.h"
#include "logcapture.h"

using namespace JournalFixture;

namespace {

// Builds one device state; the unique number and version default to 0.
KelUooState state(quint32 code, bool enabled, quint32 flags, quint16 unique = 0, qint32 version = 0)
{
    KelUooState s;
    s.code = code;
    s.enabled = enabled;
    s.flags = flags;
    s.uniqueNumber = unique;
    s.version = version;
    return s;
}

// Holds QVariants so that a missing row leaves every field invalid.
struct UooRow
{
    QVariant card, place, enabled, flags, unique, version;
};

// Reads one uoo row by code through the given connection. When the query fails or finds no row,
// every field of the result is invalid.
UooRow readUoo(QSqlDatabase db, quint32 code)
{
    QSqlQuery query(db);
    query.prepare("SELECT card, place, enabled, flags, unique_num, version FROM uoo WHERE code=?");
    query.bindValue(0, code);
    UooRow row;
    if (query.exec() && query.next()) {
        row = UooRow{query.value(0), query.value(1), query.value(2), query.value(3), query.value(4),
                     query.value(5)};
    }
    return row;
}

// Stands in for the journal writer behind Controller::putLogMessage.
class JournalRecorder : public QObject
{
    Q_OBJECT

public:
    QList<KelLogMessage> records;

public slots:
    // Appends each journal record in arrival order; tests wait for it with QTRY_COMPARE, since the
    // worker posts from its own thread.
    void putLogMessage(KelLogMessage record) { records.append(record); }
};

} // namespace

class TestDataBaseResourceWorker : public StorageWorkerCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statesAreWrittenAndConfirmed();
    void lastStateOfADeviceWins();
    void failingUpdateRollsBackTheBatch();
    void lockedDatabaseLosesNothing_data();
    void lockedDatabaseLosesNothing();
    void failureThatNeverClearsStaysBounded();
    void healthyDatabaseKeepsAWholeBurst_data();
    void healthyDatabaseKeepsAWholeBurst();
    void uninitialisedControllerDropsWithOneWarning();
    void timerAndShutdownWrite();

private:
    void setUp(bool wal = true, const QString &options = QString());
    void startWorker(int flushMs = 3600000);
    void save(const KelUooState &s);
    void flush();

    // Collects each confirmed batch in its batches list; it is recreated for every test.
    QScopedPointer<UooStateRecorder> recorder;
    // Points at the running worker; cleared in cleanup and whenever a test stops its thread.
    DataBaseResourceWorker *worker = nullptr;
};

void TestDataBaseResourceWorker::init()
{
    QVERIFY(beginCase());
    recorder.reset(new UooStateRecorder);
}

void TestDataBaseResourceWorker::cleanup()
{
    // Closes the named connections the tests opened: the resource database and the second "locker"
    // connection.
    endCase({"kel_resource", "locker"});
    worker = nullptr;
    recorder.reset();
}

// Opens the resource database with the chosen journal mode and driver options. It seeds three
// rows: card 7, place code/100 (code 300 gets place 3), enabled 'true', flags 1, unique number 11
// and version 22. The lifecycle flags mark the controller ready; one test clears them again.
void TestDataBaseResourceWorker::setUp(bool wal, const QString &options)
{
    controller.reset(new Controller);
    controller->resourceDb = openDatabase("kel_resource", dir->filePath("kel_resource.db"), wal, options);
    QVERIFY(createResourceTables(controller->resourceDb));
    QSqlQuery insert(controller->resourceDb);
    for (int code : {100, 200, 300})
        QVERIFY(insert.exec(QString("INSERT INTO uoo VALUES (%1, 7, %2, 'true', 1, 11, 22)").arg(code).arg(code / 100)));
    controller->setLifecycleFlags(true, true);
}

// A one-hour default interval keeps the timer from writing during a test, so only explicit flushes
// write.
void TestDataBaseResourceWorker::startWorker(int flushMs)
{
    worker = new DataBaseResourceWorker(controller.data());
    worker->setFlushInterval(flushMs);
    worker->setConfirmationTarget(recorder.data());
    thread = JournalFixture::startWorker(worker);
}

void TestDataBaseResourceWorker::save(const KelUooState &s)
{
    // Queued, so states reach the worker thread in the order they were posted.
    QVERIFY(QMetaObject::invokeMethod(worker, "saveUooState", Qt::QueuedConnection, Q_ARG(KelUooState, s)));
}

void TestDataBaseResourceWorker::flush()
{
    // Returns only after flushDelayed has finished on the worker thread, so the table reads that
    // follow see the write. Confirmations arrive later through the event loop, hence the
    // QTRY_COMPARE waits.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
}

void TestDataBaseResourceWorker::statesAreWrittenAndConfirmed()
{
    setUp();
    startWorker();
    save(state(100, false, 0x80000081u, 0xBEEF, 0x030201));
    save(state(300, true, 0x80, 5, 7));
    save(state(999, true, 0x1)); // no such row: confirmed all the same
    flush();

    const UooRow row = readUoo(controller->resourceDb, 100);
    QCOMPARE(row.enabled.toString(), QStringLiteral("false"));
    // The flags 0x80000081 are stored as a signed 32-bit value and read back negative.
    QCOMPARE(row.flags.toLongLong(), qint64(qint32(0x80000081u)));
    QCOMPARE(row.unique.toInt(), 0xBEEF);
    QCOMPARE(row.version.toInt(), 0x030201);
    QCOMPARE(row.card.toInt(), 7);   // card and place are never written here
    QCOMPARE(row.place.toInt(), 1);
    QCOMPARE(readUoo(controller->resourceDb, 300).enabled.toString(), QStringLiteral("true"));
    // Row 200 got no state, so it keeps its seeded flags of 1.
    QCOMPARE(readUoo(controller->resourceDb, 200).flags.toInt(), 1);

    // All three states, including the unknown code 999, come back as one batch in the order they
    // were posted.
    QTRY_COMPARE(recorder->batches.size(), 1);
    const QList<KelUooState> confirmed = recorder->batches.first();
    QCOMPARE(confirmed.size(), 3);
    QCOMPARE(confirmed.at(0).code, 100u);
    QCOMPARE(confirmed.at(0).flags, 0x80000081u);
    QCOMPARE(confirmed.at(2).code, 999u);

    // Nothing waiting: no transaction, no confirmation.
    flush();
    QCoreApplication::processEvents();
    QCOMPARE(recorder->batches.size(), 1);
}

// Both states for 200 are applied in order, so the table ends with 0x20, and both appear in the
// confirmation.
void TestDataBaseResourceWorker::lastStateOfADeviceWins()
{
    setUp();
    startWorker();
    save(state(200, true, 0x10));
    save(state(200, true, 0x20));
    flush();
    QCOMPARE(readUoo(controller->resourceDb, 200).flags.toInt(), 0x20);
    QTRY_COMPARE(recorder->batches.size(), 1);
    QCOMPARE(recorder->batches.first().size(), 2);
    QCOMPARE(recorder->batches.first().last().flags, 0x20u);
}

void TestDataBaseResourceWorker::failingUpdateRollsBackTheBatch()
{
    LogCapture log;
    setUp();
    // The first trigger aborts any update of row 200. The second logs each successful update into
    // the updates table, to show which statements ran before the abort.
    QVERIFY(QSqlQuery(controller->resourceDb).exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON uoo WHEN NEW.code=200 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    QVERIFY(QSqlQuery(controller->resourceDb).exec(
        "CREATE TABLE updates (code INTEGER)"));
    QVERIFY(QSqlQuery(controller->resourceDb).exec(
        "CREATE TRIGGER count AFTER UPDATE ON uoo BEGIN INSERT INTO updates VALUES (NEW.code); END"));
    startWorker();
    save(state(100, true, 0x55));
    save(state(200, true, 0x55));
    save(state(300, true, 0x55));
    flush();
    // The whole transaction fails: exactly one warning and no confirmation.
    QCOMPARE(log.countStarting(QtWarningMsg, "SQL error in saveUooState: "), 1);
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 1); // rolled back
    QCOMPARE(countRows(controller->resourceDb, "updates"), 0);        // third never ran
    QCoreApplication::processEvents();
    QCOMPARE(recorder->batches.size(), 0);

    // The failed batch is dropped: the next one holds only the new state.
    save(state(300, true, 0x66));
    flush();
    QTRY_COMPARE(recorder->batches.size(), 1);
    QCOMPARE(recorder->batches.first().size(), 1);
    QCOMPARE(readUoo(controller->resourceDb, 300).flags.toInt(), 0x66);
}

void TestDataBaseResourceWorker::lockedDatabaseLosesNothing_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("lockStatement");
    // Another writer holds the write lock: the updates themselves fail.
    QTest::newRow("writer holds the lock") << true << "BEGIN IMMEDIATE";
    // A reader holds a shared lock in rollback-journal mode: the commit fails.
    QTest::newRow("reader blocks the commit") << false << "BEGIN";
}

// The 20 ms busy timeout makes locked statements fail fast. A second non-WAL connection takes the
// lock and keeps its transaction open after finish().
void TestDataBaseResourceWorker::lockedDatabaseLosesNothing()
{
    QFETCH(bool, wal);
    QFETCH(QString, lockStatement);
    LogCapture log;
    setUp(wal, "QSQLITE_BUSY_TIMEOUT=20");
    QSqlDatabase locker = openDatabase("locker", dir->filePath("kel_resource.db"), false);
    QSqlQuery lock(locker);
    QVERIFY(lock.exec(lockStatement));
    QVERIFY(lock.exec("SELECT COUNT(*) FROM uoo"));
    QVERIFY(lock.next());
    lock.finish();

    startWorker();
    save(state(100, true, 0x77));
    flush();
    save(state(200, true, 0x78));
    flush();
    flush();
    // One warning while the lock lasts, however many flushes fail.
    QCOMPARE(log.countStarting(QtWarningMsg, "SQL error in saveUooState: "), 1);
    QCoreApplication::processEvents();
    QCOMPARE(recorder->batches.size(), 0);
    // Read through the locker, whose transaction is still open: the seeded value is unchanged.
    QCOMPARE(readUoo(locker, 100).flags.toInt(), 1);

    // Once the lock is released, one flush writes both held states as a single batch of two.
    // Unlike the trigger failure, nothing was dropped.
    QVERIFY(locker.commit());
    flush();
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 0x77);
    QCOMPARE(readUoo(controller->resourceDb, 200).flags.toInt(), 0x78);
    QTRY_COMPARE(recorder->batches.size(), 1);
    QCOMPARE(recorder->batches.first().size(), 2);
    QCOMPARE(log.countStarting(QtCriticalMsg, ""), 0);
}

void TestDataBaseResourceWorker::failureThatNeverClearsStaysBounded()
{
    LogCapture log;
    setUp(true, "QSQLITE_BUSY_TIMEOUT=20");
    JournalRecorder journal;
    controller->dbWorkerObject = &journal;
    QSqlDatabase locker = openDatabase("locker", dir->filePath("kel_resource.db"), false);
    QSqlQuery lock(locker);
    QVERIFY(lock.exec("BEGIN IMMEDIATE"));

    worker = new DataBaseResourceWorker(controller.data());
    worker->setFlushInterval(3600000);
    // At most four states may wait, so seven saves against a locked database drop the three
    // oldest.
    worker->setMaxPending(4);
    worker->setConfirmationTarget(recorder.data());
    thread = JournalFixture::startWorker(worker);
    for (quint32 i = 0; i < 7; ++i) {
        save(state(100, true, 0x10 + i));
        flush();
    }
    // The three oldest went, with one critical line while the minute lasts.
    const QString dropped = "ERROR: Очередь состояний УОО переполнена, отброшено состояний:";
    QCOMPARE(log.countStarting(QtCriticalMsg, dropped), 1);
    // Advancing the monotonic clock by the warning interval allows a second critical line when the
    // eighth save drops one more.
    clock.monotonic += DataBaseResourceWorker::DropWarningIntervalMs;
    save(state(100, true, 0x17));
    flush();
    QCOMPARE(log.countStarting(QtCriticalMsg, dropped), 2);
    QCOMPARE(log.countEqual(dropped + " 3"), 1);

    QVERIFY(locker.commit());
    flush();
    QTRY_COMPARE(recorder->batches.size(), 1);
    const QList<KelUooState> confirmed = recorder->batches.first();
    QCOMPARE(confirmed.size(), 4);
    // The four survivors are 0x14 to 0x17, the last four posted.
    QCOMPARE(confirmed.first().flags, 0x14u);
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 0x17);
    // Once the database takes states again the journal says what was lost.
    QTRY_COMPARE(journal.records.size(), 1);
    QCOMPARE(journal.records.first().remark,
             QStringLiteral("Потеряно состояний УОО из-за ошибки записи в БД ресурсов: 4"));
    QCOMPARE(journal.records.first().time, clock.now);
    save(state(100, true, 0x18));
    flush();
    QTRY_COMPARE(recorder->batches.size(), 2);
    QCoreApplication::processEvents();
    QCOMPARE(journal.records.size(), 1);
}

void TestDataBaseResourceWorker::healthyDatabaseKeepsAWholeBurst_data()
{
    // Rows set the flush batch size (0 keeps the worker's default), the queue bound, and how many
    // states are confirmed before the explicit flush.
    QTest::addColumn<int>("flushBatch");   // 0: the default
    QTest::addColumn<int>("maxPending");
    QTest::addColumn<int>("confirmedBeforeTimer");

    // The bound on the queue is for a database that refuses writes only.
    QTest::newRow("burst beyond the bound") << 0 << 2 << 0;
    QTest::newRow("full batches written at once") << 3 << 100000 << 6;
    QTest::newRow("full batches beyond the bound") << 3 << 2 << 6;
}

void TestDataBaseResourceWorker::healthyDatabaseKeepsAWholeBurst()
{
    QFETCH(int, flushBatch);
    QFETCH(int, maxPending);
    QFETCH(int, confirmedBeforeTimer);
    LogCapture log;
    setUp();
    JournalRecorder journal;
    controller->dbWorkerObject = &journal;
    worker = new DataBaseResourceWorker(controller.data());
    worker->setFlushInterval(3600000);
    worker->setMaxPending(maxPending);
    if (flushBatch > 0)
        worker->setFlushBatch(flushBatch);
    worker->setConfirmationTarget(recorder.data());
    thread = JournalFixture::startWorker(worker);

    // Each device twice, then device 100 once more: its last state wins.
    const QList<quint32> codes{100, 200, 300, 100, 200, 300, 100};
    for (int i = 0; i < codes.size(); ++i)
        save(state(codes.at(i), true, 0x40 + quint32(i)));
    const auto confirmed = [this] {
        int count = 0;
        for (const QList<KelUooState> &batch : recorder->batches)
            count += batch.size();
        return count;
    };
    // An empty blocking call returns once the worker has handled every queued save; processEvents
    // then delivers any confirmations.
    QVERIFY(QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection));
    QCoreApplication::processEvents();
    QCOMPARE(confirmed(), confirmedBeforeTimer);

    flush();
    QTRY_COMPARE(confirmed(), codes.size());
    // The last state per device wins: 100 ends with i=6 (0x46), 200 with i=4 (0x44) and 300 with
    // i=5 (0x45). A queue bound of 2 drops nothing while the database accepts writes.
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 0x46);
    QCOMPARE(readUoo(controller->resourceDb, 200).flags.toInt(), 0x44);
    QCOMPARE(readUoo(controller->resourceDb, 300).flags.toInt(), 0x45);
    QCOMPARE(log.countStarting(QtCriticalMsg, ""), 0);
    QCoreApplication::processEvents();
    QCOMPARE(journal.records.size(), 0);
}

void TestDataBaseResourceWorker::uninitialisedControllerDropsWithOneWarning()
{
    LogCapture log;
    setUp();
    // With the controller marked not ready, the worker logs one debug line when it starts and one
    // warning for the two saves, and leaves the row untouched.
    controller->setLifecycleFlags(false, false);
    startWorker();
    save(state(100, true, 0x99));
    save(state(100, true, 0x99));
    flush();
    QCOMPARE(log.countStarting(QtDebugMsg, "ERROR: Невозможно инициализировать обрабочтик ресурсов: контроллер недоступен"), 1);
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Обработчик ресурсов не подключен к БД"), 1);
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 1);
}

void TestDataBaseResourceWorker::timerAndShutdownWrite()
{
    setUp();
    // With the real default interval, the timer alone writes the first state.
    startWorker(DataBaseResourceWorker::DefaultFlushIntervalMs);
    save(state(100, true, 0x11));
    QTRY_COMPARE(recorder->batches.size(), 1);
    QCOMPARE(readUoo(controller->resourceDb, 100).flags.toInt(), 0x11);

    // The second worker keeps the one-hour interval, so only the write at thread end can store its
    // states.
    stopWorker(thread);
    thread = nullptr;
    worker = new DataBaseResourceWorker(controller.data());
    worker->setFlushInterval(3600000);
    thread = JournalFixture::startWorker(worker);
    save(state(200, true, 0x22));
    // A state posted from inside the last round of the event loop is still
    // queued when the thread ends; the worker takes it in before it goes.
    DataBaseResourceWorker *target = worker;
    QVERIFY(QMetaObject::invokeMethod(worker, [target] {
        QMetaObject::invokeMethod(target, "saveUooState", Qt::QueuedConnection,
                                  Q_ARG(KelUooState, state(300, true, 0x33)));
        QThread::currentThread()->quit();
    }, Qt::BlockingQueuedConnection));
    stopWorker(thread);
    thread = nullptr;
    worker = nullptr;
    QCOMPARE(readUoo(controller->resourceDb, 200).flags.toInt(), 0x22);
    QCOMPARE(readUoo(controller->resourceDb, 300).flags.toInt(), 0x33);
}

QTEST_MAIN(TestDataBaseResourceWorker)
#include "tst_databaseresourceworker.moc"
