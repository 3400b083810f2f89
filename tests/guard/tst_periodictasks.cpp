// The periodic worker's checks and the guard controller's slots that carry
// out their decisions: identifier renewal, panic restore at the station,
// entry delay, service-mode warning, link supervision, statistics and the
// object state sets. The checks are called directly with a manual clock; one
// case runs the worker on its own thread with short timer intervals.

#include <QtTest>

#include <QHostAddress>
#include <QSignalSpy>

#include <memory>

#include "guard/periodicaltasksworker.h"
#include "guardtestbed.h"
#include "stationeventrecorder.h"

namespace {

// Object (card) number that addDevice gives every device unless a test passes another.
const quint32 Card = 7;
// The flag set addDevice applies so that a device counts as linked, heard and acknowledged; tests
// remove single bits from it to take a device offline.
const quint32 OnlineFlags = UOO::FlagLinkUp | UOO::FlagSeen | UOO::FlagReceived;

// Converts dotted text to a host-order IPv4 number; text that is not an IPv4 address gives 0.
quint32 ipOf(const char *text)
{
    return QHostAddress(QString::fromLatin1(text)).toIPv4Address();
}

// Delivers the calls the worker queued for the GUI thread.
void deliver()
{
    // The checks called directly here only decide and post their results. Until this runs, none of
    // the device, station or journal effects are visible, so each check below is followed by
    // deliver.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Keeps the zones of matching station events in the order they were recorded, so repeats and
// ordering are both checked.
QList<int> zonesOf(const QList<PcnMessageStruct> &events, quint16 eventCode, quint8 qualifier)
{
    QList<int> zones;
    for (const PcnMessageStruct &event : events) {
        if (event.eventCode == eventCode && event.qualifier == qualifier)
            zones << event.zone;
    }
    return zones;
}

} // namespace

class TestPeriodicTasks : public QObject
{
    Q_OBJECT

private slots:
    // Gives each test a fresh bed and a station recorder under protocol key 3, so events sent to
    // the station end up in station->events. It also turns off sendAutoTest and resets running to
    // true.
    void init();
    // The recorder is taken out of the controller's protocol map before the bed and recorder are
    // destroyed, so the map never holds a deleted pointer.
    void cleanup();

    void nothingWhileControllerStopped();
    void idReset_data();
    void idReset();
    void idResetDecisionCheckedAgain();
    void ktcRestoreRepeatsEveryInterval();
    void ktcRestoreOff();
    void ktcRestoreZones();
    void sensorPanicRestore_data();
    void sensorPanicRestore();
    void ktcRestoreDecisionCheckedAgain();
    void panicIndicationOffNotQueuedWhileAwaited();
    void entryDelay();
    void entryDelayDecidedTwiceAlarmsOnce();
    void maintenancePopup();
    void maintenancePopupCountedAgain();
    void linkLossThroughWorker_data();
    void linkLossThroughWorker();
    void messageBetweenDecisionAndResetKeepsLink();
    void wallClockStepDecidesNothing_data();
    void wallClockStepDecidesNothing();
    void freeCodes_data();
    void freeCodes();
    void allCodesButOneUsed();
    void statisticsCounters();
    void objectStateSets();
    void networksCountDevicesOffService();
    void workerOnItsOwnThread();

private:
    // A device on service at the given code, loaded and online.
    UOO *addDevice(quint32 code, quint32 card = Card);
    // The worker is built on the controller but never started here; tests call its check methods
    // one by one on the test thread.
    std::unique_ptr<PeriodicalTasksWorker> newWorker();
    // Reads the bed's manual monotonic clock, which moves only through advanceSeconds.
    qint64 nowMs() const { return bed->clock.monotonicMs(); }

