// The device object on its own: the queries of UOO_Checkable, the choice of
// the next outgoing record with its pacing, the link level and quality, the
// renewal of the exchange identifier, and link supervision.

#include <QtTest>

#include "guardtestbed.h"
#include "stationeventrecorder.h"

namespace {

// Copies the four bytes of an exchange identifier into a QByteArray so it can be compared with a
// hex literal.
QByteArray idBytes(const quint8 *id)
{
    return QByteArray(reinterpret_cast<const char *>(id), 4);
}

// Writes the first four bytes of bytes into id; callers always pass four-byte hex literals, and a
// shorter array would read past its end.
void setId(quint8 *id, const QByteArray &bytes)
{
    for (int i = 0; i < 4; ++i)
        id[i] = quint8(bytes[i]);
}

} // namespace

// Each slot builds its own GuardTestBed, so the bed's fake clock, random source, database and
// journal start fresh for every test and every data row.
class TestUoo : public QObject
{
    Q_OBJECT

private slots:
    void versionString_data();
    void versionString();
    void uniqueNumberString_data();
    void uniqueNumberString();
    void signalLevelAndOnline();
    void checkExchangeId_data();
    void checkExchangeId();
    void switchGuardModeAndStateRequest();
    void autoTestStampIsSpread_data();
    void autoTestStampIsSpread();
    void freshDeviceStartsDefined();

    void repliesNewestFirstOneSecondApart();
    void unacknowledgedCommandHoldsTheQueue();
    void commandRepeatOnSteadyTime_data();
    void commandRepeatOnSteadyTime();
    void selectNextCommand_data();
    void selectNextCommand();
    void pollKeepsItsType();
    void memberGoesOutThroughItsGroupDevice();
    void memberWithoutGroupDeviceSendsNothing();
    void memberMapCommandCarriesTheMask();
    void directDeviceRenewal();
    void groupDeviceRenewal();
    void memberRenewalOnlyMarks();
    void setLinkLevel_data();
    void setLinkLevel();
    void levelFromSentCommands();
    void shortDisconnectIntervalKeepsAWindow();
    void linkQuality_data();
    void linkQuality();

    void linkLossAfterDisconnectInterval_data();
    void linkLossAfterDisconnectInterval();
    void silentNeverAcknowledgedOnlyLosesReceivedMark();
    void silentDeviceIsAskedForTestResults_data();
    void silentDeviceIsAskedForTestResults();
    void memberIsResetOnlyByLevel();
    void groupDeviceResetTakesMembers();
    void futureStampCountsAsNoSilence();
    void messageBetweenCheckAndResetKeepsTheLink();

private:
    // A bed with one enabled direct device 100 (object 7, place 3), address
    // 10.0.0.5:4000, identifier 01020304, link up and seen.
    static UOO *directDevice(GuardTestBed &bed);
};

UOO *TestUoo::directDevice(GuardTestBed &bed)
{
    bed.db.addUoo(100, 7, 3, true, UOO::FlagSeen | UOO::FlagLinkUp);
    bed.load();
    UOO *d = bed.device(100);
    // The flags are set directly after loading so FlagReceived is present as well;
    // link-supervision tests rely on it to see that a reset clears it.
    d->flags = UOO::FlagSeen | UOO::FlagLinkUp | UOO::FlagReceived;
    d->ipv4 = 0x0a000005;
    d->udpPort = 4000;
    setId(d->exchangeId, QByteArray::fromHex("01020304"));
    return d;
}

// ---- UOO_Checkable ----

void TestUoo::versionString_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("text");
    // Each of the three bytes is printed as a signed number and joined with dots, so 0xff shows as
    // -1.
    QTest::newRow("2.8.0") << QByteArray::fromHex("020800") << QStringLiteral("2.8.0");
    QTest::newRow("signed byte") << QByteArray::fromHex("02ff01") << QStringLiteral("2.-1.1");
    // Anything other than exactly three bytes gives the placeholder text, both for empty and for
    // two-byte versions.
    QTest::newRow("empty") << QByteArray() << QStringLiteral("Н/Д");
    QTest::newRow("two bytes") << QByteArray::fromHex("0208") << QStringLiteral("Н/Д");
}

void TestUoo::versionString()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, text);
    GuardTestBed bed;
    bed.load();
    UOO device(bed.guard);
    device.version = version;
    QCOMPARE(device.versionString(), text);
}

void TestUoo::uniqueNumberString_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    // The number is printed as four upper-case hex digits with leading zeros; zero means no number
    // and gives the placeholder.
    QTest::newRow("0A1F") << 0x0a1f << QStringLiteral("0A1F");
    QTest::newRow("small") << 0x2 << QStringLiteral("0002");
    QTest::newRow("none") << 0 << QStringLiteral("Н/Д");
}

void TestUoo::uniqueNumberString()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    GuardTestBed bed;
    bed.load();
    UOO device(bed.guard);
    device.uniqueNumber = quint16(number);
    QCOMPARE(device.uniqueNumberString(), text);
}

