/*
 * Tests DataBaseWorker running on its own thread. Records posted to it by queued calls are written
 * in batches to the operation table of a SQLite journal and appended to the BaseLogModel the
 * Controller holds, and loadMainLog refills that model from the table. Each case builds a fresh
 * controller and database with setUpController, then starts the worker: through startWorker, or by
 * hand when bounds must be set first. It posts records with put and drives writes with blocking
 * flushDelayed calls, so the database is read only after the worker thread has finished with it.
 * The temporary directory, the adjustable clock, the record factory and the log capture come from
 * the StorageWorkerCase fixture.
 */
#include <QtTest>

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/controller.h"
#include "journal/baselogmodel.h"
#include "journal/databaseworker.h"
#include "journalfixture.h"
#include "logcapture.h"

using namespace JournalFixture;

typedef QList<int> IntList;

namespace {

// Leaves id out, so a generated record can be compared with the row read back, whose id the
// database assigned on insert.
bool sameFields(const KelLogMessage &a, const KelLogMessage &b)
{
    return a.card == b.card && a.uoo == b.uoo && a.time == b.time && a.message == b.message
        && a.mesdata == b.mesdata && a.remark == b.remark;
}

// Rebuilds only id, card, uoo and message from the model's value role. Time, mesdata and remark
// stay default, so compare these rows by those four fields only.
QList<KelLogMessage> modelRows(const BaseLogModel &model)
{
    QList<KelLogMessage> rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        KelLogMessage m;
        // The value role of the time column carries the row id; liveViewKeepsItsBound relies on
        // the same thing when it waits for 210 in the last row.
        m.id = model.data(model.index(r, BaseLogModel::ColumnTime), BaseLogModel::ValueRole).toInt();
        m.card = model.data(model.index(r, BaseLogModel::ColumnCard), BaseLogModel::ValueRole).toUInt();
        m.uoo = quint8(model.data(model.index(r, BaseLogModel::ColumnUoo), BaseLogModel::ValueRole).toUInt());
        m.message = quint16(model.messageAt(r));
        rows.append(m);
    }
    return rows;
}

} // namespace

// Each private slot is one case, wrapped by init and cleanup. model is parented to the controller
// and worker is handed to a thread. Both pointers are only borrowed, and cleanup nulls them so no
// case sees the previous one's objects.
class TestDataBaseWorker : public StorageWorkerCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void batchesAreWrittenWithIds();
    void rejectedRecordsAreStoredNotShown();
    void recordsBeforeStartWaitInQueue();
    void uninitialisedControllerDropsWithOneWarning();
    void singleFailingInsertIsDropped();
    void lockedDatabaseLosesNothing_data();
    void lockedDatabaseLosesNothing();
    void failureThatNeverClearsStaysBounded();
    void healthyDatabaseKeepsAWholeBurst_data();
    void healthyDatabaseKeepsAWholeBurst();
    void shutdownWritesWhatIsQueued();
    void loadProgress_data();
    void loadProgress();
    void loadConditions_data();
    void loadConditions();
    void liveViewKeepsItsBound();
    void damagedPageShowsNothing_data();
    void damagedPageShowsNothing();

private:
    void setUpController(bool wal, const QString &options = QString());
    void startWorker(int flushMs = 20);
    void put(const QList<KelLogMessage> &records);

    BaseLogModel *model = nullptr;
    DataBaseWorker *worker = nullptr;
};

void TestDataBaseWorker::init()
{
    QVERIFY(beginCase());
}

// Closes and removes both connection names any case opens, the journal's and the one the lock
// tests use. After that the next case can open the same names again.
void TestDataBaseWorker::cleanup()
{
    endCase({"kel_log", "locker"});
    worker = nullptr;
    model = nullptr;
}

