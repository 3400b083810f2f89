/*
 * Runs the DS2490 adapter driver, and the KeyReader built on it, against Ds2490Simulator, which
 * records every USB transfer it is given. Each test creates the simulator on the heap and hands it
 * to a KeyReader or Ds2490 through a unique_ptr, but keeps the raw pointer to add keys, inject
 * faults and read the transfer log. describe turns that log into short strings so a whole transfer
 * sequence can be compared in one QCOMPARE. ConfigureSequence is the expected run of configure
 * transfers, both after open and after recovery. The tests cover name parsing, enumeration limits,
 * open and close results, line sensing under simulated faults, and recovery after failed
 * transfers.
 */
#include <QtTest>

#include "ds2490.h"
#include "boundedkeycall.h"
#include "ds2490simulator.h"
#include "keyreader.h"
#include "onewireport.h"

using Transfer = Ds2490Simulator::Transfer;
using namespace std::chrono_literals;

// A compact text form of the log: "c01:084b:0001" for a request, "s" for a
// status read, "w8" / "r8" for bulk transfers; "!" marks a failed one.
static QStringList describe(const QVector<Transfer> &log)
{
    QStringList out;
    for (const Transfer &t : log) {
        QString s;
        // Each Transfer kind maps to one text form. For a control transfer the request is printed
        // as two hex digits, and the value and index as four each.
        switch (t.kind) {
        case Transfer::Control:
            s = QString::asprintf("c%02x:%04x:%04x", t.request, t.value, t.index);
            break;
        case Transfer::Status:
            s = QStringLiteral("s");
            break;
        case Transfer::BulkOut:
            s = QStringLiteral("w%1").arg(t.length);
            break;
        case Transfer::BulkIn:
            s = QStringLiteral("r%1").arg(t.length);
            break;
        }
        // A failed transfer stays in the log with a trailing "!", so an expected sequence can say
        // exactly which request failed, as in "c01:084b:0002!".
        out << (t.ok ? s : s + QLatin1Char('!'));
    }
    return out;
}

// Four control requests and then one status read. openConfiguresAndResets expects this as the
// prefix of the log after open. recoveryAfterFailedTransfer expects it as the whole recovery that
// follows a failed reset.
static const QStringList ConfigureSequence = {"c00:0000:0000", "c01:0013:0000", "c01:001b:0040", "c02:0000:0001", "s"};

class TestDs2490 : public QObject
{
    Q_OBJECT

private slots:
    void numberFromName_data();
    void numberFromName();
    void enumerationCounts_data();
    void enumerationCounts();
    void openConfiguresAndResets();
    void openOutOfRangeTouchesNothing();
    void openWithoutAdapterFails();
    void openPicksTheNumberedAdapter();
    void secondOpenIsRefusedAndFirstStaysUsable();
    void openFailsCleanlyWhenConfigureFails();
    void closeResults_data();
    void closeResults();
    void senseLine_data();
    void senseLine();
    void shortStatusPacketIsAFailure();
    void recoveryAfterFailedTransfer();
    void stopPullupWaitsForTheAdapter();
};

// The rows fix the accepted form: "DS2490-" in upper or lower case, followed by one to three
// decimal digits. Four digits, no digits, letters, another adapter name or a missing dash all give
// -1.
void TestDs2490::numberFromName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("zero") << QByteArray("DS2490-0") << 0;
    QTest::newRow("lower case") << QByteArray("ds2490-7") << 7;
    QTest::newRow("ten") << QByteArray("DS2490-10") << 10;
    QTest::newRow("three digits") << QByteArray("DS2490-123") << 123;
    QTest::newRow("four digits") << QByteArray("DS2490-1234") << -1;
    QTest::newRow("no number") << QByteArray("DS2490-") << -1;
    QTest::newRow("letters") << QByteArray("DS2490-x") << -1;
    QTest::newRow("other adapter") << QByteArray("DS2480-1") << -1;
    QTest::newRow("no dash") << QByteArray("DS24901") << -1;
}

void TestDs2490::numberFromName()
{
    QFETCH(QByteArray, name);
    QFETCH(int, number);
    // numberFromName takes a C string, so the row's bytes are passed through constData.
    QCOMPARE(Ds2490::numberFromName(name.constData()), number);
}

void TestDs2490::enumerationCounts_data()
{
    QTest::addColumn<int>("present");
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("two") << 2 << 2;
    // With 60 adapters present, enumerate reports 49. Enumeration stops at its table size instead
    // of counting every device.
    QTest::newRow("table limit") << 60 << 49;
}

void TestDs2490::enumerationCounts()
{
    QFETCH(int, present);
    QFETCH(int, expected);
    // The reader owns the simulator from the next line on. sim stays usable only as long as reader
    // lives.
    auto *sim = new Ds2490Simulator;
    sim->setAdapterCount(present);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.enumerate(), expected);
}

