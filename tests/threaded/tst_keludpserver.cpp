/*
 * Drives the threaded UDP server end to end over loopback. Each test builds a Controller with two
 * protocol objects backed by a device registry, starts a KelThreadedServer whose worker runs in
 * its own thread, and plays devices with DeviceSimulator sockets. Incoming datagrams reach the
 * GuardLayer slot as batches. Outgoing batches go the other way: the test emits the GuardLayer
 * signal and the worker sends each record to its address. init() builds everything before each
 * test; cleanup() deletes the Controller first, which stops the server before the guard, simulator
 * and manual clock go.
 */
#include <QtTest>

#include <QMutex>
#include <QRandomGenerator>
#include <QNetworkDatagram>
#include <QSemaphore>
#include <QUdpSocket>

#include <memory>

#include "core/controller.h"
#include "core/kelclock.h"
#include "devicesimulator.h"
#include "fakedeviceregistry.h"
#include "logcapture.h"
#include "manualclock.h"
#include "protocols/ko_protocol.h"
#include "protocols/uo_protocol.h"
#include "threaded/kelthreadedserver.h"
#include "threaded/keludpserverworker.h"

namespace {

// Shared by init(), which gives it to the controller as the group device key, and by the group
// frame test, which builds and parses frames with it.
const QByteArray Key = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
// Both codes are registered in init(); deviceMessage() always uses DeviceCode, and GroupCode is
// the code of the group-frame test.
const quint32 DeviceCode = 5000;
const quint32 GroupCode = 32768;

// Binding port 0 makes the kernel pick an unused port. The probe socket closes on return, which
// leaves the port free for the server to bind.
quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress);
    return probe.localPort();
}

// Stands in for the guard logic: the signal and slot the worker connects by name.
class GuardLayer : public QObject
{
    Q_OBJECT

public:
    // One entry per delivery from the worker, in arrival order; arrivals holds the matching time
    // in ms read from clock.
    QList<QVector<UooMsgStruct>> batches;
    QList<qint64> arrivals;
    QElapsedTimer clock;

    // Sums the sizes of all batches, so tests can wait for a record count however the records were
    // grouped.
    int records() const
    {
        int n = 0;
        for (const auto &b : batches)
            n += b.size();
        return n;
    }

signals:
    // Emitted by tests with a batch and a protocol type; the worker connects to it by name, and
    // the type picks the protocol object that encodes the replies.
    void sendUooMessages(QVector<UooMsgStruct> batch, int type);

public slots:
    // Each call appends one batch and its arrival time; tests count the batches to see how
    // datagrams were grouped by the flush.
    void rcvDataFromDevices(QVector<UooMsgStruct> batch)
    {
        batches.append(batch);
        arrivals.append(clock.elapsed());
    }
};

// The exchangeId matches the one init() registers for DeviceCode, so the message is accepted; the
// counter lets tests check arrival order.
SimDeviceMessage deviceMessage(quint16 counter)
{
    SimDeviceMessage m;
    m.code = DeviceCode;
    m.exchangeId = 0x01020304;
    m.deviceCounter = counter;
    m.type = 0x06;
    return m;
}

} // namespace

// Each private slot is one test; init() and cleanup() wrap every one of them with a fresh
// Controller, server, guard and simulator.
class TestKelUdpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void burstBecomesOneOrderedBatch();
    void batchesFollowTheFlushInterval();
    void unknownDatagramsAreCountedAndDropped();
    void heldBackRejectionTextsReportedAfterTheFlood();
    void repliesGoToEachSender();
    void groupBatchIsOneFrameToFirstRecord();
    void statisticsArePerSecondAverages();
    void silenceRestartsTheServer_data();
    void silenceRestartsTheServer();
    void busyPortIsBoundOnceFreed();
    void stopWhileRebindIsDue();
    void restartAndSecondStart();
    void garbageNeverStallsTheWorker();
    void floodPastCapacityIsCountedAndLogged();
    void largePassGoesOutWholeAndInOrder();

