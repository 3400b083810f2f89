/*
 * Unit tests of GuardController on a GuardTestBed. Each test fills the resource database through
 * bed.db, builds the in-memory device table with bed.load(), then drives the guard and checks
 * three things: the devices through bed.device(), the rows through count and value queries, and
 * what was handed on through bed.writer and the journal. The tests cover loading, routing device
 * messages by code and group device, registering, enabling and removing devices, member reports of
 * group devices, version packing, journal flushing, popup rate limiting and stopping.
 * Time-dependent cases read or advance bed.clock. The last two tests build a Controller and a
 * GuardController by hand: one deletes the writer before the guard, the other checks which
 * Controller slots get called.
 */
#include <QtTest>

#include <QPointer>
#include <QSignalSpy>

#include "guardtestbed.h"

// A Controller with the two notifications the guard layer calls by name.
class NotifyingController : public Controller
{
    Q_OBJECT
public:
    // Codes passed to notifyUooState, in call order; the last test finds this list filled only
    // after events are processed.
    QList<quint32> states;
    // (code, card) pairs passed to notifyUooRemoved, in call order.
    QList<QPair<quint32, quint32>> removals;
public slots:
    void notifyUooState(quint32 code) { states.append(code); }
    void notifyUooRemoved(quint32 code, quint32 card) { removals.append({code, card}); }
};

class TestGuardController : public QObject
{
    Q_OBJECT

private slots:
    void loadsDevicesWithKindVersionAndFlags();
    void loadSkipsCodesOutsideTheRange();
    void reloadKeepsDeviceObjects();
    void failedLoadQueryIsLogged();
    void loadsObjectsAndRecipients();
    void routesByCodeAndByGroupDevice_data();
    void routesByCodeAndByGroupDevice();
    void unknownCodeIsLoggedAndSkipped();
    void checkMessageRunsTheCodecChecks();
    void findUooByPlace();
    void addNewUooRefusesAnExistingCode();
    void addNewUooLoaded_data();
    void addNewUooLoaded();
    void setUooEnabledRegistersUnknownCode();
    void disablingClearsRunTimeState();
    void removeUoo();
    void removeUooWhenDeleteFails();
    void updateUooCard();
    void isPanelObject();
    void hubSubDeviceMask();
    void membersFollowTheirGroupDevice();
    void memberReport_data();
    void memberReport();
    void memberComingBackTakesHubAddress();
    void groupDeviceLossDropsMembers();
    void oversizedMemberReportStaysInBounds();
    void versionPacking_data();
    void versionPacking();
    void saveAndConfirmState();
    void journalFlush();
    void journalFlushedByTimer();
    void protoMessagePopupIsRateLimited();
    void stopWithoutStartDoesNothing();
    void stopHandsHeldRecordsToTheWriter();
    void writerGoneBeforeTheGuard();
    void controllerIsNotifiedOfSavesAndRemovals();
};

void TestGuardController::loadsDevicesWithKindVersionAndFlags()
{
    GuardTestBed bed;
    // Device 100 carries flags 0x101, unique number 0x1234 and packed version 197121, which is
    // 0x030201 and unpacks to bytes 01 02 03, shown as "1.2.3".
    QVERIFY(bed.db.addUoo(100, 7, 3, true, 0x101, 0x1234, 197121));
    QVERIFY(bed.db.addUoo(101, 7, 4, false, 0, 0, 0));
    // Two pairs, each a code divisible by 32 and a code within the 31 after it; after loading only
    // 32032 comes out as kind 2, and the other three are kind 0.
    QVERIFY(bed.db.addUoo(32032, 8, 0, true));
    QVERIFY(bed.db.addUoo(32033, 8, 1, true));
    QVERIFY(bed.db.addUoo(31968, 9, 0, true));
    QVERIFY(bed.db.addUoo(31999, 9, 1, true));
    bed.load();

    QCOMPARE(bed.guard->uooCount(), 6);
    UOO *d = bed.device(100);
    QVERIFY(d);
    QCOMPARE(d->card, 7u);
    QCOMPARE(int(d->devicePlace), 3);
    QVERIFY(d->enabled);
    // Bit 10 is set on load; "seen" in the store marks the power-on as seen.
    QCOMPARE(d->flags, 0x501u);
    QVERIFY(d->powerOnSeen);
    QCOMPARE(d->uniqueNumber, quint16(0x1234));
    QCOMPARE(d->version, QByteArray::fromHex("010203"));
    QCOMPARE(d->versionString(), QStringLiteral("1.2.3"));
    QCOMPARE(d->uniqueNumberString(), QStringLiteral("1234"));

    UOO *off = bed.device(101);
    QVERIFY(!off->enabled);
    // A disabled device also gets bit 10, 0x400, and no other flag.
    QCOMPARE(off->flags, 0x400u);
    QVERIFY(!off->powerOnSeen);
    QVERIFY(off->version.isEmpty());

    QCOMPARE(int(bed.device(32032)->kind), 2);
    QCOMPARE(int(bed.device(32033)->kind), 0);
    QCOMPARE(int(bed.device(31968)->kind), 0);
    QCOMPARE(int(bed.device(31999)->kind), 0);
}

