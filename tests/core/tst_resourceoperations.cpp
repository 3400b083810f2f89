/*
 * Exercises the Controller's resource-database operations: objects, their devices in uoo, keys,
 * sms recipients, remote rpc accounts and clearing the main journal. Each test gets a fresh
 * sandbox. init initializes a Controller there, stops it and sets guardCaches to a
 * RecordingCaches, so a test can compare the exact ordered cache calls a change made. Failures are
 * forced with SQLite triggers that RAISE(ABORT). The tests then check that rows, caches and log
 * lines show no partial change. exec and value run raw SQL on resourceDb unless another valid
 * connection is passed.
 */
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>

#include "controllertestsupport.h"
#include "core/controller.h"
#include "core/guardcaches.h"
#include "core/rpcpassworddigest.h"
#include "journal/baselogmodel.h"

namespace {

// Records the guard layer's cache calls in order.
class RecordingCaches : public GuardCaches
{
public:
    // One formatted line per override call, in call order; tests clear it after setup and compare
    // whole lists, so both the order and the count of cache calls are checked.
    QStringList calls;
    void updateUooCard(quint32 o, quint32 n) override { calls << QStringLiteral("updateUooCard %1 %2").arg(o).arg(n); }
    void updateKeysCard(quint32 o, quint32 n) override { calls << QStringLiteral("updateKeysCard %1 %2").arg(o).arg(n); }
    // A null map prints as "null", so a key added with QByteArray() can be told from one with a
    // place map; other maps print only their first 4 bytes, e.g. placeMap('E') prints "EFFF".
    void addNewKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map, quint8 g) override
    {
        calls << QStringLiteral("addNewKeyUser %1 %2 %3 %4 %5 %6").arg(id).arg(card).arg(uid).arg(key)
                     .arg(map.isNull() ? QStringLiteral("null") : QString::fromLatin1(map.left(4))).arg(g);
    }
    // Unlike addNewKeyUser there is no null check here, so a null map prints as an empty field.
    void updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map, quint8 g) override
    {
        calls << QStringLiteral("updateKeyUser %1 %2 %3 %4 %5 %6").arg(id).arg(card).arg(uid).arg(key)
                     .arg(QString::fromLatin1(map.left(4))).arg(g);
    }
    // Only the first 4 bytes of the new map are recorded, e.g. placeMap('F') shows as "FFFF".
    void updateKeyMap(qint32 id, QByteArray map) override
    {
        calls << QStringLiteral("updateKeyMap %1 %2").arg(id).arg(QString::fromLatin1(map.left(4)));
    }
    void removeKeyUser(qint32 id) override { calls << QStringLiteral("removeKeyUser %1").arg(id); }
    void removeObject(quint32 card) override { calls << QStringLiteral("removeObject %1").arg(card); }
    void removeUoo(quint32 code) override { calls << QStringLiteral("removeUoo %1").arg(code); }
};

// Stands in for a worker reached by name: records the calls it gets.
class NamedSlots : public QObject
{
    Q_OBJECT
public:
    QStringList calls;
public slots:
    void removeClient(quint32 card) { calls << QStringLiteral("removeClient %1").arg(card); }
    void clearCurrentArchive() { calls << QStringLiteral("clearCurrentArchive"); }
};

// Builds a 100-byte map of 'F' with only the first byte set, so maps differ in a byte the recorder
// shows.
QByteArray placeMap(char first)
{
    QByteArray map(100, 'F');
    map[0] = first;
    return map;
}

} // namespace

class TestResourceOperations : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void addNewObjectKeepsNamesAsTheyAre_data();
    void addNewObjectKeepsNamesAsTheyAre();
    void addNewObjectRefusesAnExistingNumber();
    void updateObjectName();
    void updateObjectCodeMovesEverything();
    void updateObjectCodeFromAnUnknownNumber();
    void updateObjectCodeFailingMidwayChangesNothing();
    void objectHasEnabledUoo();
    void listsOfCardsAndDevices();
    void removeObjectRemovesEverything();
    void removeObjectFailingMidwayChangesNothing();
    void staffKeysStayWithTheirNumber_data();
    void staffKeysStayWithTheirNumber();
    void keysOfAnObjectUnderTheStaffNumber();
    void keysAddUpdateRemove();
    void keyChangesFailingLeaveTheCachesAlone();
    void keyQuestions();
    void remoteAccounts();
    void remoteAccountLoginsAreData();
    void clearMainLog();
    void clearMainLogFailureKeepsTheRows();
    void clearMainLogReportsTheArchivesFailure_data();
    void clearMainLogReportsTheArchivesFailure();

