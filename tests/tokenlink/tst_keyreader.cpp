/*
 * Tests KeyReader's blocking and non-blocking key reads over a simulated DS2490 adapter. Blocking
 * reads run on other threads, through RunningRead or callWithin, so a test can stop them and time
 * how fast stop ends them. Non-blocking reads report through receiver, which appends each report,
 * with a copy of the watched serial buffer, to global state guarded by reportsLock. waitForReports
 * sleeps on the condition variable until enough reports have arrived. init clears that global
 * state before each test, and results are compared with KeyReader's codes: 0 for a key read,
 * Stopped, SeveralKeys and BadArgument.
 */
#include <QElapsedTimer>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "boundedkeycall.h"
#include "ds2490simulator.h"
#include "keyreader.h"
#include "onewirecrc.h"
#include "simulatedonewiredevice.h"

using namespace std::chrono_literals;

namespace {

// Reports of non-blocking reads, as the host's receiver gets them.
struct Report
{
    // The window pointer given to readNonBlocking, handed back unchanged.
    void *window;
    unsigned int message;
    long wParam;
    // Carries the read's result code: 0 for a key, 3 after a stop, 5 for two keys.
    long lParam;
    // A six-byte snapshot of the watched buffer, taken when the report arrives. It is empty if no
    // buffer is watched.
    QByteArray serial;
};

// reports and watchedSerial are shared by the test thread and the reader's reporting thread. They
// are touched only under this lock.
std::mutex reportsLock;
std::condition_variable reportsChanged;
QVector<Report> reports;
// Set by a test under the lock, and cleared by init and at the end of nonBlockingReadReports.
uint8_t *watchedSerial = nullptr;

void receiver(void *window, unsigned int message, long wParam, long lParam)
{
    std::lock_guard<std::mutex> lock(reportsLock);
    // The serial buffer is written before the report arrives.
    const QByteArray serial = watchedSerial ? QByteArray(reinterpret_cast<char *>(watchedSerial), 6) : QByteArray();
    reports.append({window, message, wParam, lParam, serial});
    // Waiters are woken on every report, and each one rechecks its own count.
    reportsChanged.notify_all();
}

bool waitForReports(int count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(reportsLock);
    // The predicate also counts reports that arrived before the wait began. The call returns false
    // if the count is not reached within limit.
    return reportsChanged.wait_for(lock, limit, [count] { return reports.size() >= count; });
}

// A read running on its own thread; a test that fails midway still stops
// it, so nothing outlives its reader.
struct RunningRead
{
    // std::launch::async forces a separate thread, so the read is already under way when the
    // constructor returns.
    RunningRead(KeyReader &r, std::function<int()> call) : reader(r), result(std::async(std::launch::async, call)) {}
    ~RunningRead()
    {
        // stop comes first so a waiting read can end. The destructor then waits at most 5 s, and
        // skips the wait if get has already consumed the future.
        reader.stop();
        if (result.valid())
            result.wait_for(5s);
    }
    // Waits without taking the result, so it can be called repeatedly before result.get().
    bool endsWithin(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }

    KeyReader &reader;
    std::future<int> result;
};

// Shortened waits and polling, so the no-adapter and fault tests end within their time limits.
WireTimings quickTimings()
{
    WireTimings t;
    t.senseFailPause = 20;
    t.blockLimit = 40;
    t.searchLimit = 80;
    t.searchPoll = 5;
    t.stopPullupLimit = 40;
    return t;
}

QByteArray bytes(const uint8_t *data, int length)
{
    return QByteArray(reinterpret_cast<const char *>(data), length);
}

} // namespace

class TestKeyReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void badArguments_data();
    void badArguments();
    void acceptedFamilies();
    void oneKeyGivesItsIdentity();
    void otherFamilyIsPassedOver();
    void twoKeysGiveFive_data();
    void twoKeysGiveFive();
    void stopEndsWaitingReadQuickly();
    void stopBeforeReadDoesNotStopIt();
    void readWithoutOpenAdapterWaitsUntilStopped();
    void nonBlockingReadReports_data();
    void nonBlockingReadReports();
    void nonBlockingReadRefusesBadArguments();
    void stopRightAfterQueueingEndsNonBlockingRead();
    void faultyAdapter_data();
    void faultyAdapter();
    void adapterVanishesMidRead();
};

// Runs before every test function, so reports from one test never count in the next.
void TestKeyReader::init()
{
    std::lock_guard<std::mutex> lock(reportsLock);
    reports.clear();
    watchedSerial = nullptr;
}

