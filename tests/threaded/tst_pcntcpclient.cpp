/*
 * Drives PcnThreadedTcpClient against a StationSimulator on loopback and checks delivery,
 * acknowledgement, re-sending, link tests, silence handling and reconnection through the station's
 * recorded lines, send times and connection counts. Each test builds a Controller and calls setUp
 * to register the protocol objects and point the controller at the simulator's port. It then calls
 * configure to hand the shortened intervals to the link, and only after that starts it. Lines
 * enter through the controller's queue; the link holds one at a time as pendingLine until an
 * answer clears it. Timing checks compare recorded gaps with the configured intervals, mostly with
 * 20 ms of slack.
 */
#include <QtTest>

#include "core/controller.h"
#include "logcapture.h"
#include "protocols/ademco_protocol.h"
#include "protocols/surgard_protocol.h"
#include "queuedcallcounter.h"
#include "stationsimulator.h"
#include "threaded/pcnthreadedtcpclient.h"
#include "threaded/stationanswerfilter.h"

using Answer = StationLineRecorder::Answer;

// The station link over TCP against a local station simulator, with every
// interval shortened: re-send 300 ms, link test 400 ms, reconnect 200 ms.
class TestPcnTcpClient : public QObject
{
    Q_OBJECT

private:
    // Handed to the link by configure and reused below as the bounds that the timing checks
    // compare recorded gaps against.
    static const int ResendMs = 300;
    static const int LinkTestMs = 400;
    static const int ReconnectMs = 200;

    // Registers Ademco objects under types 4 and 7 and Surgard under 3, 5 and 6, and stores the
    // chosen type minus 3 as pcnProtocolType, so 4 becomes 1 and 3 becomes 0. It must run before
    // configure, which reads the m_silenceMs stored here, and before contactIdLine, which encodes
    // through controller.pcnProtocol().
    void setUp(Controller &controller, int protocolType, quint16 port, int silenceMs = 5000)
    {
        for (int type : {4, 7})
            controller.protocols.insert(type, new PROTO_PCN::ADEMCO_Protocol(type, &controller));
        for (int type : {3, 5, 6})
            controller.protocols.insert(type, new PROTO_PCN::SURGARD_Protocol(type, &controller));
        controller.pcnProtocolType = quint8(protocolType - 3);
        controller.tcpRemoteIP = QHostAddress(QHostAddress::LocalHost);
        controller.tcpRemotePort = port;
        m_silenceMs = silenceMs;
    }
    // Copies the short intervals and the silence timeout chosen in setUp into the link; every test
    // calls it before start.
    void configure(PcnThreadedTcpClient &link)
    {
        PcnBaseClient::Intervals intervals;
        intervals.tickMs = 5;
        intervals.resendMs = ResendMs;
        intervals.linkTestMs = LinkTestMs;
        link.setIntervals(intervals);
        PcnTcpClientWorker::Timings timings;
        timings.connectDelayMs = 10;
        timings.reconnectDelayMs = ReconnectMs;
        timings.checkIntervalMs = 20;
        timings.silenceTimeoutMs = m_silenceMs;
        link.setTimings(timings);
    }
    // Encodes one fixed event (qualifier 1, code 130, group 1, zone 3) for the given account with
    // the controller's protocol and returns the first line produced. QList::value gives an empty
    // array if the encoder produced none. Tests compare station lines with fresh calls for the
    // same account.
    static QByteArray contactIdLine(Controller &controller, quint32 account)
    {
        PcnMessageStruct event;
        event.account = account;
        event.qualifier = 1;
        event.eventCode = 130;
        event.group = 1;
        event.zone = 3;
        QList<QByteArray> out;
        controller.pcnProtocol()->encodeEvent(event, &out);
        return out.value(0);
    }

    // The default of 5000 ms keeps the silence reset out of tests that pass no shorter value to
    // setUp.
    int m_silenceMs = 5000;

private slots:
    void ackLetsNextLineGo();
    void silenceResends();
    void nakResendsAtOnce();
    void surgardLinkTestsWhenIdle();
    void quietContactIdLinkIsKept();
    void silentStationIsReset();
    void reconnectAfterStationCloses();
    void noLineLostAcrossRestart();
    void stationAppearsLater();
    void garbageFromStation();
    void junkStaysInTheWorker();
};

