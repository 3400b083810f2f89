/*
 * Tests KeyReader::setupShaKey against a Ds2490Simulator holding a SimulatedSha1Key, with each
 * call bounded through callWithin. A successful setup fills a 40-byte record: the identity in
 * bytes 0-7, the new secret in 8-15, a page number in 16, a 3-byte challenge in 17-19 and the
 * key's MAC for that page in 20-39. Failures are checked by their result codes (SetupFailed,
 * SeveralKeys, Stopped), by the simulated key's counts of accepted and refused copies, and by page
 * contents that must stay unchanged. Tests also require the bus and the key to be left at normal
 * speed.
 */
#include <QElapsedTimer>
#include <QtTest>
#include <chrono>
#include <thread>

#include "ds1961key.h"
#include "boundedkeycall.h"
#include "ds2490simulator.h"
#include "keyreader.h"
#include "sha1mac.h"
#include "simulatedsha1key.h"

using namespace std::chrono_literals;

namespace {

QByteArray bytes(const uint8_t *data, int length)
{
    return QByteArray(reinterpret_cast<const char *>(data), length);
}

// A reader on a simulated adapter holding one DS1961S key.
struct Setup
{
    Setup()
        : sim(new Ds2490Simulator), reader(std::unique_ptr<UsbTransport>(sim))
    {
        // key is taken before the move; moving the unique_ptr leaves the object in place, so key
        // stays valid while the simulator, owned by reader, holds it. Pages 0-3 get 0x11, 0x22,
        // 0x33 and 0x44 so later checks can tell which pages a setup rewrote.
        auto device = std::make_unique<SimulatedSha1Key>(0x00A1B2C3D4E5ull);
        key = device.get();
        sim->addDevice(std::move(device));
        for (int page = 0; page < 4; ++page)
            key->setPage(page, QByteArray(32, char(0x11 * (page + 1))));
    }

    Ds2490Simulator *sim;
    KeyReader reader;
    SimulatedSha1Key *key;
};

} // namespace

class TestShaKeySetup : public QObject
{
    Q_OBJECT

private slots:
    void writeMacMatchesTheKeys();
    void setupFillsTheRecord();
    void setupDrawsNewValuesEachTime();
    void wrongMacEndsWithTwo();
    void keyWithoutShaFunctionsEndsWithTwo();
    void twoKeysGiveFiveBeforeAnyWrite();
    void stopWhileWaitingGivesThree();
    void adapterVanishingMidSetupGivesTwo();
};

void TestShaKeySetup::writeMacMatchesTheKeys()
{
    // Our MAC of an authenticated write against the simulated key's, which
    // it computes through the standard SHA-1.
    const QByteArray secret = QByteArray::fromHex("8877665544332211");
    const QByteArray page = QByteArray(32, char(0x5C));
    const QByteArray data = QByteArray::fromHex("0001020304050607");
    const QByteArray identity = SimulatedSha1Key::identityFor(0x123456ull);
    uint8_t message[64];
    // The write address here is 3*32+8. Sha1Mac::compute gets the whole padded block, while
    // SimulatedSha1Key::mac gets only its first 55 bytes.
    Ds1961Key::writeMacMessage(message, reinterpret_cast<const uint8_t *>(secret.constData()),
                               reinterpret_cast<const uint8_t *>(page.constData()),
                               reinterpret_cast<const uint8_t *>(data.constData()), 3 * 32 + 8,
                               reinterpret_cast<const uint8_t *>(identity.constData()));
    uint8_t ours[20];
    Sha1Mac::compute(message, ours);
    QCOMPARE(bytes(ours, 20).toHex(), SimulatedSha1Key::mac(bytes(message, 55)).toHex());
}

void TestShaKeySetup::setupFillsTheRecord()
{
    Setup s;
    QCOMPARE(s.reader.open(0), 0);
    uint8_t record[40] = {};
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, record); }), 0);

    QCOMPARE(bytes(record, 8).toHex(), s.key->identity().toHex());
    QCOMPARE(bytes(record + 8, 8).toHex(), s.key->secret().toHex());
    // The chosen page is read from record byte 16 and must be one of the four pages.
    const int page = record[16];
    QVERIFY(page >= 0 && page <= 3);
    const QByteArray challenge = bytes(record + 17, 3);
    // Four authenticated writes took the key's MAC check.
    QCOMPARE(s.key->copiesDone(), 4);
    QCOMPARE(s.key->copiesRefused(), 0);
    // Only the chosen page may change; every other page keeps its 0x11*(page+1) filler.
    for (int other = 0; other < 4; ++other) {
        if (other != page)
            QCOMPARE(s.key->page(other), QByteArray(32, char(0x11 * (other + 1))));
    }
    // The MAC in the record is the key's for that page and challenge.
    const QByteArray expected = SimulatedSha1Key::mac(s.key->readMacMessage(page, challenge));
    QCOMPARE(bytes(record + 20, 20).toHex(), expected.toHex());

    // The bus and the key are back at normal speed.
    QVERIFY(!s.sim->overdrive());
    QVERIFY(!s.key->isOverdrive());
    // A plain ROM read afterwards still returns the key's identity, so the reader remains usable
    // after setup.
    uint8_t rom[8];
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.readBlocking(0, rom); }), 0);
    QCOMPARE(bytes(rom, 8), s.key->identity());
}

