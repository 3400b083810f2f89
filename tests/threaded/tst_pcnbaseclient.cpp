#include <QtTest>

#include "core/controller.h"
#include "logcapture.h"
#include "manualclock.h"
#include "protocols/ademco_protocol.h"
#include "protocols/surgard_protocol.h"
#include "threaded/pcndebugclient.h"

// A transport that records what the sender hands over and takes or refuses
// lines as told; the sending logic under test is the real one.
class RecordingLink : public PcnBaseClient
{
    Q_OBJECT
public:
    explicit RecordingLink(Controller *controller) : PcnBaseClient(controller) {}
    ~RecordingLink() override { stop(); }

    bool accepts = true;
    QList<QByteArray> sent;
    int stops = 0;

protected:
    bool startImpl() override { return true; }
    bool sendImpl(const QByteArray &line) override
    {
        if (!accepts)
            return false;
        sent.append(line);
        return true;
    }
    void stopImpl() override { ++stops; }
};

// The station sender: one line in flight, re-sending, NAK, link tests,
// stop/restart without loss, and the debug link. The clock is stepped by
// hand and the queue is polled by hand, so every interval is exact.
class TestPcnBaseClient : public QObject
{
    Q_OBJECT

private:
    void setUpController(Controller &controller, int protocolType)
    {
        for (int type : {4, 7})
            controller.protocols.insert(type, new PROTO_PCN::ADEMCO_Protocol(type, &controller));
        for (int type : {3, 5, 6})
            controller.protocols.insert(type, new PROTO_PCN::SURGARD_Protocol(type, &controller));
        controller.pcnProtocolType = quint8(protocolType - 3);
    }
    static PcnBaseClient::Intervals manualTicks()
    {
        PcnBaseClient::Intervals intervals;
        intervals.tickMs = 3600 * 1000; // the test polls by hand
        return intervals;
    }
    static const QByteArray ack() { return QByteArray(1, 0x06); }
    static const QByteArray nak() { return QByteArray(1, 0x15); }

private slots:
    void oneLineInFlightUntilAck();
    void resendAfterInterval();
    void nakResendsAtOnce();
    void badAnswers_data();
    void badAnswers();
    void unexpectedDataWhileIdle();
    void strayAnswersWarnedOnceAMinute();
    void refusedLineRetriedAfterInterval();
    void contactIdSendsNoLinkTest();
    void surgardLinkTest();
    void refusedLinkTestRetriedNextTick();
    void stopPutsLineBackAtHead();
    void stopDropsLinkTest();
    void fullQueueDropsOldestAcrossRestart();
    void startTwiceWarns();
    void debugLinkShowsAndAcknowledges();
    void runningLinkDestroyedWithController();
};

void TestPcnBaseClient::oneLineInFlightUntilAck()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    controller.enqueuePcnMessage("L2\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    QVERIFY(link.isRunning());

    link.pollPcnQueue();
    QCOMPARE(link.sent, QList<QByteArray>{"L1\r"});
    QCOMPARE(controller.pcnQueueSize(), 1);
    clock.advanceMs(1000);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 1); // L2 waits behind L1
    link.receivedData(ack());
    QVERIFY(link.pendingLine().isEmpty());
    link.pollPcnQueue();
    QCOMPARE(link.sent, (QList<QByteArray>{"L1\r", "L2\r"}));
    QCOMPARE(controller.pcnQueueSize(), 0);
}

void TestPcnBaseClient::resendAfterInterval()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    clock.advanceMs(3000);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 1); // exactly 3000 ms is not yet due
    clock.advanceMs(1);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 2);
    for (int i = 0; i < 5; ++i) {
        clock.advanceMs(3001);
        link.pollPcnQueue();
    }
    QCOMPARE(link.sent.size(), 7); // no limit on re-sending
    for (const QByteArray &line : qAsConst(link.sent))
        QCOMPARE(line, QByteArray("L1\r"));
}

void TestPcnBaseClient::nakResendsAtOnce()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 3);
    controller.enqueuePcnMessage("L1\x14");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    clock.advanceMs(2000);
    link.receivedData(nak());
    QCOMPARE(link.sent.size(), 2);
    // The re-send interval counts again from the NAK's re-send.
    clock.advanceMs(2000);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 2);
    clock.advanceMs(1001);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 3);
    link.receivedData(ack());
    QVERIFY(link.pendingLine().isEmpty());
}

void TestPcnBaseClient::badAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("hex");
    QTest::newRow("two acks") << QByteArray::fromHex("0606") << "0606";
    QTest::newRow("ack and letter") << QByteArray::fromHex("0641") << "0641";
    QTest::newRow("garbage") << QByteArray("hello") << "68656c6c6f";
}

void TestPcnBaseClient::badAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, hex);
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Неверный ответ-подтверждение от ПЦН: " + hex));
    link.receivedData(answer);
    QCOMPARE(link.pendingLine(), QByteArray("L1\r"));
    QCOMPARE(link.sent.size(), 1);
    clock.advanceMs(3001);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 2);
}