    std::unique_ptr<GuardTestBed> bed;
    std::unique_ptr<StationEventRecorder> station;
    // Value returned by the running probe that addDevice installs; setting it to false makes the
    // guard act as stopped.
    bool running = true;
};

void TestPeriodicTasks::init()
{
    bed.reset(new GuardTestBed);
    station.reset(new StationEventRecorder);
    bed->controller->protocols.insert(3, station.get());
    bed->controller->sendAutoTest = false;
    running = true;
}

void TestPeriodicTasks::cleanup()
{
    bed->controller->protocols.remove(3);
    bed.reset();
    station.reset();
}

// The first call loads the bed, so database rows added before it are included and rows added later
// are not. Every call then places the device at code % 100 and fills it in as online.
UOO *TestPeriodicTasks::addDevice(quint32 code, quint32 card)
{
    if (!bed->guard) {
        bed->load();
        // The lambda reads the member each time, so a test can flip running after the probe is
        // installed.
        bed->guard->setRunningProbe([this] { return running; });
    }
    bed->guard->addNewUooLoaded(code, card, code % 100, false);
    UOO *d = bed->device(code);
    // Hub codes get kind 2 and all others kind 0; tests that need a group member set kind 1
    // afterwards.
    d->kind = GuardController::isHubCode(code) ? 2 : 0;
    d->flags = OnlineFlags;
    d->ipv4 = ipOf("10.1.2.3");
    d->udpPort = 4000;
    // All three stamps start at the current time, so no interval has run out until a test advances
    // the clock.
    d->lastRxMs = nowMs();
    d->idResetMs = nowMs();
    d->lastPanicMs = nowMs();
    return d;
}

std::unique_ptr<PeriodicalTasksWorker> TestPeriodicTasks::newWorker()
{
    return std::unique_ptr<PeriodicalTasksWorker>(new PeriodicalTasksWorker(bed->controller.get()));
}

void TestPeriodicTasks::nothingWhileControllerStopped()
{
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic | UOO::FlagService;
    d->entryDelayActive = true;
    d->entryDelayStartMs = nowMs();
    // 5000 s is past every interval any check uses, so each check would act if the guard were
    // running.
    bed->clock.advanceSeconds(5000);    // silent beyond DisconnectInterval
    // With the probe returning false, every check below must return without posting anything.
    running = false;

    QSignalSpy popups(bed->guard, &GuardController::showPopupWarning);
    auto worker = newWorker();
    worker->calculateStatistics();
    worker->checkIdReset();
    worker->checkKtcRestore();
    worker->checkMaintenanceModeDevices();
    worker->checkConnectionState();
    worker->checkEntryDelay();
    deliver();

    QCOMPARE(popups.size(), 0);
    QVERIFY(!d->idResetRequested);
    QVERIFY(d->entryDelayActive);
    QVERIFY(!d->pendingCommands.testBit(15));
    QVERIFY(station->events.isEmpty());
    // enabledCount still 0 and no free codes means calculateStatistics never stored a result.
    QCOMPARE(bed->guard->statistics().enabledCount, 0);
    QVERIFY(bed->guard->statistics().freeCodes.isEmpty());
    QVERIFY(!bed->journalCodes().contains(408));
}

void TestPeriodicTasks::idReset_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("alreadyRequested");
    QTest::addColumn<quint32>("age");
    QTest::addColumn<bool>("requested");

    // The renewal threshold is strict: 1800 s of age is not enough, 1801 s is.
    QTest::newRow("direct 1800 s") << 100u << quint8(0) << OnlineFlags << true << false << 1800u << false;
    QTest::newRow("direct 1801 s") << 100u << quint8(0) << OnlineFlags << true << false << 1801u << true;
    QTest::newRow("group device 1801 s") << 32000u << quint8(2) << OnlineFlags << true << false << 1801u << true;
    // A member of a group device (kind 1) is never renewed, even after 5000 s.
    QTest::newRow("member of a group device") << 32005u << quint8(1) << OnlineFlags << true << false << 5000u << false;
    QTest::newRow("off service") << 100u << quint8(0) << OnlineFlags << false << false << 5000u << false;
    // Without FlagLinkUp no renewal is asked for, however old the identifier is.
    QTest::newRow("link down") << 100u << quint8(0) << quint32(UOO::FlagSeen | UOO::FlagReceived) << true << false << 5000u << false;
    // FlagWaitFirst blocks renewal even when the link flags are all set.
    QTest::newRow("waiting for first message") << 100u << quint8(0) << (OnlineFlags | UOO::FlagWaitFirst) << true << false << 5000u << false;
}

void TestPeriodicTasks::idReset()
{
    QFETCH(quint32, code);
    QFETCH(quint8, kind);
    QFETCH(quint32, flags);
    QFETCH(bool, enabled);
    QFETCH(quint32, age);
    QFETCH(bool, requested);

    UOO *d = addDevice(code);
    d->kind = kind;
    d->flags = flags;
    d->enabled = enabled;
    bed->clock.advanceSeconds(age);

    auto worker = newWorker();
    worker->checkIdReset();
    deliver();
    QCOMPARE(d->idResetRequested, requested);
}

void TestPeriodicTasks::idResetDecisionCheckedAgain()
{
    UOO *d = addDevice(100);
    bed->clock.advanceSeconds(2000);
    auto worker = newWorker();
    // Only posts the decision; the device is changed when deliver runs the queued slot.
    worker->checkIdReset();
    // The link drops before the GUI thread gets to the decision.
    d->flags &= ~UOO::FlagLinkUp;
    // The GUI-side slot checks the conditions again and drops the request because the link is now
    // down.
    deliver();
    QVERIFY(!d->idResetRequested);
}