// A QVERIFY failing here returns only from this helper: the failure is recorded, but the calling
// case keeps running.
void TestDataBaseWorker::setUpController(bool wal, const QString &options)
{
    controller.reset(new Controller);
    // wal picks the journal mode. options passes connection options such as a busy timeout.
    controller->logDb = openDatabase(QStringLiteral("kel_log"), dir->filePath("kel_log.db"), wal, options);
    QVERIFY(controller->logDb.isOpen());
    QVERIFY(createJournalTables(controller->logDb));
    // Uses the controller both as the model's constructor argument and as its parent, so the model
    // dies with the controller.
    model = new BaseLogModel(controller.data(), controller.data());
    // loadProgress relies on this limit leaving out rows older than a day before clock.now.
    model->setTimeLimit(1);
    controller->mainLogModel = model;
    // Marks the controller as ready. uninitialisedControllerDropsWithOneWarning clears both flags
    // to see the worker refuse to initialise.
    controller->setLifecycleFlags(true, true);
}

// The default of 20 ms suits cases that wait for timer flushes. Cases that drive flushDelayed
// themselves pass an hour, so the timer never fires during the case.
void TestDataBaseWorker::startWorker(int flushMs)
{
    worker = new DataBaseWorker(controller.data());
    worker->setFlushInterval(flushMs);
    thread = JournalFixture::startWorker(worker);
}

// Queued, so the worker handles the list on its own thread in posting order. QVERIFY checks only
// that the call was posted; queued delivery also needs the list type known to the meta-type
// system.
void TestDataBaseWorker::put(const QList<KelLogMessage> &records)
{
    QVERIFY(QMetaObject::invokeMethod(worker, "putLogMessageList", Qt::QueuedConnection,
                                      Q_ARG(QList<KelLogMessage>, records)));
}

// 300 records arrive as lists of 100 and 150, one single record through putLogMessage, then the
// remaining 49. The case checks that storage order equals posting order, that ids run from 1 to
// 300, and that the model shows the same ids.
void TestDataBaseWorker::batchesAreWrittenWithIds()
{
    setUpController(true);
    startWorker();
    const QList<KelLogMessage> records = makeRecords(300, clock.now - 10);
    put(records.mid(0, 100));
    put(records.mid(100, 150));
    KelLogMessage single = records.at(250);
    QVERIFY(QMetaObject::invokeMethod(worker, "putLogMessage", Qt::QueuedConnection,
                                      Q_ARG(KelLogMessage, single)));
    put(records.mid(251));

    QTRY_COMPARE(model->rowCount(), 300);
    const QList<KelLogMessage> stored = readJournal(controller->logDb);
    QCOMPARE(stored.size(), 300);
    const QList<KelLogMessage> shown = modelRows(*model);
    for (int i = 0; i < 300; ++i) {
        QVERIFY(sameFields(stored.at(i), records.at(i)));
        QCOMPARE(shown.at(i).id, stored.at(i).id);
        QCOMPARE(shown.at(i).card, stored.at(i).card);
        QCOMPARE(shown.at(i).message, stored.at(i).message);
    }
    QCOMPARE(stored.first().id, 1);
    QCOMPARE(stored.last().id, 300);
}

void TestDataBaseWorker::rejectedRecordsAreStoredNotShown()
{
    setUpController(true);
    // The card filter is set before the worker starts, so live appends pass through it.
    model->setCardFilter(2);
    startWorker();
    put(makeRecords(9, clock.now, 1, 1)); // cards 1, 2, 3 in turn
    // All nine rows are stored whatever the filter. Only the three with card 2 reach the model.
    QTRY_COMPARE(countRows(controller->logDb, "operation"), 9);
    QTRY_COMPARE(model->rowCount(), 3);
    for (const KelLogMessage &row : modelRows(*model))
        QCOMPARE(row.card, 2u);
}