void TestGuardController::loadSkipsCodesOutsideTheRange()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(0, 1, 0, true));
    // 1<<31 = 2147483648 and 1<<40 lie above the accepted codes and -5 lies below them; each is
    // warned about by its number and left out.
    QVERIFY(bed.db.addUoo(qint64(1) << 31, 1, 1, true));
    QVERIFY(bed.db.addUoo(qint64(1) << 40, 1, 2, true));
    QVERIFY(bed.db.addUoo(-5, 1, 3, true));
    QTest::ignoreMessage(QtWarningMsg, "Недопустимый код УОО в базе ресурсов: 2147483648");
    QTest::ignoreMessage(QtWarningMsg, "Недопустимый код УОО в базе ресурсов: 1099511627776");
    QTest::ignoreMessage(QtWarningMsg, "Недопустимый код УОО в базе ресурсов: -5");
    bed.load();
    // Code 0 is an ordinary direct device code.
    QCOMPARE(bed.guard->uooCount(), 1);
    QVERIFY(bed.device(0));
}

void TestGuardController::reloadKeepsDeviceObjects()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true, 0));
    QVERIFY(bed.db.addUoo(101, 7, 4, true, 0));
    bed.load();
    UOO *before = bed.device(100);
    QVERIFY(bed.db.exec(QStringLiteral("DELETE FROM uoo WHERE code=101")));
    QVERIFY(bed.db.exec(QStringLiteral("UPDATE uoo SET card=9 WHERE code=100")));
    // A second load over a loaded table updates the existing object in place (same pointer, new
    // card) and keeps device 101 in memory although its row is gone.
    bed.guard->initGuardControlLayer();
    QCOMPARE(bed.device(100), before);
    QCOMPARE(bed.device(100)->card, 9u);
    QVERIFY(bed.device(101));
}

void TestGuardController::failedLoadQueryIsLogged()
{
    GuardTestBed bed;
    // With the uoo table dropped, the load query fails; only the warning's prefix is matched,
    // because the SQL error text follows it.
    QVERIFY(bed.db.exec(QStringLiteral("DROP TABLE uoo")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^SQL error in initGuardControlLayer\\(\\): ")));
    bed.load();
    QCOMPARE(bed.guard->uooCount(), 0);
}

void TestGuardController::loadsObjectsAndRecipients()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(bed.db.addObject(6, QStringLiteral("Пульт"), 1));
    QVERIFY(bed.db.addSms(5, QStringLiteral("Иванов"), QStringLiteral("89001112233"), 0x3));
    // A number containing letters is refused with a warning, so object 5 keeps two of its three
    // recipients.
    QVERIFY(bed.db.addSms(5, QStringLiteral("Петров"), QStringLiteral("8900abc2233"), 0x3));
    QVERIFY(bed.db.addSms(5, QStringLiteral("Сидоров"), QStringLiteral("+79004445566"), 0x8));
    QTest::ignoreMessage(QtWarningMsg, "Неверный номер SMS получателя объекта 5: 8900abc2233");
    bed.load();
    QCOMPARE(bed.guard->objectRecord(5).name, QStringLiteral("Склад"));
    QCOMPARE(bed.guard->objectRecord(5).smsRecipients.size(), 2);
    // An object of type 1 is what isPanelObject later reports as a panel; an unknown object id
    // gives a default record with card 0.
    QCOMPARE(bed.guard->objectRecord(6).objtype, 1);
    QCOMPARE(bed.guard->objectRecord(77).card, 0u);
    QCOMPARE(bed.guard->smsRecipients(5, 7), QStringList{QStringLiteral("89001112233")});
    QCOMPARE(bed.guard->smsRecipients(5, 10), QStringList{QStringLiteral("+79004445566")});

    // A recipient added later shows after a reload of that object only.
    QVERIFY(bed.db.addSms(5, QStringLiteral("Новый"), QStringLiteral("89990000000"), 0x8));
    QCOMPARE(bed.guard->smsRecipients(5, 10).size(), 1);
    bed.guard->reloadSmsRecipients(5);
    QCOMPARE(bed.guard->smsRecipients(5, 10).size(), 2);
}

void TestGuardController::routesByCodeAndByGroupDevice_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("code");
    QTest::addColumn<int>("subAddress");
    QTest::addColumn<uint>("target");
    // A member (kind 1) is addressed as its group device's code plus the sub-address, 32000 + 5 =
    // 32005; a group device (kind 2) or a direct device (kind 0) is addressed by its code alone,
    // so 32005 with sub-address 7 stays 32005.
    QTest::newRow("member of a group device") << 1 << 32000u << 5 << 32005u;
    QTest::newRow("group device itself") << 2 << 32000u << 0 << 32000u;
    QTest::newRow("direct ignores sub-address") << 0 << 32005u << 7 << 32005u;
    QTest::newRow("plain direct device") << 0 << 100u << 0 << 100u;
}