void TestPeriodicTasks::ktcRestoreRepeatsEveryInterval()
{
    bed->controller->panicRestoreInterval = 60;
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    d->panicZonesA = 0x01;     // still in panic: the flag stays
    const qint64 startMs = nowMs();
    auto worker = newWorker();

    // Exactly 60 s equals the interval and does nothing, so more than the interval must pass.
    bed->clock.advanceSeconds(60);
    worker->checkKtcRestore();
    deliver();
    QVERIFY(!d->pendingCommands.testBit(15));
    QCOMPARE(d->lastPanicMs, startMs);

    // At 61 s, bit 15 is queued and lastPanicMs is restamped to now (start + 61000 ms), which
    // restarts the interval.
    bed->clock.advanceSeconds(1);
    worker->checkKtcRestore();
    deliver();
    QVERIFY(d->pendingCommands.testBit(15));
    QCOMPARE(d->lastPanicMs, startMs + 61000);
    // Zone 1 is still set in panicZonesA, so the panic flag is not cleared by the restore pass.
    QVERIFY(d->hasFlag(UOO::FlagPanic));

    // Cleared by hand so the next pass shows whether the command is queued again.
    d->pendingCommands.clearBit(15);
    bed->clock.advanceSeconds(60);
    worker->checkKtcRestore();
    deliver();
    QVERIFY(!d->pendingCommands.testBit(15));
    bed->clock.advanceSeconds(1);
    worker->checkKtcRestore();
    deliver();
    QVERIFY(d->pendingCommands.testBit(15));
    // The second round is measured from the restamp: 61 + 61 = 122 s after the start.
    QCOMPARE(d->lastPanicMs, startMs + 122000);
}

void TestPeriodicTasks::ktcRestoreOff()
{
    // With panic restore switched off, neither the command, the flag nor any station restore is
    // produced, even after 1000 s.
    bed->controller->enablePanicRestore = false;
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    d->panicRestoreZonesA = 0x01;
    bed->clock.advanceSeconds(1000);
    auto worker = newWorker();
    worker->checkKtcRestore();
    deliver();
    QVERIFY(!d->pendingCommands.testBit(15));
    QVERIFY(d->hasFlag(UOO::FlagPanic));
    QVERIFY(station->events.isEmpty());
}

void TestPeriodicTasks::ktcRestoreZones()
{
    bed->controller->panicRestoreInterval = 60;
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    // Bit n of each mask stands for zone n + 1, as 0x05 → zones 1 and 3 shows.
    d->panicRestoreZonesA = 0x05;   // zones 1 and 3 acknowledged as restorable
    d->panicZonesA = 0x01;          // zone 1 still in panic
    d->panicRestoreZonesB = 0x08;   // zone 4
    auto worker = newWorker();

    bed->clock.advanceSeconds(61);
    worker->checkKtcRestore();
    deliver();
    // Restore events (code 120, qualifier 3) go out for zone 3 from mask A, then zone 4 from mask
    // B. Zone 1 is held back because it is still in panic, so its bit stays in panicRestoreZonesA.
    QCOMPARE(zonesOf(station->events, 120, 3), QList<int>({3, 4}));
    QCOMPARE(d->panicRestoreZonesA, quint8(0x01));
    QCOMPARE(d->panicRestoreZonesB, quint8(0x00));
    QVERIFY(d->hasFlag(UOO::FlagPanic));
    // No state is written while the panic flag stays set.
    QVERIFY(bed->writer.states.isEmpty());

    // Zone 1 ends its panic: the next look restores it and the flag goes.
    d->panicZonesA = 0;
    bed->clock.advanceSeconds(61);
    worker->checkKtcRestore();
    deliver();
    // Zone 1 is appended after the earlier events, so restores accumulate in the order they
    // happen.
    QCOMPARE(zonesOf(station->events, 120, 3), QList<int>({3, 4, 1}));
    QVERIFY(!d->hasFlag(UOO::FlagPanic));
    QCOMPARE(d->panicRestoreZonesA, quint8(0x00));
    // Clearing the flag writes exactly one state, and that state has the panic bit off.
    QCOMPARE(bed->writer.states.size(), 1);
    QCOMPARE(bed->writer.states.last().flags & UOO::FlagPanic, 0u);

    // Without the panic flag nothing more is done.
    d->pendingCommands.clearBit(15);
    bed->clock.advanceSeconds(61);
    worker->checkKtcRestore();
    deliver();
    QVERIFY(!d->pendingCommands.testBit(15));
}

void TestPeriodicTasks::sensorPanicRestore_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("restored");
    // A sensor panic of 100 s is restored at interval 50 (twice the interval is 100), but not at
    // 51, where twice is 102.
    QTest::newRow("100 s at interval 50") << 50 << true;
    QTest::newRow("100 s at interval 51") << 51 << false;
}

void TestPeriodicTasks::sensorPanicRestore()
{
    QFETCH(int, interval);
    QFETCH(bool, restored);

    bed->controller->panicRestoreInterval = quint16(interval);
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    d->sensorPanic[5] = true;
    d->sensorPanicMs[5] = nowMs();
    bed->clock.advanceSeconds(100);
    auto worker = newWorker();
    worker->checkKtcRestore();
    deliver();

    QCOMPARE(zonesOf(station->events, 120, 3), restored ? QList<int>({5}) : QList<int>());
    QCOMPARE(d->sensorPanic[5], !restored);
    QCOMPARE(d->hasFlag(UOO::FlagPanic), !restored);
    // Bit 15 is queued in both rows, because 100 s has passed the interval since lastPanicMs.
    QVERIFY(d->pendingCommands.testBit(15));
}