void TestPcnTcpClient::ackLetsNextLineGo()
{
    StationSimulator station;
    QVERIFY(station.listen());
    Controller controller;
    setUp(controller, 4, station.port());
    // Lines are queued before the link exists, so they wait in the controller until start.
    const QList<QByteArray> lines{contactIdLine(controller, 1), contactIdLine(controller, 2),
                                  contactIdLine(controller, 3)};
    for (const QByteArray &line : lines)
        controller.enqueuePcnMessage(line);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    QVERIFY(!link.isConnected());
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 3000);
    QVERIFY(station.waitForLines(3));
    // All three arrive, in queue order.
    QCOMPARE(station.lines(), lines);
    // Pins the type 4 encoding for account 1: the account shows as 0001, the group as 01 and the
    // zone as 003.
    QCOMPARE(station.lines().at(0), QByteArray("\n11 0001 18 E130 01 C003\r"));
    // pendingLine empties once the last answer is taken; waiting two re-send intervals after that
    // gives any stray re-send time to show.
    QTRY_VERIFY(link.pendingLine().isEmpty());
    QTest::qWait(ResendMs * 2);
    QCOMPARE(station.lineCount(), 3); // nothing re-sent once acknowledged
    link.stop();
    QVERIFY(!link.isConnected());
}

void TestPcnTcpClient::silenceResends()
{
    StationSimulator station;
    QVERIFY(station.listen());
    // The silent station never answers, so the account 10 line stays pending and account 11 waits
    // behind it.
    station.setAnswer(Answer::Silence);
    Controller controller;
    setUp(controller, 7, station.port());
    controller.enqueuePcnMessage(contactIdLine(controller, 10));
    controller.enqueuePcnMessage(contactIdLine(controller, 11));
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QVERIFY(station.waitForLines(3));
    const QList<qint64> times = station.lineTimes();
    QVERIFY2(times.at(1) - times.at(0) >= ResendMs - 20, "re-sent too early");
    QVERIFY2(times.at(2) - times.at(1) >= ResendMs - 20, "re-sent too early");
    QCOMPARE(station.lines().at(2), contactIdLine(controller, 10));
    // Once answers resume, the test expects five lines in all, with account 11 last, after the
    // account 10 line is finally acknowledged.
    station.setAnswer(Answer::Ack);
    QVERIFY(station.waitForLines(5));
    QCOMPARE(station.lines().last(), contactIdLine(controller, 11));
}

void TestPcnTcpClient::nakResendsAtOnce()
{
    StationSimulator station;
    QVERIFY(station.listen());
    // Only the first answer is queued as a NAK; the pendingLine check at the end shows the repeat
    // was then accepted.
    station.queueAnswers({Answer::Nak});
    Controller controller;
    setUp(controller, 4, station.port());
    controller.enqueuePcnMessage(contactIdLine(controller, 7));
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QVERIFY(station.waitForLines(2));
    const QList<qint64> times = station.lineTimes();
    // The repeat must come well inside the re-send interval, under 200 ms rather than 300 ms, and
    // carry the same bytes.
    QVERIFY2(times.at(1) - times.at(0) < ResendMs - 100, "NAK did not re-send at once");
    QCOMPARE(station.lines().at(0), station.lines().at(1));
    QTRY_VERIFY(link.pendingLine().isEmpty());
}

void TestPcnTcpClient::surgardLinkTestsWhenIdle()
{
    StationSimulator station;
    QVERIFY(station.listen());
    Controller controller;
    // Type 3 with nothing queued, so every line comes from the link itself; the 1500 ms silence
    // timeout is set above the waits, and one accepted connection shows no reset happened.
    setUp(controller, 3, station.port(), 1500);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QVERIFY(station.waitForLines(3, 5000));
    const QByteArray linkTest = PROTO_PCN::SURGARD_Protocol::linkTestLine();
    QCOMPARE(station.lines().at(0), linkTest);
    QCOMPARE(station.lines().at(2), linkTest);
    const QList<qint64> times = station.lineTimes();
    QVERIFY2(times.at(2) - times.at(1) >= LinkTestMs - 20, "link test too early");
    QCOMPARE(station.acceptedConnections(), 1);
}