void TestGuardController::routesByCodeAndByGroupDevice()
{
    QFETCH(int, kind);
    QFETCH(uint, code);
    QFETCH(int, subAddress);
    QFETCH(uint, target);
    GuardTestBed bed;
    for (quint32 c : {100u, 32000u, 32005u, 32007u})
        QVERIFY(bed.db.addUoo(c, 1, int(c % 100), true));
    bed.load();
    UooMsgStruct message;
    message.kind = quint8(kind);
    message.code = code;
    message.subAddress = quint8(subAddress);
    message.type = 0x14;
    bed.guard->rcvDataFromDevices({message});
    // Only the resolved target gets FlagReceived and takes the message's kind; every other loaded
    // device stays unmarked.
    for (quint32 c : bed.guard->uooCodes()) {
        QCOMPARE(bed.device(c)->hasFlag(UOO::FlagReceived), c == target);
        if (c == target)
            QCOMPARE(int(bed.device(c)->kind), kind);
    }
}

void TestGuardController::unknownCodeIsLoggedAndSkipped()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 1, 0, true));
    QVERIFY(bed.db.addUoo(102, 1, 2, true));
    bed.load();
    QVector<UooMsgStruct> batch(3);
    batch[0].code = 100;
    // Code 101 is not loaded: it is reported and the batch goes on, so 102 after it is still
    // handled.
    batch[1].code = 101;
    batch[2].code = 102;
    QTest::ignoreMessage(QtCriticalMsg, "Код УОО не найден в памяти ресурсов");
    bed.guard->rcvDataFromDevices(batch);
    QVERIFY(bed.device(100)->hasFlag(UOO::FlagReceived));
    QVERIFY(bed.device(102)->hasFlag(UOO::FlagReceived));
}

void TestGuardController::checkMessageRunsTheCodecChecks()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 1, 0, true));
    QVERIFY(bed.db.addUoo(101, 1, 1, false));
    bed.load();
    UOO *d = bed.device(100);
    // The message's exchange identifier matches the device's, so the first check passes.
    const quint8 id[4] = {1, 2, 3, 4};
    std::memcpy(d->exchangeId, id, 4);
    UooMsgStruct m;
    m.type = 0x14;
    std::memcpy(m.exchangeId, id, 4);
    QCOMPARE(bed.guard->checkMessage(100, m, true), UooCheckResult::Accepted);
    // An unknown code gives Unregistered and a disabled one NotServiced.
    QCOMPARE(bed.guard->checkMessage(555, m, true), UooCheckResult::Unregistered);
    QCOMPARE(bed.guard->checkMessage(101, m, true), UooCheckResult::NotServiced);
    m.exchangeId[0] = 9;
    // A different identifier fails only when the third argument is true; with false, and for type
    // 0x2A even with true, the message is accepted.
    QCOMPARE(bed.guard->checkMessage(100, m, true), UooCheckResult::WrongExchangeId);
    QCOMPARE(bed.guard->checkMessage(100, m, false), UooCheckResult::Accepted);
    m.type = 0x2A;
    QCOMPARE(bed.guard->checkMessage(100, m, true), UooCheckResult::Accepted);

    // findUoo and findUooCheckable both return the device seen as UOO_Checkable, and null for an
    // unknown code.
    QCOMPARE(bed.guard->findUoo(100), static_cast<UOO_Checkable *>(d));
    QCOMPARE(bed.guard->findUooCheckable(100), static_cast<UOO_Checkable *>(d));
    QVERIFY(!bed.guard->findUoo(555));
}

void TestGuardController::findUooByPlace()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    QVERIFY(bed.db.addUoo(32000, 8, 0, true));
    QVERIFY(bed.db.addUoo(32004, 8, 4, true));
    bed.load();
    // Look-up by place needs card and place to match: place 4 on card 7 and place 3 on card 9 find
    // nothing. findUooOnKo adds the sub-address to the group code, 32000 + 4 = 32004, and
    // sub-address 0 is the group device itself.
    QCOMPARE(bed.guard->findUooByPlace(7, 3), static_cast<UOO_Checkable *>(bed.device(100)));
    QVERIFY(!bed.guard->findUooByPlace(7, 4));
    QVERIFY(!bed.guard->findUooByPlace(9, 3));
    QCOMPARE(bed.guard->findUooOnKo(32000, 4), static_cast<UOO_Checkable *>(bed.device(32004)));
    QCOMPARE(bed.guard->findUooOnKo(32000, 0), static_cast<UOO_Checkable *>(bed.device(32000)));
}

