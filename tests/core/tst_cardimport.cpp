/*
 * Checks CardImport, which reads 1688-byte card files built here with PcnCardBuilder and writes
 * each card's object, devices and keys into the test bed's database, while the guard layer takes
 * the devices on service. Each test starts from a fresh bed holding object 1, with device 500 and
 * one key, plus an empty temporary folder for card files. Accepted cards are checked in the tables
 * and in the guard layer. Refused ones must leave all five Snapshot counts unchanged and report
 * the file and the reason. The last test imports a folder while a DataBaseResourceWorker on its
 * own thread writes device states to the same database.
 */
#include <QtTest>

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <random>

#include "core/cardimport.h"
#include "guardtestbed.h"
#include "journal/databaseresourceworker.h"
#include "journalfixture.h"
#include "logcapture.h"
#include "pcncardbuilder.h"

namespace {

// Two distinct key values that fit in six bytes, as the key bytes built from KeyB later assume.
const quint64 KeyA = 0x0000A1A2A3A4A5A6ull;
const quint64 KeyB = 0x0000B1B2B3B4B5B6ull;

// What the database and the guard layer hold, to show that a refused card
// left nothing behind.
struct Snapshot
{
    // Row counts of the objects, uoo and keys tables, and the device and key counts of the guard
    // layer.
    int objects, devices, keys, guardDevices, guardKeys;
    bool operator==(const Snapshot &o) const
    {
        return objects == o.objects && devices == o.devices && keys == o.keys && guardDevices == o.guardDevices
               && guardKeys == o.guardKeys;
    }
};

// Found by argument-dependent lookup from QCOMPARE, so a failed Snapshot comparison prints all
// five counts; QTest frees the qstrdup copy.
char *toString(const Snapshot &s)
{
    return qstrdup(QStringLiteral("objects %1, uoo %2, keys %3, guard devices %4, guard keys %5")
                       .arg(s.objects).arg(s.devices).arg(s.keys).arg(s.guardDevices).arg(s.guardKeys)
                       .toUtf8().constData());
}

} // namespace

class TestCardImport : public QObject
{
    Q_OBJECT

private slots:
    // One capture stays for the whole test case; tests that count messages open their own.
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }
    void init();
    void cleanup();

    void cardIsImported();
    void largestLoadableCodeImports();
    void nulEndsTheName();
    void paddedNumberImports_data();
    void paddedNumberImports();
    void refusedCards_data();
    void refusedCards();
    void failureWhileWritingLeavesNothing();
    void summaryCountsCompleteCards();
    void sameFolderTwice();
    void folderListsPlainFilesOnly();
    void hundredCardsWhileStatesAreWritten();

private:
    Snapshot snapshot();
    QString write(const QString &name, const QByteArray &bytes);

    std::unique_ptr<LogCapture> quiet;
    std::unique_ptr<GuardTestBed> bed;
    std::unique_ptr<QTemporaryDir> folder;
};

void TestCardImport::init()
{
    // A new bed for each test, so no card imported by one test is seen by the next.
    bed.reset(new GuardTestBed);
    QVERIFY(bed->db.isValid());
    // Object 1 with device 500 at place 0 and one key: what a card must not touch.
    QVERIFY(bed->db.addObject(1, QStringLiteral("Склад")));
    QVERIFY(bed->db.addUoo(500, 1, 0, true, 0x80));
    QVERIFY(bed->db.addKey(1, ResourceFixture::placeMap({0}), KeyA, 1, 0) > 0);
    // Hands the database contents to the guard layer; devices added to the database later are not
    // in it, which the last test's counts rely on.
    bed->load();
    folder.reset(new QTemporaryDir);
    QVERIFY(folder->isValid());
}

void TestCardImport::cleanup()
{
    bed.reset();
    folder.reset();
}

Snapshot TestCardImport::snapshot()
{
    return {bed->db.count(QStringLiteral("SELECT COUNT(*) FROM objects")),
            bed->db.count(QStringLiteral("SELECT COUNT(*) FROM uoo")),
            bed->db.count(QStringLiteral("SELECT COUNT(*) FROM keys")), bed->guard->uooCount(),
            bed->guard->keyCount()};
}