void TestUoo::signalLevelAndOnline()
{
    GuardTestBed bed;
    bed.load();
    UOO d(bed.guard);
    d.enabled = true;
    d.level = 70;
    // A signal level is reported only when the device is enabled and has FlagSeen; otherwise the
    // result is -1 whatever level holds.
    QCOMPARE(d.signalLevel(), -1);
    d.flags = UOO::FlagSeen;
    QCOMPARE(d.signalLevel(), 70);
    d.enabled = false;
    QCOMPARE(d.signalLevel(), -1);
    // A link that is up but still waits for its first message counts as up, not as online.
    d.flags = UOO::FlagLinkUp | UOO::FlagWaitFirst;
    QVERIFY(!d.isOnline());
    QVERIFY(d.isLinkUp());
    d.flags = UOO::FlagLinkUp;
    QVERIFY(d.isOnline());
    // A battery fault alone leaves the power check passing.
    d.flags = UOO::FlagBatteryFault;
    QVERIFY(!d.isBatteryOk());
    QVERIFY(d.isPowerOk());
}

void TestUoo::checkExchangeId_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("accepted");
    const QByteArray current = QByteArray::fromHex("01020304");
    const QByteArray previous = QByteArray::fromHex("0a0b0c0d");
    const QByteArray foreign = QByteArray::fromHex("ffeeddcc");
    // Messages carrying the current or the previous identifier pass; a foreign identifier passes
    // only for types 0x2a, 0x2f and 0x25, which a device can send before it knows the identifier.
    QTest::newRow("current") << 0x14 << current << true;
    QTest::newRow("previous") << 0x14 << previous << true;
    QTest::newRow("foreign") << 0x14 << foreign << false;
    QTest::newRow("registration, foreign") << 0x2a << foreign << true;
    QTest::newRow("GPRS registration, foreign") << 0x2f << foreign << true;
    QTest::newRow("identifier request, foreign") << 0x25 << foreign << true;
}

void TestUoo::checkExchangeId()
{
    QFETCH(int, type);
    QFETCH(QByteArray, id);
    QFETCH(bool, accepted);
    GuardTestBed bed;
    bed.load();
    UOO d(bed.guard);
    setId(d.exchangeId, QByteArray::fromHex("01020304"));
    setId(d.previousExchangeId, QByteArray::fromHex("0a0b0c0d"));
    UooMsgStruct m;
    m.type = quint8(type);
    setId(m.exchangeId, id);
    QCOMPARE(d.checkExchangeId(m), accepted);
    // isMessageAllowed accepts every row, including the rejected foreign identifier, so it does
    // not depend on the identifier check.
    QVERIFY(d.isMessageAllowed(m));
}

void TestUoo::switchGuardModeAndStateRequest()
{
    GuardTestBed bed;
    bed.load();
    UOO d(bed.guard);
    // Switching twice on a disarmed device queues a single bit 2, not two commands.
    d.switchGuardMode();
    d.switchGuardMode();
    QCOMPARE(d.pendingCommands.count(true), 1);
    QVERIFY(d.pendingCommands.testBit(2));
    QVERIFY(d.isGuardCommandPending());

    UOO armed(bed.guard);
    armed.flags = UOO::FlagArmed;
    armed.awaitingCommands.setBit(2);
    // On an armed device the switch queues bit 6, even while bit 2 is still awaited.
    armed.switchGuardMode();
    QVERIFY(armed.pendingCommands.testBit(6));

    UOO asked(bed.guard);
    asked.awaitingCommands.setBit(31);
    // When command 31 is already awaited, a state request adds no pending bit, yet it still counts
    // as pending through the awaited bit.
    asked.requestUooState();
    QVERIFY(!asked.pendingCommands.testBit(31));
    QVERIFY(asked.isStateRequestPending());
    UOO fresh(bed.guard);
    QVERIFY(!fresh.isStateRequestPending());
    fresh.requestUooState();
    QVERIFY(fresh.pendingCommands.testBit(31));
}

void TestUoo::autoTestStampIsSpread_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<uint>("random");
    QTest::addColumn<int>("back");
    // The stamp is moved back by the draw taken modulo a range: 840 s for a 900 s interval, so 839
    // stays and 840 wraps to 0.
    QTest::newRow("900, lowest") << 900 << 0u << 0;
    QTest::newRow("900, highest") << 900 << 839u << 839;
    QTest::newRow("900, wraps") << 900 << 840u << 0;
    // For a 100 s interval the range is still 60 s, so a draw of 59 stays and 60 wraps to 0.
    QTest::newRow("100, at least a minute") << 100 << 59u << 59;
    QTest::newRow("100, wraps") << 100 << 60u << 0;
}

void TestUoo::autoTestStampIsSpread()
{
    QFETCH(int, interval);
    QFETCH(uint, random);
    QFETCH(int, back);
    GuardTestBed bed;
    bed.controller->testMsgInterval = quint16(interval);
    bed.load();
    // The draw is queued after load and before the device is built, so it is the constructor that
    // takes it.
    bed.random.push(random);
    UOO d(bed.guard);
    QCOMPARE(d.lastAutoTestMs, bed.clock.monotonicMs() - back * 1000);
}

