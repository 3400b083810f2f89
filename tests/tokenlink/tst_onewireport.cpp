/*
 * Exercises OneWirePort over a Ds2490 adapter whose USB transport is a Ds2490Simulator, so each
 * test can add or remove simulated devices, inject faults and inspect the log of control and bulk
 * transfers the port caused. Bench builds the chain in a fixed order: it opens the adapter,
 * attaches the port to it and to the shared WireTimings, then recovers the adapter. Most tests
 * clear the log after that so only their own transfers are counted. Search tests compare the
 * identities found with the simulator's devices sorted by searchOrder, the order a search that
 * prefers the 0 branch visits them.
 */
#include <QElapsedTimer>
#include <QtTest>
#include <algorithm>

#include "ds2490.h"
#include "ds2490simulator.h"
#include "onewireport.h"
#include "simulatedonewiredevice.h"

using Transfer = Ds2490Simulator::Transfer;

// An adapter on the simulated bus, opened and configured, with one port.
struct Bench
{
    // Members initialise in declaration order, so timings exists before adapter and port receive
    // it. The adapter takes the simulator through a unique_ptr, which leaves sim a borrowed
    // pointer that is valid only while adapter lives.
    explicit Bench(const WireTimings &t = WireTimings())
        : timings(t), sim(new Ds2490Simulator), adapter(std::unique_ptr<UsbTransport>(sim), timings)
    {
        adapter.open(0);
        // attach gets pointers to this Bench's own adapter and timings members, not to the
        // constructor argument.
        port.attach(&adapter, &timings);
        port.recoverAdapter();
    }
    QByteArray identity() const
    {
        // Copies the port's current 8-byte identity so tests can compare it with the simulator's
        // QByteArray identities.
        uint8_t id[8];
        port.identity(id);
        return QByteArray(reinterpret_cast<char *>(id), 8);
    }
    // Returns the control transfers whose value field equals the given request code, in logged
    // order. Tests read a request's parameter from its index field.
    QVector<Transfer> requests(uint16_t value) const
    {
        QVector<Transfer> out;
        for (const Transfer &t : sim->transfers()) {
            if (t.kind == Transfer::Control && t.value == value)
                out << t;
        }
        return out;
    }
    // Returns only the bulk-out transfers, in logged order; their lengths show how block data was
    // split into writes.
    QVector<Transfer> bulkOut() const
    {
        QVector<Transfer> out;
        for (const Transfer &t : sim->transfers()) {
            if (t.kind == Transfer::BulkOut)
                out << t;
        }
        return out;
    }

    WireTimings timings;
    Ds2490Simulator *sim;
    Ds2490 adapter;
    OneWirePort port;
};

// The order of a search that takes the 0 branch first at every
// discrepancy: identities compared bit by bit from bit 0.
static bool searchOrder(const QByteArray &a, const QByteArray &b)
{
    // Bit n sits in byte n/8 at position n%8, so bit 0 is the low bit of the family byte. Example:
    // families 0x01 and 0x33 both have bit 0 set but differ at bit 1 (0 against 1), so 0x01 sorts
    // first. Equal identities return false, which keeps the ordering strict for std::sort.
    for (int n = 0; n < 64; ++n) {
        const int x = (uint8_t(a[n / 8]) >> (n % 8)) & 1;
        const int y = (uint8_t(b[n / 8]) >> (n % 8)) & 1;
        if (x != y)
            return x < y;
    }
    return false;
}

class TestOneWirePort : public QObject
{
    Q_OBJECT

private slots:
    void blockGoesInChunks_data();
    void blockGoesInChunks();
    void blockAboveLimitIsRefusedWithoutTransfer();
    void blockWithResetNeedsPresence();
    void blockExchangesWithDevice();
    void blockTimesOutWhileAdapterStaysBusy();
    void byteExchange();
    void resetSeesPresence();
    void searchFindsEveryDevice_data();
    void searchFindsEveryDevice();
    void searchOfOneDevice();
    void searchOfEmptyBus();
    void alarmSearchFindsNoneHere();
    void badCrcClearsIdentityAndUsesZeroPattern();
    void maskedCrcFamily();
    void searchGivesUpOnBusyAdapter();
    void verifyPresent();
    void speedFollowsModeRequests();
};

// Each row gives a block length and the bulk-out write sizes expected: writes of at most 64 bytes
// with the remainder last, so 130 becomes 64, 64, 2.
void TestOneWirePort::blockGoesInChunks_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("chunks");
    QTest::newRow("1") << 1 << QList<int>{1};
    QTest::newRow("64") << 64 << QList<int>{64};
    QTest::newRow("65") << 65 << QList<int>{64, 1};
    QTest::newRow("130") << 130 << QList<int>{64, 64, 2};
    QTest::newRow("192") << 192 << QList<int>{64, 64, 64};
}

