// Throughput of the storage workers on real SQLite files:
//  - journal records written per second through DataBaseWorker
//    (target: at least 100 000 per second),
//  - loading a day of 200 000 records into the live model (target: < 2 s),
//  - moving 300 000 old rows into the current archive.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include "core/controller.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "journal/databaseworker.h"
#include "journalfixture.h"

using namespace JournalFixture;

namespace {

// Runs the event loop until `done` holds or `timeoutMs` passes.
template <typename F>
bool waitFor(F done, int timeoutMs)
{
    // Polls done. Between polls it processes events for up to 5 ms and sleeps 200 µs. It returns
    // false as soon as more than timeoutMs have passed without done holding.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

struct Setup
{
    // Opens the journal database file in dir, creates its tables, and registers a live and an
    // archive BaseLogModel with the controller. Both models are given the controller as parent.
    explicit Setup(const QString &dir)
    {
        controller.logDb = openDatabase("kel_log", dir + "/kel_log.db", true);
        createJournalTables(controller.logDb);
        live = new BaseLogModel(&controller, &controller);
        live->setTimeLimit(1);
        archive = new BaseLogModel(&controller, &controller);
        controller.mainLogModel = live;
        controller.archiveLogModel = archive;
        controller.setLifecycleFlags(true, true);
    }

    // Declared before the model pointers, so the controller exists when the constructor body
    // assigns them.
    Controller controller;
    BaseLogModel *live = nullptr;
    BaseLogModel *archive = nullptr;
};

void benchWrite(const QString &dir, int flushMs)
{
    Setup setup(dir);
    DataBaseWorker *worker = new DataBaseWorker(&setup.controller);
    worker->setFlushInterval(flushMs);
    QThread *thread = startWorker(worker);

    // 500 000 records in batches of 1000 make 500 queued calls, each carrying the same list.
    const int total = 500000;
    const int batch = 1000;
    // The list is built once and resent for each call, with timestamps one minute in the past.
    const QList<KelLogMessage> records = makeRecords(batch, kelUnixTime() - 60);

    QElapsedTimer timer;
    timer.start();
    for (int sent = 0; sent < total; sent += batch) {
        // Calls are posted through the event queue, so the timer covers posting as well as
        // writing.
        QMetaObject::invokeMethod(worker, "putLogMessageList", Qt::QueuedConnection,
                                  Q_ARG(QList<KelLogMessage>, records));
    }
    // Completion is judged by the live model's row count reaching total, so the time includes
    // getting the rows into the model. The wait gives up after 120 s.
    const bool ok = waitFor([&] { return setup.live->rowCount() >= total; }, 120000);
    const qint64 ms = timer.elapsed();
    // For example, 500 000 records in 2 500 ms print as 200000 records/s.
    std::printf("journal write: %d records through DataBaseWorker in %lld ms (flush every %d ms): "
                "%.0f records/s%s\n",
                total, static_cast<long long>(ms), flushMs, total * 1000.0 / qMax<qint64>(ms, 1),
                ok ? "" : " [TIMED OUT]");
    stopWorker(thread);
    setup.controller.logDb = QSqlDatabase();
    closeDatabase("kel_log");
}

void benchLoad(const QString &dir)
{
    Setup setup(dir);
    // The start time 86 000 s back is just under a day (86 400 s).
    const int total = 200000;
    // One day of records, oldest first, inside the live window.
    insertJournalRows(setup.controller.logDb, makeRecords(total, kelUnixTime() - 86000, 0));

    DataBaseWorker *worker = new DataBaseWorker(&setup.controller);
    QThread *thread = startWorker(worker);
    // The predicate never holds, so this only runs the event loop for 100 ms.
    waitFor([] { return false; }, 100); // let initialize() run

    int resets = 0;
    // The load counts as done at the first modelReset of the live model.
    QObject::connect(setup.live, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(worker, "loadMainLog", Qt::QueuedConnection);
    const bool ok = waitFor([&] { return resets > 0; }, 60000);
    const qint64 ms = timer.elapsed();
    std::printf("live load: %d records of one day into the live model in %lld ms%s\n",
                setup.live->rowCount(), static_cast<long long>(ms), ok ? "" : " [TIMED OUT]");
    stopWorker(thread);
    setup.controller.logDb = QSqlDatabase();
    closeDatabase("kel_log");
}

void benchArchive(const QString &dir)
{
    Setup setup(dir);
    const int total = 300000;
    // Timestamps start 40 × 86 400 s, i.e. 40 days, in the past.
    insertJournalRows(setup.controller.logDb, makeRecords(total, kelUnixTime() - 40 * 86400, 1));

    ArchiveWorker *worker = new ArchiveWorker(&setup.controller);
    worker->setBaseDirectory(dir);
    // Both timer intervals are one hour, so during the run the moves come from the explicit calls
    // below.
    worker->setTimerIntervals(3600000, 3600000);
    QThread *thread = startWorker(worker);

    QElapsedTimer timer;
    timer.start();
    qint64 slowest = 0;
    int passes = 0;
    // Passes repeat until the source table is empty, up to a limit of 20 passes.
    while (countRows(setup.controller.logDb, "operation") > 0 && passes < 20) {
        QElapsedTimer pass;
        pass.start();
        // BlockingQueuedConnection makes this thread wait until checkPcnLogFlush returns on the
        // worker's thread, so each measured span is exactly one pass.
        QMetaObject::invokeMethod(worker, "checkPcnLogFlush", Qt::BlockingQueuedConnection);
        slowest = qMax(slowest, pass.elapsed());
        ++passes;
    }
    const qint64 ms = timer.elapsed();
    // The moved rows are counted in the archive file itself, not taken as the number deleted from
    // the source.
    QSqlDatabase arc = openDatabase("arc", dir + "/arc_pcn_logs/kel_current.arc", false);
    const int archived = countRows(arc, "operation");
    arc = QSqlDatabase();
    closeDatabase("arc");
    std::printf("archive move: %d rows in %d passes of at most %d, %lld ms in all, slowest pass %lld ms "
                "(%.0f rows/s)\n",
                archived, passes, ArchiveWorker::RowsPerMove, static_cast<long long>(ms),
                static_cast<long long>(slowest), archived * 1000.0 / qMax<qint64>(ms, 1));
    stopWorker(thread);
    setup.controller.logDb = QSqlDatabase();
    closeDatabase("kel_log");
}

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Debug messages are dropped, and every other message goes to stderr.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietHandler);
    // The write bench runs twice, at the default flush interval and at 50 ms. Each run gets a
    // fresh temporary directory that is removed at the end of its iteration.
    for (int flushMs : {DataBaseWorker::DefaultFlushIntervalMs, 50}) {
        QTemporaryDir dir;
        benchWrite(dir.path(), flushMs);
    }
    {
        QTemporaryDir dir;
        benchLoad(dir.path());
    }
    {
        QTemporaryDir dir;
        benchArchive(dir.path());
    }
    return 0;
}