void TestUoo::freshDeviceStartsDefined()
{
    GuardTestBed bed;
    bed.load();
    UOO d(bed.guard);
    QCOMPARE(d.keyUser, 0);
    QCOMPARE(d.level, -1);
    QCOMPARE(d.deviceCode, 0xffffffffu);
    QCOMPARE(d.lastRxMs, bed.clock.monotonicMs());
    QCOMPARE(d.idResetMs, bed.clock.monotonicMs());
    QCOMPARE(d.lastPanicMs, bed.clock.monotonicMs());
    QCOMPARE(d.pendingCommands.size(), 256);
    // The disarm stamp starts 12 s in the past, while the other stamps start at the current
    // monotonic time.
    QCOMPARE(d.lastDisarmMs, bed.clock.monotonicMs() - 12000);
    QCOMPARE(d.entryDelayStartMs, UOO::NoStamp);
    QCOMPARE(d.sensorPanicMs[UOO::MaxSensor], UOO::NoStamp);
    QCOMPARE(d.seqAlarmMs[UOO::ZoneCount - 1], UOO::NoStamp);
}

// ---- Command and reply queues ----

void TestUoo::repliesNewestFirstOneSecondApart()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    // Replies are appended 0x13 then 0x12, and the last one appended goes out first.
    d->replies << 0x13 << 0x12;
    d->replySubType = 8;
    d->deviceCounter = 77;
    d->receiverCounter = 9;
    QVector<UooMsgStruct> batch;
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(batch.size(), 1);
    const UooMsgStruct first = batch.at(0);
    QCOMPARE(int(first.type), 0x12);
    // The stored sub-type travels with the first reply only and is cleared once used, so the
    // second reply carries 0.
    QCOMPARE(int(first.subType), 8);
    QCOMPARE(first.code, 100u);
    QCOMPARE(int(first.subAddress), 0);
    // The receiver counter is advanced for the outgoing record, 9 to 10, while the device counter
    // is copied unchanged.
    QCOMPARE(first.receiverCounter, quint16(10));
    QCOMPARE(first.deviceCounter, quint16(77));
    QCOMPARE(idBytes(first.exchangeId), QByteArray::fromHex("01020304"));
    QCOMPARE(first.ipv4, 0x0a000005u);
    QCOMPARE(first.port, quint16(4000));
    QCOMPARE(int(first.newExchangeId), 0);
    QCOMPARE(int(d->replySubType), 0);

    // Direct devices are spaced by one second: at 999 ms nothing leaves, at 1000 ms the next reply
    // does.
    bed.clock.advanceMs(999);
    QVERIFY(!d->takeNextOutgoing(&batch));
    bed.clock.advanceMs(1);
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.at(1).type), 0x13);
    QCOMPARE(int(batch.at(1).subType), 0);
    // With both replies sent and no command pending, nothing more goes out.
    bed.clock.advanceMs(1000);
    QVERIFY(!d->takeNextOutgoing(&batch));
}

void TestUoo::unacknowledgedCommandHoldsTheQueue()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->pendingCommands.setBit(10);
    QVector<UooMsgStruct> batch;
    // Sending a command moves its bit from pending to awaited; it stays awaited until
    // confirmCommand clears it.
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.last().type), 10);
    QVERIFY(d->awaitingCommands.testBit(10));
    d->pendingCommands.setBit(31);
    bed.clock.advanceSeconds(5);
    // While command 10 is unconfirmed, the pending command 31 is held back; 5 s later nothing
    // leaves.
    QVERIFY(!d->takeNextOutgoing(&batch));
    bed.clock.advanceSeconds(3);
    // At 8 s without confirmation the same command 10 is sent again.
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.last().type), 10);
    bed.clock.advanceSeconds(1);
    // Confirming at 9 s, one second after the repeat, frees the queue so 31 goes out at once; the
    // batch then holds the first send, the repeat and 31.
    d->confirmCommand(10);
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.last().type), 31);
    QCOMPARE(batch.size(), 3);
}

void TestUoo::commandRepeatOnSteadyTime_data()
{
    QTest::addColumn<int>("wallStep");      // the wall clock set forward (+) or back (-), seconds
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<bool>("repeated");
    // The repeat is timed on the monotonic clock: an hour's step of the wall clock in either
    // direction neither brings the repeat forward at 5 s nor delays it past 8 s, and 7 s is still
    // too early.
    QTest::newRow("an hour forward, 5 s") << 3600 << 5 << false;
    QTest::newRow("an hour back, 8 s") << -3600 << 8 << true;
    QTest::newRow("an hour back, 7 s") << -3600 << 7 << false;
}

void TestUoo::commandRepeatOnSteadyTime()
{
    QFETCH(int, wallStep);
    QFETCH(int, elapsed);
    QFETCH(bool, repeated);
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->pendingCommands.setBit(10);
    QVector<UooMsgStruct> batch;
    QVERIFY(d->takeNextOutgoing(&batch));
    bed.clock.stepUnixTime(wallStep);
    bed.clock.advanceSeconds(quint32(elapsed));
    QCOMPARE(d->takeNextOutgoing(&batch), repeated);
}