void TestDataBaseWorker::recordsBeforeStartWaitInQueue()
{
    setUpController(true);
    // Built by hand so loadMainLog and the records can be queued before the thread's event loop
    // starts.
    worker = new DataBaseWorker(controller.data());
    worker->setFlushInterval(20);
    insertJournalRows(controller->logDb, makeRecords(5, clock.now - 100));
    // Invoked before the thread runs: they wait in its queue behind
    // initialize().
    thread = new QThread;
    connect(thread, SIGNAL(started()), worker, SLOT(initialize()));
    // Deleting the worker through the thread's finished signal runs deleteLater once the thread
    // has stopped.
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(thread);
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::QueuedConnection));
    put(makeRecords(4, clock.now));
    // The spy is made before the thread starts, so the one reset from loading the five old rows is
    // counted. The four new records are appended after it and add no reset.
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    thread->start();
    QTRY_COMPARE(model->rowCount(), 9);
    QCOMPARE(reset.count(), 1);
    QCOMPARE(countRows(controller->logDb, "operation"), 9);
}

void TestDataBaseWorker::uninitialisedControllerDropsWithOneWarning()
{
    LogCapture log;
    setUpController(true);
    // With both flags cleared the worker cannot initialise, and each record it gets is dropped
    // instead of written.
    controller->setLifecycleFlags(false, false);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    startWorker();
    put(makeRecords(3, clock.now));
    put(makeRecords(3, clock.now));
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    // The initialise failure is logged once at debug level.
    QCOMPARE(log.countStarting(QtDebugMsg,
                       "ERROR: Невозможно инициализировать обработчки журналов: контроллер недоступен"), 1);
    // Checked before the counted warning is logged, since that later message starts with this same
    // text.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Обработчик журналов не подключен к БД"), 1);
    // The next warning comes only after the quiet interval.
    clock.monotonic += DataBaseWorker::DropWarningIntervalMs;
    put(makeRecords(2, clock.now));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    // The next warning carries the number of records dropped since the first warning.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Обработчик журналов не подключен к БД, отброшено записей: 5"), 1);
    QCOMPARE(countRows(controller->logDb, "operation"), 0);
    // Delivers any reset the worker might have posted, so the zero below is not just a signal
    // still waiting in the queue.
    QCoreApplication::processEvents();
    QCOMPARE(reset.count(), 0);
}

void TestDataBaseWorker::singleFailingInsertIsDropped()
{
    LogCapture log;
    setUpController(true);
    // The trigger aborts any insert with message 999. The exec result is not checked.
    QSqlQuery(controller->logDb).exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON operation WHEN NEW.message=999 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // An hour between timer flushes, so only the explicit flushDelayed calls write.
    startWorker(3600000);
    QList<KelLogMessage> records = makeRecords(3, clock.now);
    records[1].message = 999;
    put(records);
    // Records 0 and 2 are written around the refused record 1, and one query error is logged.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Ошибка исполнения запроса: "), 1);
    const QList<KelLogMessage> stored = readJournal(controller->logDb);
    QCOMPARE(stored.size(), 2);
    QVERIFY(sameFields(stored.at(0), records.at(0)));
    QVERIFY(sameFields(stored.at(1), records.at(2)));
    QTRY_COMPARE(model->rowCount(), 2);
    QCOMPARE(modelRows(*model).at(1).id, stored.at(1).id);
    // The failed record is not tried again.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Ошибка исполнения запроса: "), 1);
}

// Both rows hold a lock from a second connection while the worker writes, once as a writer and
// once as a reader.
void TestDataBaseWorker::lockedDatabaseLosesNothing_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("lockStatement");

    // Another writer holds the write lock: the inserts themselves fail.
    QTest::newRow("writer holds the lock") << true << "BEGIN IMMEDIATE";
    // A reader holds a shared lock in rollback-journal mode: the inserts
    // pass and the commit fails.
    QTest::newRow("reader blocks the commit") << false << "BEGIN";
}