void TestGuardController::addNewUooRefusesAnExistingCode()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true, 0x81));
    bed.load();
    UOO *before = bed.device(100);
    QTest::ignoreMessage(QtWarningMsg, "Запрос на создание существующего УОО с кодом 100");
    // Code 100 already exists: the request is warned about and leaves both the object and its row
    // alone, so the row keeps card 7.
    bed.guard->addNewUoo(100, 9, 9);
    QCOMPARE(bed.device(100), before);
    QCOMPARE(bed.db.count(QStringLiteral("SELECT COUNT(*) FROM uoo")), 1);
    QCOMPARE(bed.db.value(QStringLiteral("SELECT card FROM uoo WHERE code=100")).toInt(), 7);

    // A new code gets a disabled object and a row whose enabled column reads back as the text
    // "false".
    bed.guard->addNewUoo(200, 9, 2);
    UOO *added = bed.device(200);
    QVERIFY(added);
    QVERIFY(!added->enabled);
    QCOMPARE(added->card, 9u);
    QCOMPARE(int(added->devicePlace), 2);
    QCOMPARE(bed.db.value(QStringLiteral("SELECT enabled FROM uoo WHERE code=200")).toString(),
             QStringLiteral("false"));

    // A row that exists only in the database makes the insert fail: no object.
    QVERIFY(bed.db.addUoo(300, 1, 1, false));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^SQL error in addNewUoo: ")));
    bed.guard->addNewUoo(300, 1, 1);
    QVERIFY(!bed.device(300));
}

void TestGuardController::addNewUooLoaded_data()
{
    QTest::addColumn<bool>("armed");
    QTest::addColumn<uint>("flags");
    // Devices added with addNewUooLoaded start enabled with bit 10 set: disarmed gives 1280 =
    // 0x500, armed adds bit 0 for 1281 = 0x501, and the row and the object agree.
    QTest::newRow("armed") << true << 1281u;
    QTest::newRow("disarmed") << false << 1280u;
}

void TestGuardController::addNewUooLoaded()
{
    QFETCH(bool, armed);
    QFETCH(uint, flags);
    GuardTestBed bed;
    bed.load();
    QVERIFY(bed.guard->addNewUooLoaded(33000, 5, 1, armed));
    QCOMPARE(bed.db.value(QStringLiteral("SELECT flags FROM uoo WHERE code=33000")).toUInt(), flags);
    QCOMPARE(bed.db.value(QStringLiteral("SELECT enabled FROM uoo WHERE code=33000")).toString(),
             QStringLiteral("true"));
    UOO *d = bed.device(33000);
    QVERIFY(d);
    QVERIFY(d->enabled);
    QCOMPARE(d->flags, flags);
    QCOMPARE(d->isArmed(), armed);
    QCOMPARE(int(d->kind), 0);
    // A second call for the same code returns false.
    QVERIFY(!bed.guard->addNewUooLoaded(33000, 5, 1, armed));
}

void TestGuardController::setUooEnabledRegistersUnknownCode()
{
    GuardTestBed bed;
    bed.load();
    QSignalSpy triggered(bed.guard, &GuardController::uooEnableTriggered);
    // An unknown code given to setUooEnabled is registered on the spot with flags 0x400. It emits
    // uooEnableTriggered, hands its state to the writer and journals event 601 with the card and
    // the place (2), not the code.
    bed.guard->setUooEnabled(500, 4, 2, true);
    QCOMPARE(triggered.size(), 1);
    QCOMPARE(triggered.at(0).at(0).toUInt(), 500u);
    UOO *d = bed.device(500);
    QVERIFY(d);
    QVERIFY(d->enabled);
    QCOMPARE(d->flags, 0x400u);
    QCOMPARE(bed.writer.states.size(), 1);
    QCOMPARE(bed.writer.states.at(0).code, 500u);
    QVERIFY(bed.writer.states.at(0).enabled);
    QCOMPARE(bed.writer.states.at(0).flags, 0x400u);
    const QList<KelLogMessage> journal = bed.journal();
    QCOMPARE(journal.size(), 1);
    QCOMPARE(int(journal.at(0).message), 601);
    QCOMPARE(journal.at(0).card, 4u);
    QCOMPARE(int(journal.at(0).uoo), 2);

    // Disabling emits the signal again, hands a second state with enabled false and journals 602.
    bed.guard->setUooEnabled(500, 4, 2, false);
    QCOMPARE(triggered.size(), 2);
    QCOMPARE(bed.writer.states.size(), 2);
    QVERIFY(!bed.writer.states.at(1).enabled);
    QCOMPARE(bed.journalCodes(), (QList<int>{601, 602}));
}