void TestKeyReader::badArguments_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("buffer");
    // Ports 11 and 16 are refused as well as negative ones. So is a null buffer.
    QTest::newRow("read, negative port") << "read" << -1 << true;
    QTest::newRow("read, port 11") << "read" << 11 << true;
    QTest::newRow("read, port 16") << "read" << 16 << true;
    QTest::newRow("read, no buffer") << "read" << 0 << false;
    QTest::newRow("setup, negative port") << "setup" << -1 << true;
    QTest::newRow("setup, port 11") << "setup" << 11 << true;
    QTest::newRow("setup, no record") << "setup" << 0 << false;
}

void TestKeyReader::badArguments()
{
    QFETCH(QString, call);
    QFETCH(int, port);
    QFETCH(bool, buffer);
    auto *sim = new Ds2490Simulator;
    sim->addKey(0x01, 1);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    sim->clearLog();
    // Large enough for every call here. The final check proves that a refused call writes nothing
    // into it.
    uint8_t out[40] = {};
    const int result = callWithin(reader, 1000ms, [&] {
        return call == "read" ? reader.readBlocking(port, buffer ? out : nullptr)
                              : reader.setupShaKey(port, buffer ? out : nullptr);
    });
    // BadArgument comes back before any USB transfer, as the transfer count shows.
    QCOMPARE(result, int(KeyReader::BadArgument));
    QCOMPARE(sim->transferCount(), 0);
    QCOMPARE(bytes(out, 40), QByteArray(40, '\0'));
}

void TestKeyReader::acceptedFamilies()
{
    const QByteArray accepted = QByteArray::fromHex("010204050608090a0b0c0f10121a1c1d1f2021232427292c2d373a414243331" "4");
    int count = 0;
    // isAcceptedFamily must agree with the list for all 256 family codes. The list holds exactly
    // 32 of them.
    for (int family = 0; family < 256; ++family) {
        const bool expected = accepted.contains(char(family));
        QCOMPARE(KeyReader::isAcceptedFamily(uint8_t(family)), expected);
        count += expected;
    }
    QCOMPARE(count, 32);
}

void TestKeyReader::oneKeyGivesItsIdentity()
{
    auto *sim = new Ds2490Simulator;
    // addKey returns the device, whose identity is the 8 bytes a read must produce.
    const QByteArray id = sim->addKey(0x01, 0x00C0FFEE1234ull)->identity();
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.enumerate(), 1);
    QCOMPARE(reader.open(0), 0);
    uint8_t rom[8] = {};
    QCOMPARE(callWithin(reader, 2000ms, [&] { return reader.readBlocking(0, rom); }), 0);
    QCOMPARE(bytes(rom, 8).toHex(), id.toHex());
    // CRC-8 over all 8 bytes, including the identity's own check byte, gives 0.
    QCOMPARE(int(OneWireCrc::crc8(rom, 8)), 0);
    QCOMPARE(reader.close(0), 0);
}

void TestKeyReader::otherFamilyIsPassedOver()
{
    auto *sim = new Ds2490Simulator;
    // A device of a family the reader does not accept. The read keeps waiting instead of reporting
    // it.
    sim->addKey(0x3B, 0x777777ull);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    uint8_t rom[8] = {};
    {
        RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
        QVERIFY(!read.endsWithin(300ms));
        // stop ends the waiting read with Stopped. It does not leave the reader stopped: the next
        // read, once an accepted key with the same number is added, succeeds.
        reader.stop();
        QVERIFY(read.endsWithin(500ms));
        QCOMPARE(read.result.get(), int(KeyReader::Stopped));
    }
    const QByteArray key = sim->addKey(0x01, 0x777777ull)->identity();
    QCOMPARE(callWithin(reader, 2000ms, [&] { return reader.readBlocking(0, rom); }), 0);
    QCOMPARE(bytes(rom, 8).toHex(), key.toHex());
}

void TestKeyReader::twoKeysGiveFive_data()
{
    QTest::addColumn<QList<int>>("families");
    QTest::newRow("two keys") << QList<int>{0x01, 0x01};
    // Two accepted keys among devices of other families still give SeveralKeys.
    QTest::newRow("two keys and other devices") << QList<int>{0x3B, 0x01, 0x28, 0x33};
}

void TestKeyReader::twoKeysGiveFive()
{
    QFETCH(QList<int>, families);
    auto *sim = new Ds2490Simulator;
    for (int i = 0; i < families.size(); ++i)
        sim->addKey(uint8_t(families[i]), quint64(0x1000 + i));
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    uint8_t rom[8] = {};
    QCOMPARE(callWithin(reader, 2000ms, [&] { return reader.readBlocking(0, rom); }), int(KeyReader::SeveralKeys));
    // When several keys are present, rom is left untouched.
    QCOMPARE(bytes(rom, 8), QByteArray(8, '\0'));
}