private:
    void startServer();
    bool waitBound();
    // Counts captured log lines equal to the whole text, across all threads.
    int logCount(const QString &text) const { return log->countEqual(text); }

    // Log lines of every thread, for the texts the server writes.
    std::unique_ptr<LogCapture> log;

    // Rebuilt by init() for each test. cleanup() deletes the controller, which ends the server,
    // and then only nulls server without deleting it.
    Controller *controller = nullptr;
    KelThreadedServer *server = nullptr;
    GuardLayer *guard = nullptr;
    // Kept across tests and cleared in init(); the protocols read devices through it, and
    // rejection texts are collected in it.
    FakeDeviceRegistry registry;
    DeviceSimulator *device = nullptr;
    // A clock the test moves; it outlives the worker, as cleanup() stops the
    // server before dropping it.
    std::unique_ptr<ManualClock> manualClock;
    // Chosen by freePort() in init() and handed to the server through controller->udpRcvPort.
    quint16 port = 0;
};

void TestKelUdpServer::initTestCase()
{
    // One capture for the whole run; init() clears it before every test so counts start from zero.
    log.reset(new LogCapture);
}

void TestKelUdpServer::cleanupTestCase()
{
    log.reset();
}

void TestKelUdpServer::init()
{
    log->clear();
    registry.clear();
    // The two full entries carry the exchange ids that the test messages and group frames use;
    // GroupCode + 1 is added with the default fields.
    registry.addDevice(DeviceCode, FakeDevice{true, 0x01020304, 0, true});
    registry.addDevice(GroupCode, FakeDevice{true, 0x0a0b0c0d, 0, true});
    registry.addDevice(GroupCode + 1);

    controller = new Controller;
    port = freePort();
    controller->udpRcvPort = port;
    controller->groupDeviceKey = Key;
    // Protocol type 1 is UO and type 2 is KO. Tests pick one by the int they pass with
    // sendUooMessages, and a type with no entry, such as 5, sends nothing.
    auto *uo = new PROTO_UOO::UO_Protocol(controller);
    auto *ko = new PROTO_KO::KO_Protocol(controller);
    uo->setDataProvider(&registry);
    ko->setDataProvider(&registry);
    controller->protocols.insert(1, uo);
    controller->protocols.insert(2, ko);

    // The guard's clock starts here, so arrival times are measured from the start of the test.
    guard = new GuardLayer;
    guard->clock.start();
    server = new KelThreadedServer(controller);
    server->setGuardLayer(guard);
    // Short intervals keep the tests fast: silence is checked every 20 ms, statistics are reported
    // every 250 ms (hence the x4 in the statistics test), and a failed bind is retried every 100
    // ms.
    KelUdpServerWorker::Intervals intervals;
    intervals.silenceCheckMs = 20;
    intervals.statisticsMs = 250;
    intervals.rebindMs = 100;
    server->setIntervals(intervals);

    // Each test gets its own simulator socket, so replies from earlier tests cannot show up in
    // received().
    device = new DeviceSimulator;
    QVERIFY(device->open());
}

void TestKelUdpServer::cleanup()
{
    // Setting KEL_TEST_LOG prints every captured line of the test that has just run.
    if (qEnvironmentVariableIsSet("KEL_TEST_LOG")) {
        for (const QString &line : log->lines())
            fprintf(stderr, "  log: %s\n", qPrintable(line));
    }
    delete controller;      // stops the server and ends its thread
    controller = nullptr;
    server = nullptr;
    // The guard and the device go only after the controller, whose deletion stops the worker that
    // delivers into the guard.
    delete guard;
    delete device;
    // The manual clock is dropped once the server is gone, and the global clock is reset so later
    // tests do not read a freed clock.
    manualClock.reset();
    KelClock::setCurrent(nullptr);
}

void TestKelUdpServer::startServer()
{
    server->start();
}

bool TestKelUdpServer::waitBound()
{
    // Polls the worker's static bound flag every 5 ms for up to 3 s and returns its final state.
    QDeadlineTimer deadline(3000);
    while (!KelUdpServerWorker::isBound() && !deadline.hasExpired())
        QTest::qWait(5);
    return KelUdpServerWorker::isBound();
}

