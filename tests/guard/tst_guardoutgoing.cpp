// The 300 ms outgoing pass: batches for direct devices and per group device,
// and the periodic tests it triggers.

#include <QtTest>

#include <QSignalSpy>

#include "guardtestbed.h"
#include "stationeventrecorder.h"


// Tests checkOutgoingMessages: when it sends reply batches and periodic test events, and what each
// batch holds. Each test gets a fresh bed and event recorder from init, and devices come from
// addDevice.
class TestGuardOutgoing : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nothingWhileServerIsUnusable();
    void controlObjectTest_data();
    void controlObjectTest();
    void autoTest_data();
    void autoTest();
    void autoTestTimeRenewedWhileStationDown();
    void directDeviceSendsOneRecordPerPass();
    void groupDeviceBatch();
    void deviceAtMemberCodeWithKindZeroIsDirect();

private:
    UOO *addDevice(quint32 code, quint8 kind, quint32 ipv4);

    // Both are rebuilt per test by init. cleanup unregisters the recorder before destroying both.
    std::unique_ptr<GuardTestBed> bed;
    std::unique_ptr<StationEventRecorder> station;
    // Read through the probes installed in addDevice, so a test can flip them after the devices
    // exist.
    bool serverValid = true;
    bool stationUp = true;
};

void TestGuardOutgoing::init()
{
    bed.reset(new GuardTestBed);
    station.reset(new StationEventRecorder);
    // The controller keeps a raw pointer to the recorder under key 3, and the tests read the
    // periodic test events it receives from events.
    bed->controller->protocols.insert(3, station.get());
    // Off by default, so only tests that switch it on see auto-test events.
    bed->controller->sendAutoTest = false;
    serverValid = true;
    stationUp = true;
}

void TestGuardOutgoing::cleanup()
{
    // Unregistered first, so the controller never holds a pointer to the freed recorder.
    bed->controller->protocols.remove(3);
    bed.reset();
    station.reset();
}

// The first call loads the bed and installs the probes, so controller settings made before it are
// in place at load. Each device goes on object 1 at place code % 100, for example 32001 at place
// 1. Its auto-test time is set to now, so the auto-test interval counts from its creation.
UOO *TestGuardOutgoing::addDevice(quint32 code, quint8 kind, quint32 ipv4)
{
    if (!bed->guard) {
        bed->load();
        bed->guard->setServerValidProbe([this] { return serverValid; });
        bed->guard->setStationLinkProbe([this] { return stationUp; });
    }
    bed->guard->addNewUooLoaded(code, 1, code % 100, false);
    UOO *d = bed->device(code);
    d->kind = kind;
    d->ipv4 = ipv4;
    d->udpPort = 4000;
    d->lastAutoTestMs = bed->clock.monotonicMs();
    return d;
}

void TestGuardOutgoing::nothingWhileServerIsUnusable()
{
    UOO *d = addDevice(100, 0, 0x0a000001);
    d->replies << 0x13;
    // The auto-test, the control-object test and a reply are all made due. Any output must then
    // come from the server check alone, and the reply must stay queued.
    d->lastAutoTestMs -= 5000 * 1000;
    bed->controller->sendAutoTest = true;
    bed->controller->sendControlObjTests = true;
    bed->controller->controlObjectNumber = 9;
    bed->clock.advanceSeconds(5000);
    serverValid = false;
    QSignalSpy sent(bed->guard, &GuardController::sendUooMessages);
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 0);
    QVERIFY(station->events.isEmpty());
    QCOMPARE(d->replies.size(), 1);

    // Without a probe the server counts as unusable.
    bed->guard->setServerValidProbe(nullptr);
    // With the probe cleared, checkOutgoingMessages must still send nothing.
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 0);
}

void TestGuardOutgoing::controlObjectTest_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<int>("wallStep");      // the wall clock set forward (+) or back (-), seconds
    QTest::addColumn<bool>("sent");
    // The control-object test needs strictly more than 600 s: 601 sends and 600 does not. The
    // wall-clock rows show that elapsed time is taken from the monotonic clock.
    QTest::newRow("due") << true << 9 << 601 << 0 << true;
    QTest::newRow("exactly the interval") << true << 9 << 600 << 0 << false;
    // Object number 0 disables the test even when it is long overdue.
    QTest::newRow("object number 0") << true << 0 << 5000 << 0 << false;
    QTest::newRow("switched off") << false << 9 << 5000 << 0 << false;
    QTest::newRow("wall clock a day forward") << true << 9 << 10 << 86400 << false;
    QTest::newRow("wall clock a day back, not yet") << true << 9 << 10 << -86400 << false;
    QTest::newRow("wall clock a day back, due") << true << 9 << 601 << -86400 << true;
}