void TestGuardController::disablingClearsRunTimeState()
{
    GuardTestBed bed;
    // Flags 0x3bf, unique number 0x55 and version 197121, plus the run-time fields set below: a
    // disable followed by an enable clears all but the ones checked at the end.
    QVERIFY(bed.db.addUoo(100, 7, 3, true, 0x3bf, 0x55, 197121));
    bed.load();
    UOO *d = bed.device(100);
    d->pendingCommands.setBit(10);
    d->awaitingCommands.setBit(31);
    d->replies << 0x13;
    d->ipv4 = 0x0a000005;
    d->udpPort = 4000;
    d->level = 70;
    d->alarmZones = 3;
    d->sensorStates[5] = 0xc0;
    d->seqAlarmMs[0] = 55000;
    d->sensorPanicMs[5] = 55000;
    d->entryDelayActive = true;
    d->entryDelayStartMs = 55000;
    d->exchangeId[0] = 7;
    // Disabling then enabling journals 602 then 601. It resets the flags to 0x400, the level to -1
    // and the stamps to NoStamp, and empties the command queues, replies, address, unique number,
    // and zone and sensor state.
    d->setEnabled(false);
    d->setEnabled(true);
    QCOMPARE(d->flags, 0x400u);
    QCOMPARE(d->level, -1);
    QVERIFY(d->isCommandQueueEmpty());
    QVERIFY(d->replies.isEmpty());
    QCOMPARE(d->ipv4, 0u);
    QCOMPARE(d->uniqueNumber, quint16(0));
    QCOMPARE(d->alarmZones, quint8(0));
    QCOMPARE(d->sensorStates[5], quint8(0));
    QCOMPARE(d->seqAlarmMs[0], UOO::NoStamp);
    QCOMPARE(d->sensorPanicMs[5], UOO::NoStamp);
    QVERIFY(!d->entryDelayActive);
    QCOMPARE(d->entryDelayStartMs, UOO::NoStamp);
    // Identity, version, identifiers and port stay.
    QCOMPARE(d->version, QByteArray::fromHex("010203"));
    QCOMPARE(int(d->exchangeId[0]), 7);
    QCOMPARE(d->udpPort, quint16(4000));
    QCOMPARE(bed.journalCodes(), (QList<int>{602, 601}));
}

void TestGuardController::removeUoo()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    bed.load();
    QTest::ignoreMessage(QtWarningMsg, "Запрос на удаление несуществующего УОО с кодом 555");
    // Removing an unknown code only warns.
    bed.guard->removeUoo(555);

    QSignalSpy removed(bed.guard, &GuardController::uooRemoved);
    QPointer<UOO> d = bed.device(100);
    // Removal emits uooRemoved with code, card and place (100, 7, 3), drops the device from the
    // table, frees its code and deletes its row.
    bed.guard->removeUoo(100);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.at(0).at(0).toUInt(), 100u);
    QCOMPARE(removed.at(0).at(1).toUInt(), 7u);
    QCOMPARE(removed.at(0).at(2).toUInt(), 3u);
    QVERIFY(!bed.device(100));
    QVERIFY(bed.guard->isUooCodeFree(100));
    QCOMPARE(bed.db.count(QStringLiteral("SELECT COUNT(*) FROM uoo")), 0);
    // Destroyed only when the GUI thread's event loop comes round.
    QVERIFY(d);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!d);

    // A confirmation of a removed device changes nothing.
    KelUooState late;
    late.code = 100;
    late.flags = 5;
    // The device is gone, so a late confirmation for code 100 finds nothing to update; the test
    // passes as long as the call returns.
    bed.guard->updateUooState({late});
}

void TestGuardController::removeUooWhenDeleteFails()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    bed.load();
    // Renaming the table makes the DELETE fail: the warning is logged, yet the signal is still
    // emitted and the device still leaves memory.
    QVERIFY(bed.db.exec(QStringLiteral("ALTER TABLE uoo RENAME TO uoo_old")));
    QSignalSpy removed(bed.guard, &GuardController::uooRemoved);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^SQL Error при удалении УОО - Code: 100 error: ")));
    bed.guard->removeUoo(100);
    QCOMPARE(removed.size(), 1);
    QVERIFY(!bed.device(100));
}

void TestGuardController::updateUooCard()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    QVERIFY(bed.db.addUoo(101, 7, 4, true));
    QVERIFY(bed.db.addUoo(102, 8, 4, true));
    bed.load();
    // Every device on card 7 moves to card 70, and card 8 is left alone.
    bed.guard->updateUooCard(7, 70);
    QCOMPARE(bed.device(100)->card, 70u);
    QCOMPARE(bed.device(101)->card, 70u);
    QCOMPARE(bed.device(102)->card, 8u);
}

void TestGuardController::isPanelObject()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("A"), 0));
    QVERIFY(bed.db.addObject(6, QStringLiteral("B"), 1));
    bed.load();
    QVERIFY(!bed.guard->isPanelObject(5));
    QVERIFY(bed.guard->isPanelObject(6));
    // An object that was never loaded is not a panel.
    QVERIFY(!bed.guard->isPanelObject(7));
}

void TestGuardController::hubSubDeviceMask()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    QVERIFY(bed.db.addUoo(32001, 1, 1, true));
    QVERIFY(bed.db.addUoo(32003, 1, 3, false));
    QVERIFY(bed.db.addUoo(32005, 1, 5, true));
    QVERIFY(bed.db.addUoo(32033, 1, 6, true));   // a member of the next group device
    bed.load();
    // Bit n stands for code 32000 + n among enabled devices. 0x23 sets bits 0, 1 and 5 for 32000,
    // 32001 and 32005; disabled 32003 is left out, and so is 32033, past the 32 codes of this
    // group.
    QCOMPARE(bed.guard->hubSubDeviceMask(32000), 0x23u);
    // A member code, or a group code with no devices, gives an empty mask; getHubUoo maps a member
    // to its group device and a group device to itself.
    QCOMPARE(bed.guard->hubSubDeviceMask(32001), 0u);
    QCOMPARE(bed.guard->hubSubDeviceMask(31968), 0u);
    QCOMPARE(bed.guard->getHubUoo(32005), bed.device(32000));
    QCOMPARE(bed.guard->getHubUoo(32000), bed.device(32000));
}