void TestKelUdpServer::burstBecomesOneOrderedBatch()
{
    startServer();
    QVERIFY(waitBound());
    QVERIFY(!KelUdpServerWorker::isServerValid());   // the Controller is not running
    QCOMPARE(logCount(QStringLiteral("OK: UDP сервер открыл порт %1").arg(port)), 1);

    // Counters 1 to 5 in send order; the checks below expect them back in the same order.
    for (quint16 i = 1; i <= 5; ++i)
        QVERIFY(device->send(DeviceSimulator::buildDatagram(deviceMessage(i)), port));
    // Waits up to 2 s until all five records have reached the guard.
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 5, 2000);
    // Five datagrams sent within a millisecond straddle at most one flush.
    QVERIFY(guard->batches.size() <= 2);
    // expected runs across batch borders, so order is checked over the whole delivery and not per
    // batch. Each record also carries the sender's loopback address and port.
    int expected = 1;
    for (const auto &batch : qAsConst(guard->batches)) {
        for (const UooMsgStruct &m : batch) {
            QCOMPARE(int(m.deviceCounter), expected++);
            QCOMPARE(m.code, DeviceCode);
            QCOMPARE(m.ipv4, DeviceSimulator::loopbackIpv4());
            QCOMPARE(m.port, device->localPort());
        }
    }
    // After 200 ms of quiet the batch count must not grow, so an idle flush emits nothing.
    const int batches = guard->batches.size();
    QTest::qWait(200);
    QCOMPARE(guard->batches.size(), batches);       // no datagrams, no batch
}

void TestKelUdpServer::batchesFollowTheFlushInterval()
{
    startServer();
    QVERIFY(waitBound());
    // Emission times taken in the worker's thread, free of the GUI side's jitter.
    QMutex mutex;
    QList<qint64> emitted;
    QElapsedTimer clock;
    clock.start();
    // DirectConnection runs the lambda in the worker's thread at the moment of emission, hence the
    // mutex around emitted.
    connect(server->udpWorker(), &KelUdpServerWorker::newDataFromDevices, server->udpWorker(),
            [&](const QVector<UooMsgStruct> &) {
                QMutexLocker lock(&mutex);
                emitted.append(clock.elapsed());
            }, Qt::DirectConnection);
    // 40 datagrams 10 ms apart span about 400 ms, enough for several flushes.
    for (quint16 i = 0; i < 40; ++i) {
        device->send(DeviceSimulator::buildDatagram(deviceMessage(i)), port);
        QTest::qWait(10);
    }
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 40, 2000);
    QMutexLocker lock(&mutex);
    // Allows 3 to 12 emissions. averageGap is the first-to-last span over the number of gaps: for
    // example 9 emissions over 400 ms give 50 ms, which passes the 40 ms minimum.
    QVERIFY2(emitted.size() >= 3 && emitted.size() <= 12, qPrintable(QString::number(emitted.size())));
    const qint64 averageGap = (emitted.last() - emitted.first()) / (emitted.size() - 1);
    QVERIFY2(averageGap >= 40, qPrintable(QString::number(averageGap)));
    // Each emission reached the guard as exactly one batch, none merged or lost.
    QCOMPARE(guard->batches.size(), emitted.size());
}

void TestKelUdpServer::unknownDatagramsAreCountedAndDropped()
{
    startServer();
    QVERIFY(waitBound());
    KelUdpServerWorker *worker = server->udpWorker();
    // Three malformed datagrams: short text, 28 zero bytes and an empty one. Each is counted as
    // received and as dropped.
    device->send(QByteArray("hello"), port);
    device->send(QByteArray(28, '\0'), port);
    device->send(QByteArray(), port);
    QTRY_COMPARE_WITH_TIMEOUT(worker->receivedDatagrams(), quint64(3), 2000);
    QCOMPARE(worker->droppedDatagrams(), quint64(3));
    // An unregistered device is parsed but yields nothing.
    SimDeviceMessage stranger = deviceMessage(1);
    stranger.code = 999;
    device->send(DeviceSimulator::buildDatagram(stranger), port);
    QTRY_COMPARE_WITH_TIMEOUT(worker->receivedDatagrams(), quint64(4), 2000);
    // Waits past a flush: code 999 is not in the registry, so no batch may arrive.
    QTest::qWait(120);
    QCOMPARE(guard->batches.size(), 0);
}

