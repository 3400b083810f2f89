/*
 * Runs the guard layer's timed checks on a worker thread. Each public slot hands one pass to
 * runPass, which looks up the running GuardController and catches anything the pass throws. Every
 * pass walks the device table through forEachDevice, which snapshots the device codes and one
 * steady time, then visits the devices in slices under the table mutex and each device's own lock.
 * The passes only read and decide. Each decision goes back to GuardController or to the device as
 * a queued invocation, and the public is...Due predicates let the receiving side test the same
 * condition again before acting.
 */
#include "periodicaltasksworker.h"

#include <QDebug>
#include <QHash>
#include <QMetaObject>
#include <QMutexLocker>

#include <bitset>
#include <chrono>
#include <exception>
#include <thread>

#include "core/controller.h"
#include "core/keltypes.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"

namespace {

// Device codes below this one are direct devices and can be handed out.
const quint32 FreeCodeLimit = 32000;

// The slots run in the GUI thread, the worker on its own: always queued, so
// a decision is never acted on while the pass still holds the table mutex.
const Qt::ConnectionType CallBack = Qt::QueuedConnection;

} // namespace

void PeriodicalTasksWorker::forEachDevice(GuardController *guard,
                                          const std::function<void(UOO *, qint64)> &visit)
{
    // The codes are copied under the mutex, so the walk works from a fixed list while the table
    // may change between slices.
    QList<quint32> codes;
    qint64 nowMs = 0;
    {
        QMutexLocker tableLocker(guard->tableLock());
        // One clock read serves every device of the walk, so all devices are judged against the
        // same instant even when the walk spans several slices.
        nowMs = UOO::steadyNowMs();
        codes = guard->uooCodes();
    }
    // Example: with 1300 codes and DevicesPerHold 512, the mutex is taken three times, for indexes
    // 0–511, 512–1023 and 1024–1299, with a pause before the second and third holds.
    for (int first = 0; first < codes.size(); first += DevicesPerHold) {
        if (first > 0) {
            // The release wakes a thread waiting for the table; without a
            // pause the walk takes the mutex again before that thread runs.
            std::this_thread::sleep_for(std::chrono::microseconds(HoldPauseUs));
        }
        QMutexLocker tableLocker(guard->tableLock());
        const int end = qMin(codes.size(), first + DevicesPerHold);
        for (int i = first; i < end; ++i) {
            // A device removed since the walk began may be deleted already:
            // only the table held now is trusted.
            UOO *device = guard->uoo(codes.at(i));
            if (!device)
                continue;
            // The device lock is taken inside the table lock, in that order, and visit runs with
            // both held.
            QMutexLocker locker(&device->lock);
            visit(device, nowMs);
        }
    }
}

PeriodicalTasksWorker::PeriodicalTasksWorker(Controller *controller)
    : QObject(nullptr),
      controller(controller)
{
}

PeriodicalTasksWorker::~PeriodicalTasksWorker()
{
    qDebug().noquote() << "Поток задач обработчика ресурсов УОО удален";
}

// Due when the device is enabled and online, its kind can renew an identifier (kind 1 cannot), no
// renewal is requested yet, and the last renewal is more than IdResetAgeSecs old; with 1800 that
// means more than 1 800 000 ms.
bool PeriodicalTasksWorker::isIdResetDue(UOO *device, qint64 nowMs)
{
    return device->enabled && device->isOnline() && device->canResetId()
           && !device->idResetRequested
           && UOO::msSince(device->idResetMs, nowMs) > qint64(IdResetAgeSecs) * 1000;
}

// Example: a restoreInterval of 30 makes a panic due once lastPanicMs is more than 30 000 ms
// behind nowMs.
bool PeriodicalTasksWorker::isKtcRestoreDue(UOO *device, qint64 nowMs, quint32 restoreInterval)
{
    // A panic stamped after `nowMs` was read is not due.
    return device->enabled && device->isOnline() && device->hasFlag(UOO::FlagPanic)
           && UOO::msSince(device->lastPanicMs, nowMs) > qint64(restoreInterval) * 1000;
}

// Due while an entry delay runs and more than EntryDelaySecs (120 s, so 120 000 ms) have passed
// since it started; the online state is not checked.
bool PeriodicalTasksWorker::isEntryDelayDue(UOO *device, qint64 nowMs)
{
    return device->enabled && device->entryDelayActive
           && UOO::msSince(device->entryDelayStartMs, nowMs) > qint64(EntryDelaySecs) * 1000;
}

GuardController *PeriodicalTasksWorker::runningGuard() const
{
    // Null when the Controller has no guard layer or the guard layer reports it is not running;
    // the passes then do nothing.
    GuardController *guard = controller ? controller->guard : nullptr;
    if (!guard || !guard->isControllerRunning())
        return nullptr;
    return guard;
}