void TestKeyReader::stopEndsWaitingReadQuickly()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    uint8_t rom[8] = {};
    RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
    QVERIFY(!read.endsWithin(200ms));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(reader.stop(), 0);
    QVERIFY(read.endsWithin(1000ms));
    // The time is measured from the stop call, so the read must end within 100 ms of it.
    QVERIFY2(timer.elapsed() < 100, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(read.result.get(), int(KeyReader::Stopped));
}

void TestKeyReader::stopBeforeReadDoesNotStopIt()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    // A stop with no read running has no effect on the read that follows. That read waits, then
    // returns the key added later.
    reader.stop();
    uint8_t rom[8] = {};
    RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
    QVERIFY(!read.endsWithin(200ms));
    const QByteArray id = sim->addKey(0x0C, 0x99ull)->identity();
    QVERIFY(read.endsWithin(1000ms));
    QCOMPARE(read.result.get(), 0);
    QCOMPARE(bytes(rom, 8).toHex(), id.toHex());
}

void TestKeyReader::readWithoutOpenAdapterWaitsUntilStopped()
{
    auto *sim = new Ds2490Simulator;
    sim->addKey(0x01, 1);
    // No open before the read. readBlocking waits instead of failing, and only stop ends it.
    KeyReader reader{std::unique_ptr<UsbTransport>(sim), quickTimings()};
    uint8_t rom[8] = {};
    RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
    QVERIFY(!read.endsWithin(200ms));
    reader.stop();
    QVERIFY(read.endsWithin(500ms));
    QCOMPARE(read.result.get(), int(KeyReader::Stopped));
}

void TestKeyReader::nonBlockingReadReports_data()
{
    QTest::addColumn<int>("keys");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("result");
    QTest::newRow("key read") << 1 << false << 0;
    QTest::newRow("stopped") << 0 << true << 3;
    QTest::newRow("two keys") << 2 << false << 5;
}

void TestKeyReader::nonBlockingReadReports()
{
    QFETCH(int, keys);
    QFETCH(bool, stop);
    QFETCH(int, result);
    auto *sim = new Ds2490Simulator;
    QByteArray id;
    for (int i = 0; i < keys; ++i)
        id = sim->addKey(0x01, 0x0605040302ull + quint64(i))->identity();
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    reader.setReceiver(receiver);
    QCOMPARE(reader.open(0), 0);

    // Filled with 0xEE, so a report whose serial was not written first would show it.
    uint8_t serial[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    {
        std::lock_guard<std::mutex> lock(reportsLock);
        watchedSerial = serial;
    }
    int window = 0;
    // readNonBlocking returns 0 as soon as the read is queued. The outcome arrives later as a
    // report.
    QCOMPARE(reader.readNonBlocking(0, &window, 0x8000, serial), 0);
    if (stop) {
        // With no key present, no report arrives within 150 ms. The single report comes only after
        // stop.
        QVERIFY(!waitForReports(1, 150ms));
        reader.stop();
    }
    QVERIFY(waitForReports(1, 2000ms));
    std::lock_guard<std::mutex> lock(reportsLock);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0].window, static_cast<void *>(&window));
    QCOMPARE(reports[0].message, 0x8000u);
    // wParam is always 0 here, so only lParam tells the outcome.
    QCOMPARE(reports[0].wParam, 0L);
    QCOMPARE(reports[0].lParam, long(result));
    if (result == 0)
        QCOMPARE(reports[0].serial.toHex(), id.mid(1, 6).toHex());
    // Still under the lock taken above, so receiver cannot read the pointer while it changes.
    watchedSerial = nullptr;
}

void TestKeyReader::nonBlockingReadRefusesBadArguments()
{
    auto *sim = new Ds2490Simulator;
    sim->addKey(0x01, 1);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    reader.setReceiver(receiver);
    QCOMPARE(reader.open(0), 0);
    int window = 0;
    uint8_t serial[6];
    // A message of 0x7FFF is refused, while 0x8000 and 0xC123 are accepted elsewhere. A null
    // window, an out-of-range port and a null serial buffer are refused too.
    QCOMPARE(reader.readNonBlocking(0, &window, 0x7FFF, serial), int(KeyReader::BadArgument));
    QCOMPARE(reader.readNonBlocking(0, nullptr, 0x8000, serial), int(KeyReader::BadArgument));
    QCOMPARE(reader.readNonBlocking(-1, &window, 0x8000, serial), int(KeyReader::BadArgument));
    QCOMPARE(reader.readNonBlocking(11, &window, 0x8000, serial), int(KeyReader::BadArgument));
    QCOMPARE(reader.readNonBlocking(0, &window, 0x8000, nullptr), int(KeyReader::BadArgument));
    // None of the refused calls produces a report.
    QVERIFY(!waitForReports(1, 200ms));
}