void TestKelUdpServer::heldBackRejectionTextsReportedAfterTheFlood()
{
    // A manual clock, so the rejection minute ends only when the test advances it.
    manualClock.reset(new ManualClock);
    ManualClock &manual = *manualClock;
    // Protocol 2 shares protocol 1's rejection limit, so all texts count against one budget per
    // minute.
    controller->protocol(2)->shareRejectionLimit(controller->protocol(1));
    startServer();
    QVERIFY(waitBound());
    KelUdpServerWorker *worker = server->udpWorker();
    // 61 unregistered codes reach their 31st rejection: 60 texts in the
    // minute, the last one held back.
    const int codes = RejectionTextLimit::TextsPerMinute + 1;
    for (int code = 0; code < codes; ++code) {
        SimDeviceMessage stranger = deviceMessage(1);
        stranger.code = 900000 + quint32(code);
        const QByteArray datagram = DeviceSimulator::buildDatagram(stranger);
        for (int i = 0; i < 31; ++i)
            QVERIFY(device->send(datagram, port));
        // Every tenth code, and at the last one, the test waits until all datagrams so far were
        // read: 310 after code 9, and 1891 after the last code. Only then does it send more.
        if (code % 10 == 9 || code == codes - 1)
            QTRY_COMPARE_WITH_TIMEOUT(worker->receivedDatagrams(), quint64(31 * (code + 1)), 2000);
    }
    // Exactly the per-minute limit of texts reached the registry; the text of the last code was
    // held back.
    QCOMPARE(registry.texts().size(), RejectionTextLimit::TextsPerMinute);
    // The flood is over; the worker's regular check reports what was held
    // back once the minute has passed.
    manual.advanceMs(RejectionTextLimit::MinuteMs);
    // Once the manual minute has passed, the worker's periodic check writes one more text,
    // heldBackText(1).
    QTRY_COMPARE_WITH_TIMEOUT(registry.texts().size(), RejectionTextLimit::TextsPerMinute + 1, 2000);
    QCOMPARE(registry.texts().last(), RejectionTextLimit::heldBackText(1));
}

void TestKelUdpServer::repliesGoToEachSender()
{
    startServer();
    QVERIFY(waitBound());
    DeviceSimulator other;
    QVERIFY(other.open());
    // Two records with different codes and types, addressed to two senders; each reply must reach
    // the ipv4 and port of its own record.
    QVector<UooMsgStruct> batch(2);
    batch[0].code = DeviceCode;
    batch[0].type = 0x0b;
    batch[0].ipv4 = DeviceSimulator::loopbackIpv4();
    batch[0].port = device->localPort();
    batch[1].code = DeviceCode + 1;
    batch[1].type = 0x0c;
    batch[1].ipv4 = DeviceSimulator::loopbackIpv4();
    batch[1].port = other.localPort();
    // Type 1 selects the UO protocol object inserted in init().
    emit guard->sendUooMessages(batch, 1);

    QVERIFY(device->waitForDatagrams(1, 2000));
    QVERIFY(other.waitForDatagrams(1, 2000));
    SimReply reply;
    QVERIFY(DeviceSimulator::parseReply(device->received().first(), &reply));
    QCOMPARE(reply.code, DeviceCode);
    QCOMPARE(int(reply.type), 0x0b);
    QVERIFY(DeviceSimulator::parseReply(other.received().first(), &reply));
    QCOMPARE(reply.code, DeviceCode + 1);

    // A protocol type without an object sends nothing.
    emit guard->sendUooMessages(batch, 5);
    // Waits long enough for a stray reply; device must still hold only the first one.
    QTest::qWait(100);
    QCOMPARE(device->received().size(), 1);
}

