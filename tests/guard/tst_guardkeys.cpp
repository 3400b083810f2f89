/*
 * Tests how the guard classifies a key read at a device, driven through GuardTestBed. Each test
 * builds its own bed and fills it in one of two ways: it writes key holders and devices to the
 * database and then loads, or it loads an empty database and adds them at runtime. Either way, the
 * test must load before it touches `guard`. findKey takes the device, the raw key bytes and an out
 * parameter for the user, and returns a class. Per the row names, 1 is unknown (user untouched), 2
 * a subscriber key matching the device's object and place map, 3 a group key and 4 a staff key.
 */
#include <QtTest>

#include <QSignalSpy>

#include "guardtestbed.h"

namespace {

// Builds the 8-byte key a device reports. The six low bytes of the serial go in least significant
// first, and the last two stay zero. For example, 0x0000a1a2a3a4a5a6 gives a6 a5 a4 a3 a2 a1 00
// 00.
QByteArray keyBytes(quint64 serial)
{
    QByteArray key(8, '\0');
    for (int i = 0; i < 6; ++i)
        key[i] = char(serial >> (8 * i));
    return key;
}

// Each serial keeps its top two bytes zero, because keyBytes only carries six bytes.
const quint64 SubscriberKey = 0x0000a1a2a3a4a5a6ull;
const quint64 SharedKey = 0x0000b1b2b3b4b5b6ull;   // subscriber of object 7 and group key
const quint64 GroupKey = 0x0000c1c2c3c4c5c6ull;
const quint64 StaffKey = 0x0000d1d2d3d4d5d6ull;
// Loaded with a 99-byte place map, and LongMapKey with a 101-byte one; findKey reports both as
// unknown.
const quint64 ShortMapKey = 0x0000e1e2e3e4e5e6ull;
// Registered on both object 8 and object 7, each time with its own user, so a lookup must pick the
// entry for the device's object.
const quint64 TwoObjectsKey = 0x0000f1f2f3f4f5f6ull;
const quint64 LongMapKey = 0x0000e7e6e5e4e3e2ull;
const quint64 UnknownKey = 0x0000010203040506ull;

} // namespace

class TestGuardKeys : public QObject
{
    Q_OBJECT

private slots:
    void findKey_data();
    void findKey();
    void shortKeyIsUnknown();
    void keyEntryDeviceHandsKeysOn();
    void removingLastSubscriberKeyDropsTheSerial();
    void updateKeyUserMovesTheSerial();
    void updateKeyMap();
    void updateKeysCardAndRemoveObject();
    void groupAndStaffKeysAddedAndRemoved();
    void staffKeysOutliveAnObjectOfTheirNumber();
    void failedLoadLeavesCachesEmpty();

private:
    void fillKeys(GuardTestBed &bed);
};

// The fourth addKey argument is the user that findKey reports. Per the findKey rows, a last
// argument of 0, 10 or 20 goes with results 2, 3 and 4. Devices 100 and 101 sit on object 7 at
// places 3 and 4, device 102 on object 9 and device 103 on object 8.
void TestGuardKeys::fillKeys(GuardTestBed &bed)
{
    QVERIFY(bed.db.addKey(7, ResourceFixture::placeMap({3}), SubscriberKey, 11, 0) > 0);
    QVERIFY(bed.db.addKey(7, ResourceFixture::placeMap({3}), SharedKey, 12, 0) > 0);
    // SharedKey also gets a group entry. Row "shared serial elsewhere stays unknown" shows that
    // the subscriber entry on object 7 hides it.
    QVERIFY(bed.db.addKey(65536, QByteArray(), SharedKey, 21, 10) > 0);
    QVERIFY(bed.db.addKey(65536, QByteArray(), GroupKey, 31, 10) > 0);
    QVERIFY(bed.db.addKey(65536, QByteArray(), StaffKey, 41, 20) > 0);
    QVERIFY(bed.db.addKey(7, QByteArray(99, 'E'), ShortMapKey, 51, 0) > 0);
    QVERIFY(bed.db.addKey(7, QByteArray(101, 'E'), LongMapKey, 52, 0) > 0);
    QVERIFY(bed.db.addKey(8, ResourceFixture::placeMap({3}), TwoObjectsKey, 61, 0) > 0);
    QVERIFY(bed.db.addKey(7, ResourceFixture::placeMap({3, 5}), TwoObjectsKey, 62, 0) > 0);
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    QVERIFY(bed.db.addUoo(101, 7, 4, true));
    QVERIFY(bed.db.addUoo(102, 9, 3, true));
    QVERIFY(bed.db.addUoo(103, 8, 3, true));
    // The ignored messages must be registered before load. QTest then also fails the test if load
    // does not warn about both odd-sized maps.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("карта мест из 99 байт")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("карта мест из 101 байт")));
    bed.load();
}

