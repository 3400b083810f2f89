// The journal window's heavy operations on 200 000 journal records:
//  - export of the live journal view to an .xls workbook (target: < 10 s),
//  - reload of the records into the journal window (target: < 2 s, with
//    the window answering events and the progress shown meanwhile).

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include "core/controller.h"
#include "journal/baselogmodel.h"
#include "journal/databaseworker.h"
#include "journalfixture.h"
#include "mainlog.h"
#include "tableexport.h"

using namespace JournalFixture;

namespace {

// Used as the row count for both the export and the reload.
const int Records = 200000;

// Runs the event loop until `done` holds or `timeoutMs` passes.
template <typename F>
bool waitFor(F done, int timeoutMs)
{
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

void benchExport(const QString &dir)
{
    Controller controller;
    BaseLogModel model(&controller);
    // Timestamps start Records seconds back, so 200 000 s, which is about 2.3 days.
    model.setModeldata(makeRecords(Records, currentUnixTime() - Records));
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);

    const QString file = dir + QStringLiteral("/journal.xls");
    QElapsedTimer timer;
    timer.start();
    exportTableViewToXls(&view, file);
    const qint64 ms = timer.elapsed();
    std::printf("xls export of %d rows: %lld ms (target < 10000 ms), file %lld bytes\n", Records,
                static_cast<long long>(ms), static_cast<long long>(QFileInfo(file).size()));
    // Flushing here makes the line appear before the next bench even when stdout is a pipe.
    std::fflush(stdout);
}

void benchReload(const QString &dir)
{
    Controller controller;
    controller.logDb = openDatabase(QStringLiteral("kel_log"), dir + QStringLiteral("/kel_log.db"), true);
    createJournalTables(controller.logDb);
    auto *live = new BaseLogModel(&controller, &controller);
    live->setTimeLimit(1);
    auto *archive = new BaseLogModel(&controller, &controller);
    controller.mainLogModel = live;
    controller.archiveLogModel = archive;
    controller.setLifecycleFlags(true, true);
    // A day of records inside the live window, oldest first.
    insertJournalRows(controller.logDb, makeRecords(Records, currentUnixTime() - 3600, 0));

    auto *writer = new DataBaseWorker(&controller);
    controller.dbWorker = writer;
    QThread *thread = startWorker(writer);

    MainLog window(&controller);
    window.resize(948, 608);
    window.show();
    // The initialization signal is emitted by hand, and the first load is started. The wait lasts
    // until the counter label shows something other than the loading text, up to 60 s, so the
    // measured reload starts from a loaded window.
    emit controller.initialized();
    controller.loadMainLog();
    waitFor([&] { return window.countLabel->text() != QStringLiteral("Загрузка..."); }, 60000);

    // The reload after a filter change: "Все." reloads the whole day.
    QList<int> progress;
    // Each progress percentage the worker reports is recorded, with the window as the connection's
    // context.
    QObject::connect(writer, &DataBaseWorker::mainLogLoadingProgress, &window,
                     [&](int percent) { progress << percent; });
    QElapsedTimer timer;
    timer.start();
    // The gap between successive predicate calls is tracked. waitFor calls the predicate once per
    // round of event processing plus a 200 µs sleep, so a long gap means the event loop was held
    // up.
    qint64 longestGapMs = 0;
    qint64 last = 0;
    // allFiltersOff starts the reload, and isReloading ends the wait.
    window.allFiltersOff();
    const bool ok = waitFor([&] {
        const qint64 now = timer.elapsed();
        longestGapMs = qMax(longestGapMs, now - last);
        last = now;
        return !window.isReloading();
    }, 60000);
    const qint64 ms = timer.elapsed();
    std::printf("reload of %d rows into the journal window: %lld ms (target < 2000 ms)%s, "
                "longest wait of the event loop %lld ms, %d progress steps, counter \"%s\"\n",
                live->rowCount(), static_cast<long long>(ms), ok ? "" : " [TIMED OUT]",
                static_cast<long long>(longestGapMs), int(progress.size()),
                qPrintable(window.countLabel->text()));
    std::fflush(stdout);
    stopWorker(thread);
    controller.dbWorker = nullptr;
    controller.logDb = QSqlDatabase();
    closeDatabase(QStringLiteral("kel_log"));
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform lets the window be created without a display. A QT_QPA_PLATFORM value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    {
        QTemporaryDir dir;
        benchExport(dir.path());
    }
    {
        QTemporaryDir dir;
        benchReload(dir.path());
    }
    return 0;
}