void TestGuardOutgoing::controlObjectTest()
{
    QFETCH(bool, enabled);
    QFETCH(int, number);
    QFETCH(int, elapsed);
    QFETCH(int, wallStep);
    QFETCH(bool, sent);
    bed->controller->sendControlObjTests = enabled;
    bed->controller->controlObjectNumber = number;
    addDevice(100, 0, 0);
    // The wall clock is stepped first and the monotonic clock advanced after. A wall jump alone
    // must never make the test due.
    bed->clock.stepUnixTime(wallStep);
    bed->clock.advanceSeconds(quint32(elapsed));
    bed->guard->checkOutgoingMessages();
    QCOMPARE(station->events.size(), sent ? 1 : 0);
    if (sent) {
        // The event is reported under the configured object number with code 602.
        QCOMPARE(station->events.at(0).account, quint32(number));
        QCOMPARE(int(station->events.at(0).eventCode), 602);
        // Renewed: not again in the next pass.
        bed->guard->checkOutgoingMessages();
        QCOMPARE(station->events.size(), 1);
    }
}

void TestGuardOutgoing::autoTest_data()
{
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<int>("wallStep");      // the wall clock set forward (+) or back (-), seconds
    QTest::addColumn<bool>("hasAddress");
    QTest::addColumn<bool>("sent");
    // Auto-tests need strictly more than 900 s since the last one, and only for a device with a
    // known address.
    QTest::newRow("901 s") << 901 << 0 << true << true;
    QTest::newRow("900 s") << 900 << 0 << true << false;
    QTest::newRow("no address yet") << 5000 << 0 << false << false;
    QTest::newRow("wall clock a day forward") << 10 << 86400 << true << false;
    QTest::newRow("wall clock a day back, 10 s") << 10 << -86400 << true << false;
    QTest::newRow("wall clock a day back, 901 s") << 901 << -86400 << true << true;
}

void TestGuardOutgoing::autoTest()
{
    QFETCH(int, elapsed);
    QFETCH(int, wallStep);
    QFETCH(bool, hasAddress);
    QFETCH(bool, sent);
    bed->controller->sendAutoTest = true;
    UOO *d = addDevice(100, 0, hasAddress ? 0x0a000001 : 0);
    bed->clock.stepUnixTime(wallStep);
    bed->clock.advanceSeconds(quint32(elapsed));
    bed->guard->checkOutgoingMessages();
    QCOMPARE(station->events.size(), sent ? 1 : 0);
    if (sent) {
        // The account is the device's object, which addDevice sets to 1.
        QCOMPARE(station->events.at(0).account, 1u);
        QCOMPARE(int(station->events.at(0).eventCode), 602);
        // The time of the last test is renewed from the monotonic clock at the moment of sending.
        QCOMPARE(d->lastAutoTestMs, bed->clock.monotonicMs());
        // The next test is a full interval later, whatever the wall clock says.
        bed->clock.advanceSeconds(900);
        bed->guard->checkOutgoingMessages();
        QCOMPARE(station->events.size(), 1);
        bed->clock.advanceSeconds(1);
        bed->guard->checkOutgoingMessages();
        QCOMPARE(station->events.size(), 2);
    }
}

void TestGuardOutgoing::autoTestTimeRenewedWhileStationDown()
{
    bed->controller->sendAutoTest = true;
    UOO *d = addDevice(100, 0, 0x0a000001);
    // While the station link is down, the due test is dropped, not held. Its time is renewed all
    // the same, so the device waits a full interval again.
    stationUp = false;
    bed->clock.advanceSeconds(1000);
    bed->guard->checkOutgoingMessages();
    QVERIFY(station->events.isEmpty());
    QCOMPARE(d->lastAutoTestMs, bed->clock.monotonicMs());
}