QString TestCardImport::write(const QString &name, const QByteArray &bytes)
{
    const QString path = folder->filePath(name);
    QFile file(path);
    // An empty path comes back when the file cannot be created or is written short.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestCardImport::cardIsImported()
{
    const QString path = write(QStringLiteral("5.kel"), PcnCardBuilder()
                                                           .number(5)
                                                           .nameB(QStringLiteral("Магазин"))
                                                           .nameA(QStringLiteral("N5"))
                                                           .device(1, 33000, true)
                                                           .device(37, 33001, false)
                                                           .key(7, KeyB, {1, 37})
                                                           .keyBitmap(0, KeyA, QByteArray(12, '\0') + '\xff')
                                                           .bytes());
    CardImport import(bed->controller.get());
    QString reason;
    QVERIFY2(import.loadFile(path, &reason), qPrintable(reason));

    QCOMPARE(bed->db.value(QStringLiteral("SELECT name FROM objects WHERE card=5")).toString(), QStringLiteral("Магазин N5"));
    QCOMPARE(bed->db.value(QStringLiteral("SELECT objtype FROM objects WHERE card=5")).toInt(), 0);
    // The true third argument of device() shows up as bit 0x1 of the stored flags; the false one
    // leaves it clear.
    QCOMPARE(bed->db.value(QStringLiteral("SELECT flags FROM uoo WHERE code=33000")).toUInt(), 0x501u);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT flags FROM uoo WHERE code=33001")).toUInt(), 0x500u);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT place FROM uoo WHERE code=33001")).toInt(), 37);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT enabled FROM uoo WHERE code=33000")).toString(), QStringLiteral("true"));

    // The stored map holds one character per place, 100 in all: E at places 1 and 37, the two
    // devices key 7 is given, and F elsewhere.
    QByteArray map(100, 'F');
    map[1] = map[37] = 'E';
    QCOMPARE(bed->db.value(QStringLiteral("SELECT uoo FROM keys WHERE card=5 AND uid=7")).toByteArray(), map);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT key FROM keys WHERE card=5 AND uid=7")).toULongLong(), KeyB);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT groupid FROM keys WHERE card=5 AND uid=7")).toInt(), 0);
    // The bitmap's thirteenth byte, 0xff, covers places 96 to 103; with only 100 places, just 96
    // to 99 become E.
    QCOMPARE(bed->db.value(QStringLiteral("SELECT uoo FROM keys WHERE card=5 AND uid=0")).toByteArray(),
             QByteArray(96, 'F') + "EEEE");

    // The guard layer has the devices on service and classifies the key.
    UOO *device = bed->device(33001);
    QVERIFY(device);
    QVERIFY(device->isEnabled());
    QCOMPARE(device->card, 5u);
    // Eight bytes, the low six taken from KeyB least significant byte first, the last two left
    // zero.
    QByteArray touched(8, '\0');
    for (int i = 0; i < 6; ++i)
        touched[i] = char(KeyB >> (8 * i));
    int user = -1;
    // The lookup is expected to return 2 and to put the key's uid, 7, into user.
    QCOMPARE(bed->guard->findKey(device, touched, user), 2);
    QCOMPARE(user, 7);
}

void TestCardImport::largestLoadableCodeImports()
{
    // 2147483647, the largest 32-bit signed integer, is the top code accepted; the refused rows
    // below try larger ones.
    const QString path = write(QStringLiteral("6.kel"), PcnCardBuilder().number(6).device(0, 2147483647u).bytes());
    CardImport import(bed->controller.get());
    QString reason;
    QVERIFY2(import.loadFile(path, &reason), qPrintable(reason));
    QCOMPARE(bed->db.value(QStringLiteral("SELECT card FROM uoo WHERE code=2147483647")).toInt(), 6);
    QVERIFY(bed->device(2147483647u));
}

void TestCardImport::nulEndsTheName()
{
    // A name field ends at its first NUL: what follows never reaches the table.
    const QString path = write(QStringLiteral("7.kel"), PcnCardBuilder()
                                                           .number(7)
                                                           .nameBRaw(QByteArray("\xd1\xea\xeb\xe0\xe4\0\x01junk", 11))
                                                           .nameARaw(QByteArray("\0\xc0\xc1", 3))
                                                           .bytes());
    CardImport import(bed->controller.get());
    QString reason;
    QVERIFY2(import.loadFile(path, &reason), qPrintable(reason));
    // Cast to a blob so the exact stored bytes are compared after an explicit UTF-8 decode.
    const QByteArray stored = bed->db.value(QStringLiteral("SELECT CAST(name AS BLOB) FROM objects WHERE card=7")).toByteArray();
    // Everything from each field's first NUL on is dropped; name A starts with NUL, so it is empty
    // and the stored name ends with the blank that joins the two parts.
    QCOMPARE(QString::fromUtf8(stored), QStringLiteral("Склад "));
}

