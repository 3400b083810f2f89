// GuardController: the periodic worker's thread and the slots through which
// its decisions are carried out in the GUI thread.

#include "guardcontroller.h"

#include <QDebug>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include "core/controller.h"
#include "guard/periodicaltasksworker.h"
#include "guard/uoo.h"

namespace {

const qint64 MaintenancePopupIntervalMs = 900 * 1000;

} // namespace

bool GuardController::isControllerRunning() const
{
    if (runningProbe)
        return runningProbe();
    return controller && controller->isRunning();
}

void GuardController::setRunningProbe(std::function<bool()> probe)
{
    runningProbe = std::move(probe);
}

quint32 GuardController::panicRestoreInterval() const
{
    return controller->panicRestoreInterval;
}

void GuardController::startPeriodicWorker()
{
    if (workerThread)
        return;
    workerThread = new QThread(this);
    periodicWorker = new PeriodicalTasksWorker(controller);
    connect(workerThread, &QThread::finished, periodicWorker, &QObject::deleteLater);

    const struct {
        int intervalMs;
        void (PeriodicalTasksWorker::*slot)();
    } checks[] = {
        {periodicIntervals.statisticsMs, &PeriodicalTasksWorker::calculateStatistics},
        {periodicIntervals.idResetMs, &PeriodicalTasksWorker::checkIdReset},
        {periodicIntervals.ktcRestoreMs, &PeriodicalTasksWorker::checkKtcRestore},
        {periodicIntervals.maintenanceModeMs, &PeriodicalTasksWorker::checkMaintenanceModeDevices},
        {periodicIntervals.connectionStateMs, &PeriodicalTasksWorker::checkConnectionState},
        {periodicIntervals.entryDelayMs, &PeriodicalTasksWorker::checkEntryDelay},
    };
    // The timers belong to the thread object, so they live in this thread and
    // go with it on stop(); their ticks reach the worker queued.
    QList<QTimer *> timers;
    for (const auto &check : checks) {
        QTimer *timer = new QTimer(workerThread);
        timer->setInterval(check.intervalMs);
        connect(timer, &QTimer::timeout, periodicWorker, check.slot);
        timers.append(timer);
    }
    periodicWorker->moveToThread(workerThread);
    workerThread->start(QThread::InheritPriority);
    for (QTimer *timer : qAsConst(timers))
        timer->start();
}

void GuardController::scheduleIdResetForUoo(quint32 code)
{
    UOO *device = uooTable.value(code, nullptr);
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    if (!PeriodicalTasksWorker::isIdResetDue(device, UOO::steadyNowMs()))
        return;
    // The new identifier is drawn with the next outgoing message.
    device->idResetRequested = true;
}

void GuardController::scheduleEntryDelayedAlarm(quint32 code)
{
    UOO *device = uooTable.value(code, nullptr);
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    // A disarm that came in since the decision ended the delay.
    if (!PeriodicalTasksWorker::isEntryDelayDue(device, UOO::steadyNowMs()))
        return;
    device->entryDelayActive = false;
    device->entryDelayStartMs = UOO::NoStamp;
    delayedEntryAlarmOnPcn(device);
}

void GuardController::scheduleMaintenanceTrayPopup(int count)
{
    Q_UNUSED(count)
    // Counted again: a device may have left service mode in between.
    int inServiceMode = 0;
    for (UOO *device : qAsConst(uooTable)) {
        QMutexLocker locker(&device->lock);
        if (device->enabled && device->hasFlag(UOO::FlagService))
            ++inServiceMode;
    }
    if (inServiceMode == 0)
        return;
    const qint64 nowMs = UOO::steadyNowMs();
    if (UOO::msSince(lastMaintenancePopupMs, nowMs) <= MaintenancePopupIntervalMs)
        return;
    lastMaintenancePopupMs = nowMs;
    emit showPopupWarning(tr("Внимание! Для %1 УОО включен Сервисный режим").arg(inServiceMode));
}

void GuardController::scheduleKtcRestore(quint32 code)
{
    UOO *device = uooTable.value(code, nullptr);
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    const qint64 nowMs = UOO::steadyNowMs();
    const quint32 restoreInterval = panicRestoreInterval();
    // A panic report since the decision renewed the panic stamp; a disarm
    // may have cleared the panic.
    if (!isKtcRestoreEnabled()
        || !PeriodicalTasksWorker::isKtcRestoreDue(device, nowMs, restoreInterval))
        return;

    // Renewed on every call, so a panic still active is looked at again one
    // interval later.
    device->lastPanicMs = nowMs;

    for (int zone = 1; zone <= UOO::ZoneCount; ++zone) {
        const quint8 bit = quint8(1u << (zone - 1));
        const bool dueA = (device->panicRestoreZonesA & bit) && !(device->panicZonesA & bit);
        const bool dueB = (device->panicRestoreZonesB & bit) && !(device->panicZonesB & bit);
        if (dueA || dueB) {
            restoreKtcOnPcn(device, zone);
            device->panicRestoreZonesA &= quint8(~bit);
            device->panicRestoreZonesB &= quint8(~bit);
        }
    }

    bool sensorHoldsPanic = false;
    const qint64 sensorRestoreMs = 2 * qint64(restoreInterval) * 1000;
    for (int sensor = 0; sensor < UOO::SensorCount; ++sensor) {
        if (!device->sensorPanic[sensor])
            continue;
        if (UOO::msSince(device->sensorPanicMs[sensor], nowMs) >= sensorRestoreMs) {
            restoreKtcOnPcn(device, sensor);
            device->sensorPanic[sensor] = false;
            device->sensorPanicMs[sensor] = UOO::NoStamp;
        } else {
            sensorHoldsPanic = true;
        }
    }

    if (!sensorHoldsPanic && device->panicZonesA == 0 && device->panicZonesB == 0) {
        device->setFlag(UOO::FlagPanic, false);
        saveUooState(device);
    }

    // The device's panic indication goes off whether or not anything was
    // restored.
    if (!device->isAwaiting(15))
        device->setPending(15);
}