void TestPcnTcpClient::quietContactIdLinkIsKept()
{
    // No link test draws answers from a ContactID station; its silence is
    // normal and must not tear the link down.
    StationSimulator station;
    QVERIFY(station.listen());
    Controller controller;
    // The 100 ms silence timeout passes six times over during the 600 ms wait below, yet the link
    // must stay up with no reconnect and no line sent.
    setUp(controller, 4, station.port(), 100);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 3000);
    QTest::qWait(600);
    QVERIFY(link.isConnected());
    QCOMPARE(station.acceptedConnections(), 1);
    QCOMPARE(station.lineCount(), 0);
}

void TestPcnTcpClient::silentStationIsReset()
{
    StationSimulator station;
    QVERIFY(station.listen());
    station.setAnswer(Answer::Silence);
    Controller controller;
    // Type 5 with a 300 ms silence timeout, against a station that never answers.
    setUp(controller, 5, station.port(), 300);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    // ignoreMessage also fails the test if this warning is never logged, so the reset has to log
    // it.
    QTest::ignoreMessage(QtWarningMsg, "Сервер ПЦН не отвечает слишком долго. Попытка переподключения...");
    link.start();
    // A second accepted connection shows the link closed and connected again.
    QVERIFY(station.waitForConnections(2, 3000));
    // The unacknowledged link test goes out again on the new connection.
    station.setAnswer(Answer::Ack);
    QTRY_VERIFY_WITH_TIMEOUT(link.pendingLine().isEmpty(), 3000);
}

void TestPcnTcpClient::reconnectAfterStationCloses()
{
    StationSimulator station;
    QVERIFY(station.listen());
    Controller controller;
    setUp(controller, 4, station.port());
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 3000);

    // Times the outage from the moment the station closes its sockets.
    QElapsedTimer outage;
    outage.start();
    station.closeConnections();
    QTRY_VERIFY_WITH_TIMEOUT(!link.isConnected(), 2000);
    // Queued while the link is down, this line must be the first one seen on the new connection.
    controller.enqueuePcnMessage(contactIdLine(controller, 42));
    QVERIFY(station.waitForConnections(2, 3000));
    // The new connection must come no sooner than the 200 ms reconnect delay, less 20 ms slack.
    QVERIFY2(outage.elapsed() >= ReconnectMs - 20, "reconnected before the delay");
    QVERIFY(station.waitForLines(1, 3000));
    QCOMPARE(station.lines().at(0), contactIdLine(controller, 42));
}

void TestPcnTcpClient::noLineLostAcrossRestart()
{
    StationSimulator station;
    QVERIFY(station.listen());
    // Silence keeps the first line unacknowledged and in flight at the moment the link stops.
    station.setAnswer(Answer::Silence);
    Controller controller;
    setUp(controller, 4, station.port());
    const QByteArray first = contactIdLine(controller, 1);
    const QByteArray second = contactIdLine(controller, 2);
    controller.enqueuePcnMessage(first);
    controller.enqueuePcnMessage(second);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QVERIFY(station.waitForLines(1));

    link.stop();
    // stop puts the line in flight back at the head of the controller's queue, ahead of the
    // second, so neither is lost and order holds.
    QCOMPARE(controller.pcnQueue, (QList<QByteArray>{first, second}));
    station.setAnswer(Answer::Ack);
    // Clearing the record lets the check below see only what the restarted link sends.
    station.clearLines();
    link.start();
    QVERIFY(station.waitForLines(2, 3000));
    QCOMPARE(station.lines(), (QList<QByteArray>{first, second}));
    QTRY_COMPARE(controller.pcnQueueSize(), 0);
}

