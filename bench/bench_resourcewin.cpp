// The resource window on 3 000 objects and 30 000 devices: time to build and
// show it, to refresh the device grid of a full object (changed and steady
// states), the GUI thread's share of one 500 ms refresh tick, the statistics
// pass, a filter change, a search, and clearing the whole database.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "core/authmanager.h"
#include "dialogscript.h"
#include "guard/guardcontroller.h"
#include "guard/periodicaltasksworker.h"
#include "guard/uoo.h"
#include "guardtestbed.h"
#include "resourcewin.h"
#include "uoobutton.h"

namespace {

// Drops every Qt message so output holds only the measurements.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const int ObjectCount = 3000;
const int DeviceCount = 30000;
// The refresh tick length; refresh times are printed as a percentage of it.
const int GuiTickMs = 500;

double ms(qint64 ns) { return double(ns) / 1e6; }

} // namespace

int main(int argc, char **argv)
{
    // Uses the offscreen platform unless one is set, so the window can be built without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(quiet);

    GuardTestBed bed;
    {
        // Object 1 has a device at each of its 100 places; the others share
        // the rest, ten each.
        QSqlDatabase db = bed.db.database();
        // One transaction for all 33 000 inserts, committed once.
        db.transaction();
        QSqlQuery objects(db);
        objects.prepare(QStringLiteral("INSERT INTO objects (card, name, objtype) VALUES (?, ?, 0)"));
        for (int card = 1; card <= ObjectCount; ++card) {
            objects.addBindValue(card);
            objects.addBindValue(QStringLiteral("Объект номер %1").arg(card));
            objects.exec();
        }
        QSqlQuery devices(db);
        devices.prepare(QStringLiteral("INSERT INTO uoo (code, card, place, enabled, flags, unique_num, version) "
                                       "VALUES (?, ?, ?, 'true', 0, 0, 0)"));
        for (int i = 0; i < DeviceCount; ++i) {
            // The first 100 devices are places 0–99 of card 1. After that each card takes ten: i =
            // 29999 gives card 2 + 2989 = 2991, place 9, so cards 2992–3000 have no devices.
            const int card = i < 100 ? 1 : 2 + (i - 100) / 10;
            const int place = i < 100 ? i : (i - 100) % 10;
            devices.addBindValue(100000 + i);
            devices.addBindValue(card);
            devices.addBindValue(place);
            devices.exec();
        }
        db.commit();
    }
    bed.load();
    Controller *c = bed.controller.get();
    bed.guard->setRunningProbe([] { return true; });
    // The window is built with the current user in Administrator mode.
    auto *auth = new AuthManager(c);
    c->authManager = auth;
    auth->switchCurrentUserMode(AuthManager::Administrator);
    std::printf("devices in the guard layer: %d, objects: %d\n", bed.guard->uooCount(), ObjectCount);

    QElapsedTimer timer;
    timer.start();
    auto *window = new ResourceWin(c, nullptr);
    // initialized is emitted after the window is constructed, then it is shown and processEvents
    // lets it settle before the timer is read.
    emit c->initialized();
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        qWarning("the resource window was never exposed");
    QCoreApplication::processEvents();
    std::printf("build, load and show the window: %.1f ms\n", ms(timer.nsecsElapsed()));

    // Select object 1 (row 0) and let the grid catch up.
    window->cardList->selectRow(0);
    // Row 0 is both selected and passed to selectCard directly; qWait(20) then lets pending events
    // run.
    window->selectCard(window->cardList->model()->index(0, 0));
    QTest::qWait(20);

    const int rounds = 200;
    // Every device changes state between refreshes: every button restyles.
    qint64 changed = 0;
    // (r + i) % 2 flips every device's armed flag each round, and neighbours always differ, so all
    // 100 buttons change on every refresh.
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 100; ++i) {
            UOO *d = bed.guard->uoo(quint32(100000 + i));
            d->flags = (r + i) % 2 ? (UOO::FlagLinkUp | UOO::FlagArmed) : UOO::FlagLinkUp;
        }
        timer.restart();
        window->updateGUI();
        changed += timer.nsecsElapsed();
    }
    // No flags change here, so this times a refresh that finds nothing new.
    qint64 steady = 0;
    for (int r = 0; r < rounds; ++r) {
        timer.restart();
        window->updateGUI();
        steady += timer.nsecsElapsed();
    }
    // Painting of the restyled buttons happens after the refresh, in the same tick.
    qint64 painted = 0;
    // Unlike the two loops above, this one includes repaint() and the events that follow, with the
    // alarm flag toggled over 20 rounds.
    for (int r = 0; r < 20; ++r) {
        for (int i = 0; i < 100; ++i)
            bed.guard->uoo(quint32(100000 + i))->flags = r % 2 ? UOO::FlagLinkUp | UOO::FlagAlarm : UOO::FlagLinkUp;
        timer.restart();
        window->updateGUI();
        window->repaint();
        QCoreApplication::processEvents();
        painted += timer.nsecsElapsed();
    }
    const double changedMs = ms(changed) / rounds;
    const double steadyMs = ms(steady) / rounds;
    const double paintedMs = ms(painted) / 20;
    std::printf("grid refresh, 100 devices all changing: %.3f ms (%.2f %% of a %d ms tick)\n", changedMs,
                100.0 * changedMs / GuiTickMs, GuiTickMs);
    std::printf("grid refresh, steady state:            %.3f ms (%.2f %% of a tick)\n", steadyMs,
                100.0 * steadyMs / GuiTickMs);
    std::printf("grid refresh with repaint:             %.3f ms (%.2f %% of a tick)\n", paintedMs,
                100.0 * paintedMs / GuiTickMs);

    // One statistics pass and its queued results come first, so the panel has data before its 20
    // updates are timed.
    PeriodicalTasksWorker worker(c);
    worker.calculateStatistics();
    QCoreApplication::processEvents();
    timer.restart();
    for (int r = 0; r < 20; ++r)
        window->updateStatistics();
    std::printf("statistics panel pass (every 3000 ms): %.3f ms\n", ms(timer.nsecsElapsed()) / 20);

    timer.restart();
    QTest::mouseClick(window->guardFilterBtn, Qt::LeftButton);
    QTest::mouseClick(window->allFilterOffBtn, Qt::LeftButton);
    std::printf("two filter changes over %d objects: %.1f ms\n", ObjectCount, ms(timer.nsecsElapsed()));

    timer.restart();
    // Setting the text runs the search. The printed row is where the current index lands for the
    // object named with "номер 2999".
    window->searchEdit->setText(QStringLiteral("номер 2999"));
    std::printf("search by name to row %d: %.1f ms\n", window->cardList->currentIndex().row(),
                ms(timer.nsecsElapsed()));

    {
        // The script supplies "yes" and then "ok" to the dialogs that clearing the database opens,
        // while it stays in scope.
        DialogScript script({QStringLiteral("yes"), QStringLiteral("ok")});
        timer.restart();
        window->clearDataBase();
        // The guard layer's device count after clearing is printed beside the time.
        std::printf("clear the database (%d objects, %d devices): %.1f ms, devices left %d\n", ObjectCount,
                    DeviceCount, ms(timer.nsecsElapsed()), bed.guard->uooCount());
    }
    delete window;
    return 0;
}