void TestPeriodicTasks::ktcRestoreDecisionCheckedAgain()
{
    bed->controller->panicRestoreInterval = 60;
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    d->panicRestoreZonesA = 0x02;
    bed->clock.advanceSeconds(61);
    auto worker = newWorker();
    worker->checkKtcRestore();
    // Both decisions are posted before either is delivered.
    worker->checkKtcRestore();      // two ticks before the GUI thread gets to them
    // A new panic report renews the stamp in between.
    d->lastPanicMs = nowMs();
    deliver();
    QVERIFY(station->events.isEmpty());
    QVERIFY(!d->pendingCommands.testBit(15));
    QCOMPARE(d->panicRestoreZonesA, quint8(0x02));

    // Without the new report, two queued decisions restore once.
    bed->clock.advanceSeconds(61);
    worker->checkKtcRestore();
    worker->checkKtcRestore();
    deliver();
    // The first delivered decision restores zone 2 and clears its bit, so the second one finds
    // nothing left to restore.
    QCOMPARE(zonesOf(station->events, 120, 3), QList<int>({2}));
}

void TestPeriodicTasks::panicIndicationOffNotQueuedWhileAwaited()
{
    UOO *d = addDevice(100);
    d->flags |= UOO::FlagPanic;
    d->panicZonesB = 0x01;
    // Bit 15 is already waiting for the device's reply.
    d->awaitingCommands.setBit(15);
    bed->clock.advanceSeconds(61);
    auto worker = newWorker();
    worker->checkKtcRestore();
    deliver();
    // The command is not queued a second time while it is still awaited.
    QVERIFY(!d->pendingCommands.testBit(15));
    QVERIFY(d->awaitingCommands.testBit(15));
    // lastPanicMs is still restamped, so the interval restarts even though nothing was sent.
    QCOMPARE(d->lastPanicMs, nowMs());
}

void TestPeriodicTasks::entryDelay()
{
    UOO *d = addDevice(100);
    d->entryDelayActive = true;
    d->entryDelayStartMs = nowMs();
    auto worker = newWorker();

    // 120 s is not yet past the entry delay.
    bed->clock.advanceSeconds(120);
    worker->checkEntryDelay();
    deliver();
    QVERIFY(d->entryDelayActive);
    QVERIFY(station->events.isEmpty());

    bed->clock.advanceSeconds(1);
    worker->checkEntryDelay();
    deliver();
    // At 121 s the delay ends: the flag clears, the start becomes NoStamp, one code-130
    // qualifier-1 event for zone 1 goes to the station, and journal code 20 is written once.
    QVERIFY(!d->entryDelayActive);
    QCOMPARE(d->entryDelayStartMs, UOO::NoStamp);
    QCOMPARE(zonesOf(station->events, 130, 1), QList<int>({1}));
    QCOMPARE(bed->journalCodes().count(20), 1);

    bed->clock.advanceSeconds(200);
    worker->checkEntryDelay();
    deliver();
    // Once the delay is no longer active, later passes send no further alarm.
    QCOMPARE(station->events.size(), 1);
}

void TestPeriodicTasks::entryDelayDecidedTwiceAlarmsOnce()
{
    UOO *d = addDevice(100);
    UOO *other = addDevice(101);
    d->entryDelayActive = true;
    d->entryDelayStartMs = nowMs();
    other->entryDelayActive = true;
    other->entryDelayStartMs = nowMs();
    bed->clock.advanceSeconds(121);
    auto worker = newWorker();
    worker->checkEntryDelay();
    // Two decisions are posted before either is delivered.
    worker->checkEntryDelay();
    // The other device is disarmed before the decision is acted on.
    other->entryDelayActive = false;
    deliver();
    // Only one alarm in total: d alarms once despite the duplicate decision, and other alarms not
    // at all because it is no longer in entry delay when delivered.
    QCOMPARE(station->events.size(), 1);
    QCOMPARE(station->events.at(0).account, quint32(Card));
    QVERIFY(!d->entryDelayActive);
}

void TestPeriodicTasks::maintenancePopup()
{
    // Three devices on service are in service mode. 103 is in service mode but off service, and
    // 104 is not in service mode at all, so the count is 3.
    for (quint32 code : {100u, 101u, 102u})
        addDevice(code)->flags |= UOO::FlagService;
    UOO *off = addDevice(103);
    off->flags |= UOO::FlagService;
    off->enabled = false;
    addDevice(104);

    QSignalSpy popups(bed->guard, &GuardController::showPopupWarning);
    auto worker = newWorker();
    worker->checkMaintenanceModeDevices();
    deliver();
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.at(0).at(0).toString(), QStringLiteral("Внимание! Для 3 УОО включен Сервисный режим"));

    // 900 s after the first warning nothing repeats; 901 s later the warning is shown again.
    bed->clock.advanceSeconds(900);
    worker->checkMaintenanceModeDevices();
    deliver();
    QCOMPARE(popups.size(), 1);

    bed->clock.advanceSeconds(1);
    worker->checkMaintenanceModeDevices();
    deliver();
    QCOMPARE(popups.size(), 2);
}