void TestGuardKeys::findKey_data()
{
    QTest::addColumn<uint>("device");
    QTest::addColumn<quint64>("serial");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("user");
    // user -1: left as it was.
    QTest::newRow("subscriber at its place") << 100u << SubscriberKey << 2 << 11;
    // Place 4 is not in the key's map {3}, so the subscriber key does not match.
    QTest::newRow("subscriber at another place") << 101u << SubscriberKey << 1 << -1;
    QTest::newRow("subscriber on another object") << 102u << SubscriberKey << 1 << -1;
    // Two holders share this serial; on object 7 the subscriber entry wins with user 12.
    QTest::newRow("shared serial at its place") << 100u << SharedKey << 2 << 12;
    QTest::newRow("shared serial elsewhere stays unknown") << 102u << SharedKey << 1 << -1;
    // Group keys match on any object, including object 9, which holds no subscriber entry for this
    // serial.
    QTest::newRow("group key anywhere") << 102u << GroupKey << 3 << 31;
    QTest::newRow("group key on a subscriber object") << 100u << GroupKey << 3 << 31;
    QTest::newRow("staff key") << 101u << StaffKey << 4 << 41;
    QTest::newRow("map of 99 places") << 100u << ShortMapKey << 1 << -1;
    QTest::newRow("map of 101 places") << 100u << LongMapKey << 1 << -1;
    // Device 100 is on object 7 at place 3, which map {3, 5} covers, so it gets the object 7 entry
    // (user 62). Device 103 on object 8 gets user 61.
    QTest::newRow("second object of a serial") << 100u << TwoObjectsKey << 2 << 62;
    QTest::newRow("first object of a serial") << 103u << TwoObjectsKey << 2 << 61;
    QTest::newRow("unknown") << 100u << UnknownKey << 1 << -1;
}

void TestGuardKeys::findKey()
{
    QFETCH(uint, device);
    QFETCH(quint64, serial);
    QFETCH(int, result);
    QFETCH(int, user);
    GuardTestBed bed;
    fillKeys(bed);
    QByteArray key = keyBytes(serial);
    // Starting at -1 lets the unknown rows check that findKey left the out parameter alone.
    int found = -1;
    QCOMPARE(bed.guard->findKey(bed.device(device), key, found), result);
    QCOMPARE(found, user);
}

void TestGuardKeys::shortKeyIsUnknown()
{
    GuardTestBed bed;
    fillKeys(bed);
    // Five bytes are too short to hold a serial, so even a registered key comes back unknown.
    QByteArray key = keyBytes(SubscriberKey).left(5);
    int user = -1;
    QCOMPARE(bed.guard->findKey(bed.device(100), key, user), 1);
    QCOMPARE(user, -1);
}