void TestPcnBaseClient::unexpectedDataWhileIdle()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    controller.enqueuePcnMessage("L2\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    link.receivedData(ack());
    // A second (late) acknowledgement before the next tick took a line.
    QTest::ignoreMessage(QtWarningMsg, "Получены неожиданные данные от ПЦН: 06");
    link.receivedData(ack());
    link.pollPcnQueue();
    QCOMPARE(link.pendingLine(), QByteArray("L2\r"));
}

void TestPcnBaseClient::strayAnswersWarnedOnceAMinute()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    LogCapture log;
    // A station that keeps sending stray bytes, while idle and while a line
    // waits: one warning, the rest counted.
    for (int i = 0; i < 100; ++i)
        link.receivedData(QByteArray("Z"));
    link.pollPcnQueue();
    for (int i = 0; i < 100; ++i)
        link.receivedData(QByteArray("Z"));
    QCOMPARE(log.lines(), QStringList{QStringLiteral("Получены неожиданные данные от ПЦН: 5a")});
    clock.advanceMs(60000);
    link.receivedData(QByteArray("Y"));
    QCOMPARE(log.lines().last(),
             QStringLiteral("Неверный ответ-подтверждение от ПЦН: 59 (не записано таких предупреждений: 199)"));
    // Answers still do their work.
    link.receivedData(ack());
    QVERIFY(link.pendingLine().isEmpty());
    QCOMPARE(log.lines().size(), 2);
}

void TestPcnBaseClient::refusedLineRetriedAfterInterval()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.accepts = false;
    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.pendingLine(), QByteArray("L1\r"));
    link.accepts = true;
    clock.advanceMs(1000);
    link.pollPcnQueue();
    QVERIFY(link.sent.isEmpty());
    clock.advanceMs(2001);
    link.pollPcnQueue();
    QCOMPARE(link.sent, QList<QByteArray>{"L1\r"});
}

void TestPcnBaseClient::contactIdSendsNoLinkTest()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 7);
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    for (int i = 0; i < 10; ++i) {
        link.pollPcnQueue();
        clock.advanceMs(30001);
    }
    QVERIFY(link.sent.isEmpty());
    QVERIFY(link.pendingLine().isEmpty());
}

void TestPcnBaseClient::surgardLinkTest()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 5);
    const QByteArray linkTest = PROTO_PCN::SURGARD_Protocol::linkTestLine();
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();

    link.pollPcnQueue(); // first tick after start: a link test at once
    QCOMPARE(link.sent, QList<QByteArray>{linkTest});
    // A line that arrives meanwhile waits for the link test's acknowledgement.
    controller.enqueuePcnMessage("EV\x14");
    clock.advanceMs(100);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 1);
    link.receivedData(ack());
    link.pollPcnQueue();
    QCOMPARE(link.sent.last(), QByteArray("EV\x14"));
    link.receivedData(ack());

    // The next link test comes only after 30000 ms without a transmission.
    clock.advanceMs(30000);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 2);
    clock.advanceMs(1);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 3);
    QCOMPARE(link.sent.last(), linkTest);
    // Unacknowledged, it is re-sent like any line.
    clock.advanceMs(3001);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 4);
    QCOMPARE(link.sent.last(), linkTest);
}

void TestPcnBaseClient::refusedLinkTestRetriedNextTick()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 3);
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.accepts = false;
    link.start();
    link.pollPcnQueue();
    QVERIFY(!link.pendingLine().isEmpty());
    link.accepts = true;
    clock.advanceMs(20);
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 1);
}

void TestPcnBaseClient::stopPutsLineBackAtHead()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    controller.enqueuePcnMessage("L1\r");
    controller.enqueuePcnMessage("L2\r");
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.pendingLine(), QByteArray("L1\r"));

    link.stop();
    QCOMPARE(link.stops, 1);
    QVERIFY(link.pendingLine().isEmpty());
    QCOMPARE(controller.pcnQueue, (QList<QByteArray>{"L1\r", "L2\r"}));

    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.sent.last(), QByteArray("L1\r"));
}