void TestGuardOutgoing::directDeviceSendsOneRecordPerPass()
{
    UOO *a = addDevice(100, 0, 0x0a000001);
    UOO *b = addDevice(101, 0, 0x0a000002);
    // A device with no address gets no record, and its counter stays 0.
    UOO *silent = addDevice(102, 0, 0);
    a->replies << 0x12 << 0x13 << 0x14;
    b->replies << 0x15;
    silent->replies << 0x16;
    QSignalSpy sent(bed->guard, &GuardController::sendUooMessages);
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 1);
    // The second signal argument is 1 for a batch of direct devices and 2 for a group batch.
    QCOMPARE(sent.at(0).at(1).toInt(), 1);
    const QVector<UooMsgStruct> batch = sent.at(0).at(0).value<QVector<UooMsgStruct>>();
    QCOMPARE(batch.size(), 2);
    // A device's counter goes up by one for each record sent. Device a sends one of its three
    // replies per pass.
    QCOMPARE(a->receiverCounter, quint16(1));
    QCOMPARE(b->receiverCounter, quint16(1));
    QCOMPARE(silent->receiverCounter, quint16(0));
    QCOMPARE(a->replies.size(), 2);

    // Spaced a second apart.
    bed->clock.advanceMs(300);
    // At 300 ms the one-second spacing has not passed, so nothing is sent.
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 1);
    bed->clock.advanceMs(700);
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 2);
    const QVector<UooMsgStruct> second = sent.at(1).at(0).value<QVector<UooMsgStruct>>();
    QCOMPARE(second.size(), 1);
    // Device b's reply is gone, so the second batch holds only device a's next reply, with counter
    // 2.
    QCOMPARE(second.at(0).code, 100u);
    QCOMPARE(second.at(0).receiverCounter, quint16(2));
}

void TestGuardOutgoing::groupDeviceBatch()
{
    // Kind 2 at 32000 is the group device. Kind 1 devices at 32001 and up are its members, with
    // sub-address code minus 32000.
    UOO *hub = addDevice(32000, 2, 0x0a000009);
    UOO *m1 = addDevice(32001, 1, 0x0a000009);
    UOO *m2 = addDevice(32002, 1, 0x0a000009);
    UOO *gone = addDevice(32003, 1, 0x0a000009);
    UOO *unheard = addDevice(32004, 1, 0);
    // A group device with its own address and nothing queued sends no batch, and its counter stays
    // 0.
    UOO *other = addDevice(32064, 2, 0x0a00000a);
    hub->replies << 0x12;
    hub->pendingCommands.setBit(49);
    m1->replies << 0x13 << 0x14;
    m1->pendingCommands.setBit(10);
    m1->pendingCommands.setBit(31);
    // Level -1 still sends (record 2:21), while level 0 holds its reply back.
    m2->level = -1;
    m2->replies << 0x15;
    gone->level = 0;
    gone->replies << 0x16;
    unheard->replies << 0x17;
    hub->receiverCounter = 5;

    QSignalSpy sent(bed->guard, &GuardController::sendUooMessages);
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 1);
    // All records go out under the group device's code, with the group's counter raised once from
    // 5 to 6.
    QCOMPARE(sent.at(0).at(1).toInt(), 2);
    const QVector<UooMsgStruct> batch = sent.at(0).at(0).value<QVector<UooMsgStruct>>();
    QStringList records;
    for (const UooMsgStruct &r : batch) {
        QCOMPARE(r.code, 32000u);
        QCOMPARE(r.receiverCounter, quint16(6));
        records << QStringLiteral("%1:%2").arg(r.subAddress).arg(r.type);
    }
    // Ascending member order; each member empties its replies, then one command.
    QCOMPARE(records, (QStringList{"0:18", "0:49", "1:20", "1:19", "1:10", "2:21"}));
    // Record types are the reply values in decimal (0x12 is 18). m1's replies come out 20 then 19,
    // and only its lowest pending command, bit 10, follows them.
    QCOMPARE(hub->receiverCounter, quint16(6));
    QCOMPARE(gone->replies.size(), 1);
    QCOMPARE(unheard->replies.size(), 1);
    QCOMPARE(other->receiverCounter, quint16(0));
}

void TestGuardOutgoing::deviceAtMemberCodeWithKindZeroIsDirect()
{
    // The group device has nothing queued, so the only batch is the one for the loose device.
    addDevice(32000, 2, 0x0a000009);
    UOO *loose = addDevice(32001, 0, 0x0a000001);
    loose->replies << 0x12;
    QSignalSpy sent(bed->guard, &GuardController::sendUooMessages);
    bed->guard->checkOutgoingMessages();
    QCOMPARE(sent.size(), 1);
    // Kind 0 makes the device direct even at a member code. It is sent under its own code with
    // sub-address 0.
    QCOMPARE(sent.at(0).at(1).toInt(), 1);
    const QVector<UooMsgStruct> batch = sent.at(0).at(0).value<QVector<UooMsgStruct>>();
    QCOMPARE(batch.size(), 1);
    QCOMPARE(batch.at(0).code, 32001u);
    QCOMPARE(int(batch.at(0).subAddress), 0);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestGuardOutgoing)
#include "tst_guardoutgoing.moc"