void TestUoo::selectNextCommand_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<uint>("random");
    QTest::addColumn<int>("selected");
    // Bits 11 and 34 win over any lower bit; when both are set the draw decides, and these rows
    // expect an even draw to pick 11 and an odd one 34.
    QTest::newRow("11 and 34, low draw") << "2,11,34" << 4u << 11;
    QTest::newRow("11 and 34, high draw") << "2,11,34" << 5u << 34;
    QTest::newRow("11 and 34, draw 19") << "11,34" << 19u << 34;
    QTest::newRow("11 before lower bits") << "2,11" << 0u << 11;
    QTest::newRow("34 before lower bits") << "2,34" << 0u << 34;
    // Without 11 or 34 the lowest set bit is taken; an empty set gives 0.
    QTest::newRow("lowest bit") << "15,64,200" << 0u << 15;
    QTest::newRow("none") << "" << 0u << 0;
}

void TestUoo::selectNextCommand()
{
    QFETCH(QString, commands);
    QFETCH(uint, random);
    QFETCH(int, selected);
    // The scripted source supplies the draw for the static selectNextCommand, so no bed is needed
    // here.
    ScriptedRandom source(random);
    QBitArray bits(256);
    for (const QString &n : commands.split(QLatin1Char(','), Qt::SkipEmptyParts))
        bits.setBit(n.toInt());
    QCOMPARE(UOO::selectNextCommand(bits), selected);
}

void TestUoo::pollKeepsItsType()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->pendingCommands.setBit(64);
    bed.random.push(63 + 13);  // 76 mod 63 = 13
    QVector<UooMsgStruct> batch;
    QVERIFY(d->takeNextOutgoing(&batch));
    // Bit 64 stands for the poll, whose actual type is 64 plus the draw modulo 63, here 77.
    QCOMPARE(int(batch.last().type), 64 + 13);
    // The chosen type is kept in pollType, so the repeat 8 s later goes out as 77 even though the
    // next draw is 0.
    QCOMPARE(int(d->pollType), 77);
    bed.clock.advanceSeconds(8);
    bed.random.push(0);
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.last().type), 77);
}

void TestUoo::memberGoesOutThroughItsGroupDevice()
{
    GuardTestBed bed;
    // Devices 32000 and 32005 share object 1; the one at place 0 acts as the group device for the
    // member at place 5.
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32005, 1, 5, true);
    bed.load();
    UOO *hub = bed.device(32000);
    hub->ipv4 = 0x0a000009;
    hub->udpPort = 6000;
    hub->receiverCounter = 41;
    hub->deviceCounter = 12;
    setId(hub->exchangeId, QByteArray::fromHex("a1a2a3a4"));
    UOO *member = bed.device(32005);
    member->kind = 1;
    member->replies << 0x13;
    member->replySubType = 4;
    QVector<UooMsgStruct> batch;
    QVERIFY(member->takeNextOutgoing(&batch));
    const UooMsgStruct r = batch.at(0);
    // A member's record goes out under the group device's code, address, port, counters and
    // identifier, with the member's place as sub-address.
    QCOMPARE(r.code, 32000u);
    QCOMPARE(int(r.subAddress), 5);
    // The member's stored sub-type of 4 is not carried; the record has sub-type 0.
    QCOMPARE(int(r.subType), 0);
    QCOMPARE(r.ipv4, 0x0a000009u);
    QCOMPARE(r.port, quint16(6000));
    // The group device's receiver counter advances from 41 to 42 for the member's record.
    QCOMPARE(r.receiverCounter, quint16(42));
    QCOMPARE(r.deviceCounter, quint16(12));
    QCOMPARE(idBytes(r.exchangeId), QByteArray::fromHex("a1a2a3a4"));
    // Members are not spaced.
    member->replies << 0x14;
    QVERIFY(member->takeNextOutgoing(&batch));
}

void TestUoo::memberWithoutGroupDeviceSendsNothing()
{
    GuardTestBed bed;
    bed.db.addUoo(32005, 1, 5, true);
    bed.load();
    UOO *member = bed.device(32005);
    member->kind = 1;
    member->pendingCommands.setBit(10);
    QVector<UooMsgStruct> batch;
    // With no group device loaded, nothing is sent and the batch stays empty, but command 10 is
    // still moved to awaited.
    QVERIFY(!member->takeNextOutgoing(&batch));
    QVERIFY(batch.isEmpty());
    QVERIFY(member->awaitingCommands.testBit(10));
}

void TestUoo::memberMapCommandCarriesTheMask()
{
    GuardTestBed bed;
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32001, 1, 1, true);
    bed.db.addUoo(32005, 1, 5, true);
    bed.load();
    UOO *hub = bed.device(32000);
    hub->pendingCommands.setBit(49);
    QVector<UooMsgStruct> batch;
    QVERIFY(hub->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.at(0).type), 49);
    // The group device's map command carries four bytes; the first byte 0x23 has bits 0, 1 and 5
    // set, the places of the three loaded devices.
    QCOMPARE(int(batch.at(0).dataLength), 4);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(batch.at(0).data.bytes), 4),
             QByteArray::fromHex("23000000"));
}