void TestPeriodicTasks::maintenancePopupCountedAgain()
{
    UOO *a = addDevice(100);
    UOO *b = addDevice(101);
    a->flags |= UOO::FlagService;
    b->flags |= UOO::FlagService;
    QSignalSpy popups(bed->guard, &GuardController::showPopupWarning);
    auto worker = newWorker();

    worker->checkMaintenanceModeDevices();
    // b leaves service mode after the decision is posted but before delivery. The count is taken
    // again when the slot runs, so the warning says 1.
    b->flags &= ~UOO::FlagService;
    deliver();
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.at(0).at(0).toString(), QStringLiteral("Внимание! Для 1 УОО включен Сервисный режим"));

    // No device left in service mode: no warning, and the rate limit keeps
    // its last stamp.
    bed->clock.advanceSeconds(1000);
    worker->checkMaintenanceModeDevices();
    // With no device left in service mode at delivery, no warning is shown.
    a->flags &= ~UOO::FlagService;
    deliver();
    QCOMPARE(popups.size(), 1);
}

void TestPeriodicTasks::linkLossThroughWorker_data()
{
    QTest::addColumn<bool>("armed");
    QTest::addColumn<quint32>("silence");
    QTest::addColumn<int>("journalCode");
    // With disconnectInterval 300, silence of 300 s keeps the link and 301 s drops it. A disarmed
    // device logs journal code 408 and an armed one logs 407.
    QTest::newRow("300 s: kept") << false << 300u << 0;
    QTest::newRow("301 s disarmed") << false << 301u << 408;
    QTest::newRow("301 s armed") << true << 301u << 407;
}

void TestPeriodicTasks::linkLossThroughWorker()
{
    QFETCH(bool, armed);
    QFETCH(quint32, silence);
    QFETCH(int, journalCode);

    bed->controller->disconnectInterval = 300;
    UOO *d = addDevice(100);
    if (armed)
        d->flags |= UOO::FlagArmed;
    UOO *off = addDevice(101);
    off->enabled = false;
    bed->clock.advanceSeconds(silence);
    auto worker = newWorker();
    worker->checkConnectionState();
    deliver();

    const QList<int> codes = bed->journalCodes();
    if (journalCode == 0) {
        QVERIFY(d->isLinkUp());
        QVERIFY(!codes.contains(407) && !codes.contains(408));
    } else {
        QVERIFY(!d->isLinkUp());
        QCOMPARE(codes.count(407) + codes.count(408), 1);
        QVERIFY(codes.contains(journalCode));
        // A lost device also loses its stored address.
        QCOMPARE(d->ipv4, 0u);
    }
    // A device off service is not supervised.
    QVERIFY(off->isLinkUp());
}

void TestPeriodicTasks::messageBetweenDecisionAndResetKeepsLink()
{
    bed->controller->disconnectInterval = 300;
    UOO *d = addDevice(100);
    bed->clock.advanceSeconds(301);
    auto worker = newWorker();
    worker->checkConnectionState();
    // A message is taken before the queued reset runs.
    d->lastRxMs = nowMs();
    deliver();
    QVERIFY(d->isLinkUp());
    QVERIFY(!bed->journalCodes().contains(408));
}

void TestPeriodicTasks::wallClockStepDecidesNothing_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("wallStep");      // the wall clock set forward (+) or back (-), seconds
    QTest::addColumn<int>("elapsed");       // seconds that really pass
    QTest::addColumn<bool>("decided");

    const int day = 86400;
    // Every rule is timed on the monotonic clock. A wall-clock jump of a day in either direction
    // neither triggers a decision nor holds back one that is due.
    QTest::newRow("link loss: a day forward") << "link" << day << 10 << false;
    QTest::newRow("link loss: a day back, 301 s") << "link" << -day << 301 << true;
    QTest::newRow("received mark: a day forward") << "received" << day << 10 << false;
    QTest::newRow("received mark: a day back, 301 s") << "received" << -day << 301 << true;
    QTest::newRow("test request: a day back, 61 s") << "test" << -day << 61 << true;
    // The test request needs more than 60 s of real time: 61 s triggers it, 30 s does not.
    QTest::newRow("test request: a minute back, 30 s") << "test" << -60 << 30 << false;
    QTest::newRow("entry delay: an hour back, 5 s") << "entry" << -3600 << 5 << false;
    QTest::newRow("entry delay: a day forward, 5 s") << "entry" << day << 5 << false;
    QTest::newRow("entry delay: an hour back, 121 s") << "entry" << -3600 << 121 << true;
    QTest::newRow("panic restore: a day forward") << "panic" << day << 10 << false;
    QTest::newRow("panic restore: a day back, 61 s") << "panic" << -day << 61 << true;
    QTest::newRow("sensor panic: a day forward, 61 s") << "sensor" << day << 61 << false;
    QTest::newRow("sensor panic: a day back, 100 s") << "sensor" << -day << 100 << true;
    QTest::newRow("identifier renewal: a day forward") << "id" << day << 10 << false;
    // Identifier renewal still needs its full 1801 s of real time after the wall clock moves back.
    QTest::newRow("identifier renewal: a day back, 10 s") << "id" << -day << 10 << false;
    QTest::newRow("identifier renewal: a day back, 1801 s") << "id" << -day << 1801 << true;
    QTest::newRow("service popup: a day forward") << "popup" << day << 10 << false;
    QTest::newRow("service popup: a day back, 901 s") << "popup" << -day << 901 << true;
}