void TestGuardController::membersFollowTheirGroupDevice()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    QVERIFY(bed.db.addUoo(32001, 1, 1, true));
    QVERIFY(bed.db.addUoo(32002, 1, 2, false));
    bed.load();
    // Syncing marks enabled members kind 1 and the group device kind 2; disabled 32002 stays kind
    // 0.
    bed.guard->syncHubSubDevices(32000);
    QCOMPARE(int(bed.device(32001)->kind), 1);
    QCOMPARE(int(bed.device(32002)->kind), 0);
    QCOMPARE(int(bed.device(32000)->kind), 2);

    UOO *hub = bed.device(32000);
    const quint8 id[4] = {9, 8, 7, 6};
    const quint8 prev[4] = {1, 2, 3, 4};
    std::memcpy(hub->exchangeId, id, 4);
    std::memcpy(hub->previousExchangeId, prev, 4);
    // The group device's current and previous exchange identifiers are copied to enabled members
    // only, so 32002 keeps zeros.
    bed.guard->resetHubSubDeviceIds(hub);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(bed.device(32001)->exchangeId), 4),
             QByteArray::fromHex("09080706"));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(bed.device(32001)->previousExchangeId), 4),
             QByteArray::fromHex("01020304"));
    QCOMPARE(QByteArray(reinterpret_cast<char *>(bed.device(32002)->exchangeId), 4),
             QByteArray::fromHex("00000000"));
}

void TestGuardController::memberReport_data()
{
    QTest::addColumn<bool>("firstPresent");
    QTest::addColumn<int>("firstLevel");
    QTest::addColumn<int>("secondLevel");
    QTest::newRow("both members") << true << 40 << 70;
    QTest::newRow("first missing") << false << -2 << 40;
}

void TestGuardController::memberReport()
{
    QFETCH(bool, firstPresent);
    QFETCH(int, firstLevel);
    QFETCH(int, secondLevel);
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    if (firstPresent)
        QVERIFY(bed.db.addUoo(32001, 1, 1, true));
    QVERIFY(bed.db.addUoo(32002, 1, 2, true));
    bed.load();
    // The report is a four-byte little-endian member mask, 0x06 for bits 1 and 2, then level bytes
    // 0x28 = 40 and 0x46 = 70. With 32001 missing, the first level byte, 40, goes to 32002, so
    // bytes are taken only for members present in the table.
    const QByteArray report = QByteArray::fromHex("06000000") + QByteArray::fromHex("2846");
    bed.guard->updateHubSubDevices(32000, reinterpret_cast<const quint8 *>(report.constData()),
                                   report.size());
    if (firstPresent)
        QCOMPARE(bed.device(32001)->level, firstLevel);
    QCOMPARE(bed.device(32002)->level, secondLevel);
}

void TestGuardController::memberComingBackTakesHubAddress()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    QVERIFY(bed.db.addUoo(32001, 1, 1, true));
    QVERIFY(bed.db.addUoo(32002, 1, 2, true));
    bed.load();
    UOO *hub = bed.device(32000);
    hub->ipv4 = 0x0a000009;
    hub->udpPort = 5555;
    UOO *back = bed.device(32001);
    back->level = 0;
    UOO *steady = bed.device(32002);
    steady->level = 60;
    // Levels 0x32 = 50 and 0x40 = 64. 32001 had level 0, so on coming back it also takes the group
    // device's address and port and gets command bit 10 queued. 32002 was already at 60 and only
    // has its level updated.
    const QByteArray report = QByteArray::fromHex("06000000") + QByteArray::fromHex("3240");
    bed.guard->updateHubSubDevices(32000, reinterpret_cast<const quint8 *>(report.constData()),
                                   report.size());
    QCOMPARE(back->level, 50);
    QCOMPARE(back->ipv4, 0x0a000009u);
    QCOMPARE(back->udpPort, quint16(5555));
    QVERIFY(back->pendingCommands.testBit(10));
    QCOMPARE(steady->level, 64);
    QCOMPARE(steady->ipv4, 0u);
    QVERIFY(!steady->pendingCommands.testBit(10));
}

void TestGuardController::groupDeviceLossDropsMembers()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    QVERIFY(bed.db.addUoo(32001, 1, 1, true));
    QVERIFY(bed.db.addUoo(32002, 1, 2, false));
    bed.load();
    bed.device(32001)->level = 80;
    bed.device(32002)->level = 80;
    // A null report treats the group device as lost: enabled 32001 drops to level 0 with levelLost
    // set, and disabled 32002 keeps 80.
    bed.guard->updateHubSubDevices(32000, nullptr);
    QCOMPARE(bed.device(32001)->level, 0);
    QVERIFY(bed.device(32001)->levelLost);
    QCOMPARE(bed.device(32002)->level, 80);
}