private:
    void exec(const QString &statement, QSqlDatabase db = QSqlDatabase());
    QVariant value(const QString &statement, QSqlDatabase db = QSqlDatabase());
    void addObjectWithEverything(quint32 card);
    void addStaffKeysAndObject65536();
    QStringList staffKeyRows();

    // Owns the on-disk directories; reset() in init gives every test empty databases.
    ControllerSandbox sandbox;
    Controller *c = nullptr;
    // A member of the test object, so it outlives the Controller that is deleted in cleanup.
    RecordingCaches caches;
};

// dataDir must be set before initialize(). The caches are attached and cleared only afterwards, so
// only calls made by the test body are recorded.
void TestResourceOperations::init()
{
    sandbox.reset();
    c = new Controller;
    c->dataDir = sandbox.programDir();
    c->initialize();
    QVERIFY(c->isInitialized());
    c->stop();
    c->guardCaches = &caches;
    caches.calls.clear();
}

void TestResourceOperations::cleanup()
{
    delete c;
    c = nullptr;
}

// An invalid default QSqlDatabase selects resourceDb. A failing statement fails the test and
// prints the statement as the message.
void TestResourceOperations::exec(const QString &statement, QSqlDatabase db)
{
    QSqlQuery q(db.isValid() ? db : c->resourceDb);
    QVERIFY2(q.exec(statement), qPrintable(statement));
}

// Returns the first column of the first row, or a null QVariant when the statement fails or yields
// no row; toInt() on that gives 0.
QVariant TestResourceOperations::value(const QString &statement, QSqlDatabase db)
{
    QSqlQuery q(db.isValid() ? db : c->resourceDb);
    if (!q.exec(statement) || !q.next())
        return QVariant();
    return q.value(0);
}

// For card 5 this makes object 5, device 500 at place 1 enabled, device 501 at place 2 disabled,
// keys for holders 1 to 3 with codes 0x1000+5*10+i (4146, 4147 and 4148), and one sms row.
void TestResourceOperations::addObjectWithEverything(quint32 card)
{
    QVERIFY(c->addNewObject(card, QStringLiteral("obj"), 0));
    exec(QStringLiteral("INSERT INTO uoo (code, card, place, enabled) VALUES (%1, %2, 1, 'true')").arg(card * 100).arg(card));
    exec(QStringLiteral("INSERT INTO uoo (code, card, place, enabled) VALUES (%1, %2, 2, 'false')").arg(card * 100 + 1).arg(card));
    for (int i = 0; i < 3; ++i)
        QVERIFY(c->addNewKeyUser(card, quint32(i + 1), 0x1000 + quint64(card) * 10 + quint64(i), placeMap('E'), 0));
    exec(QStringLiteral("INSERT INTO sms VALUES (%1, 'fio', '89001234567', 1)").arg(card));
    // The three addNewKeyUser calls above reached the caches; clearing leaves only the test's own
    // calls to compare.
    caches.calls.clear();
}

// Quotes, Cyrillic, SQL-like text and a 10000-character name must all round-trip unchanged.
void TestResourceOperations::addNewObjectKeepsNamesAsTheyAre_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("quotes") << QStringLiteral("Объект \"Дом\" 'A'");
    QTest::newRow("cyrillic") << QStringLiteral("Склад №5 — ул. Ленина");
    QTest::newRow("sql") << QStringLiteral("x'); DROP TABLE objects; --");
    QTest::newRow("10000 chars") << QString(10000, QChar(0x0416));
}

// The name is doubled on update and the table still holds one row, so no text in the name ran as
// SQL.
void TestResourceOperations::addNewObjectKeepsNamesAsTheyAre()
{
    QFETCH(QString, name);
    QVERIFY(c->addNewObject(42, name, 1));
    QCOMPARE(value("SELECT name FROM objects WHERE card=42").toString(), name);
    QCOMPARE(value("SELECT objtype FROM objects WHERE card=42").toInt(), 1);
    QVERIFY(c->objectAlreadyExists(42));
    QVERIFY(c->updateObjectName(42, name + name));
    QCOMPARE(value("SELECT name FROM objects WHERE card=42").toString(), name + name);
    QCOMPARE(value("SELECT COUNT(*) FROM objects").toInt(), 1);
}

