/*
 * Runs the threaded serial station link against a station on the master side of a pseudo-terminal,
 * in real time. setUp registers the Ademco and Surgard encoders and picks the protocol and port;
 * configure shortens the intervals and port timings so that re-sending, port checks and reopening
 * all happen within a test's timeouts. The worker runs in its own thread, so results are awaited
 * with the QTRY macros or the station's waits rather than checked at once.
 */
#include <QtTest>

#include <memory>

#include "core/controller.h"
#include "logcapture.h"
#include "protocols/ademco_protocol.h"
#include "protocols/surgard_protocol.h"
#include "ptystation.h"
#include "queuedcallcounter.h"
#include "threaded/pcnthreadedserialclient.h"
#include "threaded/stationanswerfilter.h"

using Answer = StationLineRecorder::Answer;

// The station link over a serial port, against a station on the master side
// of a pseudo-terminal pair.
class TestPcnSerialClient : public QObject
{
    Q_OBJECT

private:
    // Both the re-send interval given to the link and the unit for waits that prove no re-send
    // happened.
    static const int ResendMs = 150;

    void setUp(Controller &controller, int protocolType, const QString &port)
    {
        for (int type : {4, 7})
            controller.protocols.insert(type, new PROTO_PCN::ADEMCO_Protocol(type, &controller));
        for (int type : {3, 5, 6})
            controller.protocols.insert(type, new PROTO_PCN::SURGARD_Protocol(type, &controller));
        // The type is stored offset by 3: types 3 to 7 become 0 to 4, so type 4 is stored as 1.
        controller.pcnProtocolType = quint8(protocolType - 3);
        controller.comPort = port;
    }
    // A 5 ms tick takes queued lines almost at once; the 60000 ms link test interval keeps link
    // tests out of these short tests, so the station sees only event lines.
    static void configure(PcnThreadedSerialClient &link)
    {
        PcnBaseClient::Intervals intervals;
        intervals.tickMs = 5;
        intervals.resendMs = ResendMs;
        intervals.linkTestMs = 60000;
        link.setIntervals(intervals);
        PcnSerialClientWorker::Timings timings;
        timings.openDelayMs = 1;
        timings.checkIntervalMs = 30;
        timings.reopenDelayMs = 100;
        link.setTimings(timings);
    }
    // Encodes one event with the current encoder and returns its first line, or an empty array if
    // the encoder gave none; the same account always yields the same line, so tests can compare
    // received lines with it.
    static QByteArray line(Controller &controller, quint32 account)
    {
        PcnMessageStruct event;
        event.account = account;
        event.qualifier = 1;
        event.eventCode = 602;
        QList<QByteArray> out;
        controller.pcnProtocol()->encodeEvent(event, &out);
        return out.value(0);
    }
    // A prefix match, so messages with a suffix still count. The log is not cleared between tests,
    // so lines from earlier tests count as well.
    bool logged(const QString &prefix) const { return log->countStarting(prefix) > 0; }

    // Log lines of every thread, for messages the worker writes in its own thread.
    std::unique_ptr<LogCapture> log;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void portSettings_data();
    void portSettings();
    void settingsShownAsThePortHoldsThem();
    void lineExchange();
    void silenceAndNak();
    void vanishedDeviceIsReopened();
    void missingPortNeverOpens();
    void stopDuringReopenDelay();
    void junkStaysInTheWorker();
};

void TestPcnSerialClient::initTestCase()
{
    log.reset(new LogCapture(LogCapture::PassOn));
}

void TestPcnSerialClient::cleanupTestCase()
{
    log.reset();
}