void TestKelUdpServer::groupBatchIsOneFrameToFirstRecord()
{
    startServer();
    QVERIFY(waitBound());
    DeviceSimulator other;
    QVERIFY(other.open());
    // Three records of one group code with subaddresses 0 to 2; only record 0 names device's port.
    QVector<UooMsgStruct> batch(3);
    for (int i = 0; i < 3; ++i) {
        batch[i].code = GroupCode;
        batch[i].subAddress = quint8(i);
        batch[i].type = 0x0b;
        batch[i].ipv4 = DeviceSimulator::loopbackIpv4();
        batch[i].port = i == 0 ? device->localPort() : other.localPort();
    }
    // Type 2 selects KO. The whole batch goes out as one frame to record 0's address, and other
    // receives nothing.
    emit guard->sendUooMessages(batch, 2);
    QVERIFY(device->waitForDatagrams(1, 2000));
    QTest::qWait(100);
    QCOMPARE(device->received().size(), 1);
    QCOMPARE(other.received().size(), 0);
    SimGroupFrame frame;
    // The frame parses with Key and holds all three records.
    QVERIFY(DeviceSimulator::parseGroupFrame(device->received().first(), Key, &frame));
    QCOMPARE(frame.records.size(), 3);

    // And a device's frame travels the other way.
    SimGroupFrame up;
    up.code = GroupCode;
    // This exchange id matches the GroupCode entry that init() registered.
    up.exchangeId = 0x0a0b0c0d;
    up.records = {SimGroupRecord{0, 0x06, QByteArray()}, SimGroupRecord{1, 0x06, QByteArray("\x01", 1)}};
    QVERIFY(device->send(DeviceSimulator::buildGroupFrame(up, Key, QByteArray(16, '\x33')), port));
    // The frame's two records reach the guard as two records; the second one, which carries a
    // payload byte, comes out with kind 1.
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 2, 2000);
    QCOMPARE(int(guard->batches.first().at(1).kind), 1);
}

void TestKelUdpServer::statisticsArePerSecondAverages()
{
    QList<NetworkStats> windows;
    // Connected before start, so no statistics window is missed.
    connect(controller, &Controller::netStatsUpdate, this, [&windows](NetworkStats s) { windows.append(s); });
    startServer();
    QVERIFY(waitBound());
    for (quint16 i = 0; i < 10; ++i)
        device->send(DeviceSimulator::buildDatagram(deviceMessage(i)), port);
    // Four default records addressed to device, on top of the 10 datagrams received above.
    QVector<UooMsgStruct> batch(4);
    for (UooMsgStruct &m : batch) {
        m.ipv4 = DeviceSimulator::loopbackIpv4();
        m.port = device->localPort();
    }
    emit guard->sendUooMessages(batch, 1);
    QVERIFY(device->waitForDatagrams(4, 2000));
    const int seen = windows.size();
    // Two more windows after the replies have arrived, so every packet has been reported in some
    // window.
    QTRY_VERIFY_WITH_TIMEOUT(windows.size() >= seen + 2, 2000);

    // A 250 ms window reports four times its counts.
    qint64 rx = 0, rxBytes = 0, tx = 0, txBytes = 0;
    for (const NetworkStats &s : qAsConst(windows)) {
        rx += s.rxPackets;
        rxBytes += s.rxBytes;
        tx += s.txPackets;
        txBytes += s.txBytes;
    }
    // The windows are summed, and each one reports four times its counts. Ten datagrams of 28
    // bytes give rx 40 and rxBytes 1120; four replies of 19 bytes give tx 16 and txBytes 304.
    QCOMPARE(rx, qint64(10 * 4));
    QCOMPARE(rxBytes, qint64(280 * 4));
    QCOMPARE(tx, qint64(4 * 4));
    QCOMPARE(txBytes, qint64(4 * 19 * 4));
}

void TestKelUdpServer::silenceRestartsTheServer_data()
{
    // The wall clock is stepped after each datagram and each rebind; the
    // silence is measured on the monotonic clock alone.
    QTest::addColumn<qint64>("wallStep");
    QTest::newRow("wall clock steady") << qint64(0);
    QTest::newRow("wall clock set forward a day") << qint64(86400);
    QTest::newRow("wall clock set back an hour") << qint64(-3600);
}