void TestGuardKeys::keyEntryDeviceHandsKeysOn()
{
    GuardTestBed bed;
    fillKeys(bed);
    // Device 101 is made the key-entry device. Every key read there is passed on through the
    // signal, known or not, while findKey still classifies it as usual. The same key at device 100
    // emits nothing, so the spy sees two signals.
    bed.controller->keyUooCode = 101;
    QSignalSpy keys(bed.controller.get(), &Controller::newKeyFromUooReceived);
    QByteArray unknown = keyBytes(UnknownKey);
    QByteArray staff = keyBytes(StaffKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(101), unknown, user), 1);
    QCOMPARE(bed.guard->findKey(bed.device(101), staff, user), 4);
    QCOMPARE(bed.guard->findKey(bed.device(100), staff, user), 4);
    QCOMPARE(keys.size(), 2);
    QCOMPARE(keys.at(0).at(0).toByteArray(), unknown);
    QCOMPARE(keys.at(1).at(0).toByteArray(), staff);
}

void TestGuardKeys::removingLastSubscriberKeyDropsTheSerial()
{
    GuardTestBed bed;
    bed.load();
    const QByteArray map = ResourceFixture::placeMap({3});
    // Device 100 goes only into the database after loading. Device 200 on object 7, place 3, is
    // added to the loaded guard and used for every lookup.
    QVERIFY(bed.db.addUoo(100, 7, 3, true));
    bed.guard->addNewUoo(200, 7, 3);
    bed.guard->addNewKeyUser(1, 7, 5, GroupKey, map, 0);
    // A second subscriber holder of GroupKey sits on object 8. Once holder 1 is removed, it keeps
    // the serial from falling through to group holder 3.
    bed.guard->addNewKeyUser(2, 8, 6, GroupKey, map, 0);
    bed.guard->addNewKeyUser(3, 65536, 9, GroupKey, QByteArray(), 10);
    QByteArray key = keyBytes(GroupKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 2);
    QCOMPARE(user, 5);
    bed.guard->removeKeyUser(1);
    // The serial still has a subscriber, so the group entry is not reached.
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
    bed.guard->removeKeyUser(2);
    // With no subscriber holder left, the group entry answers with its user 9.
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 3);
    QCOMPARE(user, 9);
    // Removing an unknown id changes nothing; only group holder 3 is counted.
    bed.guard->removeKeyUser(77);
    QCOMPARE(bed.guard->keyCount(), 1);
}

void TestGuardKeys::updateKeyUserMovesTheSerial()
{
    GuardTestBed bed;
    bed.load();
    bed.guard->addNewUoo(200, 7, 3);
    bed.guard->addNewKeyUser(1, 7, 5, SubscriberKey, ResourceFixture::placeMap({3}), 0);
    // Updating holder 1 moves it to a new serial and user. The old serial must drop out of the
    // lookup, not stay behind as a stale entry.
    bed.guard->updateKeyUser(1, 7, 8, SharedKey, ResourceFixture::placeMap({3}), 0);
    QByteArray oldKey = keyBytes(SubscriberKey);
    QByteArray newKey = keyBytes(SharedKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(200), oldKey, user), 1);
    QCOMPARE(bed.guard->findKey(bed.device(200), newKey, user), 2);
    QCOMPARE(user, 8);
}

void TestGuardKeys::updateKeyMap()
{
    GuardTestBed bed;
    bed.load();
    bed.guard->addNewUoo(200, 7, 3);
    bed.guard->addNewKeyUser(1, 7, 5, SubscriberKey, ResourceFixture::placeMap({4}), 0);
    QByteArray key = keyBytes(SubscriberKey);
    int user = 0;
    // Map {4} does not cover device 200's place 3.
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
    bed.guard->updateKeyMap(1, ResourceFixture::placeMap({3}));
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 2);
    // The edit form writes zero bytes where a key is not valid.
    QByteArray zeros(100, '\0');
    // An all-zero map covers no place, so the key stops matching again.
    bed.guard->updateKeyMap(1, zeros);
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
    // Id 99 matches no holder; the call adds no record.
    bed.guard->updateKeyMap(99, ResourceFixture::placeMap({3}));
    QCOMPARE(bed.guard->keyCount(), 1);
}