void TestPcnSerialClient::portSettings_data()
{
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("dataBits");
    // Setting 1 is the only one with one stop bit; settings 5 to 7 give that many data bits; 9 and
    // 255 fall back to no parity, two stop bits and 8 data bits.
    QTest::newRow("0") << 0 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
    QTest::newRow("1") << 1 << int(QSerialPort::OddParity) << int(QSerialPort::OneStop) << int(QSerialPort::Data8);
    QTest::newRow("2") << 2 << int(QSerialPort::EvenParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
    QTest::newRow("3") << 3 << int(QSerialPort::MarkParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
    QTest::newRow("4") << 4 << int(QSerialPort::SpaceParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
    QTest::newRow("5") << 5 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data5);
    QTest::newRow("6") << 6 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data6);
    QTest::newRow("7") << 7 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data7);
    QTest::newRow("9") << 9 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
    QTest::newRow("255") << 255 << int(QSerialPort::NoParity) << int(QSerialPort::TwoStop) << int(QSerialPort::Data8);
}

void TestPcnSerialClient::portSettings()
{
    // One setting value run through all three mappings.
    QFETCH(int, setting);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, dataBits);
    QCOMPARE(int(PcnSerialClientWorker::parityFromSetting(quint8(setting))), parity);
    QCOMPARE(int(PcnSerialClientWorker::stopBitsFromSetting(quint8(setting))), stopBits);
    QCOMPARE(int(PcnSerialClientWorker::dataBitsFromSetting(quint8(setting))), dataBits);
}

void TestPcnSerialClient::settingsShownAsThePortHoldsThem()
{
    PtyStation station;
    QVERIFY(station.open());
    Controller controller;
    setUp(controller, 4, station.portPath());
    controller.comBaudRate = 9600;
    // The log shows QSerialPort enum values, where OddParity is 3 and TwoStop is 2.
    controller.comParity = 1;      // odd, shown as 3
    controller.comBits = 7;
    controller.comStopBits = 0;    // two
    PcnThreadedSerialClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(
        logged("Используются параметры COM порта: BaudRate=9600 Parity=3 DataBits=7 StopBits=2"), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 2000);
}

void TestPcnSerialClient::lineExchange()
{
    PtyStation station;
    QVERIFY(station.open());
    Controller controller;
    // Type 6 is a Surgard encoder, whose lines end in 0x14, as the check below shows.
    setUp(controller, 6, station.portPath());
    const QList<QByteArray> lines{line(controller, 1), line(controller, 2), line(controller, 3)};
    for (const QByteArray &l : lines)
        controller.enqueuePcnMessage(l);
    PcnThreadedSerialClient link(&controller);
    configure(link);
    QVERIFY(!link.isConnected());
    link.start();
    // With one line in flight, the third line arrives only after the station has answered the
    // first two.
    QVERIFY(station.waitForLines(3));
    QCOMPARE(station.lines(), lines);
    QCOMPARE(station.lines().at(0), QByteArray("5011 1800000001E60200000\x14"));
    QTRY_VERIFY(link.pendingLine().isEmpty());
    // Two re-send intervals after the last answer, the count must still be three: acknowledged
    // lines are never sent again.
    QTest::qWait(ResendMs * 2);
    QCOMPARE(station.lineCount(), 3);
    link.stop();
    QVERIFY(!link.isConnected());
}

void TestPcnSerialClient::silenceAndNak()
{
    PtyStation station;
    QVERIFY(station.open());
    // With no answer the link re-sends after ResendMs, so two receipts are the first send and one
    // re-send.
    station.setAnswer(Answer::Silence);
    Controller controller;
    setUp(controller, 4, station.portPath());
    controller.enqueuePcnMessage(line(controller, 8));
    PcnThreadedSerialClient link(&controller);
    configure(link);
    link.start();
    QVERIFY(station.waitForLines(2));
    station.queueAnswers({Answer::Nak});
    station.setAnswer(Answer::Ack);
    QVERIFY(station.waitForLines(4));
    // Every receipt, whether re-sent after silence or after the NAK, is the same line.
    for (const QByteArray &l : station.lines())
        QCOMPARE(l, line(controller, 8));
    QTRY_VERIFY(link.pendingLine().isEmpty());
}