void TestDataBaseWorker::lockedDatabaseLosesNothing()
{
    QFETCH(bool, wal);
    QFETCH(QString, lockStatement);

    LogCapture log;
    // A busy timeout of 20 ms makes locked writes fail fast instead of waiting.
    setUpController(wal, QStringLiteral("QSQLITE_BUSY_TIMEOUT=20"));
    QSqlDatabase locker = openDatabase(QStringLiteral("locker"), dir->filePath("kel_log.db"), false);
    QSqlQuery lock(locker);
    // A plain BEGIN takes no lock until the first read. The SELECT below is what gives the reader
    // its shared lock.
    QVERIFY(lock.exec(lockStatement));
    QVERIFY(lock.exec("SELECT COUNT(*) FROM operation"));
    QVERIFY(lock.next());
    // Frees the statement while the open transaction keeps its lock.
    lock.finish();

    startWorker(3600000);
    const QList<KelLogMessage> records = makeRecords(50, clock.now);
    put(records.mid(0, 20));
    // The first 20 records fail and are kept. The next 30 fail with them on the second flush.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    put(records.mid(20));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    // One warning while the lock lasts, however many flushes fail.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Ошибка записи журнала, записи сохранены для повтора: 20"), 1);
    // The bare prefix also matches any second warning, so a count of one shows the second failed
    // flush added none.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Ошибка записи журнала, записи сохранены для повтора:"), 1);
    QCoreApplication::processEvents();
    // Nothing committed, so nothing reaches the model.
    QCOMPARE(model->rowCount(), 0);

    // Ending the locker's transaction releases the lock. The next flush then writes all 50 kept
    // records in their original order, with ids 1 to 50.
    QVERIFY(locker.commit());
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    const QList<KelLogMessage> stored = readJournal(controller->logDb);
    QCOMPARE(stored.size(), 50);
    for (int i = 0; i < 50; ++i) {
        QVERIFY(sameFields(stored.at(i), records.at(i)));
        QCOMPARE(stored.at(i).id, i + 1);
    }
    QTRY_COMPARE(model->rowCount(), 50);
    QCOMPARE(modelRows(*model).last().id, 50);
}

// The write lock is never released until late. With a bound of 5 kept records, the oldest are
// dropped as more arrive.
void TestDataBaseWorker::failureThatNeverClearsStaysBounded()
{
    LogCapture log;
    setUpController(true, QStringLiteral("QSQLITE_BUSY_TIMEOUT=20"));
    QSqlDatabase locker = openDatabase(QStringLiteral("locker"), dir->filePath("kel_log.db"), false);
    QSqlQuery lock(locker);
    QVERIFY(lock.exec("BEGIN IMMEDIATE"));

    worker = new DataBaseWorker(controller.data());
    worker->setFlushInterval(3600000);
    // Sets the bound before the thread starts.
    worker->setMaxPending(5);
    thread = JournalFixture::startWorker(worker);
    const QList<KelLogMessage> records = makeRecords(9, clock.now - 5);
    // After this first flush fails, records 0 to 3 are pending.
    put(records.mid(0, 4));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    put(records.mid(4, 3));   // two beyond the bound: the two oldest go
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    const QString dropped = QStringLiteral("ERROR: Очередь записей журнала переполнена, отброшено записей:");
    QCOMPARE(log.countStarting(QtCriticalMsg, dropped), 1);
    // Seven pending against a bound of five: records 0 and 1 are dropped, and the critical message
    // reports 2.
    QCOMPARE(log.countEqual(dropped + QStringLiteral(" 2")), 1);
    // Within the minute further drops are only counted.
    put(records.mid(7, 1));
    // Record 7 pushes out record 2. The drop is counted but logs nothing inside the interval.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    // The queue is held at the bound: records 3 to 7.
    QCOMPARE(worker->pendingCount(), 5);
    QCOMPARE(log.countStarting(QtCriticalMsg, dropped), 1);
    clock.monotonic += DataBaseWorker::DropWarningIntervalMs;
    // Record 8 pushes out record 3. Once the interval has passed, the message reports 2: the
    // silent drop plus this one.
    put(records.mid(8, 1));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    QCOMPARE(log.countStarting(QtCriticalMsg, dropped), 2);
    QCOMPARE(log.countEqual(dropped + QStringLiteral(" 2")), 2);

    // Once the database takes writes again, the journal says what was lost,
    // before the records that were kept.
    QVERIFY(locker.commit());
    // The first stored row is a marker with card 0, message 0, the current time and the lost count
    // 4 (records 0 to 3) in its remark. Records 4 to 8 follow it.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    const QList<KelLogMessage> stored = readJournal(controller->logDb);
    QCOMPARE(stored.size(), 6);
    QCOMPARE(stored.first().card, 0u);
    QCOMPARE(stored.first().message, quint16(0));
    QCOMPARE(stored.first().time, clock.now);
    QCOMPARE(stored.first().remark, QStringLiteral("Потеряно записей журнала из-за ошибки записи в БД: 4"));
    for (int i = 1; i < 6; ++i)
        QVERIFY(sameFields(stored.at(i), records.at(3 + i)));
    QTRY_COMPARE(model->rowCount(), 6);
    // One more record makes 7 rows, so no second marker is written once writing has recovered.
    put(records.mid(0, 1));
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    QCOMPARE(countRows(controller->logDb, "operation"), 7);
}