void TestPeriodicTasks::wallClockStepDecidesNothing()
{
    QFETCH(QString, rule);
    QFETCH(int, wallStep);
    QFETCH(int, elapsed);
    QFETCH(bool, decided);

    bed->controller->disconnectInterval = 300;
    bed->controller->panicRestoreInterval = rule == QLatin1String("sensor") ? 50 : 60;
    UOO *d = addDevice(100);
    QSignalSpy popups(bed->guard, &GuardController::showPopupWarning);
    auto worker = newWorker();
    // The default check covers the link, received and test rules; other rules swap in their own
    // check below.
    void (PeriodicalTasksWorker::*check)() = &PeriodicalTasksWorker::checkConnectionState;
    if (rule == QLatin1String("received")) {
        // Heard but not linked: after 301 s of real silence the FlagReceived mark is cleared.
        d->flags = UOO::FlagSeen | UOO::FlagReceived;   // heard, never acknowledged
    } else if (rule == QLatin1String("entry")) {
        d->entryDelayActive = true;
        d->entryDelayStartMs = nowMs();
        check = &PeriodicalTasksWorker::checkEntryDelay;
    } else if (rule == QLatin1String("panic")) {
        d->flags |= UOO::FlagPanic;
        d->panicRestoreZonesA = 0x01;
        check = &PeriodicalTasksWorker::checkKtcRestore;
    } else if (rule == QLatin1String("sensor")) {
        d->flags |= UOO::FlagPanic;
        d->sensorPanic[5] = true;
        d->sensorPanicMs[5] = nowMs();
        check = &PeriodicalTasksWorker::checkKtcRestore;
    } else if (rule == QLatin1String("id")) {
        check = &PeriodicalTasksWorker::checkIdReset;
    } else if (rule == QLatin1String("popup")) {
        d->flags |= UOO::FlagService;
        // The first warning is shown before the step, so the second one tests the 900 s rate limit
        // against the stepped clock.
        check = &PeriodicalTasksWorker::checkMaintenanceModeDevices;
        (worker.get()->*check)();
        deliver();
        QCOMPARE(popups.size(), 1);
    }

    // stepUnixTime moves only the wall clock; advanceSeconds then moves the monotonic clock by the
    // real elapsed time.
    bed->clock.stepUnixTime(wallStep);
    bed->clock.advanceSeconds(quint32(elapsed));
    (worker.get()->*check)();
    deliver();

    bool happened = false;
    if (rule == QLatin1String("link"))
        happened = !d->isLinkUp() && bed->journalCodes().contains(408);
    else if (rule == QLatin1String("received"))
        happened = !d->hasFlag(UOO::FlagReceived);
    else if (rule == QLatin1String("test"))
        happened = d->pendingCommands.testBit(10);
    else if (rule == QLatin1String("entry"))
        happened = zonesOf(station->events, 130, 1) == QList<int>({1});
    else if (rule == QLatin1String("panic"))
        happened = zonesOf(station->events, 120, 3) == QList<int>({1});
    else if (rule == QLatin1String("sensor"))
        happened = zonesOf(station->events, 120, 3) == QList<int>({5});
    else if (rule == QLatin1String("id"))
        happened = d->idResetRequested;
    else if (rule == QLatin1String("popup"))
        happened = popups.size() == 2;
    QCOMPARE(happened, decided);
}

void TestPeriodicTasks::freeCodes_data()
{
    QTest::addColumn<QList<quint32>>("direct");
    QTest::addColumn<QStringList>("free");
    // Free direct codes in 0–31999 are listed as "a - b" ranges or as a single code when the range
    // has one member.
    QTest::newRow("none") << QList<quint32>() << QStringList({"0 - 31999"});
    QTest::newRow("0 1 5") << QList<quint32>({0, 1, 5}) << QStringList({"2 - 4", "6 - 31999"});
    QTest::newRow("1 3") << QList<quint32>({1, 3}) << QStringList({"0", "2", "4 - 31999"});
    QTest::newRow("last code used") << QList<quint32>({31999}) << QStringList({"0 - 31998"});
    // 32000 and 32001 are outside the direct range and do not count. With 31998 used, the free
    // ranges are 0–31997 and 31999 on its own.
    QTest::newRow("group codes do not count") << QList<quint32>({31998, 32000, 32001})
                                              << QStringList({"0 - 31997", "31999"});
}

void TestPeriodicTasks::freeCodes()
{
    QFETCH(QList<quint32>, direct);
    QFETCH(QStringList, free);

    bed->load();
    bed->guard->setRunningProbe([this] { return running; });
    for (quint32 code : direct)
        addDevice(code)->kind = code == 32001 ? 1 : (GuardController::isHubCode(code) ? 2 : 0);
    auto worker = newWorker();
    worker->calculateStatistics();
    deliver();
    QCOMPARE(bed->guard->statistics().freeCodes, free);
}

