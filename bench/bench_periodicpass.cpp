// Time of each periodic check over a large device table. Every pass holds
// the guard controller's table mutex throughout, so its length is how long a
// device look-up of the UDP thread may have to wait.
//
// Usage: bench_periodicpass [direct devices] [group devices] [rounds]
// (defaults 26900, 100 with 31 members each, 20).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <vector>

#include "guard/periodicaltasksworker.h"
#include "guardtestbed.h"

namespace {

// Median and maximum of `rounds` runs of `pass`, in microseconds.
void measure(QTextStream &out, const char *name, int rounds, const std::function<void()> &pass,
             const std::function<void()> &deliver)
{
    // In each round the pass and the delivery of what it queued are timed apart, in microseconds.
    // Only the pass times go into the median and maximum.
    std::vector<qint64> times;
    qint64 deliverTotal = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        pass();
        times.push_back(timer.nsecsElapsed() / 1000);
        timer.restart();
        deliver();
        deliverTotal += timer.nsecsElapsed() / 1000;
    }
    std::sort(times.begin(), times.end());
    // After sorting, the median is element size/2 (element 10 of 20 rounds) and the maximum is the
    // last element. The follow-up figure is the total divided by rounds.
    out << QStringLiteral("%1  median %2 us  max %3 us  (GUI-thread follow-up %4 us per round)\n")
               .arg(QLatin1String(name), -28)
               .arg(times[times.size() / 2], 8)
               .arg(times.back(), 8)
               .arg(deliverTotal / rounds, 8);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int directCount = args.size() > 1 ? args.at(1).toInt() : 26900;
    const int hubCount = args.size() > 2 ? args.at(2).toInt() : 100;
    // At least one round, so times is never empty and the division by rounds is defined.
    const int rounds = args.size() > 3 ? qMax(1, args.at(3).toInt()) : 20;
    QTextStream out(stdout);

    GuardTestBed bed;
    bed.controller->sendAutoTest = false;
    const quint32 seen = UOO::FlagSeen | UOO::FlagLinkUp;
    // A recursive CTE yields x = 0 … directCount−1: code x on card x/4, place x%4, i.e. four
    // devices per card. The default 26900 gives codes 0–26899 on cards 0–6724.
    bed.db.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < ?) INSERT INTO uoo (code, card, place, enabled, flags, "
                               "unique_num, version) SELECT x, x / 4, x % 4, 1, ?, 0, 0 FROM c"),
                {directCount - 1, seen});
    // Group devices: hubCount × 32 rows, code 32000 + x on card 100000 + x/32, place x%32. The
    // default 100 gives codes 32000–35199.
    bed.db.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
                               "WHERE x < ?) INSERT INTO uoo (code, card, place, enabled, flags, "
                               "unique_num, version) SELECT 32000 + x, 100000 + x / 32, x % 32, 1, "
                               "?, 0, 0 FROM c"),
                {hubCount * 32 - 1, seen});

    QElapsedTimer loadTimer;
    loadTimer.start();
    bed.load();
    const qint64 loadMs = loadTimer.elapsed();
    bed.guard->setRunningProbe([] { return true; });

    // Online devices with some of each state, so that every branch runs.
    const qint64 nowMs = bed.clock.monotonicMs();
    int index = 0;
    for (quint32 code : bed.guard->uooCodes()) {
        UOO *d = bed.device(code);
        d->flags &= ~UOO::FlagWaitFirst;
        d->flags |= UOO::FlagReceived;
        // Because 32000 is a multiple of 32, code % 32 == 0 marks place 0 of each group card,
        // which gets kind 2. The other 31 places get kind 1 and direct devices get 0.
        d->kind = code >= 32000 ? (code % 32 == 0 ? 2 : 1) : 0;
        d->ipv4 = 0x0a000000u | quint32(index);
        d->level = index % 101;
        // A last receive at the current time keeps every device online for the passes.
        d->lastRxMs = nowMs;
        // Every tenth device is armed and every 97th is in service mode, so those branches run
        // too.
        if (index % 10 == 0)
            d->flags |= UOO::FlagArmed;
        if (index % 97 == 0)
            d->flags |= UOO::FlagService;
        ++index;
    }

    out << QStringLiteral("devices: %1 (%2 direct, %3 group devices with 31 members), "
                          "table load %4 ms, %5 rounds\n")
               .arg(bed.guard->uooCount())
               .arg(directCount)
               .arg(hubCount)
               .arg(loadMs)
               .arg(rounds);

    PeriodicalTasksWorker worker(bed.controller.get());
    // Delivers the queued meta-calls the passes posted to this thread; this stands for the
    // GUI-thread work each pass leaves behind.
    auto deliver = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); };
    measure(out, "calculateStatistics", rounds, [&] { worker.calculateStatistics(); }, deliver);
    measure(out, "checkIdReset", rounds, [&] { worker.checkIdReset(); }, deliver);
    measure(out, "checkKtcRestore", rounds, [&] { worker.checkKtcRestore(); }, deliver);
    measure(out, "checkMaintenanceModeDevices", rounds, [&] { worker.checkMaintenanceModeDevices(); },
            deliver);
    measure(out, "checkConnectionState", rounds, [&] { worker.checkConnectionState(); }, deliver);
    measure(out, "checkEntryDelay", rounds, [&] { worker.checkEntryDelay(); }, deliver);

    // Every device due for renewal: the cost of the queued decisions.
    bed.clock.advanceSeconds(1801);
    for (quint32 code : bed.guard->uooCodes())
        bed.device(code)->lastRxMs = bed.clock.monotonicMs();
    measure(out, "checkIdReset, all due", 1, [&] { worker.checkIdReset(); }, deliver);
    return 0;
}