void TestPcnBaseClient::fullQueueDropsOldestAcrossRestart()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 4);
    for (int i = 0; i <= Controller::MaxPcnQueue; ++i)
        QVERIFY(controller.enqueuePcnMessage("L" + QByteArray::number(i)));
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.pendingLine(), QByteArray("L0"));

    // A long station outage: new lines keep coming into a full queue.
    LogCapture log;
    const QString dropped = QStringLiteral("Очередь сообщений ПЦН переполнена, удалено сообщений:");
    for (int i = 1; i <= 10; ++i)
        QVERIFY(controller.enqueuePcnMessage("N" + QByteArray::number(i)));
    QCOMPARE(controller.pcnQueueSize(), Controller::MaxPcnQueue + 1);
    QCOMPARE(controller.pcnQueue.first(), QByteArray("L10"));

    // The link restarts; the line that was in flight is the oldest of all,
    // so it is the one that gives way, never the newest event.
    link.stop();
    link.start();
    QCOMPARE(controller.pcnQueueSize(), Controller::MaxPcnQueue + 1);
    QCOMPARE(controller.pcnQueue.first(), QByteArray("L10"));
    QCOMPARE(controller.pcnQueue.last(), QByteArray("N10"));

    // One warning at the first drop, the rest counted for a minute.
    QCOMPARE(log.count(dropped), 1);
    QCOMPARE(log.countEqual(dropped + QStringLiteral(" 1")), 1);
    clock.advanceMs(59999);
    link.pollPcnQueue();
    QCOMPARE(log.count(dropped), 1);
    clock.advanceMs(1);
    link.receivedData(ack());
    link.pollPcnQueue();
    QCOMPARE(log.count(dropped), 2);
    QCOMPARE(log.countEqual(dropped + QStringLiteral(" 9")), 1);
    // Nothing more dropped: nothing more said.
    clock.advanceMs(120000);
    link.receivedData(ack());
    link.pollPcnQueue();
    QCOMPARE(log.count(dropped), 2);

    // The station gone for good: nothing is taken any more, yet drops are
    // still reported once a minute as new events push the oldest out.
    link.stop();
    for (int i = 0; i <= Controller::MaxPcnQueue; ++i)
        controller.enqueuePcnMessage("M" + QByteArray::number(i));
    QCOMPARE(log.count(dropped), 3);
    clock.advanceMs(60000);
    controller.enqueuePcnMessage("Z");
    QCOMPARE(log.count(dropped), 4);
}

void TestPcnBaseClient::stopDropsLinkTest()
{
    ManualClock clock;
    Controller controller;
    setUpController(controller, 6);
    RecordingLink link(&controller);
    link.setIntervals(manualTicks());
    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.pendingLine(), PROTO_PCN::SURGARD_Protocol::linkTestLine());
    link.stop();
    QCOMPARE(controller.pcnQueueSize(), 0);
    // After a restart the first idle tick makes a link test again.
    link.start();
    link.pollPcnQueue();
    QCOMPARE(link.sent.size(), 2);
}

void TestPcnBaseClient::startTwiceWarns()
{
    Controller controller;
    setUpController(controller, 4);
    RecordingLink link(&controller);
    link.stop(); // stopped: nothing happens
    QCOMPARE(link.stops, 0);
    link.start();
    QTest::ignoreMessage(QtWarningMsg, "Попытка запуска уже запущенного клиента ПЦН RecordingLink");
    link.start();
    QVERIFY(link.isRunning());
}

void TestPcnBaseClient::debugLinkShowsAndAcknowledges()
{
    Controller controller;
    setUpController(controller, 4);
    QList<QByteArray> lines;
    QVector<PcnMessageStruct> events(3);
    for (int i = 0; i < 3; ++i) {
        events[i].account = quint32(1234 + i);
        events[i].qualifier = 1;
        events[i].eventCode = 130;
        events[i].group = 2;
        events[i].zone = 5;
        controller.pcnProtocol()->encodeEvent(events[i], &lines);
    }
    for (const QByteArray &line : qAsConst(lines))
        controller.enqueuePcnMessage(line);

    PcnDebugClient link(&controller);
    QSignalSpy shown(&controller, &Controller::logEvent);
    PcnBaseClient::Intervals intervals;
    intervals.tickMs = 5;
    link.setIntervals(intervals);
    link.start();
    QVERIFY(link.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 2000);
    QCOMPARE(shown.at(0).at(0).toString(), QStringLiteral("[LF]11 1234 18 E130 02 C005[CR]"));
    QCOMPARE(shown.at(2).at(0).toString(), QStringLiteral("[LF]11 1236 18 E130 02 C005[CR]"));
    QCOMPARE(controller.pcnQueueSize(), 0);
    QVERIFY(link.pendingLine().isEmpty());

    // With a Surgard encoder the idle link test is shown and acknowledged too.
    controller.protocols.insert(3, new PROTO_PCN::SURGARD_Protocol(3, &controller));
    controller.pcnProtocolType = 0;
    link.stop();
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 4, 2000);
    QCOMPARE(shown.at(3).at(0).toString(), QStringLiteral("1011           @    [DC4]"));
}

void TestPcnBaseClient::runningLinkDestroyedWithController()
{
    // The link stops as the Controller's children go and must not touch the
    // half-destroyed Controller (sanitizers watch this).
    auto *controller = new Controller;
    setUpController(*controller, 4);
    controller->enqueuePcnMessage("L1\r");
    auto *link = new RecordingLink(controller);
    link->setIntervals(manualTicks());
    link->start();
    link->pollPcnQueue();
    QCOMPARE(link->sent.size(), 1);
    delete controller;
}

QTEST_GUILESS_MAIN(TestPcnBaseClient)
#include "tst_pcnbaseclient.moc"