void TestOneWirePort::blockGoesInChunks()
{
    QFETCH(int, length);
    QFETCH(QList<int>, chunks);
    Bench bench;
    // Clearing the log after Bench's setup leaves only the transfers caused by this blockIo.
    bench.sim->clearLog();
    QByteArray data(length, '\0');
    // The distinct byte values i*7+1 (1, 8, 15, ...) make a misplaced or dropped byte show up in
    // the final comparison.
    for (int i = 0; i < length; ++i)
        data[i] = char(i * 7 + 1);
    const QByteArray sent = data;
    QVERIFY(bench.port.blockIo(false, reinterpret_cast<uint8_t *>(data.data()), length));
    // One block request for the whole length; the chunks follow through
    // the bulk-out pipe.
    const QVector<Transfer> requests = bench.requests(Ds2490::BlockIo);
    QCOMPARE(requests.size(), 1);
    // The single request carries the full length in its index, not the chunk size.
    QCOMPARE(int(requests[0].index), length);
    QList<int> written;
    for (const Transfer &t : bench.bulkOut())
        written << t.length;
    QCOMPARE(written, chunks);
    // Nothing on the bus pulls a slot low: every byte comes back as sent.
    QCOMPARE(data.toHex(), sent.toHex());
}

void TestOneWirePort::blockAboveLimitIsRefusedWithoutTransfer()
{
    Bench bench;
    bench.sim->clearLog();
    QByteArray data(193, char(0xFF));
    // 192 bytes, three full chunks, is accepted in blockGoesInChunks. One byte more must be
    // refused before anything reaches the adapter, which a transferCount of 0 confirms.
    QVERIFY(!bench.port.blockIo(false, reinterpret_cast<uint8_t *>(data.data()), 193));
    QCOMPARE(bench.sim->transferCount(), 0);
}

void TestOneWirePort::blockWithResetNeedsPresence()
{
    Bench bench;
    uint8_t byte = 0xCC;
    // With the reset flag set and no device answering, blockIo fails before sending any block
    // request. Adding a key lets the same call succeed.
    QVERIFY(!bench.port.blockIo(true, &byte, 1));
    QVERIFY(bench.requests(Ds2490::BlockIo).isEmpty());
    bench.sim->addKey(0x01, 5);
    QVERIFY(bench.port.blockIo(true, &byte, 1));
}

void TestOneWirePort::blockExchangesWithDevice()
{
    Bench bench;
    const QByteArray id = bench.sim->addKey(0x01, 0x665544332211ull)->identity();
    // Read ROM: the command, then eight read slots.
    QByteArray block = QByteArray::fromHex("33ffffffffffffffff");
    QVERIFY(bench.port.blockIo(true, reinterpret_cast<uint8_t *>(block.data()), block.size()));
    // After the command byte, the eight 0xFF read slots come back holding the key's identity.
    QCOMPARE(block.mid(1).toHex(), id.toHex());
}

void TestOneWirePort::blockTimesOutWhileAdapterStaysBusy()
{
    WireTimings timings;
    timings.blockLimit = 40;
    timings.senseFailPause = 1;
    Bench bench(timings);
    bench.sim->setFault(Ds2490Simulator::Busy, true);
    QByteArray data(10, char(0xFF));
    QElapsedTimer timer;
    timer.start();
    // With the adapter held busy, blockIo must give up. The test expects the failure to take at
    // least the blockLimit of 40 in timer milliseconds and well under a second.
    QVERIFY(!bench.port.blockIo(false, reinterpret_cast<uint8_t *>(data.data()), 10));
    QVERIFY(timer.elapsed() >= 40);
    QVERIFY(timer.elapsed() < 1000);
}

void TestOneWirePort::byteExchange()
{
    Bench bench;
    // With no device, the write succeeds and a read slot comes back 0xFF.
    QVERIFY(bench.port.writeByte(0xA5));
    QCOMPARE(int(bench.port.readByte()), 0xFF);
    bench.sim->addKey(0x01, 0x0102030405ull);
    QVERIFY(bench.port.reset());
    QVERIFY(bench.port.writeByte(0x33));
    QCOMPARE(int(bench.port.readByte()), 0x01); // the family byte of Read ROM
    // Truncated replies from the adapter make reset report failure even with a key present.
    bench.sim->setFault(Ds2490Simulator::ShortPackets, true);
    QVERIFY(bench.port.reset() == false);
}

