#ifndef PERIODICALTASKSWORKER_H
#define PERIODICALTASKSWORKER_H

#include <QObject>

#include <functional>

class Controller;
class GuardController;
class UOO;

// Intervals of the periodic checks in milliseconds; tests shorten them.
struct PeriodicIntervals
{
    int statisticsMs = 3000;
    int idResetMs = 5000;
    int ktcRestoreMs = 2000;
    int maintenanceModeMs = 300000;
    int connectionStateMs = 4000;
    int entryDelayMs = 2000;
};

// The guard layer's timed checks: silent devices, panics due for restore at
// the station, entry delays run out, exchange identifiers due for renewal,
// devices left in service mode, and the statistics of the resource window.
//
// Threads: lives on a thread of its own (GuardController::start moves it
// there); its slots are driven by timers that live in the GUI thread. A slot
// only reads: it walks the device table a slice at a time under the guard
// controller's table mutex, each device under its own lock, and hands every
// change it decides on back to GuardController (or the device) as a queued
// call, which runs in the GUI thread and checks the condition again before
// acting.
class PeriodicalTasksWorker : public QObject
{
    Q_OBJECT

public:
    // Identifier renewal, entry-delay and panic-restore rules, in seconds.
    static const quint32 IdResetAgeSecs = 1800;
    static const quint32 EntryDelaySecs = 120;

    explicit PeriodicalTasksWorker(Controller *controller);
    ~PeriodicalTasksWorker() override;

    // The conditions of the checks, shared by the worker's decision and the
    // GUI thread's second look before it acts. The caller holds the device's
    // lock; `nowMs` is steady time (UOO::steadyNowMs), so a step of the wall
    // clock neither hastens nor holds back a decision.
    static bool isIdResetDue(UOO *device, qint64 nowMs);
    static bool isKtcRestoreDue(UOO *device, qint64 nowMs, quint32 restoreInterval);
    static bool isEntryDelayDue(UOO *device, qint64 nowMs);

    // Visits every device in the table when the walk begins and still in it
    // when its turn comes, under the table mutex and the device's own lock;
    // the steady time `nowMs` is read once, at the start. The table mutex is
    // held for at most DevicesPerHold devices at a time, so the UDP worker's
    // look-ups, which need it too, wait for a slice and not for the whole
    // table.
    static void forEachDevice(GuardController *guard,
                              const std::function<void(UOO *, qint64)> &visit);
    static constexpr int DevicesPerHold = 512;

public slots:
    void calculateStatistics();
    void checkIdReset();
    void checkKtcRestore();
    void checkMaintenanceModeDevices();
    void checkConnectionState();
    void checkEntryDelay();

private:
    // The guard layer while the Controller runs, else null.
    GuardController *runningGuard() const;
    // The pause between two slices of a walk.
    static constexpr int HoldPauseUs = 50;
    // Runs the pass when the guard layer is running; false when it threw.
    bool runPass(void (PeriodicalTasksWorker::*pass)(GuardController *guard));

    void statisticsPass(GuardController *guard);
    void idResetPass(GuardController *guard);
    void ktcRestorePass(GuardController *guard);
    void maintenanceModePass(GuardController *guard);
    void connectionStatePass(GuardController *guard);
    void entryDelayPass(GuardController *guard);

    Controller *controller;
};

#endif // PERIODICALTASKSWORKER_H