void TestCardImport::paddedNumberImports_data()
{
    QTest::addColumn<QByteArray>("field");
    // Blanks on either side and a plus sign are accepted, while a letter or a minus sign is
    // refused in refusedCards.
    QTest::newRow("blank before") << QByteArray(" 12");
    QTest::newRow("blanks around") << QByteArray("  12  ");
    QTest::newRow("plus sign") << QByteArray("+12");
}

void TestCardImport::paddedNumberImports()
{
    QFETCH(QByteArray, field);
    const QString path = write(QStringLiteral("12.kel"), PcnCardBuilder()
                                                            .numberField(field)
                                                            .nameB(QStringLiteral("Гараж"))
                                                            .device(3, 33012, true)
                                                            .key(0, KeyB, {3})
                                                            .bytes());
    CardImport import(bed->controller.get());
    QString reason;
    QVERIFY2(import.loadFile(path, &reason), qPrintable(reason));
    QCOMPARE(bed->db.value(QStringLiteral("SELECT COUNT(*) FROM objects WHERE card=12")).toInt(), 1);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT card FROM uoo WHERE code=33012")).toInt(), 12);
    QCOMPARE(bed->db.value(QStringLiteral("SELECT key FROM keys WHERE card=12 AND uid=0")).toULongLong(), KeyB);
}

void TestCardImport::refusedCards_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    // The builder makes a full 1688-byte card; one byte less or one more is refused on size alone.
    QTest::newRow("1687 bytes") << PcnCardBuilder().number(6).bytes().left(1687) << "1687 байт";
    QTest::newRow("1689 bytes") << PcnCardBuilder().number(6).bytes() + 'x' << "1689 байт";
    // A fixed seed makes the garbage the same on every run, and 'Z' as the first byte keeps the
    // number field from parsing.
    std::mt19937 random(18);
    QByteArray garbage(1688, '\0');
    for (char &c : garbage)
        c = char(random());
    garbage[0] = 'Z';
    QTest::newRow("garbage") << garbage << "номер объекта";
    QTest::newRow("number with a letter") << PcnCardBuilder().numberField("12a").device(0, 700).bytes()
                                          << "номер объекта";
    QTest::newRow("negative number") << PcnCardBuilder().numberField("-12").device(0, 700).bytes()
                                     << "номер объекта";
    // Object 1 exists since init.
    QTest::newRow("number taken") << PcnCardBuilder().number(1).device(0, 700).bytes() << "объект 1 уже есть";
    // The reason names the repeated code and both places that carry it.
    QTest::newRow("device code twice")
        << PcnCardBuilder().number(6).device(0, 700).device(5, 701).device(9, 700).key(0, KeyB, {0}).bytes()
        << "код УОО 700 указан дважды (разделы 0 и 9)";
    QTest::newRow("staff keys' number")
        << PcnCardBuilder().number(65536).device(0, 700).key(0, KeyB, {0}).bytes()
        << "номер объекта 65536 зарезервирован для ключей ГБР и технического персонала";
    // The guard layer loads codes up to 2147483647 only.
    QTest::newRow("device code 2147483648")
        << PcnCardBuilder().number(6).device(0, 700).device(4, 2147483648u).key(0, KeyB, {0}).bytes()
        << "код УОО 2147483648 в разделе 4 больше допустимого 2147483647";
    QTest::newRow("device code 4294967295")
        << PcnCardBuilder().number(6).device(9, 4294967295u).bytes()
        << "код УОО 4294967295 в разделе 9 больше допустимого 2147483647";
    // Device 500 belongs to object 1 since init; the whole card is refused, its own code 700
    // included.
    QTest::newRow("code of another object")
        << PcnCardBuilder().number(6).device(0, 700).device(1, 500).key(0, KeyB, {0}).bytes()
        << "код УОО 500 уже занят объектом 1";
}