void TestOneWirePort::resetSeesPresence()
{
    WireTimings timings;
    timings.senseFailPause = 1;
    Bench bench(timings);
    // reset is true only while a device is present and the bus is not shorted. The sequence is
    // false on an empty bus, true after addKey, false while shorted, and false again after the key
    // is removed.
    QVERIFY(!bench.port.reset());
    auto *key = bench.sim->addKey(0x01, 9);
    QVERIFY(bench.port.reset());
    bench.sim->setFault(Ds2490Simulator::ShortedBus, true);
    QVERIFY(!bench.port.reset());
    bench.sim->setFault(Ds2490Simulator::ShortedBus, false);
    bench.sim->removeDevice(key);
    QVERIFY(!bench.port.reset());
}

void TestOneWirePort::searchFindsEveryDevice_data()
{
    QTest::addColumn<QList<quint64>>("serials");
    QTest::addColumn<QList<int>>("families");
    // The rows are: identical serials with different families; serials differing only in their top
    // bit; three close serials 0x10, 0x11 and 0x13; and five mixed families and serials.
    QTest::newRow("two, differing in the family") << QList<quint64>{1, 1} << QList<int>{0x01, 0x33};
    QTest::newRow("two, differing late") << QList<quint64>{0x800000000000ull, 0x000000000000ull}
                                         << QList<int>{0x01, 0x01};
    QTest::newRow("three sharing prefixes") << QList<quint64>{0x10, 0x11, 0x13} << QList<int>{0x01, 0x01, 0x01};
    QTest::newRow("five mixed") << QList<quint64>{0xA1B2C3D4E5F6ull, 0x1, 0xFFFFFFFFFFFFull, 0x123456ull, 0x2}
                                << QList<int>{0x01, 0x3B, 0x33, 0x0C, 0x01};
}

void TestOneWirePort::searchFindsEveryDevice()
{
    QFETCH(QList<quint64>, serials);
    QFETCH(QList<int>, families);
    Bench bench;
    QList<QByteArray> expected;
    for (int i = 0; i < serials.size(); ++i)
        expected << bench.sim->addKey(uint8_t(families[i]), serials[i])->identity();
    // The expected list is in the search's visiting order, so the comparison also checks the order
    // in which devices are found.
    std::sort(expected.begin(), expected.end(), searchOrder);

    QList<QByteArray> found;
    bool more = bench.port.searchFirst(true, false);
    // The cap of 20 ends the loop if searchNext never reports false, so QCOMPARE shows the repeats
    // instead of the test hanging.
    while (more && found.size() < 20) {
        found << bench.identity();
        more = bench.port.searchNext(true, false);
    }
    QCOMPARE(found, expected);
    // The search has ended and its state is clear for the next one.
    QVERIFY(!bench.port.lastDevice());
    QCOMPARE(bench.port.lastDiscrepancy(), 0);
    // A fresh searchFirst after the end starts over and finds the first device again.
    QVERIFY(bench.port.searchFirst(true, false));
    QCOMPARE(bench.identity(), expected.first());
}

void TestOneWirePort::searchOfOneDevice()
{
    Bench bench;
    const QByteArray id = bench.sim->addKey(0x01, 0xABCDEFull)->identity();
    QVERIFY(bench.port.searchFirst(true, false));
    QCOMPARE(bench.identity(), id);
    // lastDevice is set as soon as the only device is found. The following searchNext returns
    // false and clears both lastDevice and lastDiscrepancy.
    QVERIFY(bench.port.lastDevice());
    QVERIFY(!bench.port.searchNext(true, false));
    QVERIFY(!bench.port.lastDevice());
    QCOMPARE(bench.port.lastDiscrepancy(), 0);
}

void TestOneWirePort::searchOfEmptyBus()
{
    Bench bench;
    QVERIFY(!bench.port.searchFirst(true, false));
    // An empty bus fails searchFirst without any SearchAccess request being sent.
    QVERIFY(bench.requests(Ds2490::SearchAccess).isEmpty());
}

void TestOneWirePort::alarmSearchFindsNoneHere()
{
    Bench bench;
    bench.sim->addKey(0x01, 3);
    bench.sim->clearLog();
    // An alarm search (second argument true) finds nothing with this key. It sends exactly one
    // SearchAccess request, whose index the test pins at 0x01EC.
    QVERIFY(!bench.port.searchFirst(true, true));
    const QVector<Transfer> search = bench.requests(Ds2490::SearchAccess);
    QCOMPARE(search.size(), 1);
    QCOMPARE(int(search[0].index), 0x01EC);
}