void TestPcnTcpClient::stationAppearsLater()
{
    // A listener opened and closed at once yields a port that was free and now refuses
    // connections; the station reopens it later.
    quint16 port = 0;
    {
        StationSimulator probe;
        QVERIFY(probe.listen());
        port = probe.port();
    }
    Controller controller;
    setUp(controller, 4, port);
    controller.enqueuePcnMessage(contactIdLine(controller, 5));
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QTest::qWait(ReconnectMs + 100); // refused at least once
    QVERIFY(!link.isConnected());
    QCOMPARE(controller.pcnQueueSize(), 0); // taken and kept in flight

    StationSimulator station;
    // Listening on the same port lets a later reconnect succeed, and the line held in flight goes
    // out.
    QVERIFY(station.listen(port));
    QVERIFY(station.waitForLines(1, 3000));
    QCOMPARE(station.lines().at(0), contactIdLine(controller, 5));
}

void TestPcnTcpClient::garbageFromStation()
{
    StationSimulator station;
    QVERIFY(station.listen());
    station.setAnswer(Answer::Garbage);
    // Two ACK control bytes given as one answer.
    station.setGarbage(QByteArray("\x06\x06", 2));
    Controller controller;
    setUp(controller, 4, station.port());
    controller.enqueuePcnMessage(contactIdLine(controller, 9));
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    // A doubled acknowledgement is no acknowledgement: the line goes out again.
    QVERIFY(station.waitForLines(2, 3000));
    QVERIFY(!link.pendingLine().isEmpty());
    // Unsolicited junk in bulk: logged, no effect on the line in flight.
    station.send(QByteArray(64 * 1024, 'Z'));
    station.setAnswer(Answer::Ack);
    QTRY_VERIFY_WITH_TIMEOUT(link.pendingLine().isEmpty(), 3000);
    // The link stays connected through the bulk junk and clears the line on the real
    // acknowledgement.
    QVERIFY(link.isConnected());
}

void TestPcnTcpClient::junkStaysInTheWorker()
{
    StationSimulator station;
    QVERIFY(station.listen());
    Controller controller;
    setUp(controller, 4, station.port());
    const QByteArray line = contactIdLine(controller, 9);
    PcnThreadedTcpClient link(&controller);
    configure(link);
    link.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.isConnected(), 3000);
    // Capture starts only after connecting, so connection messages are not counted.
    LogCapture log(LogCapture::PassOn);
    // Its calls count is held below to at most StationAnswerFilter::MaxQueuedAnswers, and later to
    // at least one.
    QueuedCallCounter queued(&link);

    // A station streaming junk while this thread takes none of its queued
    // calls: only reads that happen to be one byte go on to the sender (a
    // busy machine splits writes anywhere), and no more of them wait for
    // this thread than the link admits, however long the stream. The log
    // gets one warning, not one per read (the sender warns once too).
    const QByteArray junk(16 * 1024, 'Z');
    // 400 sends of 16 KiB, 6400 KiB in all; QThread::msleep blocks this thread, so its event loop
    // runs no queued call while the stream lasts.
    for (int i = 0; i < 400; ++i) {
        station.send(junk);
        QVERIFY(station.waitForBytesWritten(3000));
        QThread::msleep(1);
    }
    // msleep still blocks, letting the worker drain the socket; qWait then runs the event loop so
    // that queued calls are delivered and counted.
    QThread::msleep(500); // the worker reads the rest
    QTest::qWait(200);
    QVERIFY2(queued.calls <= StationAnswerFilter::MaxQueuedAnswers,
             qPrintable(QString::number(queued.calls)));
    const int warnings = log.countStarting(QStringLiteral("Получены неожиданные данные от ПЦН:"));
    // One or two warnings are allowed, never one per read of the stream.
    QVERIFY2(warnings >= 1 && warnings <= 2, qPrintable(QString::number(warnings)));

    // Answers still get through.
    controller.enqueuePcnMessage(line);
    QVERIFY(station.waitForLines(1, 3000));
    QTRY_VERIFY_WITH_TIMEOUT(link.pendingLine().isEmpty(), 3000);
    // The station's answer to the line reached this side through a queued call.
    QVERIFY(queued.calls >= 1);
}

QTEST_GUILESS_MAIN(TestPcnTcpClient)
#include "tst_pcntcpclient.moc"