void TestUoo::directDeviceRenewal()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->replies << 0x13;
    d->idResetRequested = true;
    // Each draw supplies one byte of the new identifier; 0x122 contributes only 0x22, so the draws
    // give 11223344.
    bed.random.push(0x11);
    bed.random.push(0x122);
    bed.random.push(0x33);
    bed.random.push(0x44);
    QVector<UooMsgStruct> batch;
    QVERIFY(d->takeNextOutgoing(&batch));
    const UooMsgStruct r = batch.at(0);
    // When renewal is requested, a direct device sends type 34 with the new identifier in place of
    // the queued reply 0x13.
    QCOMPARE(int(r.type), 34);
    QCOMPARE(int(r.newExchangeId), 0);
    QCOMPARE(idBytes(r.exchangeId), QByteArray::fromHex("11223344"));
    // The old identifier moves to previousExchangeId, so messages still carrying it pass during
    // the change.
    QCOMPARE(idBytes(d->previousExchangeId), QByteArray::fromHex("01020304"));
    QVERIFY(d->idResetInFlight);
    QVERIFY(!d->idResetRequested);
    QCOMPARE(d->idResetMs, bed.clock.monotonicMs());
    // The old identifier still passes, replies wait for the confirmation.
    UooMsgStruct old;
    old.type = 0x14;
    setId(old.exchangeId, QByteArray::fromHex("01020304"));
    QVERIFY(d->checkExchangeId(old));
    bed.clock.advanceSeconds(2);
    // While the renewal is in flight, replies are held: after 2 s nothing leaves and the reply
    // stays queued.
    QVERIFY(!d->takeNextOutgoing(&batch));
    QCOMPARE(d->replies.size(), 1);
    bed.clock.advanceSeconds(6);
    // At 8 s without confirmation the renewal record is sent again, like an unconfirmed command.
    QVERIFY(d->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.last().type), 34);
}

void TestUoo::groupDeviceRenewal()
{
    GuardTestBed bed;
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32003, 1, 3, true);
    bed.load();
    UOO *hub = bed.device(32000);
    setId(hub->exchangeId, QByteArray::fromHex("01020304"));
    hub->idResetRequested = true;
    hub->pendingCommands.setBit(10);
    // With a fallback of 0x5a every draw yields the same byte, giving the identifier 5a5a5a5a.
    bed.random.setFallback(0x5a);
    QVector<UooMsgStruct> batch;
    QVERIFY(hub->takeNextOutgoing(&batch));
    // A group device renews without a separate record: the pending command 10 goes out with
    // newExchangeId set and the new identifier, and nothing is left in flight.
    QCOMPARE(int(batch.at(0).type), 10);
    QCOMPARE(int(batch.at(0).newExchangeId), 1);
    QCOMPARE(idBytes(batch.at(0).exchangeId), QByteArray::fromHex("5a5a5a5a"));
    QVERIFY(!hub->idResetInFlight);
    QVERIFY(!hub->idResetRequested);
    // The member of the group takes the new identifier, with the group device's old identifier as
    // its previous one.
    QCOMPARE(idBytes(bed.device(32003)->exchangeId), QByteArray::fromHex("5a5a5a5a"));
    QCOMPARE(idBytes(bed.device(32003)->previousExchangeId), QByteArray::fromHex("01020304"));
}

void TestUoo::memberRenewalOnlyMarks()
{
    GuardTestBed bed;
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32003, 1, 3, true);
    bed.load();
    UOO *member = bed.device(32003);
    member->kind = 1;
    setId(member->exchangeId, QByteArray::fromHex("01020304"));
    member->idResetRequested = true;
    member->replies << 0x12;
    QVector<UooMsgStruct> batch;
    // A member only marks its outgoing reply with newExchangeId and keeps its own identifier; the
    // request flag is cleared.
    QVERIFY(member->takeNextOutgoing(&batch));
    QCOMPARE(int(batch.at(0).newExchangeId), 1);
    QCOMPARE(idBytes(member->exchangeId), QByteArray::fromHex("01020304"));
    QVERIFY(!member->idResetRequested);
}

void TestUoo::setLinkLevel_data()
{
    QTest::addColumn<int>("old");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("recorded");   // -1 none
    QTest::addColumn<bool>("lost");
    // Values above 100 are capped at 100; a rise from 80 to 100 changes the level but is not
    // journalled, while 70 to 100 is.
    QTest::newRow("capped, small change") << 80 << 120 << 100 << -1 << false;
    QTest::newRow("capped, big change") << 70 << 120 << 100 << 100 << false;
    // Dropping to zero is always journalled and sets levelLost; staying at zero records nothing.
    QTest::newRow("drop to zero") << 5 << 0 << 0 << 0 << true;
    QTest::newRow("zero again") << 0 << 0 << 0 << -1 << false;
    // The rows bracket the journal threshold: a first level of 25 and a drop of 26 are journalled,
    // a first level of 24 is not.
    QTest::newRow("first level 25") << -1 << 25 << 25 << 25 << false;
    QTest::newRow("first level 24") << -1 << 24 << 24 << -1 << false;
    QTest::newRow("down by 26") << 90 << 64 << 64 << 64 << false;
}