void TestOneWirePort::badCrcClearsIdentityAndUsesZeroPattern()
{
    Bench bench;
    QByteArray broken = SimulatedOneWireDevice::makeIdentity(0x01, 0x4455);
    // Flipping bits of byte 7 makes the identity fail the port's CRC check.
    broken[7] = char(broken[7] ^ 0x5A);
    bench.sim->addDevice(std::make_unique<SimulatedOneWireDevice>(broken));
    // A device whose identity fails the check is not reported. The identity is zeroed,
    // lastDiscrepancy becomes 0xFF and lastDevice stays false.
    QVERIFY(!bench.port.searchFirst(true, false));
    QCOMPARE(bench.identity(), QByteArray(8, '\0'));
    QCOMPARE(bench.port.lastDiscrepancy(), 0xFF);
    QVERIFY(!bench.port.lastDevice());

    bench.sim->clearLog();
    // The search that follows sends one bulk-out write: the eight zero bytes of the cleared
    // identity.
    QVERIFY(!bench.port.searchNext(true, false));
    const QVector<Transfer> written = bench.bulkOut();
    QCOMPARE(written.size(), 1);
    QCOMPARE(written[0].data, QByteArray(8, '\0'));
}

void TestOneWirePort::maskedCrcFamily()
{
    // This family's CRC takes 0x7F in place of byte 1.
    QByteArray masked = QByteArray::fromHex("1c2a0102030405");
    QByteArray forCrc = masked;
    forCrc[1] = char(0x7F);
    masked.append(char(SimulatedOneWireDevice::crc8(forCrc)));
    // plain is the same seven bytes with an ordinary CRC over them, and the port must refuse it
    // for family 0x1C.
    QByteArray plain = masked.left(7);
    plain.append(char(SimulatedOneWireDevice::crc8(plain)));

    Bench accepted;
    accepted.sim->addDevice(std::make_unique<SimulatedOneWireDevice>(masked));
    QVERIFY(accepted.port.searchFirst(true, false));
    QCOMPARE(accepted.identity(), masked);

    Bench refused;
    refused.sim->addDevice(std::make_unique<SimulatedOneWireDevice>(plain));
    QVERIFY(!refused.port.searchFirst(true, false));
}

void TestOneWirePort::searchGivesUpOnBusyAdapter()
{
    WireTimings timings;
    // The search limit is shortened to 60 with polling every 5. The adapter is reset while still
    // healthy and then held busy, so searchFirst without reset must time out after at least 60 ms.
    timings.searchLimit = 60;
    timings.searchPoll = 5;
    timings.senseFailPause = 1;
    Bench bench(timings);
    bench.sim->addKey(0x01, 1);
    QVERIFY(bench.port.reset());
    bench.sim->setFault(Ds2490Simulator::Busy, true);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!bench.port.searchFirst(false, false));
    QVERIFY(timer.elapsed() >= 60);
    QVERIFY(timer.elapsed() < 1000);
}

void TestOneWirePort::verifyPresent()
{
    Bench bench;
    auto *key = bench.sim->addKey(0x33, 0x0A0B0C0Dull);
    auto *other = bench.sim->addKey(0x01, 0x0A0B0C0Dull);
    // key and other share a serial but differ in family, so verifyPresent must match the whole
    // identity. It fails once key is removed, even though other remains.
    bench.port.setIdentity(reinterpret_cast<const uint8_t *>(key->identity().constData()));
    QVERIFY(bench.port.verifyPresent(false));
    bench.sim->removeDevice(key);
    QVERIFY(!bench.port.verifyPresent(false));
    bench.sim->removeDevice(other);
    QVERIFY(!bench.port.verifyPresent(false));
}

void TestOneWirePort::speedFollowsModeRequests()
{
    Bench bench;
    // setSpeed returns the speed actually in effect, and the simulator confirms the bus switched
    // to overdrive.
    QCOMPARE(bench.port.setSpeed(OneWirePort::Overdrive), int(OneWirePort::Overdrive));
    QVERIFY(bench.sim->overdrive());
    bench.sim->clearLog();
    QVERIFY(!bench.port.reset());
    // A reset in overdrive is logged as a WireReset request with index 2. value(0) yields a
    // default transfer if none was logged, so the comparison fails instead of crashing.
    QCOMPARE(int(bench.requests(Ds2490::WireReset).value(0).index), 2);
    QCOMPARE(bench.port.setSpeed(OneWirePort::Normal), int(OneWirePort::Normal));
    QVERIFY(!bench.sim->overdrive());
    bench.sim->failNextTransfers(1);
    // When the next transfer fails, setSpeed leaves the speed at Normal and returns that.
    QCOMPARE(bench.port.setSpeed(OneWirePort::Overdrive), int(OneWirePort::Normal));
}

QTEST_APPLESS_MAIN(TestOneWirePort)
#include "tst_onewireport.moc"