bool PeriodicalTasksWorker::runPass(void (PeriodicalTasksWorker::*pass)(GuardController *))
{
    GuardController *guard = runningGuard();
    // A guard layer that is not running counts as success, so the slot logs nothing.
    if (!guard)
        return true;
    // The pass holds the table mutex through a locker, which releases it when
    // an exception leaves; the next tick tries again.
    try {
        (this->*pass)(guard);
    } catch (...) {
        // Only the failure is reported; the exception itself is dropped.
        return false;
    }
    return true;
}

void PeriodicalTasksWorker::calculateStatistics()
{
    // A failed statistics pass is logged as a warning, while most of the other checks log failures
    // as critical.
    if (!runPass(&PeriodicalTasksWorker::statisticsPass))
        qWarning().noquote() << "(ERROR!) EXCEPTION IN void PeriodicalTasksWorker::calculateStatistics()";
}

void PeriodicalTasksWorker::checkIdReset()
{
    if (!runPass(&PeriodicalTasksWorker::idResetPass))
        qCritical().noquote() << "(ERROR!) EXCEPTION IN void PeriodicalTasksWorker::checkIdReset()";
}

void PeriodicalTasksWorker::checkKtcRestore()
{
    // Unlike the other checks, a failure here goes to qFatal, which ends the process.
    if (!runPass(&PeriodicalTasksWorker::ktcRestorePass))
        qFatal("(!) EXCEPTION IN void PeriodicalTasksWorker::checkKtcRestore()");
}

void PeriodicalTasksWorker::checkMaintenanceModeDevices()
{
    if (!runPass(&PeriodicalTasksWorker::maintenanceModePass))
        qCritical().noquote()
            << "(ERROR!) EXCEPTION IN void PeriodicalTasksWorker::checkMaintenanceModeDevices()";
}

void PeriodicalTasksWorker::checkConnectionState()
{
    if (!runPass(&PeriodicalTasksWorker::connectionStatePass))
        qCritical().noquote()
            << "(ERROR!) EXCEPTION IN void PeriodicalTasksWorker::checkConnectionState()";
}

void PeriodicalTasksWorker::checkEntryDelay()
{
    if (!runPass(&PeriodicalTasksWorker::entryDelayPass))
        qCritical().noquote() << "(ERROR!) EXCEPTION IN void PeriodicalTasksWorker::checkEntryDelay()";
}

void PeriodicalTasksWorker::idResetPass(GuardController *guard)
{
    forEachDevice(guard, [guard](UOO *device, qint64 nowMs) {
        if (isIdResetDue(device, nowMs)) {
            // Only the device code is passed, so the queued call carries no pointer into the
            // table.
            QMetaObject::invokeMethod(guard, "scheduleIdResetForUoo", CallBack,
                                      Q_ARG(quint32, device->deviceCode));
        }
    });
}

void PeriodicalTasksWorker::ktcRestorePass(GuardController *guard)
{
    // With panic restore switched off, the pass returns before taking the table mutex.
    if (!guard->isKtcRestoreEnabled())
        return;
    // The interval is read once per pass, so every device of the walk is judged by the same value.
    const quint32 restoreInterval = guard->panicRestoreInterval();
    forEachDevice(guard, [guard, restoreInterval](UOO *device, qint64 nowMs) {
        if (isKtcRestoreDue(device, nowMs, restoreInterval)) {
            QMetaObject::invokeMethod(guard, "scheduleKtcRestore", CallBack,
                                      Q_ARG(quint32, device->deviceCode));
        }
    });
}

void PeriodicalTasksWorker::maintenanceModePass(GuardController *guard)
{
    // The lambda captures the counter by reference; forEachDevice has returned before the counter
    // is read.
    int count = 0;
    forEachDevice(guard, [&count](UOO *device, qint64) {
        if (device->enabled && device->isServiceMode())
            ++count;
    });
    // One popup request carries the total of enabled devices in service mode, and nothing is
    // posted when there are none.
    if (count > 0)
        QMetaObject::invokeMethod(guard, "scheduleMaintenanceTrayPopup", CallBack, Q_ARG(int, count));
}

void PeriodicalTasksWorker::connectionStatePass(GuardController *guard)
{
    // The device posts what it decides to its own slots.
    forEachDevice(guard, [](UOO *device, qint64 nowMs) {
        // Disabled devices are skipped, so their link state is not supervised.
        if (device->enabled)
            device->checkConnection(nowMs);
    });
}

void PeriodicalTasksWorker::entryDelayPass(GuardController *guard)
{
    forEachDevice(guard, [guard](UOO *device, qint64 nowMs) {
        if (isEntryDelayDue(device, nowMs)) {
            QMetaObject::invokeMethod(guard, "scheduleEntryDelayedAlarm", CallBack,
                                      Q_ARG(quint32, device->deviceCode));
        }
    });
}