void TestShaKeySetup::setupDrawsNewValuesEachTime()
{
    Setup s;
    QCOMPARE(s.reader.open(0), 0);
    uint8_t first[40] = {};
    uint8_t second[40] = {};
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, first); }), 0);
    const QByteArray firstSecret = s.key->secret();
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, second); }), 0);
    // The record's secret, the key's stored secret and the MAC all differ between two setups, so
    // each run draws fresh values.
    QVERIFY(bytes(first + 8, 8) != bytes(second + 8, 8));
    QVERIFY(firstSecret != s.key->secret());
    QVERIFY(bytes(first + 20, 20) != bytes(second + 20, 20));
}

void TestShaKeySetup::wrongMacEndsWithTwo()
{
    // The key claims to load the secret but keeps its old one, so the MACs
    // of our writes do not match its own.
    Setup s;
    s.key->setKeepsOldSecret(true);
    QCOMPARE(s.reader.open(0), 0);
    uint8_t record[40] = {};
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, record); }), int(KeyReader::SetupFailed));
    // Refused copies with none done mean no page was rewritten, which the loop below confirms.
    QVERIFY(s.key->copiesRefused() >= 1);
    QCOMPARE(s.key->copiesDone(), 0);
    for (int page = 0; page < 4; ++page)
        QCOMPARE(s.key->page(page), QByteArray(32, char(0x11 * (page + 1))));
    // The identity and the secret steps did succeed.
    QCOMPARE(bytes(record, 8), s.key->identity());
    QVERIFY(!s.sim->overdrive());
    QVERIFY(!s.key->isOverdrive());
}

void TestShaKeySetup::keyWithoutShaFunctionsEndsWithTwo()
{
    auto *sim = new Ds2490Simulator;
    // A family 0x01 key answers the search but is not a SHA key. Setup ends in SetupFailed, yet
    // the record still receives its identity.
    const QByteArray id = sim->addKey(0x01, 0x0FEDCBAull)->identity();
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    uint8_t record[40] = {};
    QCOMPARE(callWithin(reader, 2000ms, [&] { return reader.setupShaKey(0, record); }), int(KeyReader::SetupFailed));
    QCOMPARE(bytes(record, 8), id);
    QVERIFY(!sim->overdrive());
}

void TestShaKeySetup::twoKeysGiveFiveBeforeAnyWrite()
{
    Setup s;
    s.sim->addKey(0x01, 0x77ull);
    QCOMPARE(s.reader.open(0), 0);
    uint8_t record[40] = {};
    QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, record); }), int(KeyReader::SeveralKeys));
    // With a second device on the bus, setup must stop before touching the key. Its secret still
    // equals eight zero bytes, no copy was attempted, and no control request with value 0x0875
    // appears in the log.
    QCOMPARE(s.key->secret(), QByteArray(8, '\0'));
    QCOMPARE(s.key->copiesDone() + s.key->copiesRefused(), 0);
    for (const Ds2490Simulator::Transfer &t : s.sim->transfers())
        QVERIFY(!(t.kind == Ds2490Simulator::Transfer::Control && t.value == 0x0875));
}

void TestShaKeySetup::stopWhileWaitingGivesThree()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    uint8_t record[40] = {};
    // No key is on this bus, so setup keeps waiting until stop() is called from this thread after
    // 200 ms.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        reader.stop();
    });
    QElapsedTimer timer;
    timer.start();
    const int result = callWithin(reader, 2000ms, [&] { return reader.setupShaKey(0, record); });
    // The thread is joined before any check, because a failing QCOMPARE returns early and
    // destroying a still-joinable std::thread calls std::terminate.
    stopper.join();
    QCOMPARE(result, int(KeyReader::Stopped));
    QVERIFY(timer.elapsed() >= 200);
    // The call returns Stopped no earlier than the stop and leaves the record as zero-initialised.
    QCOMPARE(bytes(record, 40), QByteArray(40, '\0'));
}

void TestShaKeySetup::adapterVanishingMidSetupGivesTwo()
{
    // A full setup first measures how many transfers it takes; the loop then cuts the adapter off
    // at fractions of that count.
    int total = 0;
    {
        Setup s;
        QCOMPARE(s.reader.open(0), 0);
        s.sim->clearLog();
        uint8_t record[40] = {};
        QCOMPARE(callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, record); }), 0);
        total = s.sim->transferCount();
    }
    // The search that finds the key comes first; then the device steps.
    for (int after : {total / 8, total / 3, total / 2, total - 10}) {
        Setup s;
        QCOMPARE(s.reader.open(0), 0);
        s.sim->clearLog();
        // With a total of 800, for example, the cut points are 100, 266, 400 and 790. Each must
        // end in SetupFailed within 3 seconds, and QVERIFY2 prints the cut point on failure.
        s.sim->vanishAfter(after);
        uint8_t record[40] = {};
        QElapsedTimer timer;
        timer.start();
        const int result = callWithin(s.reader, 2000ms, [&] { return s.reader.setupShaKey(0, record); });
        QVERIFY2(result == KeyReader::SetupFailed, qPrintable(QString::number(after)));
        QVERIFY(timer.elapsed() < 3000);
    }
}

QTEST_APPLESS_MAIN(TestShaKeySetup)
#include "tst_shakeysetup.moc"