void TestKelUdpServer::silenceRestartsTheServer()
{
    QFETCH(qint64, wallStep);
    // A manual clock, so the test can jump the monotonic time and the wall time separately.
    manualClock.reset(new ManualClock);
    ManualClock &clock = *manualClock;
    const QString warning = QStringLiteral(
        "Зафиксировано отсутствие извещений от УОО в течении долгого времени. Попытка рестарта UDP сервера...");
    const QString bound = QStringLiteral("OK: UDP сервер открыл порт %1").arg(port);
    startServer();
    QVERIFY(waitBound());

    // Nothing received yet: silence is not watched.
    clock.advanceSeconds(1000);
    QTest::qWait(100);
    QCOMPARE(logCount(warning), 0);

    device->send(DeviceSimulator::buildDatagram(deviceMessage(1)), port);
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 1, 2000);
    // The wall clock jumps by the row's step. A silence measured on it would fire early or late
    // here.
    clock.stepUnixTime(wallStep);
    QTest::qWait(100);
    QCOMPARE(logCount(warning), 0);
    // Exactly 180 s of silence is not yet enough. One more millisecond brings the warning and a
    // rebind, logged as a second bound line.
    clock.advanceSeconds(180);
    QTest::qWait(100);
    QCOMPARE(logCount(warning), 0);
    clock.advanceMs(1);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(warning), 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(bound), 2, 2000);
    // The rebind must leave the worker bound again before the clock moves on.
    QVERIFY(waitBound());

    // Still silent: another rebind once another 180 s have passed.
    clock.stepUnixTime(wallStep);
    clock.advanceSeconds(180);
    QTest::qWait(100);
    QCOMPARE(logCount(warning), 1);
    clock.advanceMs(1);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(warning), 2, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(bound), 3, 2000);
    QVERIFY(waitBound());

    // A datagram after the rebinds is received normally and raises no further warning.
    device->send(DeviceSimulator::buildDatagram(deviceMessage(2)), port);
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 2, 2000);
    QCOMPARE(logCount(warning), 2);
}

void TestKelUdpServer::busyPortIsBoundOnceFreed()
{
    // Holds the port exclusively, so the worker's bind fails.
    auto *holder = new QUdpSocket;
    QVERIFY(holder->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress));
    const QString failed = QStringLiteral("ERROR: Невозможно привязать UDP порт %1").arg(port);
    startServer();
    // The start is logged once, even though binding fails.
    QCOMPARE(logCount(QStringLiteral("Старт сервера произведен")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(failed), 1, 2000);
    QVERIFY(!KelUdpServerWorker::isBound());

    // Retried on the 100 ms timer, never in a loop.
    QTest::qWait(350);
    // With a 100 ms rebind timer, 350 ms allow about three retries; accepting 2 to 6 leaves room
    // for timer jitter.
    const int attempts = logCount(failed);
    QVERIFY2(attempts >= 2 && attempts <= 6, qPrintable(QString::number(attempts)));

    // Sending meanwhile is refused with a warning and does not restart.
    QVector<UooMsgStruct> batch(1);
    batch[0].ipv4 = DeviceSimulator::loopbackIpv4();
    batch[0].port = device->localPort();
    emit guard->sendUooMessages(batch, 1);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(QStringLiteral("Попытка отправки данных через невалидный сокет!")), 1, 2000);

    // Freeing the port lets the next timed rebind succeed, and datagrams then flow as usual.
    delete holder;
    QVERIFY(waitBound());
    device->send(DeviceSimulator::buildDatagram(deviceMessage(7)), port);
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 1, 2000);
}