void TestCardImport::refusedCards()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const Snapshot before = snapshot();
    const QString path = write(QStringLiteral("bad.kel"), bytes);
    CardImport import(bed->controller.get());
    // Collects the messages logged during the import so they can be counted.
    LogCapture log;
    import.importFiles({path});
    QCOMPARE(import.loadedCount(), 0);
    QCOMPARE(import.refusals().size(), 1);
    QCOMPARE(import.refusals().first().file, QStringLiteral("bad.kel"));
    QVERIFY2(import.refusals().first().reason.contains(reason), qPrintable(import.refusals().first().reason));
    QCOMPARE(log.count(QStringLiteral("Карточка ПЦН КЕЛ bad.kel не импортирована")), 1);
    // The format error is logged only for a wrong file size; other refusals are checked by their
    // reason alone.
    if (bytes.size() != PcnCardFile::FileSize)
        QCOMPARE(log.countEqual(QStringLiteral("ERROR: Неверный формат импортируемых карточек ПЦН КЕЛ")), 1);
    // Nothing of the refused card may remain, and device 500 must still belong to object 1.
    QCOMPARE(snapshot(), before);
    QVERIFY(bed->device(500));
    QCOMPARE(bed->device(500)->card, 1u);
}

void TestCardImport::failureWhileWritingLeavesNothing()
{
    // The database refuses the third key after the object, both devices and
    // two keys were written.
    QVERIFY(bed->db.exec(QStringLiteral("CREATE TRIGGER refuse_key BEFORE INSERT ON keys WHEN NEW.uid = 2 "
                                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    const Snapshot before = snapshot();
    // Counts devices the guard layer drops again while the failed card is undone.
    QSignalSpy removed(bed->guard, &GuardController::uooRemoved);
    const QString path = write(QStringLiteral("6.kel"), PcnCardBuilder()
                                                           .number(6)
                                                           .device(0, 700)
                                                           .device(1, 701, true)
                                                           .key(0, KeyB, {0})
                                                           .key(1, KeyB + 1, {1})
                                                           .key(2, KeyB + 2, {1})
                                                           .bytes());
    CardImport import(bed->controller.get());
    QString reason;
    // The failure comes back as false, with a reason naming the refused key's uid.
    QVERIFY(!import.loadFile(path, &reason));
    QVERIFY2(reason.contains(QStringLiteral("ключ абонента 2")), qPrintable(reason));
    QCOMPARE(snapshot(), before);
    QVERIFY(!bed->device(700));
    QVERIFY(!bed->device(701));
    // Both of the card's devices were taken out of the guard layer again, one signal each.
    QCOMPARE(removed.count(), 2);

    // With the database willing again the same card goes in whole.
    QVERIFY(bed->db.exec(QStringLiteral("DROP TRIGGER refuse_key")));
    // The same CardImport object loads the file again after the failure.
    QVERIFY(import.loadFile(path, &reason));
    QCOMPARE(bed->db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card=6")), 3);
    QCOMPARE(bed->guard->keyCount(), before.guardKeys + 3);
    QVERIFY(bed->device(701));
}

void TestCardImport::summaryCountsCompleteCards()
{
    QStringList paths;
    for (int n = 0; n < 3; ++n)
        paths << write(QStringLiteral("good%1.kel").arg(n), PcnCardBuilder().number(10 + n).device(0, 900 + n).bytes());
    // The short card sits second in the list, so refusing it must not stop the files after it.
    paths.insert(1, write(QStringLiteral("short.kel"), PcnCardBuilder().number(20).bytes().left(1687)));
    CardImport import(bed->controller.get());
    QList<QPair<int, int>> progress;
    import.importFiles(paths, [&](int done, int total) { progress.append({done, total}); });
    QCOMPARE(import.loadedCount(), 3);
    QCOMPARE(import.fileCount(), 4);
    // Progress is reported once per file, the refused one included, ending at 4 of 4.
    QCOMPARE(progress.size(), 4);
    QCOMPARE(progress.last(), qMakePair(4, 4));
    // refusalText lists the refused file with its reason; the three good cards add nothing to it.
    QCOMPARE(import.refusalText(), QStringLiteral("short.kel: неверный размер файла: 1687 байт вместо 1688"));
}

void TestCardImport::sameFolderTwice()
{
    QVERIFY(PcnCardBuilder::writeFolder(folder->path(), 4, 100, 40000, 2, 2));
    CardImport first(bed->controller.get());
    first.importFiles(CardImport::folderFiles(folder->path()));
    QCOMPARE(first.loadedCount(), 4);
    const Snapshot after = snapshot();
    CardImport second(bed->controller.get());
    second.importFiles(CardImport::folderFiles(folder->path()));
    // Every card's number is taken by the first import, so all four are refused and nothing
    // changes.
    QCOMPARE(second.loadedCount(), 0);
    QCOMPARE(second.refusals().size(), 4);
    for (const CardImport::Refusal &refusal : second.refusals())
        QVERIFY2(refusal.reason.contains(QStringLiteral("уже есть в базе")), qPrintable(refusal.reason));
    QCOMPARE(snapshot(), after);
}

void TestCardImport::folderListsPlainFilesOnly()
{
    // An empty folder gives an empty list.
    QVERIFY(CardImport::folderFiles(folder->path()).isEmpty());
    write(QStringLiteral("a.kel"), QByteArray(3, 'a'));
    write(QStringLiteral(".hidden"), QByteArray(3, 'a'));
    QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("sub")));
    // Only the plain, visible file is listed, with its full path, whatever its content.
    QCOMPARE(CardImport::folderFiles(folder->path()), QStringList{folder->filePath(QStringLiteral("a.kel"))});
}

void TestCardImport::hundredCardsWhileStatesAreWritten()
{
    // The receiver's device-state writer on its own thread and connection,
    // writing states of object 1's devices while the folder goes in.
    const int Devices = 20;
    // Device 500 already exists; this adds 501 to 519 at places 1 to 19, to the database only.
    for (int n = 1; n < Devices; ++n)
        QVERIFY(bed->db.addUoo(500 + n, 1, n, true, 0x80));
    bed->controller->setLifecycleFlags(true, true);
    UooStateRecorder recorder;
    auto *worker = new DataBaseResourceWorker(bed->controller.get());
    worker->setConfirmationTarget(&recorder);
    QThread *thread = JournalFixture::startWorker(worker);

    // The counts below expect 100 cards numbered from 1000 on, with four devices and three keys
    // each.
    QVERIFY(PcnCardBuilder::writeFolder(folder->path(), 100, 1000, 50000, 4, 3));
    int posted = 0;
    // Queues one state for each of object 1's 20 devices to the worker's thread; posted counts
    // them for the final check.
    auto post = [&](quint32 flags) {
        for (int n = 0; n < Devices; ++n) {
            KelUooState state;
            state.code = 500 + n;
            state.enabled = true;
            state.flags = flags;
            QMetaObject::invokeMethod(worker, "saveUooState", Qt::QueuedConnection, Q_ARG(KelUooState, state));
            ++posted;
        }
    };
    LogCapture log;
    CardImport import(bed->controller.get());
    import.importFiles(CardImport::folderFiles(folder->path()), [&](int done, int) {
        // The flags carry the number of cards done, so the last states posted are 0x80 | 100.
        post(0x80 | quint32(done));
        // Let the writer run between the cards as the window's event
        // processing does.
        QThread::msleep(2);
    });
    // The blocking call returns only after the worker thread has run all the state writes queued
    // before it, and then flushDelayed.
    QVERIFY(QMetaObject::invokeMethod(worker, "flushDelayed", Qt::BlockingQueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(
        [&] {
            int confirmed = 0;
            // Confirmations reach the recorder through this thread's event loop, so events are
            // processed on each retry.
            QCoreApplication::processEvents();
            for (const QList<KelUooState> &batch : recorder.batches)
                confirmed += batch.size();
            return confirmed;
        }(),
        posted, 10000);
    JournalFixture::stopWorker(thread);

    QCOMPARE(import.loadedCount(), 100);
    // No state write failed while the import was writing the same database.
    QCOMPARE(log.count(QStringLiteral("SQL error in saveUooState")), 0);
    // 101 objects: object 1 plus the 100 cards.
    QCOMPARE(bed->db.count(QStringLiteral("SELECT COUNT(*) FROM objects")), 101);
    QCOMPARE(bed->db.count(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE card>=1000")), 400);
    QCOMPARE(bed->db.count(QStringLiteral("SELECT COUNT(*) FROM keys WHERE card>=1000")), 300);
    // The last state posted, 0x80 | 100 = 228, is the one stored for all 20 devices of object 1.
    QCOMPARE(bed->db.count(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE card=1 AND flags=?"), {0x80 | 100}), Devices);
    // The guard layer counts device 500 and the 400 imported devices, but not the 19 added after
    // load.
    QCOMPARE(bed->guard->uooCount(), 1 + 400);
}

QTEST_MAIN(TestCardImport)
#include "tst_cardimport.moc"