void TestGuardController::oversizedMemberReportStaysInBounds()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(32000, 1, 0, true));
    for (int i = 1; i <= 31; ++i)
        QVERIFY(bed.db.addUoo(32000 + i, 1, i, true));
    QVERIFY(bed.db.addUoo(32032 + 1, 2, 1, true));
    bed.load();
    // All 32 bits are set: the group device and its 31 enabled members.
    QCOMPARE(bed.guard->hubSubDeviceMask(32000), 0xffffffffu);
    // Every bit set but only six level bytes: the rest keep their level.
    const QByteArray report = QByteArray::fromHex("ffffffff") + QByteArray(6, char(55));
    bed.guard->updateHubSubDevices(32000, reinterpret_cast<const quint8 *>(report.constData()),
                                   report.size());
    // The six bytes go to bits 1 to 6, codes 32001 to 32006. 32007 keeps the level -1 it had after
    // loading, and 32033, outside this group's codes, is untouched.
    QCOMPARE(bed.device(32006)->level, 55);
    QCOMPARE(bed.device(32007)->level, -1);
    QCOMPARE(bed.device(32033)->level, -1);
}

void TestGuardController::versionPacking_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("packed");
    QTest::addColumn<QByteArray>("unpacked");
    // Bytes pack little-endian: 01 02 03 becomes 0x030201 = 197121, and 02 08 01 becomes 0x010802
    // = 67586. Anything but exactly three bytes packs to 0, and 0 unpacks to an empty array.
    QTest::newRow("1.2.3") << QByteArray::fromHex("010203") << 197121 << QByteArray::fromHex("010203");
    QTest::newRow("2.8.1") << QByteArray::fromHex("020801") << 67586 << QByteArray::fromHex("020801");
    QTest::newRow("unknown") << QByteArray() << 0 << QByteArray();
    QTest::newRow("two bytes") << QByteArray::fromHex("0208") << 0 << QByteArray();
    QTest::newRow("four bytes") << QByteArray::fromHex("02080100") << 0 << QByteArray();
    QTest::newRow("high bytes") << QByteArray::fromHex("ff80fe") << 0xfe80ff << QByteArray::fromHex("ff80fe");
}

void TestGuardController::versionPacking()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, packed);
    QFETCH(QByteArray, unpacked);
    QCOMPARE(GuardController::versionToInt(bytes), packed);
    QCOMPARE(GuardController::intToVersion(packed), unpacked);
}

void TestGuardController::saveAndConfirmState()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addUoo(100, 7, 3, true, 0, 0x0a1f, 67586));
    bed.load();
    UOO *d = bed.device(100);
    d->flags = 0x81;
    // Each saveUooState hands the device's current state to the writer. savedFlags moves only when
    // updateUooState confirms a handed state, and each confirmation sets it to that state's flags.
    bed.guard->saveUooState(d);
    d->flags = 0x83;
    bed.guard->saveUooState(d);
    QCOMPARE(bed.writer.states.size(), 2);
    const KelUooState first = bed.writer.states.at(0);
    QCOMPARE(first.code, 100u);
    QVERIFY(first.enabled);
    QCOMPARE(first.flags, 0x81u);
    QCOMPARE(first.uniqueNumber, quint16(0x0a1f));
    QCOMPARE(first.version, 67586);
    QCOMPARE(d->savedFlags, 0u);
    bed.guard->updateUooState({bed.writer.states.at(0)});
    QCOMPARE(d->savedFlags, 0x81u);
    bed.guard->updateUooState({bed.writer.states.at(1)});
    QCOMPARE(d->savedFlags, 0x83u);

    // Service mode is saved at once.
    d->toggleServiceMode();
    QVERIFY(d->isServiceMode());
    QCOMPARE(bed.writer.states.size(), 3);
    // toggleServiceMode hands a third state whose flags add FlagService.
    QCOMPARE(bed.writer.states.at(2).flags, 0x83u | UOO::FlagService);
}

void TestGuardController::journalFlush()
{
    GuardTestBed bed;
    bed.load();
    // A flush with nothing pending makes no writer call. The two events then go in a single call,
    // stamped with the test clock's Unix time and id 0, and leave nothing pending.
    bed.guard->flushDelayedLogMsg();
    QCOMPARE(bed.writer.logCalls.size(), 0);
    bed.guard->logEvent(5, 2, 184, QByteArray(1, char(40)), QString());
    bed.guard->logEvent(5, 2, 601, QByteArray(), QStringLiteral("r"));
    bed.guard->flushDelayedLogMsg();
    QCOMPARE(bed.writer.logCalls.size(), 1);
    const QList<KelLogMessage> call = bed.writer.logCalls.at(0);
    QCOMPARE(call.size(), 2);
    QCOMPARE(int(call.at(0).message), 184);
    QCOMPARE(call.at(0).mesdata, QByteArray(1, char(40)));
    QCOMPARE(call.at(0).time, bed.clock.unixTime());
    QCOMPARE(call.at(0).id, 0);
    QCOMPARE(int(call.at(1).message), 601);
    QCOMPARE(call.at(1).remark, QStringLiteral("r"));
    QVERIFY(bed.guard->pendingLogMessages().isEmpty());
    bed.guard->flushDelayedLogMsg();
    QCOMPARE(bed.writer.logCalls.size(), 1);
}