void TestGuardKeys::updateKeysCardAndRemoveObject()
{
    GuardTestBed bed;
    bed.load();
    bed.guard->addNewUoo(200, 70, 3);
    bed.guard->addNewKeyUser(1, 7, 5, SubscriberKey, ResourceFixture::placeMap({3}), 0);
    bed.guard->addNewKeyUser(2, 7, 6, SharedKey, ResourceFixture::placeMap({3}), 0);
    bed.guard->addNewKeyUser(3, 65536, 6, GroupKey, QByteArray(), 10);
    // Holders 1 and 2 move from object 7 to object 70, where device 200 sits, so the subscriber
    // key now matches.
    bed.guard->updateKeysCard(7, 70);
    QByteArray key = keyBytes(SubscriberKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 2);
    // Removing object 70 drops both subscriber holders. Only the group holder on 65536 stays, so
    // the count is 1.
    bed.guard->removeObject(70);
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
    QCOMPARE(bed.guard->keyCount(), 1);
}

void TestGuardKeys::groupAndStaffKeysAddedAndRemoved()
{
    GuardTestBed bed;
    bed.load();
    bed.guard->addNewUoo(200, 7, 3);
    // A staff holder added at runtime answers at once with result 4. Removing it returns the key
    // to unknown.
    bed.guard->addNewKeyUser(3, 65536, 4, StaffKey, QByteArray(), 20);
    QByteArray key = keyBytes(StaffKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 4);
    QCOMPARE(user, 4);
    bed.guard->removeKeyUser(3);
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
}

void TestGuardKeys::staffKeysOutliveAnObjectOfTheirNumber()
{
    // The staff keys carry 65536; so does an object left from an older
    // database, with a device and a key holder of its own.
    GuardTestBed bed;
    // Device 200 and all three holders start on object 65536, the same number the group and staff
    // entries carry.
    bed.load();
    bed.guard->addNewUoo(200, 65536, 3);
    bed.guard->addNewKeyUser(1, 65536, 31, GroupKey, QByteArray(), 10);
    bed.guard->addNewKeyUser(2, 65536, 41, StaffKey, QByteArray(), 20);
    bed.guard->addNewKeyUser(3, 65536, 5, SubscriberKey, ResourceFixture::placeMap({3}), 0);
    // Checks that group and staff holders still answer at device 200 and still carry card 65536,
    // whatever has happened to the object of that number.
    const auto staffAnswers = [&bed] {
        QByteArray group = keyBytes(GroupKey);
        QByteArray staff = keyBytes(StaffKey);
        int groupUser = 0, staffUser = 0;
        QCOMPARE(bed.guard->findKey(bed.device(200), group, groupUser), 3);
        QCOMPARE(groupUser, 31);
        QCOMPARE(bed.guard->findKey(bed.device(200), staff, staffUser), 4);
        QCOMPARE(staffUser, 41);
        QCOMPARE(bed.guard->keyRecord(1).card, 65536u);
        QCOMPARE(bed.guard->keyRecord(2).card, 65536u);
    };

    bed.guard->updateUooCard(65536, 13);
    // Only subscriber holder 3 follows the object to 13. The group and staff holders keep 65536,
    // as staffAnswers checks next.
    bed.guard->updateKeysCard(65536, 13);
    QCOMPARE(bed.guard->keyRecord(3).card, 13u);
    staffAnswers();
    QByteArray key = keyBytes(SubscriberKey);
    int user = 0;
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 2);

    bed.guard->removeObject(13);
    // Removing object 65536 leaves the group and staff holders in place, so two records remain.
    // The subscriber holder went with object 13.
    bed.guard->removeObject(65536);
    QCOMPARE(bed.guard->keyCount(), 2);
    staffAnswers();
    QCOMPARE(bed.guard->findKey(bed.device(200), key, user), 1);
}

void TestGuardKeys::failedLoadLeavesCachesEmpty()
{
    GuardTestBed bed;
    // Without the keys table, load fails and must leave no key records behind.
    QVERIFY(bed.db.exec(QStringLiteral("DROP TABLE keys")));
    bed.load();
    QCOMPARE(bed.guard->keyCount(), 0);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestGuardKeys)
#include "tst_guardkeys.moc"