// A flushBatch of 0 keeps the worker's default. storedBeforeTimer is the number of rows written
// before any flushDelayed call.
void TestDataBaseWorker::healthyDatabaseKeepsAWholeBurst_data()
{
    QTest::addColumn<int>("flushBatch");   // 0: the default
    QTest::addColumn<int>("maxPending");
    QTest::addColumn<int>("storedBeforeTimer");

    // The bound on the queue is for a database that refuses writes only.
    QTest::newRow("burst beyond the bound") << 0 << 5 << 0;
    // A batch of 10 writes two full batches (20 rows) as soon as they fill. The other 5 wait for
    // the flush.
    QTest::newRow("full batches written at once") << 10 << 100000 << 20;
    // The same 20 rows are written early, and 5 stay pending above a bound of 4, because nothing
    // failed.
    QTest::newRow("full batches beyond the bound") << 10 << 4 << 20;
}

void TestDataBaseWorker::healthyDatabaseKeepsAWholeBurst()
{
    QFETCH(int, flushBatch);
    QFETCH(int, maxPending);
    QFETCH(int, storedBeforeTimer);
    LogCapture log;
    setUpController(true);
    worker = new DataBaseWorker(controller.data());
    worker->setFlushInterval(3600000);
    worker->setMaxPending(maxPending);
    if (flushBatch > 0)
        worker->setFlushBatch(flushBatch);
    thread = JournalFixture::startWorker(worker);

    const QList<KelLogMessage> records = makeRecords(25, clock.now - 30);
    put(records.mid(0, 7));
    for (int i = 7; i < records.size(); ++i) {
        QVERIFY(QMetaObject::invokeMethod(worker, "putLogMessage", Qt::QueuedConnection,
                                          Q_ARG(KelLogMessage, records.at(i))));
    }
    int pending = -1;
    DataBaseWorker *target = worker;
    // A functor run with a blocking call on the worker thread executes after all the earlier
    // queued puts, so pendingCount is read once all 25 records are in.
    QVERIFY(QMetaObject::invokeMethod(worker, [target, &pending] { pending = target->pendingCount(); },
                                      Qt::BlockingQueuedConnection));
    QCOMPARE(countRows(controller->logDb, "operation"), storedBeforeTimer);
    QCOMPARE(pending, records.size() - storedBeforeTimer);

    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    const QList<KelLogMessage> stored = readJournal(controller->logDb);
    QCOMPARE(stored.size(), records.size());
    for (int i = 0; i < records.size(); ++i)
        QVERIFY(sameFields(stored.at(i), records.at(i)));
    // An empty prefix matches every critical message: no drop may be logged while the database is
    // healthy.
    QCOMPARE(log.countStarting(QtCriticalMsg, ""), 0);
    QTRY_COMPARE(model->rowCount(), records.size());
}

