// The device table under the threads that reach it: codec look-ups from a
// UDP-like thread and the periodic worker's walks over the table,
// while the GUI thread adds, enables, feeds and removes devices. Meant to run
// under AddressSanitizer (or ThreadSanitizer): no use after free, no race.

#include <QtTest>

#include <QElapsedTimer>
#include <QSet>
#include <QSqlQuery>

#include <atomic>
#include <thread>

#include "guard/periodicaltasksworker.h"
#include "guardtestbed.h"

class TestGuardConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void lookupsWhileDevicesComeAndGo();
    void walkLeavesTableBetweenSlices();
};

void TestGuardConcurrency::lookupsWhileDevicesComeAndGo()
{
    GuardTestBed bed;
    const quint32 firstCode = 1000;
    const quint32 codeCount = 64;
    for (quint32 i = 0; i < codeCount; i += 2)
        QVERIFY(bed.db.addUoo(firstCode + i, 1, int(i % 100), true));
    QVERIFY(bed.db.addUoo(32000, 2, 0, true));
    for (quint32 i = 1; i <= 8; ++i)
        QVERIFY(bed.db.addUoo(32000 + i, 2, int(i), true));
    // Enough devices for walks of more than one slice, so that devices come
    // and go between the slices of a walk too.
    QVERIFY(bed.db.database().transaction());
    for (int i = 0; i < PeriodicalTasksWorker::DevicesPerHold; ++i)
        QVERIFY(bed.db.addUoo(5000 + i, 3, i % 100, true));
    QVERIFY(bed.db.database().commit());
    bed.load();
    GuardController *guard = bed.guard;

    std::atomic<bool> running{true};
    std::atomic<long> lookups{0};
    std::atomic<long> passes{0};
    std::atomic<quint32> hotCode{firstCode};

    // The codecs' path: one call per record, no pointer kept.
    std::thread udp([&] {
        UooMsgStruct message;
        message.type = 0x14;
        quint32 n = 0;
        while (running.load()) {
            const quint32 code = firstCode + (n * 7) % codeCount;
            guard->checkMessage(code, message, true);
            // The device the GUI thread is adding or removing right now.
            guard->checkMessage(hotCode.load(), message, true);
            guard->checkMessage(32000 + n % 9, message, false);
            guard->isPanelObject(n % 3);
            if (n % 1000 == 0)
                guard->sendProtoMessage(QStringLiteral("test"));
            ++n;
            lookups.fetch_add(2);
        }
    });

    // The periodic worker's walk, which lets the table go between slices.
    std::thread periodic([&] {
        while (running.load()) {
            PeriodicalTasksWorker::forEachDevice(guard, [](UOO *device, qint64 nowMs) {
                if (!device->isEnabled())
                    return;
                device->checkConnection(nowMs);
                device->isOnline();
                device->signalLevel();
                device->isServiceMode();
                device->linkQuality();
            });
            passes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    QElapsedTimer elapsed;
    elapsed.start();
    quint32 round = 0;
    while (elapsed.elapsed() < 1500) {
        const quint32 code = firstCode + 1 + 2 * (round % (codeCount / 2));
        hotCode.store(code);
        guard->setUooEnabled(code, 1, 50, true);
        QVector<UooMsgStruct> batch(2);
        batch[0].code = code;
        batch[0].type = 0x2a;
        batch[0].ipv4 = 0x0a000001 + round;
        batch[1].code = firstCode + 2 * (round % (codeCount / 2));
        batch[1].type = 0x1d;
        guard->rcvDataFromDevices(batch);
        if (round % 2)
            guard->removeUoo(code);
        guard->flushDelayedLogMsg();
        // Deferred deletions and the supervision slots run here.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ++round;
    }
    running.store(false);
    udp.join();
    periodic.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(round > 20);
    QVERIFY(lookups.load() > 1000);
    QVERIFY(passes.load() > 10);
    // Every other added device was removed again.
    for (quint32 i = 1; i < codeCount; i += 2) {
        const bool present = guard->uoo(firstCode + i) != nullptr;
        QCOMPARE(bed.db.count(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE code=?"),
                              {firstCode + i}), present ? 1 : 0);
    }
    qInfo("rounds %u, look-ups %ld, passes %ld", round, lookups.load(), passes.load());
}

void TestGuardConcurrency::walkLeavesTableBetweenSlices()
{
    // A large table: the look-ups of the UDP worker get the mutex while a
    // walk over it is under way, not only before and after.
    GuardTestBed bed;
    const int total = 8 * PeriodicalTasksWorker::DevicesPerHold;
    QVERIFY(bed.db.database().transaction());
    for (int i = 1; i <= total; ++i)
        QVERIFY(bed.db.addUoo(i, 1, i % 100, true));
    QVERIFY(bed.db.database().commit());
    bed.load();
    GuardController *guard = bed.guard;
    QCOMPARE(guard->uooCount(), total);

    std::atomic<int> visited{0};
    std::atomic<bool> done{false};
    QSet<quint32> seen;
    std::thread walker([&] {
        PeriodicalTasksWorker::forEachDevice(guard, [&](UOO *device, qint64) {
            seen.insert(device->deviceCode);
            visited.fetch_add(1);
        });
        done.store(true);
    });
    // The walk pauses between slices; a try at those moments succeeds.
    int takenMidway = 0;
    while (!done.load()) {
        if (guard->tableLock()->tryLock()) {
            const int count = visited.load();
            if (count > 0 && count < total)
                ++takenMidway;
            guard->tableLock()->unlock();
        }
    }
    walker.join();
    QCOMPARE(visited.load(), total);
    QCOMPARE(seen.size(), total);
    QVERIFY2(takenMidway > 0, "the walk held the table mutex from its first device to its last");
}

QTEST_GUILESS_MAIN(TestGuardConcurrency)
#include "tst_guardconcurrency.moc"