void TestUoo::setLinkLevel()
{
    QFETCH(int, old);
    QFETCH(int, value);
    QFETCH(int, level);
    QFETCH(int, recorded);
    QFETCH(bool, lost);
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->level = old;
    d->setLinkLevel(quint8(value));
    QCOMPARE(d->level, level);
    QCOMPARE(d->levelLost, lost);
    const QList<KelLogMessage> journal = bed.journal();
    if (recorded < 0) {
        QVERIFY(journal.isEmpty());
    } else {
        QCOMPARE(journal.size(), 1);
        QCOMPARE(int(journal.at(0).message), 184);
        // The journal entry is message 184 with the new level as its only data byte, filed under
        // the device's object and place.
        QCOMPARE(journal.at(0).mesdata, QByteArray(1, char(recorded)));
        QCOMPARE(journal.at(0).card, 7u);
        QCOMPARE(int(journal.at(0).uoo), 3);
    }
}

void TestUoo::levelFromSentCommands()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    // The link level is derived over a window of sent commands that follows from this 300 s
    // disconnect interval.
    QCOMPARE(bed.guard->disconnectInterval(), quint16(300));
    // The first 37 sends fill the window with no answers and leave the level unset at -1.
    for (int i = 0; i < 37; ++i)
        d->countSentCommand();
    QCOMPARE(d->level, -1);
    d->answeredCount = 30;
    d->countSentCommand();
    // The 38th send evaluates the window: 30 answers out of 37 give 81, then both counters restart
    // at zero and the level is journalled.
    QCOMPARE(d->level, 81);
    QCOMPARE(d->sentCount, 0);
    QCOMPARE(d->answeredCount, 0);
    QCOMPARE(bed.journalCodes(), QList<int>{184});

    // A member's level comes from its group device's report only.
    d->kind = 1;
    // For a member, counting a send does nothing, so sentCount stays at zero.
    d->countSentCommand();
    QCOMPARE(d->sentCount, 0);
}

void TestUoo::shortDisconnectIntervalKeepsAWindow()
{
    GuardTestBed bed;
    bed.controller->disconnectInterval = 4;
    UOO *d = directDevice(bed);
    // Even with a 4 s disconnect interval the window is not empty: two unanswered sends set the
    // level to 0 and mark it lost.
    d->countSentCommand();
    d->countSentCommand();
    QCOMPARE(d->level, 0);
    QVERIFY(d->levelLost);
    d->level = 50;
    // With sentCount back at zero after the evaluation, a level of 50 still yields quality 0 while
    // the level is marked lost.
    QCOMPARE(d->linkQuality(), 0);
}

void TestUoo::linkQuality_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("answered");
    QTest::addColumn<int>("quality");
    // The expected 72 equals 80 × 27/37 plus 50 % × 10/37, rounded: the level weighted by the
    // unsent part of the window and the answer ratio by the sent part.
    QTest::newRow("level 80, window 37") << 0 << 80 << 10 << 5 << 72;
    // Without a level the quality is the answer ratio, 3 of 4 giving 75 and capped at 100; with
    // nothing sent it is -1.
    QTest::newRow("no level, nothing sent") << 0 << -1 << 0 << 0 << -1;
    QTest::newRow("no level, 3 of 4") << 0 << -1 << 4 << 3 << 75;
    QTest::newRow("no level, capped") << 0 << -1 << 2 << 5 << 100;
    QTest::newRow("full level, all answered") << 0 << 100 << 10 << 10 << 100;
    // A member reports its level as it stands, whatever its counters hold.
    QTest::newRow("member shows its level") << 1 << 40 << 10 << 0 << 40;
}

void TestUoo::linkQuality()
{
    QFETCH(int, kind);
    QFETCH(int, level);
    QFETCH(int, sent);
    QFETCH(int, answered);
    QFETCH(int, quality);
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    d->kind = quint8(kind);
    d->level = level;
    d->sentCount = sent;
    d->answeredCount = answered;
    QCOMPARE(d->linkQuality(), quality);
    // Without FlagSeen the quality is -1 whatever the other fields hold.
    d->flags &= ~UOO::FlagSeen;
    QCOMPARE(d->linkQuality(), -1);
}

// ---- Link supervision ----

void TestUoo::linkLossAfterDisconnectInterval_data()
{
    QTest::addColumn<bool>("armed");
    QTest::addColumn<bool>("sendDisconnect");
    QTest::addColumn<int>("journalCode");
    // A link loss is journalled as 408 when disarmed and 407 when armed; only the armed row sends
    // a station event, through the protocol registered for object 7.
    QTest::newRow("disarmed, no station event") << false << false << 408;
    QTest::newRow("armed, station event") << true << true << 407;
}