void TestDataBaseWorker::shutdownWritesWhatIsQueued()
{
    setUpController(true);
    startWorker(3600000);
    // Returns only once the worker thread is processing events, so the puts below reach a running
    // loop.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    put(makeRecords(10, clock.now));
    // Records posted from inside the last round of the event loop are still
    // queued when the thread ends; the worker takes them in before it goes.
    const QList<KelLogMessage> late = makeRecords(10, clock.now);
    DataBaseWorker *target = worker;
    // Runs on the worker thread. It posts the late list and asks the loop to quit in the same
    // step, so the late list is still queued when the loop ends.
    QVERIFY(QMetaObject::invokeMethod(worker, [target, late] {
        QMetaObject::invokeMethod(target, "putLogMessageList", Qt::QueuedConnection,
                                  Q_ARG(QList<KelLogMessage>, late));
        QThread::currentThread()->quit();
    }, Qt::BlockingQueuedConnection));
    stopWorker(thread);
    thread = nullptr;
    worker = nullptr;
    // 10 records from the first put plus the 10 late ones.
    QCOMPARE(countRows(controller->logDb, "operation"), 20);
}

// The expected progress values are whole percents, truncated, of rows read, and each is sent once.
// For 3 rows: 1/3 is 33, 2/3 is 66, 3/3 is 100. For 7 rows: 14, 28, 42, 57, 71, 85, 100. For 250
// rows each percent from 1 to 100 appears once. With no rows, no progress is sent.
void TestDataBaseWorker::loadProgress_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<IntList>("bits");
    QTest::addColumn<IntList>("progress");
    QTest::addColumn<int>("shown");

    IntList everyPercent;
    for (int p = 1; p <= 100; ++p)
        everyPercent << p;
    QTest::newRow("4 rows") << 4 << IntList{} << IntList{25, 50, 75, 100} << 4;
    QTest::newRow("3 rows") << 3 << IntList{} << IntList{33, 66, 100} << 3;
    QTest::newRow("250 rows") << 250 << IntList{} << everyPercent << 250;
    QTest::newRow("no rows") << 0 << IntList{} << IntList{} << 0;
    // With only bit 8 set, the filter passes none of codes 20, 22 and 3. Progress still runs over
    // all 7 rows read, but nothing is shown.
    QTest::newRow("all rejected") << 7 << IntList{8} << IntList{14, 28, 42, 57, 71, 85, 100} << 0;
}

void TestDataBaseWorker::loadProgress()
{
    QFETCH(int, rows);
    QFETCH(IntList, bits);
    QFETCH(IntList, progress);
    QFETCH(int, shown);

    setUpController(true);
    // Codes 20, 22 and 3 only: none in the registration category.
    QList<KelLogMessage> records = makeRecords(rows, clock.now - 3600);
    for (int i = 0; i < records.size(); ++i)
        records[i].message = quint16(QList<int>{20, 22, 3}.at(i % 3));
    QVERIFY(insertJournalRows(controller->logDb, records));
    // Rows older than the window are not loaded.
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(5, clock.now - 86400 - 10)));
    QBitArray filter(20);
    for (int bit : bits)
        filter.setBit(bit);
    model->setFilterBits(filter);
    // A placeholder row is put in first, so the "no rows" and "all rejected" cases prove that the
    // load's reset removes it.
    model->setModeldata({KelLogMessage()});

    startWorker(3600000);
    QSignalSpy spy(worker, &DataBaseWorker::mainLogLoadingProgress);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    // Blocking, so every progress signal has already been recorded by the spy when this returns.
    // The model's reset arrives later through the event loop.
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    IntList sent;
    for (const QList<QVariant> &args : qAsConst(spy))
        sent << args.at(0).toInt();
    QCOMPARE(sent, progress);
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(model->rowCount(), shown);
}