void TestKeyReader::stopRightAfterQueueingEndsNonBlockingRead()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    reader.setReceiver(receiver);
    QCOMPARE(reader.open(0), 0);
    int window = 0;
    uint8_t serial[6];
    QCOMPARE(reader.readNonBlocking(0, &window, 0xC123, serial), 0);
    // A stop issued right after queueing still ends that read, with result 3.
    reader.stop();
    QVERIFY(waitForReports(1, 1000ms));
    std::lock_guard<std::mutex> lock(reportsLock);
    QCOMPARE(reports[0].message, 0xC123u);
    QCOMPARE(reports[0].lParam, 3L);
}

void TestKeyReader::faultyAdapter_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("failing");
    QTest::newRow("garbage") << int(Ds2490Simulator::Garbage) << false;
    QTest::newRow("short packets") << int(Ds2490Simulator::ShortPackets) << false;
    QTest::newRow("endless busy") << int(Ds2490Simulator::Busy) << false;
    QTest::newRow("hanging transfers") << int(Ds2490Simulator::Hanging) << false;
    QTest::newRow("no presence") << int(Ds2490Simulator::NoPresence) << false;
    QTest::newRow("shorted bus") << int(Ds2490Simulator::ShortedBus) << false;
    QTest::newRow("failing transfers") << 0 << true;
}

void TestKeyReader::faultyAdapter()
{
    QFETCH(int, fault);
    QFETCH(bool, failing);
    auto *sim = new Ds2490Simulator;
    // Sets how long a transfer under the Hanging fault stays unfinished.
    sim->setHangTime(30);
    sim->addKey(0x01, 0x31415926ull);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim), quickTimings()};
    QCOMPARE(reader.open(0), 0);
    if (fault)
        sim->setFault(Ds2490Simulator::Fault(fault), true);
    if (failing)
        sim->failNextTransfers(1 << 30);

    // Two rounds show that a read ended under a fault leaves the reader fit for another read.
    for (int round = 0; round < 2; ++round) {
        uint8_t rom[8] = {};
        RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
        // Any result is accepted here. The read may end on its own or keep going.
        read.endsWithin(400ms);
        QElapsedTimer timer;
        timer.start();
        reader.stop();
        QVERIFY(read.endsWithin(1500ms));
        // Even with hanging or failing transfers, stop ends the read in under a second.
        QVERIFY(timer.elapsed() < 1000);
        const int result = read.result.get();
        if (fault == Ds2490Simulator::Garbage) {
            // Random answers may happen to form an identity; a reported one
            // is always a well-formed key identity.
            QVERIFY(result == 0 || result == 3 || result == 5);
            if (result == 0) {
                QCOMPARE(int(OneWireCrc::crc8(rom, 8)), 0);
                QVERIFY(KeyReader::isAcceptedFamily(rom[0]));
            }
        } else {
            QCOMPARE(result, int(KeyReader::Stopped));
        }
    }

    // Once the adapter behaves again the key is read.
    if (fault)
        sim->setFault(Ds2490Simulator::Fault(fault), false);
    // Clears any failures left over from the count set above.
    sim->failNextTransfers(0);
    uint8_t rom[8] = {};
    RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
    QVERIFY(read.endsWithin(2000ms));
    QCOMPARE(read.result.get(), 0);
    // makeIdentity builds the same identity that addKey gave the key.
    QCOMPARE(bytes(rom, 8).toHex(), SimulatedOneWireDevice::makeIdentity(0x01, 0x31415926ull).toHex());
}

void TestKeyReader::adapterVanishesMidRead()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim), quickTimings()};
    QCOMPARE(reader.open(0), 0);
    uint8_t rom[8] = {};
    RunningRead read(reader, [&] { return reader.readBlocking(0, rom); });
    QVERIFY(!read.endsWithin(100ms));
    // Once the adapter has vanished, a key added later is never reported, and only stop ends the
    // read.
    sim->vanishAfter(1);
    QVERIFY(!read.endsWithin(100ms));
    sim->addKey(0x01, 5);
    QVERIFY(!read.endsWithin(300ms));
    reader.stop();
    QVERIFY(read.endsWithin(500ms));
    QCOMPARE(read.result.get(), int(KeyReader::Stopped));
    // After the loss, enumerate finds no adapter and close still returns 0. A new open fails.
    QCOMPARE(reader.enumerate(), 0);
    QCOMPARE(reader.close(0), 0);
    QCOMPARE(reader.open(0), -1);
}

QTEST_APPLESS_MAIN(TestKeyReader)
#include "tst_keyreader.moc"