void TestUoo::linkLossAfterDisconnectInterval()
{
    QFETCH(bool, armed);
    QFETCH(bool, sendDisconnect);
    QFETCH(int, journalCode);
    GuardTestBed bed;
    StationEventRecorder station;
    bed.controller->protocols.insert(3, &station);
    bed.controller->sendDisconnectMessage = sendDisconnect;
    UOO *d = directDevice(bed);
    if (armed)
        d->flags |= UOO::FlagArmed;
    d->pendingCommands.setBit(31);
    d->awaitingCommands.setBit(10);
    d->replies << 0x13;
    d->level = 70;
    d->sentCount = 3;
    d->pollType = 70;
    const qint64 now = bed.clock.monotonicMs();
    d->lastRxMs = now - 300000;
    // A silence of exactly 300 s still passes the check; the loss starts at 301 s.
    QVERIFY(d->checkConnection(now));
    QCoreApplication::processEvents();
    QCOMPARE(d->ipv4, 0x0a000005u);

    d->lastRxMs = now - 301000;
    // The check only decides the loss; the reset itself is queued and runs when the event loop
    // processes events, so the address is still set right after the call.
    QVERIFY(!d->checkConnection(now));
    // Decided in the worker, carried out in the GUI thread's event loop.
    QCOMPARE(d->ipv4, 0x0a000005u);
    QCoreApplication::processEvents();
    // The reset clears address, link and received flags, queues and counters, sets FlagWaitFirst,
    // keeps FlagArmed, and writes one state record with the new flags.
    QCOMPARE(d->ipv4, 0u);
    QVERIFY(!d->hasFlag(UOO::FlagLinkUp));
    QVERIFY(!d->hasFlag(UOO::FlagReceived));
    QVERIFY(d->hasFlag(UOO::FlagWaitFirst));
    QCOMPARE(d->hasFlag(UOO::FlagArmed), armed);
    QVERIFY(d->isCommandQueueEmpty());
    QVERIFY(d->replies.isEmpty());
    QCOMPARE(d->level, 0);
    QCOMPARE(d->sentCount, 0);
    QCOMPARE(int(d->pollType), 0);
    QCOMPARE(bed.journalCodes(), QList<int>{journalCode});
    QCOMPARE(bed.writer.states.size(), 1);
    QCOMPARE(bed.writer.states.at(0).flags, d->flags);
    if (sendDisconnect) {
        QCOMPARE(station.events.size(), 1);
        QCOMPARE(int(station.events.at(0).eventCode), 350);
        // The station event 350 carries qualifier 1 for the loss and the object number 7 as
        // account.
        QCOMPARE(int(station.events.at(0).qualifier), 1);
        QCOMPARE(station.events.at(0).account, 7u);
    } else {
        QVERIFY(station.events.isEmpty());
    }
    // Silent from now on: nothing more is reported.
    bed.clock.advanceSeconds(400);
    // Once the link is lost, further silence records nothing more.
    QVERIFY(!d->checkConnection(bed.clock.monotonicMs()));
    QCoreApplication::processEvents();
    QCOMPARE(bed.journalCodes().size(), 1);

    // The link comes back with the next message: the loss is restored at
    // the station when it was reported there.
    UooMsgStruct back;
    back.code = 100;
    back.type = 0x1e;
    setId(back.exchangeId, QByteArray::fromHex("01020304"));
    back.ipv4 = 0x0a000005;
    back.port = 4000;
    // The first valid message after the loss clears FlagWaitFirst, and command 10 is pending
    // again.
    bed.guard->rcvDataFromDevices({back});
    QVERIFY(!d->hasFlag(UOO::FlagWaitFirst));
    QVERIFY(d->hasFlag(UOO::FlagReceived));
    QVERIFY(d->pendingCommands.testBit(10));
    if (sendDisconnect) {
        QCOMPARE(station.events.size(), 2);
        QCOMPARE(int(station.events.at(1).eventCode), 350);
        // The return is reported to the station with qualifier 3, only when the loss was reported
        // there.
        QCOMPARE(int(station.events.at(1).qualifier), 3);
    } else {
        QVERIFY(station.events.isEmpty());
    }
    // The recorder lives on this stack frame, so it is unregistered before the test returns.
    bed.controller->protocols.remove(3);
}

void TestUoo::silentNeverAcknowledgedOnlyLosesReceivedMark()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    // Without FlagLinkUp, a silence past the interval clears only FlagReceived: the address stays
    // and nothing is journalled or written.
    d->flags = UOO::FlagSeen | UOO::FlagReceived;
    const qint64 now = bed.clock.monotonicMs();
    d->lastRxMs = now - 301000;
    d->awaitingCommands.setBit(31);
    QVERIFY(d->checkConnection(now));
    QCoreApplication::processEvents();
    QVERIFY(!d->hasFlag(UOO::FlagReceived));
    QCOMPARE(d->ipv4, 0x0a000005u);
    QVERIFY(bed.journal().isEmpty());
    QVERIFY(bed.writer.states.isEmpty());
    QVERIFY(!d->checkConnection(now + 4000));
}