// -1 means no card or place filter, while 0 filters for card or place 0. Shown codes keep the
// order in which the rows were inserted.
void TestDataBaseWorker::loadConditions_data()
{
    QTest::addColumn<IntList>("bits");
    QTest::addColumn<int>("cardFilter");
    QTest::addColumn<int>("placeFilter");
    QTest::addColumn<IntList>("codes");

    // Rows (card, place, code): (0,0,181) (0,1,20) (1,0,181) (1,1,20) (2,5,604)
    QTest::newRow("no filter") << IntList{} << -1 << -1 << IntList{181, 20, 181, 20, 604};
    QTest::newRow("alarm hides registrations") << IntList{0} << -1 << -1 << IntList{20, 20};
    QTest::newRow("registrations shown with their bit") << IntList{0, 10} << -1 << -1
                                                         << IntList{181, 20, 181, 20};
    QTest::newRow("card 0 is a filter") << IntList{} << 0 << -1 << IntList{181, 20};
    QTest::newRow("place 0 is a filter") << IntList{} << -1 << 0 << IntList{181, 181};
    QTest::newRow("card and place") << IntList{} << 2 << 5 << IntList{604};
    QTest::newRow("operator category") << IntList{4} << -1 << -1 << IntList{604};
}

void TestDataBaseWorker::loadConditions()
{
    QFETCH(IntList, bits);
    QFETCH(int, cardFilter);
    QFETCH(int, placeFilter);
    QFETCH(IntList, codes);

    setUpController(true);
    const struct { quint32 card; quint8 place; quint16 code; } rows[] = {
        {0, 0, 181}, {0, 1, 20}, {1, 0, 181}, {1, 1, 20}, {2, 5, 604}};
    QList<KelLogMessage> records;
    for (const auto &row : rows) {
        KelLogMessage r;
        r.card = row.card;
        r.uoo = row.place;
        r.message = row.code;
        // All rows share one time inside the load window.
        r.time = clock.now - 60;
        records << r;
    }
    QVERIFY(insertJournalRows(controller->logDb, records));
    QBitArray filter(20);
    for (int bit : bits)
        filter.setBit(bit);
    model->setFilterBits(filter);
    model->setCardFilter(cardFilter);
    model->setUooFilter(placeFilter);

    startWorker(3600000);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    QTRY_COMPARE(reset.count(), 1);
    IntList shown;
    for (int r = 0; r < model->rowCount(); ++r)
        shown << model->messageAt(r);
    QCOMPARE(shown, codes);
}