void TestDs2490::openConfiguresAndResets()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    // On success open returns the port number it opened, as open(1) returning 1 shows later. On
    // failure it returns -1.
    QCOMPARE(reader.open(0), 0);
    QCOMPARE(sim->openedNumber(), 0);
    // Configure (reset, pull-up and pulse durations, pulse enable, sense),
    // then a first bus reset at normal speed with its sense.
    QCOMPARE(describe(sim->transfers()), (ConfigureSequence + QStringList{"c01:084b:0001", "s"}));
}

void TestDs2490::openOutOfRangeTouchesNothing()
{
    auto *sim = new Ds2490Simulator;
    sim->setAdapterCount(12);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    // Port 11 is refused even though 12 adapters are present. An all-ones number, which open takes
    // as unsigned, is refused too. Neither attempt makes any USB transfer or leaves the simulator
    // open.
    QCOMPARE(reader.open(11), -1);
    QCOMPARE(reader.open(0xFFFFFFFFu), -1);
    QCOMPARE(sim->transferCount(), 0);
    QVERIFY(!sim->isOpen());
}

void TestDs2490::openWithoutAdapterFails()
{
    auto *sim = new Ds2490Simulator;
    sim->setAdapterCount(0);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), -1);
    QVERIFY(!sim->isOpen());
}

void TestDs2490::openPicksTheNumberedAdapter()
{
    auto *sim = new Ds2490Simulator;
    sim->setAdapterCount(2);
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.enumerate(), 2);
    QCOMPARE(reader.open(1), 1);
    QCOMPARE(sim->openedNumber(), 1);
    QCOMPARE(reader.close(1), 0);
    // After the close, port 2 lies beyond the two adapters present, so open fails and nothing is
    // left open.
    QCOMPARE(reader.open(2), -1);
    QVERIFY(!sim->isOpen());
}

void TestDs2490::secondOpenIsRefusedAndFirstStaysUsable()
{
    auto *sim = new Ds2490Simulator;
    sim->setAdapterCount(2);
    const QByteArray key = sim->addKey(0x01, 0x0000A1B2C3D4ull)->identity();
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    // Clearing the log here means transferCount below counts only what the refused opens did.
    sim->clearLog();
    // While port 0 is held, every further open is refused, whether it names the same port or
    // another one. No transfer is made, and openedNumber stays at 0.
    QCOMPARE(reader.open(0), -1);
    QCOMPARE(reader.open(1), -1);
    QCOMPARE(reader.open(0), -1);
    QCOMPARE(sim->transferCount(), 0);
    QCOMPARE(sim->openedNumber(), 0);

    uint8_t rom[8] = {};
    // The first open still works after the refusals: callWithin bounds a blocking read to 2000 ms,
    // and the read returns the key.
    QCOMPARE(callWithin(reader, 2000ms, [&] { return reader.readBlocking(0, rom); }), 0);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(rom), 8).toHex(), key.toHex());

    QCOMPARE(reader.close(0), 0);
    QVERIFY(!sim->isOpen());
    // Once port 0 is closed, a different adapter can be opened.
    QCOMPARE(reader.open(1), 1);
}

void TestDs2490::openFailsCleanlyWhenConfigureFails()
{
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    // Only the first configure transfer fails. open returns -1 and leaves the simulator closed,
    // and the next open starts from scratch and succeeds.
    sim->failNextTransfers(1);
    QCOMPARE(reader.open(0), -1);
    QVERIFY(!sim->isOpen());
    QCOMPARE(reader.open(0), 0);
}

void TestDs2490::closeResults_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("result");
    QTest::newRow("open port") << 0 << 0;
    // close returns 0 for the open port and 4 for a negative or out-of-range port. After a 4, the
    // adapter stays open.
    QTest::newRow("negative") << -1 << 4;
    QTest::newRow("beyond the ports") << 11 << 4;
}

void TestDs2490::closeResults()
{
    QFETCH(int, port);
    QFETCH(int, result);
    auto *sim = new Ds2490Simulator;
    KeyReader reader{std::unique_ptr<UsbTransport>(sim)};
    QCOMPARE(reader.open(0), 0);
    QCOMPARE(reader.close(port), result);
    // The simulator is still open exactly when close reported an error.
    QCOMPARE(sim->isOpen(), result != 0);
}

void TestDs2490::senseLine_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("sensed");
    QTest::addColumn<bool>("presence");
    // sensed is what senseLine returns, and presence is checked only when it is true. A shorted
    // bus or pending commands make senseLine fail. A missing presence pulse still senses, but
    // reports no device.
    QTest::newRow("empty bus") << false << 0 << true << false;
    QTest::newRow("device") << true << 0 << true << true;
    QTest::newRow("short despite a device") << true << int(Ds2490Simulator::ShortedBus) << false << false;
    QTest::newRow("no presence pulse") << true << int(Ds2490Simulator::NoPresence) << true << false;
    QTest::newRow("commands pending") << true << int(Ds2490Simulator::Busy) << false << false;
}