void TestUoo::silentDeviceIsAskedForTestResults_data()
{
    QTest::addColumn<int>("silence");
    QTest::addColumn<QString>("awaiting");
    QTest::addColumn<bool>("asked");
    // After more than 60 s of silence command 10 is queued; at exactly 60 s it is not, nor when
    // command 31 is already awaited.
    QTest::newRow("61 s, nothing awaited") << 61 << "" << true;
    QTest::newRow("60 s") << 60 << "" << false;
    QTest::newRow("61 s, 31 awaited") << 61 << "31" << false;
}

void TestUoo::silentDeviceIsAskedForTestResults()
{
    QFETCH(int, silence);
    QFETCH(QString, awaiting);
    QFETCH(bool, asked);
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    if (!awaiting.isEmpty())
        d->awaitingCommands.setBit(awaiting.toInt());
    const qint64 now = bed.clock.monotonicMs();
    d->lastRxMs = now - silence * 1000;
    QVERIFY(d->checkConnection(now));
    QCoreApplication::processEvents();
    QCOMPARE(d->pendingCommands.testBit(10), asked);
}

void TestUoo::memberIsResetOnlyByLevel()
{
    GuardTestBed bed;
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32002, 1, 2, true);
    bed.load();
    UOO *member = bed.device(32002);
    member->kind = 1;
    member->flags = UOO::FlagSeen | UOO::FlagLinkUp;
    member->ipv4 = 0x0a000009;
    member->level = 50;
    const qint64 now = bed.clock.monotonicMs();
    // Silence alone never resets a member, even 10000 s of it.
    member->lastRxMs = now - 10000000;
    QVERIFY(member->checkConnection(now));
    QCoreApplication::processEvents();
    QCOMPARE(member->ipv4, 0x0a000009u);
    QVERIFY(!member->hasFlag(UOO::FlagWaitFirst));

    // A level of zero is what resets a member: the next check fails, the reset clears its address,
    // and the journal holds 184 for the level then 408 for the loss.
    member->setLinkLevel(0);
    QVERIFY(!member->checkConnection(now));
    QCoreApplication::processEvents();
    QCOMPARE(member->ipv4, 0u);
    QVERIFY(member->hasFlag(UOO::FlagWaitFirst));
    QCOMPARE(bed.journalCodes(), (QList<int>{184, 408}));
}

void TestUoo::groupDeviceResetTakesMembers()
{
    GuardTestBed bed;
    bed.db.addUoo(32000, 1, 0, true);
    bed.db.addUoo(32001, 1, 1, true);
    bed.load();
    UOO *hub = bed.device(32000);
    hub->flags = UOO::FlagSeen | UOO::FlagLinkUp | UOO::FlagReceived;
    hub->ipv4 = 0x0a000009;
    UOO *member = bed.device(32001);
    member->kind = 1;
    member->level = 80;
    const qint64 now = bed.clock.monotonicMs();
    hub->lastRxMs = now - 301000;
    // Resetting a group device also sets its members' level to 0 and marks it lost.
    QVERIFY(!hub->checkConnection(now));
    QCoreApplication::processEvents();
    QCOMPARE(member->level, 0);
    QVERIFY(member->levelLost);
}

void TestUoo::futureStampCountsAsNoSilence()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    const qint64 now = bed.clock.monotonicMs();
    // A receive stamp in the future is treated as no silence: the received mark stays and command
    // 10 is not queued.
    d->lastRxMs = now + 5000000;
    QVERIFY(d->checkConnection(now));
    QCoreApplication::processEvents();
    QVERIFY(d->hasFlag(UOO::FlagReceived));
    QVERIFY(!d->pendingCommands.testBit(10));
}

void TestUoo::messageBetweenCheckAndResetKeepsTheLink()
{
    GuardTestBed bed;
    UOO *d = directDevice(bed);
    const qint64 now = bed.clock.monotonicMs();
    d->lastRxMs = now - 400000;
    // The check has already decided on a loss after 400 s of silence, but the reset is still
    // queued.
    QVERIFY(!d->checkConnection(now));
    // A message arrives before the reset runs.
    UooMsgStruct m;
    m.code = 100;
    m.type = 0x14;
    setId(m.exchangeId, QByteArray::fromHex("01020304"));
    m.ipv4 = d->ipv4;
    m.port = d->udpPort;
    bed.guard->rcvDataFromDevices({m});
    // The message handled before the queued reset runs keeps the link: the reset is dropped, the
    // address stays and no 408 is journalled.
    QCoreApplication::processEvents();
    QVERIFY(d->hasFlag(UOO::FlagLinkUp));
    QCOMPARE(d->ipv4, 0x0a000005u);
    QVERIFY(!bed.journalCodes().contains(408));
}

QTEST_GUILESS_MAIN(TestUoo)
#include "tst_uoo.moc"