void TestPcnSerialClient::vanishedDeviceIsReopened()
{
    PtyStation station;
    QVERIFY(station.open());
    Controller controller;
    setUp(controller, 4, station.portPath());
    PcnThreadedSerialClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 2000);

    // The link notices the lost device at a port check (every 30 ms here); the line queued
    // meanwhile is delivered once the device is back and the 100 ms reopen delay has passed.
    station.hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(!link.isConnected(), 2000);
    controller.enqueuePcnMessage(line(controller, 77));
    QVERIFY(station.replug());
    QVERIFY(station.waitForLines(1, 3000));
    QCOMPARE(station.lines().at(0), line(controller, 77));
    QVERIFY(link.isConnected());
}

void TestPcnSerialClient::missingPortNeverOpens()
{
    Controller controller;
    // No such device: opening fails every time, so the taken line stays in flight and stop puts it
    // back into the queue.
    setUp(controller, 4, QStringLiteral("None"));
    controller.enqueuePcnMessage(line(controller, 1));
    PcnThreadedSerialClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(logged("ERROR: ошибка открытия COM порта DEVICE None"), 2000);
    QTest::qWait(300);
    QVERIFY(!link.isConnected());
    QCOMPARE(link.pendingLine(), line(controller, 1)); // waits in flight
    link.stop();
    QCOMPARE(controller.pcnQueueSize(), 1);
}

void TestPcnSerialClient::stopDuringReopenDelay()
{
    PtyStation station;
    QVERIFY(station.open());
    Controller controller;
    setUp(controller, 4, station.portPath());
    PcnThreadedSerialClient link(&controller);
    // Default intervals and a one-minute reopen delay: after the hang-up the port is not reopened
    // within the test, so the reconnection below can come only from stop and start.
    PcnSerialClientWorker::Timings timings;
    timings.checkIntervalMs = 20;
    timings.reopenDelayMs = 60000;
    link.setTimings(timings);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 2000);
    station.hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(!link.isConnected(), 2000);
    QVERIFY(station.replug());
    QTest::qWait(100); // the reopening is now due in a minute
    QVERIFY(!link.isConnected());
    link.stop();
    // A new start opens the port right away.
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 2000);
}

void TestPcnSerialClient::junkStaysInTheWorker()
{
    PtyStation station;
    QVERIFY(station.open());
    Controller controller;
    setUp(controller, 4, station.portPath());
    PcnThreadedSerialClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 3000);
    // Counts the calls queued to the link that wait for this thread; cleared log so that only
    // warnings from the junk stream are counted.
    QueuedCallCounter queued(&link);
    log->clear();

    // A station streaming junk while this thread takes none of its queued
    // calls: only reads that happen to be one byte go on to the sender (a
    // busy machine splits writes anywhere), and no more of them wait for
    // this thread than the link admits, however long the stream. The log
    // gets one warning, not one per read (the sender warns once too).
    const QByteArray junk(1024, 'Z');
    // About 300 KB in 1 KB writes, 2 ms apart, while this thread sleeps and runs none of its
    // queued calls.
    for (int i = 0; i < 300; ++i) {
        station.send(junk);
        QThread::msleep(2);
    }
    // The sleep lets the worker drain the port while this thread still runs no queued calls; qWait
    // then runs this thread's event loop.
    QThread::msleep(500); // the worker reads the rest
    QTest::qWait(200);
    QVERIFY2(queued.calls <= StationAnswerFilter::MaxQueuedAnswers,
             qPrintable(QString::number(queued.calls)));
    const int warnings = log->countStarting(QStringLiteral("Получены неожиданные данные от ПЦН:"));
    // One warning from the worker, plus at most one from the sender if some read happened to be a
    // single byte.
    QVERIFY2(warnings >= 1 && warnings <= 2, qPrintable(QString::number(warnings)));

    // Answers still get through.
    controller.enqueuePcnMessage(line(controller, 9));
    QVERIFY(station.waitForLines(1));
    QTRY_VERIFY_WITH_TIMEOUT(link.pendingLine().isEmpty(), 3000);
}

QTEST_GUILESS_MAIN(TestPcnSerialClient)
#include "tst_pcnserialclient.moc"