void TestGuardController::journalFlushedByTimer()
{
    GuardTestBed bed;
    bed.load();
    bed.guard->logEvent(1, 1, 601, QByteArray(), QString());
    // No explicit flush: a timer hands the event to the writer within two seconds.
    QTRY_COMPARE_WITH_TIMEOUT(bed.writer.logCalls.size(), 1, 2000);
}

void TestGuardController::protoMessagePopupIsRateLimited()
{
    GuardTestBed bed;
    bed.load();
    QSignalSpy popups(bed.guard, &GuardController::showPopupWarning);
    bed.guard->sendProtoMessage(QStringLiteral("one"));
    // The first message shows a popup at once.
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.at(0).at(0).toString(),
             QStringLiteral("Обнаружены важные сообщения. Откройте системный журнал"));
    // At 10 s and then 900 s after the popup nothing shows, and at 901 s one does, so the gap must
    // exceed 900 s.
    bed.clock.advanceSeconds(10);
    bed.guard->sendProtoMessage(QStringLiteral("two"));
    QCOMPARE(popups.size(), 1);
    bed.clock.advanceSeconds(890);
    bed.guard->sendProtoMessage(QStringLiteral("three"));
    QCOMPARE(popups.size(), 1);
    bed.clock.advanceSeconds(1);
    bed.guard->sendProtoMessage(QStringLiteral("four"));
    QCOMPARE(popups.size(), 2);

    // The rate is kept on steady time: a wall clock set forward shows no
    // popup early, one set back holds none back.
    bed.clock.stepUnixTime(86400);
    bed.clock.advanceSeconds(10);
    bed.guard->sendProtoMessage(QStringLiteral("five"));
    QCOMPARE(popups.size(), 2);
    bed.clock.stepUnixTime(-2 * 86400);
    // The steady clock stands 10 + 891 = 901 s past the last popup, though the wall clock has
    // moved a net day back, so this one shows.
    bed.clock.advanceSeconds(891);
    bed.guard->sendProtoMessage(QStringLiteral("six"));
    QCOMPARE(popups.size(), 3);
}

void TestGuardController::stopWithoutStartDoesNothing()
{
    GuardTestBed bed;
    bed.load();
    // Stop before any start, called twice; the test passes as long as both calls return.
    bed.guard->stop();
    bed.guard->stop();
}

void TestGuardController::stopHandsHeldRecordsToTheWriter()
{
    // The Controller stops its journal writer right after the guard: what the
    // guard still holds must be on its way by then.
    GuardTestBed bed;
    bed.load();
    // Event 408 is still held when stop runs; stop hands it to the writer and nothing stays
    // pending.
    bed.guard->logEvent(5, 2, 408, QByteArray(), QString());
    bed.guard->stop();
    QCOMPARE(bed.writer.allRecords().size(), 1);
    QCOMPARE(int(bed.writer.allRecords().at(0).message), 408);
    QVERIFY(bed.guard->pendingLogMessages().isEmpty());
}

void TestGuardController::writerGoneBeforeTheGuard()
{
    // The writers end with their threads before the Controller's children
    // do; the guard then has nobody to hand records or states to.
    ResourceFixture db;
    QVERIFY(db.addUoo(100, 7, 3, true));
    Controller controller;
    controller.resourceDb = db.database();
    // No GuardTestBed here: the guard is a child of a plain Controller whose resource database
    // comes from the fixture.
    auto *guard = new GuardController(&controller);
    auto *writer = new RecordingWriter;
    guard->setJournalWriter(writer);
    guard->setStateWriter(writer);
    guard->initGuardControlLayer();
    // The writer is deleted while the guard still has it set; the test passes if logging, saving
    // and deleting the guard all return afterwards.
    delete writer;
    guard->logEvent(5, 2, 408, QByteArray(), QString());
    guard->saveUooState(guard->uooTableCopy().value(100));
    delete guard;
}

void TestGuardController::controllerIsNotifiedOfSavesAndRemovals()
{
    ResourceFixture db;
    QVERIFY(db.addUoo(100, 7, 3, true));
    NotifyingController controller;
    controller.resourceDb = db.database();
    GuardController *guard = new GuardController(&controller);
    guard->initGuardControlLayer();
    // Saving and removing reach the Controller only once events are processed: states stays empty
    // until processEvents, then holds 100, and removals holds (100, 7).
    guard->saveUooState(guard->uoo(100));
    guard->removeUoo(100);
    QVERIFY(controller.states.isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(controller.states, QList<quint32>{100});
    QCOMPARE(controller.removals.size(), 1);
    QCOMPARE(controller.removals.at(0).first, 100u);
    QCOMPARE(controller.removals.at(0).second, 7u);
    delete guard;
    // The handle copied from the fixture is cleared before the fixture goes out of scope.
    controller.resourceDb = QSqlDatabase();
}

QTEST_GUILESS_MAIN(TestGuardController)
#include "tst_guardcontroller.moc"