// The live view keeps at most 50 rows: while 210 records stream in, after a reload, and after a
// reload with a category filter that passes only some rows.
void TestDataBaseWorker::liveViewKeepsItsBound()
{
    const int limit = 50;
    setUpController(true);
    model->setRowLimit(limit);
    int largest = 0;
    // Records the row count after each insert, so any moment when the view grew past the limit is
    // seen, not just the final size.
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [&] { largest = qMax(largest, model->rowCount()); });
    startWorker();
    const QList<KelLogMessage> records = makeRecords(210, clock.now - 300);
    for (int i = 0; i < 7; ++i) {
        put(records.mid(30 * i, 30));
        // The pauses let several timer flushes and model updates happen between batches.
        QTest::qWait(30);
    }
    QTRY_COMPARE(countRows(controller->logDb, "operation"), 210);
    // Waits on the last row's id reaching 210, because the model is updated after the database
    // rows are written.
    QTRY_COMPARE(model->data(model->index(model->rowCount() - 1, BaseLogModel::ColumnTime),
                             BaseLogModel::ValueRole).toInt(), 210);
    QVERIFY2(largest <= limit, qPrintable(QString::number(largest)));
    auto shownIds = [this] {
        IntList ids;
        for (const KelLogMessage &m : modelRows(*model))
            ids << m.id;
        return ids;
    };
    IntList newest;
    for (int id = 161; id <= 210; ++id)
        newest << id;
    QCOMPARE(shownIds(), newest);
    // The rows that left the view are all still in the journal.
    QCOMPARE(readJournal(controller->logDb).first().id, 1);

    // A reload fills the view with the newest rows, also when the category
    // filter, applied in memory, passes only some of them (codes 20 and
    // 1130: records 0 and 3 of every 7).
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy progress(worker, &DataBaseWorker::mainLogLoadingProgress);
    model->setModeldata({});
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    QTRY_COMPARE(reset.count(), 2);
    QCOMPARE(shownIds(), newest);
    QCOMPARE(progress.last().at(0).toInt(), 100);

    QBitArray alarms(20);
    alarms.setBit(LogFilterAlarm);
    model->setFilterBits(alarms);
    model->setModeldata({});
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    QTRY_COMPARE(reset.count(), 4);
    IntList accepted;
    for (int i = 0; i < 210; ++i) {
        if (i % 7 == 0 || i % 7 == 3)
            accepted << i + 1;
    }
    // Codes 20 and 1130 fall at positions 0 and 3 of every 7, so 60 of the 210 rows pass, and the
    // newest 50 of those are shown.
    QCOMPARE(shownIds(), accepted.mid(accepted.size() - limit));
    QCOMPARE(progress.last().at(0).toInt(), 100);
}

// A shown value of -1 means the load fails. A bounded view that stops at 100 newest rows never
// reads the damaged page. The whole day, one card, or a 15000-row bound all reach it.
void TestDataBaseWorker::damagedPageShowsNothing_data()
{
    QTest::addColumn<int>("cardFilter");
    QTest::addColumn<int>("rowLimit");
    QTest::addColumn<int>("shown");   // -1: the load fails

    // 20000 rows of objects 1, 2 and 3 in turn; the newest are read first.
    QTest::newRow("whole day") << -1 << 0 << -1;
    QTest::newRow("one object") << 1 << 0 << -1;
    QTest::newRow("bounded view reaching the damage") << -1 << 15000 << -1;
    QTest::newRow("bounded view short of the damage") << -1 << 100 << 100;
}

void TestDataBaseWorker::damagedPageShowsNothing()
{
    QFETCH(int, cardFilter);
    QFETCH(int, rowLimit);
    QFETCH(int, shown);

    LogCapture log;
    setUpController(true);
    // All 20000 rows are stamped inside the one-day window.
    QVERIFY(insertJournalRows(controller->logDb, makeRecords(20000, clock.now - 30000)));
    // Closed, so the write-ahead log is folded into the file before the damage.
    controller->logDb.close();
    // Done while the database is closed, then it is reopened for the worker.
    QVERIFY(damageMiddlePage(dir->filePath("kel_log.db")));
    QVERIFY(controller->logDb.open());
    model->setCardFilter(cardFilter);
    model->setRowLimit(rowLimit);
    // The placeholder row shows that a failed load still resets the model to empty.
    model->setModeldata({KelLogMessage()});

    startWorker(3600000);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QVERIFY(QMetaObject::invokeMethod(worker, "loadMainLog", Qt::BlockingQueuedConnection));
    QTRY_COMPARE(reset.count(), 1);
    QCOMPARE(model->rowCount(), qMax(shown, 0));
    // A failed load logs exactly one query error. A load short of the damage logs none.
    QCOMPARE(log.countStarting(QtWarningMsg, "ERROR: Ошибка исполнения запроса: "), shown < 0 ? 1 : 0);
}

QTEST_MAIN(TestDataBaseWorker)
#include "tst_databaseworker.moc"