// A second add of the same card fails and logs once; the largest quint32 is accepted, so the full
// unsigned range is stored.
void TestResourceOperations::addNewObjectRefusesAnExistingNumber()
{
    QVERIFY(c->addNewObject(7, QStringLiteral("a"), 0));
    LogCapture log;
    QVERIFY(!c->addNewObject(7, QStringLiteral("b"), 0));
    // The expected text, spaces included, must match the logged line exactly.
    QCOMPARE(log.count(QStringLiteral("SQL Error in addNewObject with card=  7  error: ")), 1);
    QVERIFY(!c->objectAlreadyExists(8));
    QVERIFY(c->addNewObject(4294967295u, QStringLiteral("max"), 0));
    QVERIFY(c->objectAlreadyExists(4294967295u));
}

void TestResourceOperations::updateObjectName()
{
    QVERIFY(c->addNewObject(1, QStringLiteral("a"), 0));
    QVERIFY(c->updateObjectName(1, QStringLiteral("b")));
    QCOMPARE(value("SELECT name FROM objects WHERE card=1").toString(), QStringLiteral("b"));
    // No such object: no row touched, still success.
    QVERIFY(c->updateObjectName(2, QStringLiteral("c")));
}

// Renumbering 5 to 7 moves the rows of all four tables. The caches get updateUooCard and then
// updateKeysCard, in that order.
void TestResourceOperations::updateObjectCodeMovesEverything()
{
    addObjectWithEverything(5);
    QVERIFY(c->updateObjectCode(5, 7));
    for (const char *table : {"objects", "uoo", "keys", "sms"}) {
        QCOMPARE(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card=5").arg(table)).toInt(), 0);
        QVERIFY(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card=7").arg(table)).toInt() > 0);
    }
    QCOMPARE(caches.calls, (QStringList{"updateUooCard 5 7", "updateKeysCard 5 7"}));

    // A number another object has fails on the primary key.
    QVERIFY(c->addNewObject(9, QStringLiteral("other"), 0));
    caches.calls.clear();
    LogCapture log;
    // Renumbering onto the existing object 9 fails. The caches are not told, and object 7 keeps
    // both its devices.
    QVERIFY(!c->updateObjectCode(7, 9));
    QCOMPARE(log.count(QStringLiteral("SQL error in updateObjectCode: ")), 1);
    QVERIFY(caches.calls.isEmpty());
    QCOMPARE(value("SELECT COUNT(*) FROM uoo WHERE card=7").toInt(), 2);
}

// Only an sms row exists for card 11, yet the call succeeds and renumbers it.
void TestResourceOperations::updateObjectCodeFromAnUnknownNumber()
{
    exec("INSERT INTO sms VALUES (11, 'fio', '8', 1)");
    QVERIFY(c->updateObjectCode(11, 12));
    QCOMPARE(value("SELECT card FROM sms").toInt(), 12);
}

// The trigger makes the sms step fail after the other tables have been updated. The test checks
// that no table holds card 7, that the keys stay on card 5 and that no cache call was made.
void TestResourceOperations::updateObjectCodeFailingMidwayChangesNothing()
{
    addObjectWithEverything(5);
    exec("CREATE TRIGGER block BEFORE UPDATE ON sms BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    LogCapture log;
    QVERIFY(!c->updateObjectCode(5, 7));
    QCOMPARE(log.count(QStringLiteral("SQL error in updating sms table: ")), 1);
    for (const char *table : {"objects", "uoo", "keys", "sms"})
        QCOMPARE(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card=7").arg(table)).toInt(), 0);
    QCOMPARE(value("SELECT COUNT(*) FROM keys WHERE card=5").toInt(), 3);
    QVERIFY(caches.calls.isEmpty());

    // Inside a caller's transaction it nests and leaves the caller's work alone.
    exec("DROP TRIGGER block");
    // Run inside an open transaction, the renumbering succeeds. The caller's commit keeps both
    // object 100 and the move to 7.
    QVERIFY(c->resourceDb.transaction());
    QVERIFY(c->addNewObject(100, QStringLiteral("callers"), 0));
    QVERIFY(c->updateObjectCode(5, 7));
    QVERIFY(c->resourceDb.commit());
    QVERIFY(c->objectAlreadyExists(100));
    QVERIFY(c->objectAlreadyExists(7));
}

// Only a device stored with enabled 'true' counts; a card with no devices answers false.
void TestResourceOperations::objectHasEnabledUoo()
{
    QVERIFY(c->addNewObject(3, QStringLiteral("a"), 0));
    exec("INSERT INTO uoo (code, card, place, enabled) VALUES (300, 3, 0, 'false')");
    QVERIFY(!c->objectHasEnabledUoo(3));
    exec("INSERT INTO uoo (code, card, place, enabled) VALUES (301, 3, 1, 'true')");
    QVERIFY(c->objectHasEnabledUoo(3));
    QVERIFY(!c->objectHasEnabledUoo(4));
}

// Cards come back in ascending order. getUooFromCard returns device codes when its second argument
// is 0 and places when it is 1.
void TestResourceOperations::listsOfCardsAndDevices()
{
    QVERIFY(c->getAllCards().isEmpty());
    addObjectWithEverything(5);
    QVERIFY(c->addNewObject(6, QStringLiteral("b"), 0));
    QCOMPARE(c->getAllCards(), (QList<quint32>{5, 6}));
    QCOMPARE(c->getUooFromCard(5, 0), (QList<quint32>{500, 501}));
    QCOMPARE(c->getUooFromCard(5, 1), (QList<quint32>{1, 2}));
    QVERIFY(c->getUooFromCard(6, 1).isEmpty());
    // The records carry uid and uoo columns. The first record is holder 1 with the map stored at
    // setup.
    const QList<QSqlRecord> keys = c->getKeysOfCard(5);
    QCOMPARE(keys.size(), 3);
    QCOMPARE(keys.first().value(QStringLiteral("uid")).toInt(), 1);
    QCOMPARE(keys.first().value(QStringLiteral("uoo")).toByteArray(), placeMap('E'));
}

// Object 6 is set up as well to show that removal touches only card 5. removeClient reaches the
// panel object through its slot name.
void TestResourceOperations::removeObjectRemovesEverything()
{
    addObjectWithEverything(5);
    addObjectWithEverything(6);
    NamedSlots panel;
    c->panelWorkerObject = &panel;
    QVERIFY(c->removeObject(5));
    QCOMPARE(panel.calls, QStringList{"removeClient 5"});
    for (const char *table : {"objects", "uoo", "keys", "sms"}) {
        QCOMPARE(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card=5").arg(table)).toInt(), 0);
        QVERIFY(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE card=6").arg(table)).toInt() > 0);
    }
    // One removeUoo per device code, then removeObject, in that order.
    QCOMPARE(caches.calls, (QStringList{"removeUoo 500", "removeUoo 501", "removeObject 5"}));
}

// The keys delete is blocked, so the call fails: the object, both devices and all three keys
// remain, and no cache call is made.
void TestResourceOperations::removeObjectFailingMidwayChangesNothing()
{
    addObjectWithEverything(5);
    exec("CREATE TRIGGER block BEFORE DELETE ON keys BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    NamedSlots panel;
    c->panelWorkerObject = &panel;
    LogCapture log;
    QVERIFY(!c->removeObject(5));
    QCOMPARE(log.count(QStringLiteral("SQL error on deleting from keys table: ")), 1);
    // The panel link goes all the same; the rows and the caches stay.
    QCOMPARE(panel.calls, QStringList{"removeClient 5"});
    QVERIFY(c->objectAlreadyExists(5));
    QCOMPARE(value("SELECT COUNT(*) FROM uoo WHERE card=5").toInt(), 2);
    QCOMPARE(value("SELECT COUNT(*) FROM keys WHERE card=5").toInt(), 3);
    QVERIFY(caches.calls.isEmpty());
}

// The response group's and the technicians' keys carry 65536 as their
// object number; an object 65536 left from an older database has a device,
// a subscriber key and a recipient of its own.
void TestResourceOperations::addStaffKeysAndObject65536()
{
    // Staff keys have null maps and groups 10 and 20; the object's own subscriber key at 305 has
    // group 0 and a map.
    QVERIFY(c->addNewKeyUser(65536, 1, 0xC1, QByteArray(), 10));
    QVERIFY(c->addNewKeyUser(65536, 2, 0xD1, QByteArray(), 20));
    exec("INSERT INTO objects (card, name, objtype) VALUES (65536, 'old', 0)");
    exec("INSERT INTO uoo (code, card, place, enabled) VALUES (6000, 65536, 3, 'false')");
    QVERIFY(c->addNewKeyUser(65536, 1, 0xE1, placeMap('E'), 0));
    exec("INSERT INTO sms VALUES (65536, 'fio', '89001234567', 1)");
    // Adds three group-0 keys on card 12. These and the one on 65536 are the subscriber keys the
    // data rows list.
    addObjectWithEverything(12);
}

// Renders the group 10 and 20 key rows ordered by id, so a before/after comparison catches any
// change to id, card, uid, key or group.
QStringList TestResourceOperations::staffKeyRows()
{
    QStringList rows;
    QSqlQuery q(c->resourceDb);
    q.exec("SELECT id, card, uid, key, groupid FROM keys WHERE groupid IN (10, 20) ORDER BY id");
    while (q.next())
        rows << QStringLiteral("%1 %2 %3 %4 %5").arg(q.value(0).toInt()).arg(q.value(1).toUInt())
                    .arg(q.value(2).toInt()).arg(q.value(3).toULongLong()).arg(q.value(4).toInt());
    return rows;
}

// Columns: the operation, its expected result, a log line expected once (empty means not checked),
// the exact cache calls, and the sorted cards of group-0 keys afterwards.
void TestResourceOperations::staffKeysStayWithTheirNumber_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QStringList>("cacheCalls");
    // The object numbers of the subscriber keys afterwards, in order.
    QTest::addColumn<QList<quint32>>("subscriberCards");

    // Creating 65536 is refused with a log line and no cache call; the existing subscriber key
    // keeps card 65536.
    QTest::newRow("add 65536") << "add" << false << "addNewObject: код объекта 65536 зарезервирован" << QStringList()
                               << QList<quint32>{12, 12, 12, 65536};
    QTest::newRow("renumber 12 to 65536") << "renumber to" << false
                                          << "updateObjectCode: код объекта 65536 зарезервирован" << QStringList()
                                          << QList<quint32>{12, 12, 12, 65536};
    // Deleting 65536 removes its device and its subscriber key, but the staff rows are compared
    // separately and must stay.
    QTest::newRow("delete 65536") << "delete" << true << QString()
                                  << QStringList{"removeUoo 6000", "removeObject 65536"}
                                  << QList<quint32>{12, 12, 12};
    // Only the subscriber key moves to 13, which sorts after the three 12s.
    QTest::newRow("renumber 65536 to 13") << "renumber from" << true << QString()
                                          << QStringList{"updateUooCard 65536 13", "updateKeysCard 65536 13"}
                                          << QList<quint32>{12, 12, 12, 13};
}

void TestResourceOperations::staffKeysStayWithTheirNumber()
{
    QFETCH(QString, operation);
    QFETCH(bool, result);
    QFETCH(QString, logged);
    QFETCH(QStringList, cacheCalls);
    QFETCH(QList<quint32>, subscriberCards);

    addStaffKeysAndObject65536();
    // Captured before the operation and compared after it at 367.
    const QStringList staff = staffKeyRows();
    QCOMPARE(staff.size(), 2);
    LogCapture log;
    bool done = false;
    if (operation == QLatin1String("add"))
        done = c->addNewObject(65536, QStringLiteral("new"), 0);
    else if (operation == QLatin1String("renumber to"))
        done = c->updateObjectCode(12, 65536);
    else if (operation == QLatin1String("delete"))
        done = c->removeObject(65536);
    else if (operation == QLatin1String("renumber from"))
        done = c->updateObjectCode(65536, 13);
    QCOMPARE(done, result);
    // Rows with an empty expected log line skip the log check.
    if (!logged.isEmpty())
        QCOMPARE(log.count(logged), 1);
    QCOMPARE(staffKeyRows(), staff);
    QCOMPARE(caches.calls, cacheCalls);
    QList<quint32> cards;
    QSqlQuery q(c->resourceDb);
    // Subscriber keys are selected by groupid=0 and sorted by card to match the data column.
    QVERIFY(q.exec("SELECT card FROM keys WHERE groupid=0 ORDER BY card"));
    while (q.next())
        cards << q.value(0).toUInt();
    QCOMPARE(cards, subscriberCards);
    // Object 12 is touched only when it is the one renumbered, and it never is.
    QCOMPARE(value("SELECT COUNT(*) FROM uoo WHERE card=12").toInt(), 2);
}

// The staff keys share card 65536 with the object. getKeysOfCard still returns only the subscriber
// key 0xE1. keyUserExists finds holder 1 but not the staff uid 2. keyCodeExistInObject ignores the
// staff codes, while keyCodeExistInBase finds them.
void TestResourceOperations::keysOfAnObjectUnderTheStaffNumber()
{
    addStaffKeysAndObject65536();
    // Its own key holder 1 only; the staff keys are nobody's holders.
    const QList<QSqlRecord> keys = c->getKeysOfCard(65536);
    QCOMPARE(keys.size(), 1);
    QCOMPARE(keys.first().value(QStringLiteral("key")).toULongLong(), 0xE1ull);
    QVERIFY(c->keyUserExists(1, 65536));
    QVERIFY(!c->keyUserExists(2, 65536));
    QVERIFY(c->keyCodeExistInObject(0xE1, 65536));
    QVERIFY(!c->keyCodeExistInObject(0xC1, 65536));
    QVERIFY(!c->keyCodeExistInObject(0xD1, 65536));
    QVERIFY(c->keyCodeExistInBase(0xC1));
    // A key row without a group is a subscriber's.
    exec("INSERT INTO keys (card, uoo, key, uid, groupid) VALUES (65536, NULL, 242, 3, NULL)");
    // The NULL-group row is returned next to the group-0 key, giving 2.
    QCOMPARE(c->getKeysOfCard(65536).size(), 2);
    QVERIFY(c->removeObject(65536));
    // After the removal the two staff keys remain on 65536; the group-0 and NULL-group rows are
    // gone.
    QCOMPARE(value("SELECT COUNT(*) FROM keys WHERE card=65536").toInt(), 2);
}

// A null map is stored as SQL NULL, and the 48-bit code 0xA1B2C3D4E5F6 round-trips. Each step
// forwards to the caches with the key's row id.
void TestResourceOperations::keysAddUpdateRemove()
{
    QVERIFY(c->addNewKeyUser(65536, 4, 0xA1B2C3D4E5F6ull, QByteArray(), 10));
    const int id = value("SELECT id FROM keys").toInt();
    QVERIFY(value("SELECT uoo FROM keys").isNull());
    QCOMPARE(value("SELECT key FROM keys").toULongLong(), 0xA1B2C3D4E5F6ull);
    QCOMPARE(caches.calls.last(), QStringLiteral("addNewKeyUser %1 65536 4 %2 null 10").arg(id).arg(0xA1B2C3D4E5F6ull));

    // Moves the key to card 8, holder 5, code 0x11 (printed as 17) and group 0, with a map shown
    // as "EFFF".
    QVERIFY(c->updateKeyUser(id, 8, 5, 0x11, placeMap('E'), 0));
    QCOMPARE(value("SELECT card FROM keys").toInt(), 8);
    QCOMPARE(value("SELECT uoo FROM keys").toByteArray(), placeMap('E'));
    QCOMPARE(caches.calls.last(), QStringLiteral("updateKeyUser %1 8 5 17 EFFF 0").arg(id));

    QVERIFY(c->updateKeyMap(id, placeMap('F')));
    QCOMPARE(value("SELECT uoo FROM keys").toByteArray(), placeMap('F'));
    QCOMPARE(caches.calls.last(), QStringLiteral("updateKeyMap %1 FFFF").arg(id));

    QVERIFY(c->removeKeyUser(id));
    QCOMPARE(value("SELECT COUNT(*) FROM keys").toInt(), 0);
    QCOMPARE(caches.calls.last(), QStringLiteral("removeKeyUser %1").arg(id));
}

// The triggers block insert, update and delete on keys, so every call fails and the caches receive
// nothing.
void TestResourceOperations::keyChangesFailingLeaveTheCachesAlone()
{
    QVERIFY(c->addNewKeyUser(1, 1, 1, placeMap('E'), 0));
    const int id = value("SELECT id FROM keys").toInt();
    caches.calls.clear();
    exec("CREATE TRIGGER b1 BEFORE UPDATE ON keys BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    exec("CREATE TRIGGER b2 BEFORE DELETE ON keys BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    exec("CREATE TRIGGER b3 BEFORE INSERT ON keys BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    LogCapture log;
    QVERIFY(!c->addNewKeyUser(1, 2, 2, placeMap('E'), 0));
    QVERIFY(!c->updateKeyUser(id, 1, 1, 1, placeMap('F'), 0));
    QVERIFY(!c->updateKeyMap(id, placeMap('F')));
    QVERIFY(!c->removeKeyUser(id));
    QVERIFY(caches.calls.isEmpty());
    QCOMPARE(log.count(QStringLiteral("SQL Error при добавлении нового ключа: ")), 1);
    // updateKeyUser and updateKeyMap log the same text, hence a count of 2.
    QCOMPARE(log.count(QStringLiteral("SQL Error при обновлении абонента: ")), 2);
    QCOMPARE(log.count(QStringLiteral("SQL error при удалении ключа: ")), 1);
}

// keyStuffExists(uid, group) matches both: holder 2 exists in group 20 but not in group 10.
void TestResourceOperations::keyQuestions()
{
    QVERIFY(c->addNewKeyUser(5, 1, 0x77, placeMap('E'), 0));
    QVERIFY(c->addNewKeyUser(65536, 2, 0x88, QByteArray(), 20));
    QVERIFY(c->keyUserExists(1, 5));
    QVERIFY(!c->keyUserExists(1, 6));
    QVERIFY(c->keyStuffExists(2, 20));
    QVERIFY(!c->keyStuffExists(2, 10));
    // Only group and technician keys count for the base-wide question.
    QVERIFY(!c->keyCodeExistInBase(0x77));
    QVERIFY(c->keyCodeExistInBase(0x88));
    QVERIFY(c->keyCodeExistInObject(0x77, 5));
    // The staff code 0x88 is not found under object 5.
    QVERIFY(!c->keyCodeExistInObject(0x88, 5));
}

// The password is stored as a digest that matches "password" although "PassWord" was given.
// Permissions are stored one byte per entry: {3, 6} becomes 0x03 0x06.
void TestResourceOperations::remoteAccounts()
{
    QVERIFY(c->addNewRpcUser(QStringLiteral("oper"), QStringLiteral("PassWord"), {3, 6}, QStringLiteral("Иванов И.И.")));
    QVERIFY(c->rpcUserExists(QStringLiteral("oper")));
    const QString pwd = value("SELECT pwd FROM rpc_users WHERE login='oper'").toString();
    QVERIFY(RpcPasswordDigest::isDigest(pwd));
    QVERIFY(RpcPasswordDigest::matches(pwd, QStringLiteral("password")));
    QCOMPARE(value("SELECT permissions FROM rpc_users WHERE login='oper'").toByteArray(), QByteArray("\x03\x06"));

    // Only permissions change; pwd and fullname stay, and writesleft and lastwrite remain NULL.
    QVERIFY(c->modifyRpcUser(QStringLiteral("oper"), {127}));
    QCOMPARE(value("SELECT permissions FROM rpc_users WHERE login='oper'").toByteArray(), QByteArray("\x7f"));
    QCOMPARE(value("SELECT pwd FROM rpc_users WHERE login='oper'").toString(), pwd);
    QCOMPARE(value("SELECT fullname FROM rpc_users WHERE login='oper'").toString(), QStringLiteral("Иванов И.И."));
    QVERIFY(value("SELECT writesleft FROM rpc_users WHERE login='oper'").isNull());
    QVERIFY(value("SELECT lastwrite FROM rpc_users WHERE login='oper'").isNull());

    // A row still holding the clear form is replaced by a digest.
    exec("INSERT INTO rpc_users (login, pwd) VALUES ('old', 'clear')");
    // A stored clear value also passes matches, here with different letter case.
    QVERIFY(RpcPasswordDigest::matches(QStringLiteral("clear"), QStringLiteral("CLEAR")));
    QVERIFY(c->setRpcUserPassword(QStringLiteral("old"), QStringLiteral("clear")));
    QVERIFY(RpcPasswordDigest::isDigest(value("SELECT pwd FROM rpc_users WHERE login='old'").toString()));

    QVERIFY(c->delRpcUser(QStringLiteral("oper")));
    QVERIFY(!c->rpcUserExists(QStringLiteral("oper")));
}

// A login holding quotes is treated as data. Lookup and delete of the missing login find nothing,
// and the delete still returns true while "plain" survives.
void TestResourceOperations::remoteAccountLoginsAreData()
{
    const QString tricky = QStringLiteral("a' OR '1'='1");
    QVERIFY(c->addNewRpcUser(QStringLiteral("plain"), QStringLiteral("x"), {3}, QString()));
    QVERIFY(!c->rpcUserExists(tricky));
    QVERIFY(c->delRpcUser(tricky));
    QVERIFY(c->rpcUserExists(QStringLiteral("plain")));
    QVERIFY(c->addNewRpcUser(tricky, QStringLiteral("x"), {3}, QString()));
    QVERIFY(c->rpcUserExists(tricky));
    QVERIFY(c->delRpcUser(tricky));
    QVERIFY(!c->rpcUserExists(tricky));
    QVERIFY(c->rpcUserExists(QStringLiteral("plain")));
}

// 50 journal rows in logDb and 2 model rows are both emptied, and the journal's success is logged
// once.
void TestResourceOperations::clearMainLog()
{
    for (int i = 0; i < 50; ++i)
        exec(QStringLiteral("INSERT INTO operation (card, uoo, time, message, mesdata, remark) VALUES (1, 2, 3, 4, x'00', 'r')"), c->logDb);
    KelLogMessage record;
    record.card = 1;
    c->mainLogModel->setModeldata({record, record});
    QCOMPARE(c->mainLogModel->rowCount(), 2);
    LogCapture log;
    QVERIFY(c->clearMainLog());
    QCOMPARE(c->mainLogModel->rowCount(), 0);
    QCOMPARE(value("SELECT COUNT(*) FROM operation", c->logDb).toInt(), 0);
    QCOMPARE(log.count(QStringLiteral("Все записи главного журнала успешно удалены")), 1);
    // The current archive is cleared by its own worker, in its thread.
    QTRY_COMPARE(log.count(QStringLiteral("Все записи текущего архива успешно удалены")), 1);
    // An empty journal gives the same result.
    QVERIFY(c->clearMainLog());
}

void TestResourceOperations::clearMainLogFailureKeepsTheRows()
{
    // The blocked delete makes clearMainLog fail. The model keeps its row, and the table keeps its
    // row.
    exec(QStringLiteral("INSERT INTO operation (card) VALUES (1)"), c->logDb);
    exec(QStringLiteral("CREATE TRIGGER block BEFORE DELETE ON operation BEGIN SELECT RAISE(ABORT, 'blocked'); END"), c->logDb);
    KelLogMessage record;
    c->mainLogModel->setModeldata({record});
    LogCapture log;
    QVERIFY(!c->clearMainLog());
    QCOMPARE(c->mainLogModel->rowCount(), 1);
    QCOMPARE(log.count(QStringLiteral("SQL Error in clearMainLog, error: ")), 1);
    QCOMPARE(value("SELECT COUNT(*) FROM operation", c->logDb).toInt(), 1);
    // After 100 ms no archive message has appeared, so the archive is not cleared when the journal
    // step fails.
    QTest::qWait(100);
    QCOMPARE(log.count(QStringLiteral("текущего архива")), 0);
}

void TestResourceOperations::clearMainLogReportsTheArchivesFailure_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<bool>("fails");

    // For "sound" no file is prepared; "damaged" writes 500 lines of text in place of the archive;
    // "folder" puts a directory at the archive path.
    QTest::newRow("sound archive") << "sound" << false;
    QTest::newRow("damaged file") << "damaged" << true;
    QTest::newRow("a folder in its place") << "folder" << true;
}

void TestResourceOperations::clearMainLogReportsTheArchivesFailure()
{
    QFETCH(QString, archive);
    QFETCH(bool, fails);

    const QString path = c->dataDir + QStringLiteral("/arc_pcn_logs/kel_current.arc");
    QVERIFY(QDir().mkpath(c->dataDir + QStringLiteral("/arc_pcn_logs")));
    if (archive == QLatin1String("damaged")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("not an archive\n").repeated(500));
    } else if (archive == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    }
    // On a failed archive clear, the signal's first argument is the archive path.
    QSignalSpy failed(c, &Controller::currentArchiveClearFailed);
    LogCapture log;
    // The journal's part is done and reported at once, as before.
    QVERIFY(c->clearMainLog());
    if (fails) {
        QTRY_COMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), path);
    } else {
        QTRY_COMPARE(log.count(QStringLiteral("Все записи текущего архива успешно удалены")), 1);
        // Lets any queued failure signal arrive before checking that none came.
        QCoreApplication::processEvents();
        QCOMPARE(failed.count(), 0);
    }
}

QTEST_MAIN(TestResourceOperations)
#include "tst_resourceoperations.moc"