void TestPeriodicTasks::allCodesButOneUsed()
{
    // The recursive query inserts codes 0 through 31998, which is 31999 rows, all with enabled 0.
    QVERIFY(bed->db.exec(QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 31998) "
        "INSERT INTO uoo (code, card, place, enabled, flags, unique_num, version) "
        "SELECT x, 1, 0, 0, 0, 0, 0 FROM c")));
    bed->load();
    QCOMPARE(bed->guard->uooCount(), 31999);
    // No addDevice here, so the probe is installed directly.
    bed->guard->setRunningProbe([] { return true; });
    auto worker = newWorker();
    worker->calculateStatistics();
    deliver();
    QCOMPARE(bed->guard->statistics().freeCodes, QStringList({"31999"}));
    // Disabled rows still take their codes, yet none of them is counted as enabled.
    QCOMPARE(bed->guard->statistics().enabledCount, 0);
}

void TestPeriodicTasks::statisticsCounters()
{
    UOO *armed = addDevice(100, 1);
    armed->flags |= UOO::FlagArmed;
    armed->level = 50;
    UOO *panic = addDevice(101, 2);
    panic->flags |= UOO::FlagPanic;
    panic->level = 75;
    UOO *lost = addDevice(102, 3);          // heard, link down, mains and battery bad
    lost->flags = UOO::FlagSeen | UOO::FlagMainsFailure | UOO::FlagBatteryFault;
    UOO *neverHeard = addDevice(103, 4);    // link down but never heard
    neverHeard->flags = UOO::FlagMainsFailure | UOO::FlagBatteryLow | UOO::FlagWaitFirst;
    UOO *hub = addDevice(32000, 5);
    hub->flags |= UOO::FlagAlarm | UOO::FlagArmed;
    UOO *member = addDevice(32001, 5);
    member->kind = 1;
    UOO *off = addDevice(104, 6);
    off->enabled = false;
    off->flags |= UOO::FlagAlarm | UOO::FlagArmed;
    off->level = 0;

    auto worker = newWorker();
    worker->calculateStatistics();
    deliver();
    const GuardLayerStatistics s = bed->guard->statistics();
    QCOMPARE(s.reserved, 0);
    // Every device but off is counted: 100–103, 32000 and 32001.
    QCOMPARE(s.enabledCount, 6);
    // Only the levels 50 and 75 are known; integer division gives 125 / 2 = 62. off's level 0 is
    // not counted because off is off service.
    QCOMPARE(s.averageLevel, 62);           // (50 + 75) / 2, the unknown levels left out
    QCOMPARE(s.armedCount, 2);
    // The two armed devices are armed and hub, so the other 4 enabled devices count as disarmed.
    QCOMPARE(s.disarmedCount, 4);
    QCOMPARE(s.alarmCount, 2);              // the panic counts as an alarm
    // Only lost counts as disconnected, because neverHeard lacks FlagSeen.
    QCOMPARE(s.disconnectedCount, 1);
    QCOMPARE(s.powerProblemCount, 1);
    // lost's mains and battery flags are counted; neverHeard's are not.
    QCOMPARE(s.batteryProblemCount, 1);
    QCOMPARE(s.directCount, 4);
    // Direct codes 100–103 make 4; the hub makes 1 group; the member is in neither count.
    QCOMPARE(s.groupCount, 1);

    // No known level at all gives 0.
    for (UOO *d : {armed, panic})
        d->level = -1;
    worker->calculateStatistics();
    deliver();
    QCOMPARE(bed->guard->statistics().averageLevel, 0);
}

void TestPeriodicTasks::objectStateSets()
{
    addDevice(100, 1)->flags |= UOO::FlagArmed;
    addDevice(101, 2)->flags |= UOO::FlagPanic;
    UOO *lost = addDevice(102, 3);
    lost->flags = UOO::FlagSeen | UOO::FlagMainsFailure;
    UOO *battery = addDevice(103, 4);
    battery->flags |= UOO::FlagBatteryLow;
    addDevice(104, 5)->flags |= UOO::FlagService;
    UOO *off = addDevice(105, 6);
    off->flags = UOO::FlagSeen | UOO::FlagArmed | UOO::FlagAlarm | UOO::FlagService
                 | UOO::FlagMainsFailure | UOO::FlagBatteryLow;
    off->enabled = false;

    auto worker = newWorker();
    worker->calculateStatistics();
    deliver();
    GuardController *g = bed->guard;
    const struct {
        // Each row pairs a controller query with the cards it must report.
        bool (GuardController::*query)(quint32) const;
        QList<quint32> cards;
    } expected[] = {
        {&GuardController::isObjectOnGuard, {1}},
        {&GuardController::isObjectInAlarm, {2}},
        {&GuardController::isObjectWithDisconnects, {3}},
        {&GuardController::isObjectWithPowerProblems, {3}},
        {&GuardController::isObjectWithBatteryProblems, {4}},
        {&GuardController::isObjectWithMaintenanceModeDevices, {5}},
    };
    // Object 6's device is off service and in no set.
    for (int set = 0; set < 6; ++set) {
        // Every card 1–6 is checked against every set in both directions, so a card missing from a
        // set fails as surely as an extra one.
        for (quint32 card = 1; card <= 6; ++card) {
            QVERIFY2((g->*expected[set].query)(card) == expected[set].cards.contains(card),
                     qPrintable(QStringLiteral("set %1, object %2").arg(set).arg(card)));
        }
    }

    // A name that is not one of the six is ignored; a new pass replaces the sets.
    ObjStateMap stray;
    stray.insert(6, true);
    // The set name as written is not accepted, so card 6 stays out of the alarm set.
    g->updateObjectStateMap(QStringLiteral("objectsinalarm"), stray);
    QVERIFY(!g->isObjectInAlarm(6));
    bed->device(101)->flags &= ~UOO::FlagPanic;
    worker->calculateStatistics();
    deliver();
    // A new statistics pass replaces the sets, so card 2 leaves the alarm set once its panic
    // clears.
    QVERIFY(!g->isObjectInAlarm(2));
}