void TestKelUdpServer::stopWhileRebindIsDue()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress));
    const QString failed = QStringLiteral("ERROR: Невозможно привязать UDP порт %1").arg(port);
    startServer();
    QTRY_COMPARE_WITH_TIMEOUT(logCount(failed), 1, 2000);
    // stop() drops the worker at once, so the rebind that was due never runs.
    server->stop();
    QVERIFY(!server->udpWorker());
    const int attempts = logCount(failed);
    // 250 ms covers two rebind periods, and the failure count must not move.
    QTest::qWait(250);
    QCOMPARE(logCount(failed), attempts);

    holder.close();
    // Starting again once the port is freed binds normally.
    server->start();
    QVERIFY(waitBound());
}

void TestKelUdpServer::restartAndSecondStart()
{
    const QString attempt = QStringLiteral("Попытка (пере)запуска UDP сервера...");
    server->restart();                  // stopped: nothing
    QCOMPARE(logCount(attempt), 0);
    startServer();
    QVERIFY(waitBound());
    // A second start only logs that the server is already running; it adds no (re)start attempt.
    server->start();
    QCOMPARE(logCount(QStringLiteral("Попытка запуска уже запущенного сервера ПЦН KelThreadedServer")), 1);
    QCOMPARE(logCount(attempt), 1);
    // restart() on a running server logs a second attempt and binds again.
    server->restart();
    QTRY_COMPARE_WITH_TIMEOUT(logCount(attempt), 2, 2000);
    QVERIFY(waitBound());
    device->send(DeviceSimulator::buildDatagram(deviceMessage(3)), port);
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 1, 2000);
    // Stopping unbinds the worker and logs the stop line once.
    server->stop();
    QVERIFY(!KelUdpServerWorker::isBound());
    QCOMPARE(logCount(QStringLiteral("Остановка сервера ПЦН KelThreadedServer ...")), 1);
}

void TestKelUdpServer::garbageNeverStallsTheWorker()
{
    startServer();
    QVERIFY(waitBound());
    // A fixed seed sends the same 500 datagrams on every run, each 0 to 299 random bytes long.
    QRandomGenerator random(42);
    int sent = 0;
    for (int i = 0; i < 500; ++i) {
        QByteArray junk(int(random.bounded(300)), '\0');
        for (char &c : junk)
            c = char(random.bounded(256));
        if (junk.size() >= 33 && i % 2) {       // a frame head, so the group codec sees it
            junk[0] = char(quint8(junk[6]) - 2);
            junk[1] = char(quint8(junk[6]) - 1);
        }
        // sent counts only successful sends, so the wait below matches what the worker can see.
        sent += device->send(junk, port) ? 1 : 0;
    }
    // Every junk datagram was read, and a valid message afterwards still comes through as the last
    // record.
    QTRY_COMPARE_WITH_TIMEOUT(server->udpWorker()->receivedDatagrams(), quint64(sent), 3000);
    device->send(DeviceSimulator::buildDatagram(deviceMessage(9)), port);
    QTRY_COMPARE_WITH_TIMEOUT(guard->records(), 1, 2000);
    QCOMPARE(int(guard->batches.last().last().deviceCounter), 9);
}