void PeriodicalTasksWorker::statisticsPass(GuardController *guard)
{
    // Every set below is keyed by object card, so several devices of one object leave a single
    // entry.
    GuardLayerStatistics stats;
    ObjStateMap inAlarm;
    ObjStateMap onGuard;
    ObjStateMap withDisconnects;
    ObjStateMap withPowerProblems;
    ObjStateMap withBatteryProblems;
    ObjStateMap withMaintenanceModeDevices;
    QHash<quint16, int> networkCounts;
    // Holds one bit per code below FreeCodeLimit, set for direct devices whether they are enabled
    // or not.
    std::bitset<FreeCodeLimit> usedCodes;
    qint64 levelSum = 0;
    int levelCount = 0;

    forEachDevice(guard, [&](UOO *device, qint64) {
        // Address and code count for every device, on service or not.
        if (device->ipv4 != 0)
            ++networkCounts[quint16(device->ipv4 >> 16)];
        // Only direct devices (kind 0) occupy codes that could be handed out; codes at or above
        // the limit fall outside the bitset.
        if (device->kind == 0 && device->deviceCode < FreeCodeLimit)
            usedCodes.set(device->deviceCode);
        if (!device->enabled)
            return;

        ++stats.enabledCount;
        // Kind 0 counts as direct and kind 2 as group; any other kind counts only as enabled.
        if (device->kind == 0)
            ++stats.directCount;
        else if (device->kind == 2)
            ++stats.groupCount;

        const quint32 card = device->card;
        const bool seen = device->hasFlag(UOO::FlagSeen);
        // A device never seen is not counted as disconnected, and its battery and power flags are
        // not counted either.
        if (seen && !device->isLinkUp()) {
            ++stats.disconnectedCount;
            withDisconnects.insert(card, true);
        }
        // A level of -1 means no level is known, so it is left out of the average.
        if (device->level != -1) {
            levelSum += device->level;
            ++levelCount;
        }
        if (device->hasFlag(UOO::FlagArmed)) {
            ++stats.armedCount;
            onGuard.insert(card, true);
        } else {
            ++stats.disarmedCount;
        }
        // A device in alarm and panic at once is counted only once.
        if (device->isAlarm() || device->isPanic()) {
            ++stats.alarmCount;
            inAlarm.insert(card, true);
        }
        if (seen) {
            if (!device->isBatteryOk()) {
                ++stats.batteryProblemCount;
                withBatteryProblems.insert(card, true);
            }
            if (!device->isPowerOk()) {
                ++stats.powerProblemCount;
                withPowerProblems.insert(card, true);
            }
        }
        if (device->isServiceMode())
            withMaintenanceModeDevices.insert(card, true);
    });

    // Integer average: levels 100, 50 and 0 give 50, and no known level gives 0.
    stats.averageLevel = levelCount > 0 ? int(levelSum / levelCount) : 0;

    for (auto it = networkCounts.constBegin(); it != networkCounts.constEnd(); ++it) {
        stats.networks.append(tr("%1.%2.0.0 (%3 устройств)")
                                  .arg(it.key() >> 8)
                                  .arg(it.key() & 0xff)
                                  .arg(it.value()));
    }

    quint32 code = 0;
    // Collapses the unused codes into runs: with codes 0, 1 and 5 used, the list is "2 - 4" then
    // "6 - 31999", and a lone free code between two used ones is shown by itself.
    while (code < FreeCodeLimit) {
        if (usedCodes.test(code)) {
            ++code;
            continue;
        }
        const quint32 first = code;
        while (code + 1 < FreeCodeLimit && !usedCodes.test(code + 1))
            ++code;
        if (code == first)
            stats.freeCodes.append(QString::number(first));
        else
            stats.freeCodes.append(QStringLiteral("%1 - %2").arg(first).arg(code));
        // Steps past the last free code of the run; the next code is either used or the limit.
        ++code;
    }

    // The statistics and each set are passed by value in queued calls, so the worker's locals can
    // go out of scope once posted.
    QMetaObject::invokeMethod(guard, "updateStatistics", CallBack,
                              Q_ARG(GuardLayerStatistics, stats));
    const struct {
        const char *name;
        const ObjStateMap *set;
    } sets[] = {
        {"objectsInAlarm", &inAlarm},
        {"objectsOnGuard", &onGuard},
        {"objectsWithDisconnects", &withDisconnects},
        {"objectsWithPowerProblems", &withPowerProblems},
        {"objectsWithBatteryProblems", &withBatteryProblems},
        {"objectsWithMaintenanceModeDevices", &withMaintenanceModeDevices},
    };
    // Makes six queued calls, one per named set; the name tells updateObjectStateMap which map it
    // receives.
    for (const auto &entry : sets) {
        QMetaObject::invokeMethod(guard, "updateObjectStateMap", CallBack,
                                  Q_ARG(QString, QString::fromLatin1(entry.name)),
                                  Q_ARG(ObjStateMap, *entry.set));
    }
}