void TestPeriodicTasks::networksCountDevicesOffService()
{
    UOO *off = addDevice(100);
    off->enabled = false;
    off->ipv4 = ipOf("10.1.2.3");
    addDevice(101)->ipv4 = ipOf("10.1.200.7");
    addDevice(102)->ipv4 = ipOf("192.168.5.1");
    addDevice(103)->ipv4 = 0;

    auto worker = newWorker();
    worker->calculateStatistics();
    deliver();
    QStringList networks = bed->guard->statistics().networks;
    // Sorted before comparing so the test does not depend on the order the list is built in.
    networks.sort();
    QCOMPARE(networks, QStringList({QStringLiteral("10.1.0.0 (2 устройств)"),
                                    QStringLiteral("192.168.0.0 (1 устройств)")}));
    QVERIFY(!bed->guard->statistics().freeCodes.contains(QStringLiteral("100")));
    // Codes 100–103 are in use, so the first free range stops at 99, and the off-service 100 still
    // counts as used.
    QCOMPARE(bed->guard->statistics().freeCodes.at(0), QStringLiteral("0 - 99"));
}

void TestPeriodicTasks::workerOnItsOwnThread()
{
    bed->controller->disconnectInterval = 300;
    UOO *delayed = addDevice(100);
    delayed->entryDelayActive = true;
    delayed->entryDelayStartMs = nowMs();
    UOO *silent = addDevice(101);
    addDevice(102)->flags |= UOO::FlagService;
    // All three devices are now 2000 s old. Only 101 stays silent, since the next lines restamp
    // 100 and 102; 100 is also past its entry delay and due for identifier renewal.
    bed->clock.advanceSeconds(2000);    // silent since, and due for renewal
    Q_UNUSED(silent)
    delayed->lastRxMs = nowMs();
    bed->device(102)->lastRxMs = nowMs();

    // Millisecond intervals let every check fire within the timeouts below.
    PeriodicIntervals fast;
    fast.statisticsMs = 10;
    fast.idResetMs = 15;
    fast.ktcRestoreMs = 10;
    fast.maintenanceModeMs = 20;
    fast.connectionStateMs = 10;
    fast.entryDelayMs = 10;
    bed->guard->setPeriodicIntervals(fast);
    QSignalSpy popups(bed->guard, &GuardController::showPopupWarning);

    // Two start/stop rounds show the worker can be started again after a stop.
    for (int round = 0; round < 2; ++round) {
        bed->guard->start();
        QVERIFY(bed->guard->isPeriodicWorkerRunning());
        // Three devices are on service: 100, 101 and 102.
        QTRY_COMPARE_WITH_TIMEOUT(bed->guard->statistics().enabledCount, 3, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(station->events.size() >= 1, true, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(bed->journalCodes().contains(408), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(popups.size(), 1, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(delayed->idResetRequested, 3000);
        // Stopping logs this debug line, and the test expects it.
        QTest::ignoreMessage(QtDebugMsg, "Поток задач обработчика ресурсов УОО удален");
        bed->guard->stop();
        QVERIFY(!bed->guard->isPeriodicWorkerRunning());
    }
    // One alarm and one loss over both runs: the decisions were looked at again.
    QCOMPARE(zonesOf(station->events, 130, 1), QList<int>({1}));
    QCOMPARE(bed->journalCodes().count(408), 1);

    // Stopped: the timers are gone with the thread.
    const GuardLayerStatistics before = bed->guard->statistics();
    bed->device(102)->flags &= ~UOO::FlagService;
    addDevice(103);
    QTest::qWait(60);
    // After stop, neither the cleared service flag nor the new device 103 changes the statistics
    // within 60 ms.
    QCOMPARE(bed->guard->statistics().enabledCount, before.enabledCount);
}

QTEST_GUILESS_MAIN(TestPeriodicTasks)
#include "tst_periodictasks.moc"