void TestKelUdpServer::floodPastCapacityIsCountedAndLogged()
{
    // The smallest buffer the kernel grants holds a handful of datagrams.
    controller->udpRcvBufferSize = 1;
    QList<NetworkStats> windows;
    connect(controller, &Controller::netStatsUpdate, this, [&windows](NetworkStats s) { windows.append(s); });
    startServer();
    QVERIFY(waitBound());
    // The buffer sizes are logged once at bind, and no warning about a limited buffer may appear.
    QCOMPARE(log->countStarting(QStringLiteral("Буферы UDP сокета: прием")), 1);
    QCOMPARE(log->countStarting(QtWarningMsg, QStringLiteral("ERROR: Приемный буфер UDP порта ограничен")), 0);
    KelUdpServerWorker *worker = server->udpWorker();

    // The worker's thread is held while the burst arrives, so the buffer
    // overflows for certain.
    QSemaphore held, release;
    // A queued lambda parks the worker's thread: it releases held, then blocks on release until
    // the burst has been sent.
    QMetaObject::invokeMethod(worker, [&] { held.release(); release.acquire(); }, Qt::QueuedConnection);
    QVERIFY(held.tryAcquire(1, 2000));
    const int burst = 400;
    int sent = 0;
    // 400 datagrams go into the tiny buffer while nobody reads; every send succeeds on the
    // sender's side.
    for (int i = 0; i < burst; ++i)
        sent += device->send(DeviceSimulator::buildDatagram(deviceMessage(quint16(i))), port) ? 1 : 0;
    QCOMPARE(sent, burst);
    release.release();

    // Every datagram is either read or counted as dropped by the kernel.
    QTRY_COMPARE_WITH_TIMEOUT(worker->receivedDatagrams() + worker->kernelDrops(), quint64(burst), 3000);
    // Some but not all were lost, so drops lie strictly between 0 and 400.
    const quint64 drops = worker->kernelDrops();
    QVERIFY2(drops > 0 && drops < quint64(burst), qPrintable(QString::number(drops)));
    // The warning carries the exact drop count, and the latest statistics window reports the
    // running total of kernelDrops.
    const QString warning = QStringLiteral("ERROR: Переполнение приемного буфера UDP порта, потеряно датаграмм: %1")
                                .arg(drops);
    QTRY_COMPARE_WITH_TIMEOUT(logCount(warning), 1, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!windows.isEmpty() && windows.last().kernelDrops == qint32(drops), 2000);

    // A second overflow within the minute adds to the statistics but waits
    // for its warning.
    QMetaObject::invokeMethod(worker, [&] { held.release(); release.acquire(); }, Qt::QueuedConnection);
    QVERIFY(held.tryAcquire(1, 2000));
    for (int i = 0; i < burst; ++i)
        device->send(DeviceSimulator::buildDatagram(deviceMessage(quint16(i))), port);
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(worker->receivedDatagrams() + worker->kernelDrops(), quint64(2 * burst), 3000);
    // The second burst drops more and the statistics follow the new total. The prefix count shows
    // the overflow warning was still logged only once.
    QVERIFY(worker->kernelDrops() > drops);
    QTRY_VERIFY_WITH_TIMEOUT(windows.last().kernelDrops == qint32(worker->kernelDrops()), 2000);
    QCOMPARE(log->countStarting(QStringLiteral("ERROR: Переполнение приемного буфера UDP порта")), 1);
}

void TestKelUdpServer::largePassGoesOutWholeAndInOrder()
{
    startServer();
    QVERIFY(waitBound());
    // A pass of many slices, to a socket large enough to hold it all.
    QUdpSocket peer;
    // A loopback port with a 4 MiB receive buffer, so the whole pass can wait there unread.
    QVERIFY(peer.bind(QHostAddress(QHostAddress::LocalHost), 0));
    peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
    // Three full slices plus a partial slice of 17 records.
    const int count = 3 * KelUdpServerWorker::SendSlice + 17;
    QVector<UooMsgStruct> batch(count);
    for (int i = 0; i < count; ++i) {
        // Codes rise by one per record, so the receiving loop can check the order.
        batch[i].code = DeviceCode + quint32(i);
        batch[i].type = 0x0b;
        batch[i].ipv4 = DeviceSimulator::loopbackIpv4();
        batch[i].port = peer.localPort();
    }
    emit guard->sendUooMessages(batch, 1);
    // Waits on the worker's sent count, then drains the peer; each reply's code must match its
    // index.
    QTRY_COMPARE_WITH_TIMEOUT(server->udpWorker()->sentDatagrams(), quint64(count), 3000);
    int received = 0;
    while (peer.hasPendingDatagrams()) {
        const QByteArray datagram = peer.receiveDatagram().data();
        SimReply reply;
        QVERIFY(DeviceSimulator::parseReply(datagram, &reply));
        QCOMPARE(reply.code, DeviceCode + quint32(received));
        ++received;
    }
    QCOMPARE(received, count);
}

// Runs the tests without a GUI application; the moc include is needed for the Q_OBJECT classes
// defined in this file.
QTEST_GUILESS_MAIN(TestKelUdpServer)
#include "tst_keludpserver.moc"