void TestDs2490::senseLine()
{
    QFETCH(bool, device);
    QFETCH(int, fault);
    QFETCH(bool, sensed);
    QFETCH(bool, presence);
    auto *sim = new Ds2490Simulator;
    const WireTimings timings;
    Ds2490 adapter(std::unique_ptr<UsbTransport>(sim), timings);
    QVERIFY(adapter.open(0));
    // The arrival's device-detect result byte must not count as a failure.
    if (device)
        sim->addKey(0x01, 42);
    if (fault)
        sim->setFault(Ds2490Simulator::Fault(fault), true);
    // The bus reset is issued before sensing, so the status senseLine reads reflects this row's
    // device and fault.
    QVERIFY(adapter.control(Ds2490::Communication, Ds2490::WireReset, 1));
    bool seen = false;
    // vpp starts as true, so the check below proves that senseLine wrote false into it.
    bool vpp = true;
    QCOMPARE(adapter.senseLine(&seen, &vpp), sensed);
    if (sensed) {
        QCOMPARE(seen, presence);
        QVERIFY(!vpp);
    }
}

void TestDs2490::shortStatusPacketIsAFailure()
{
    auto *sim = new Ds2490Simulator;
    const WireTimings timings;
    Ds2490 adapter(std::unique_ptr<UsbTransport>(sim), timings);
    QVERIFY(adapter.open(0));
    sim->setFault(Ds2490Simulator::ShortPackets, true);
    Ds2490Status status;
    // With ShortPackets, a status packet shorter than a full one counts as a failure in both
    // readStatus and senseLine.
    QVERIFY(!adapter.readStatus(&status));
    bool presence = false;
    bool vpp = false;
    QVERIFY(!adapter.senseLine(&presence, &vpp));
}

void TestDs2490::recoveryAfterFailedTransfer()
{
    auto *sim = new Ds2490Simulator;
    sim->addKey(0x01, 7);
    WireTimings timings;
    // senseFailPause is cut to 1 to keep the recovery path short in this test.
    timings.senseFailPause = 1;
    Ds2490 adapter(std::unique_ptr<UsbTransport>(sim), timings);
    QVERIFY(adapter.open(0));
    OneWirePort port;
    port.attach(&adapter, &timings);
    // The port is first brought to a known state. setSpeed returns the speed it has set, so
    // Overdrive is in force before the failure.
    QVERIFY(port.recoverAdapter());
    QCOMPARE(port.setSpeed(OneWirePort::Overdrive), int(OneWirePort::Overdrive));

    sim->clearLog();
    // Only the reset request fails. The log then shows the adapter configured again without any
    // further call from the test.
    sim->failNextTransfers(1);
    QVERIFY(!port.reset());
    // The failed reset request, then the adapter configured again; the port
    // is back at normal speed.
    QCOMPARE(describe(sim->transfers()), (QStringList{"c01:084b:0002!"} + ConfigureSequence));
    QCOMPARE(port.speed(), int(OneWirePort::Normal));
    QVERIFY(port.reset());

    // A failed bulk read in a byte exchange recovers the same way.
    sim->clearLog();
    // Two transfers fail: the exchange request and the first configure request of the recovery.
    // Nothing follows them in the log, yet the next reset succeeds.
    sim->failNextTransfers(2);
    uint8_t in = 0;
    QVERIFY(!port.byteIo(0x33, &in));
    QCOMPARE(describe(sim->transfers()), (QStringList{"c01:0053:0033!", "c00:0000:0000!"}));
    QVERIFY(port.reset());
}

void TestDs2490::stopPullupWaitsForTheAdapter()
{
    auto *sim = new Ds2490Simulator;
    WireTimings timings;
    // stopPullupLimit bounds how long stopPullup waits on the adapter.
    timings.stopPullupLimit = 50;
    Ds2490 adapter(std::unique_ptr<UsbTransport>(sim), timings);
    QVERIFY(adapter.open(0));
    QVERIFY(adapter.stopPullup());
    // Two control requests, a status read and one more control request. The status read lies
    // between the requests that stop the pull-up and the last one.
    QCOMPARE(describe(sim->transfers()), (QStringList{"c00:0003:0000", "c00:0002:0000", "s", "c02:0000:0000"}));
    sim->failNextTransfers(1);
    // If the first transfer fails, stopPullup returns false.
    QVERIFY(!adapter.stopPullup());
}

// The tests use no Qt event loop or application object, so the appless main is enough.
QTEST_APPLESS_MAIN(TestDs2490)
#include "tst_ds2490.moc"
