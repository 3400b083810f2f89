/*
 * Tests the threaded alarm-panel server over loopback TCP. Each test builds a Rig holding a
 * Controller and a FakePanelGuard, starts a MeianThreadedServer with shortened timings, and drives
 * it with PanelSimulator connections. The guard tells the worker which object numbers are panels,
 * receives forwarded events in its slot, and raises operator commands through its signal. Tests
 * reach the worker through the Rig, call its methods by name with queued invocations, and the Rig
 * stops the server before its controller and guard are destroyed.
 */
#include <QtTest>

#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <vector>

#include "core/controller.h"
#include "descriptorshortage.h"
#include "logcapture.h"
#include "panelsimulator.h"
#include "protocols/meian_protocol.h"
#include "threaded/meianobjectregistry.h"
#include "threaded/meianthreadedserver.h"

// The guard logic as the panel server sees it: the panel objects, the
// events it receives and the operator's commands it raises.
class FakePanelGuard : public QObject, public MeianObjectRegistry
{
    Q_OBJECT
public:
    // Both methods lock the same mutex, so objects can be added and looked up from different
    // threads.
    bool isPanelObject(quint32 objectNumber) override
    {
        QMutexLocker locker(&mutex);
        return panels.contains(objectNumber);
    }
    void addPanel(quint32 objectNumber)
    {
        QMutexLocker locker(&mutex);
        panels.insert(objectNumber);
    }

    // Filled by forwardMeianMessage(); tests poll it with QTRY until the event arrives.
    QList<PcnMessageStruct> events;

signals:
    // Emitted by tests with an object number and a command code; commands_data lists which codes
    // produce a frame.
    void sendMeianCommand(quint32 objectNumber, quint32 command);

public slots:
    void forwardMeianMessage(PcnMessageStruct event) { events.append(event); }

private:
    QMutex mutex;
    QSet<quint32> panels;
};

// The panel server with a fake guard and test panels over loopback; the
// 60 s and 90 s timeouts are shortened to 300 ms and 400 ms.
class TestMeianServer : public QObject
{
    Q_OBJECT

private:
    // Worker timings for these tests. The timeout checks below allow 20 ms of slack on them.
    static const int PendingMs = 300;
    static const int SilenceMs = 400;
    static const int AcceptRetryMs = 100;
    static const int CloseGraceMs = 500;
    // More than the system buffers of both ends of a loopback connection hold.
    static const int FloodCommands = 500000;

    // Members are destroyed in reverse order, so the guard and then the controller go only after
    // the destructor has stopped the server.
    struct Rig
    {
        Controller controller;
        FakePanelGuard guard;
        MeianThreadedServer *server = nullptr;
        // As the Controller does: servers stop before their owner goes.
        ~Rig()
        {
            if (server)
                server->stop();
        }
        MeianServerWorker *worker() const { return server->currentWorker(); }
        // Reads 0 while there is no worker or it is not yet listening; tests poll it until it is
        // nonzero.
        quint16 port() const { return worker() ? worker()->listeningPort() : 0; }
    };

    // The worker checks every 20 ms and retries a failed listen every 100 ms, so the shortened
    // timeouts are observed within a few ms.
    static MeianServerWorker::Timings shortTimings()
    {
        MeianServerWorker::Timings timings;
        timings.checkIntervalMs = 20;
        timings.pendingTimeoutMs = PendingMs;
        timings.silenceTimeoutMs = SilenceMs;
        timings.listenRetryMs = 100;
        timings.acceptRetryMs = AcceptRetryMs;
        timings.closeGraceMs = CloseGraceMs;
        return timings;
    }

    // Port 0 lets the system pick a port, which is read back through Rig::port(). MEIAN_Protocol
    // is registered as protocol 8, and the guard serves as both panel registry and event target.
    static void startRig(Rig &rig, const MeianServerWorker::Timings &timings, quint16 port = 0)
    {
        rig.controller.meianPort = port;
        rig.controller.protocols.insert(8, new MEIAN_Protocol(&rig.controller));
        rig.server = new MeianThreadedServer(&rig.controller);
        rig.server->setPanelRegistry(&rig.guard);
        rig.server->setEventTarget(&rig.guard);
        rig.server->setTimings(timings);
        rig.server->start();
    }

    // Same as above with shortTimings(); maxPending bounds the connections that have not
    // registered yet.
    static void startRig(Rig &rig, quint16 port = 0, int maxPending = 256)
    {
        MeianServerWorker::Timings timings = shortTimings();
        timings.maxPendingConnections = maxPending;
        startRig(rig, timings, port);
    }

    // Raises `count` arm commands for the object, in batches, each batch
    // handled by the worker before the next is raised.
    static void floodCommands(Rig &rig, quint32 object, int count)
    {
        // Batches of 20000: FloodCommands of 500000 makes 25 batches.
        for (int sent = 0; sent < count; sent += 20000) {
            for (int i = sent; i < qMin(count, sent + 20000); ++i)
                emit rig.guard.sendMeianCommand(object, 1);
            // An empty lambda with BlockingQueuedConnection returns only once the worker's event
            // loop has reached it, after every command queued before it.
            QMetaObject::invokeMethod(rig.worker(), [] {}, Qt::BlockingQueuedConnection);
        }
    }

    // Sends an echo every 20 ms until the connection is gone; true when it
    // went within `timeoutMs`.
    static bool echoUntilDisconnected(PanelSimulator &panel, int timeoutMs)
    {
        // Keeps writing so the closed connection is noticed; returns false if timeoutMs passes
        // while still connected.
        QElapsedTimer clock;
        clock.start();
        while (panel.isConnected()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            panel.send(PanelSimulator::echoFrame());
            QTest::qWait(20);
        }
        return true;
    }

    // Connects the panel and registers it as `object`; true once the
    // server's 12-byte answer has come.
    static bool registerPanel(PanelSimulator &panel, const Rig &rig, quint32 object)
    {
        // False when connecting fails or no 12-byte answer arrives; the content of the answer is
        // not checked here.
        if (!panel.connectTo(rig.port()))
            return false;
        panel.send(PanelSimulator::registrationFrame(object));
        return panel.waitForReceived(12);
    }

    // The 12-byte answers the server gives to a registration and to an event, compared as hex.
    static const QByteArray registrationAnswer() { return QByteArray::fromHex("229904000000032000000000"); }
    static const QByteArray eventAnswer() { return QByteArray::fromHex("229904000000015000000000"); }

private slots:
    void initTestCase() { registerProtocolTypes(); }
    void registrationOfPanelObject();
    void nonPanelObjectIsClosed();
    void echoIsAnswered();
    void eventReachesGuard();
    void eventFromUnidentifiedIgnored();
    void twoFramesInOneReadIgnored();
    void unregisteredClosedAfterPendingTimeout();
    void silentPanelClosed();
    void echoKeepsPanelConnected();
    void commands_data();
    void commands();
    void newcomerTakesOverObject();
    void removeClientCloses();
    void portTakenAtStart();
    void stopClosesEverything();
    void megabyteOfJunk();
    void manyConnectionsThatNeverRegister();
    void acceptsAgainAfterDescriptorShortage_data();
    void acceptsAgainAfterDescriptorShortage();
    void panelThatNeverReadsIsCutOff();
    void closedConnectionWithUnsentAnswersIsAborted();
};

void TestMeianServer::registrationOfPanelObject()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    // Starting the server publishes its worker on the controller.
    QVERIFY(rig.controller.meianWorker);
    QTRY_VERIFY(rig.port() != 0);

    PanelSimulator panel;
    QVERIFY(panel.connectTo(rig.port()));
    // Connected but not yet registered, the object is unknown to the worker.
    QVERIFY(!rig.worker()->isClientConnected(1234));
    panel.send(PanelSimulator::registrationFrame(1234));
    QVERIFY(panel.waitForReceived(12));
    QCOMPARE(panel.received().toHex(), registrationAnswer().toHex());
    QTRY_VERIFY(rig.worker()->isClientConnected(1234));
    // The address is loopback with a port; an object that never registered gives an empty string.
    QVERIFY(rig.worker()->clientAddress(1234).startsWith(QStringLiteral("127.0.0.1:")));
    QCOMPARE(rig.worker()->clientAddress(99), QString());

    // The same connection registering again stays and is answered again.
    panel.clearReceived();
    panel.send(PanelSimulator::registrationFrame(1234));
    QVERIFY(panel.waitForReceived(12));
    QVERIFY(panel.isConnected());
    QVERIFY(rig.worker()->isClientConnected(1234));
}

void TestMeianServer::nonPanelObjectIsClosed()
{
    Rig rig;
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(panel.connectTo(rig.port()));
    // 555 was never added as a panel, so the server closes without answering.
    panel.send(PanelSimulator::registrationFrame(555));
    QVERIFY(panel.waitForDisconnected());
    QVERIFY(panel.received().isEmpty());
    QVERIFY(!rig.worker()->isClientConnected(555));
}

void TestMeianServer::echoIsAnswered()
{
    Rig rig;
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(panel.connectTo(rig.port()));
    // An echo is answered before any registration, with an 8-byte frame.
    panel.send(PanelSimulator::echoFrame());
    QVERIFY(panel.waitForReceived(8));
    QCOMPARE(panel.received().toHex(), QByteArray("2299000000000100"));
}

void TestMeianServer::eventReachesGuard()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 1234));
    panel.clearReceived();

    // Event for zone 9 with qualifier "1" and code "130". The guard's event takes its account from
    // the registration, and group, line and receiver stay 0.
    panel.send(PanelSimulator::eventFrame(9, "1", "130"));
    QVERIFY(panel.waitForReceived(12));
    QCOMPARE(panel.received().toHex(), eventAnswer().toHex());
    QTRY_COMPARE(rig.guard.events.size(), 1);
    const PcnMessageStruct event = rig.guard.events.at(0);
    QCOMPARE(event.account, 1234u);
    QCOMPARE(int(event.qualifier), 1);
    QCOMPARE(int(event.eventCode), 130);
    QCOMPARE(int(event.zone), 9);
    QCOMPARE(int(event.group), 0);
    QCOMPARE(int(event.line), 0);
    QCOMPARE(int(event.receiver), 0);
}

void TestMeianServer::eventFromUnidentifiedIgnored()
{
    Rig rig;
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(panel.connectTo(rig.port()));
    // Without a registration first, nothing is answered or forwarded within 150 ms.
    panel.send(PanelSimulator::eventFrame(1, "1", "130"));
    QVERIFY(panel.staysQuiet(150));
    QVERIFY(rig.guard.events.isEmpty());
}

void TestMeianServer::twoFramesInOneReadIgnored()
{
    Rig rig;
    rig.guard.addPanel(77);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 77));
    panel.clearReceived();
    // Two whole event frames arrive in one send; neither is answered nor forwarded.
    panel.send(PanelSimulator::eventFrame(1, "1", "130").repeated(2));
    QVERIFY(panel.staysQuiet(150));
    QVERIFY(rig.guard.events.isEmpty());
}

void TestMeianServer::unregisteredClosedAfterPendingTimeout()
{
    Rig rig;
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator silent;
    PanelSimulator echoing;
    QElapsedTimer clock;
    clock.start();
    // Both connect at once. The echo is answered but does not register, so both connections go at
    // the pending timeout.
    QVERIFY(silent.connectTo(rig.port()));
    QVERIFY(echoing.connectTo(rig.port()));
    echoing.send(PanelSimulator::echoFrame());
    QVERIFY(echoing.waitForReceived(8)); // answered, yet not identified
    QVERIFY(silent.waitForDisconnected(3000));
    QVERIFY(echoing.waitForDisconnected(3000));
    // At least 300 - 20 = 280 ms must pass before both are closed.
    QVERIFY2(clock.elapsed() >= PendingMs - 20, "closed before the pending timeout");
}

void TestMeianServer::silentPanelClosed()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(panel.connectTo(rig.port()));
    QElapsedTimer clock;
    clock.start();
    // The clock starts before registration, so the close must come at least 400 - 20 = 380 ms
    // later.
    panel.send(PanelSimulator::registrationFrame(1234));
    QVERIFY(panel.waitForReceived(12));
    QVERIFY(panel.waitForDisconnected(3000));
    QVERIFY2(clock.elapsed() >= SilenceMs - 20, "closed before the silence timeout");
    QTRY_VERIFY(!rig.worker()->isClientConnected(1234));
}

void TestMeianServer::echoKeepsPanelConnected()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 1234));
    for (int i = 0; i < 8; ++i) { // well beyond both timeouts
        // An echo every 100 ms, 800 ms in all, keeps resetting the silence timer.
        QTest::qWait(SilenceMs / 4);
        panel.send(PanelSimulator::echoFrame());
    }
    QVERIFY(panel.isConnected());
    QVERIFY(rig.worker()->isClientConnected(1234));
}

void TestMeianServer::commands_data()
{
    QTest::addColumn<uint>("command");
    QTest::addColumn<QString>("frameHex");
    // Codes 1, 3 and 4 each give one 12-byte frame; code 9 gives none.
    QTest::newRow("arm") << 1u << "22990400000000a800000000";
    QTest::newRow("disarm") << 3u << "22990400000000a802000000";
    QTest::newRow("alarm reset") << 4u << "22990400000000a803000000";
    QTest::newRow("unknown") << 9u << "";
}

void TestMeianServer::commands()
{
    QFETCH(uint, command);
    QFETCH(QString, frameHex);
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 1234));
    panel.clearReceived();

    emit rig.guard.sendMeianCommand(4321, command); // no such panel: nothing
    emit rig.guard.sendMeianCommand(1234, command);
    // An empty frameHex means no frame may come. Otherwise exactly the expected 12 bytes must
    // arrive, which also shows the command to 4321 sent nothing here.
    if (frameHex.isEmpty()) {
        QVERIFY(panel.staysQuiet(150));
    } else {
        QVERIFY(panel.waitForReceived(12));
        QCOMPARE(panel.received().toHex(), frameHex.toLatin1());
    }
}

void TestMeianServer::newcomerTakesOverObject()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator first;
    PanelSimulator second;
    QVERIFY(registerPanel(first, rig, 1234));
    // Registering the same object again closes the first connection; the object stays connected,
    // and commands go to the newcomer.
    QVERIFY(registerPanel(second, rig, 1234));
    QVERIFY(first.waitForDisconnected());
    QVERIFY(rig.worker()->isClientConnected(1234));

    second.clearReceived();
    emit rig.guard.sendMeianCommand(1234, 1);
    QVERIFY(second.waitForReceived(12));
}

void TestMeianServer::removeClientCloses()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 1234));
    QTRY_VERIFY(rig.worker()->isClientConnected(1234));
    // removeClient is invoked by name, queued onto the worker's thread.
    QMetaObject::invokeMethod(rig.worker(), "removeClient", Qt::QueuedConnection, Q_ARG(quint32, 1234));
    QVERIFY(panel.waitForDisconnected());
    QTRY_VERIFY(!rig.worker()->isClientConnected(1234));
}

void TestMeianServer::portTakenAtStart()
{
    // The squatter takes a system-chosen port, and the server is then told to use it.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    const quint16 port = squatter.serverPort();
    Rig rig;
    // The critical line for the failed listen is expected, so it does not fail the test.
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QStringLiteral("ERROR: Невозможно запустить сервер охранных панелей на порту %1").arg(port)));
    startRig(rig, port);
    QTest::qWait(150);
    QCOMPARE(rig.port(), quint16(0));
    squatter.close();
    // Once the port is free, the 100 ms listen retry opens it within 3 s, and echoes are served.
    QTRY_COMPARE_WITH_TIMEOUT(rig.port(), port, 3000);
    PanelSimulator panel;
    QVERIFY(panel.connectTo(port));
    panel.send(PanelSimulator::echoFrame());
    QVERIFY(panel.waitForReceived(8));
}

void TestMeianServer::stopClosesEverything()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    const quint16 port = rig.port();
    PanelSimulator panel;
    QVERIFY(panel.connectTo(port));
    panel.send(PanelSimulator::registrationFrame(1234));
    QVERIFY(panel.waitForReceived(12));
    // By the time stop() returns, the controller's worker and the server's current worker are
    // cleared, and the panel's connection is closed.
    rig.server->stop();
    QVERIFY(!rig.controller.meianWorker);
    QVERIFY(!rig.server->currentWorker());
    QVERIFY(panel.waitForDisconnected());
}

void TestMeianServer::megabyteOfJunk()
{
    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig);
    QTRY_VERIFY(rig.port() != 0);
    PanelSimulator junk;
    QVERIFY(junk.connectTo(rig.port()));
    // 1 MiB of one repeated byte, with no valid frame in it.
    junk.send(QByteArray(1024 * 1024, '\x55'));
    // Nothing answered, the connection goes at the pending timeout, and the
    // server keeps serving others meanwhile.
    PanelSimulator panel;
    QVERIFY(registerPanel(panel, rig, 1234));
    QVERIFY(junk.waitForDisconnected(5000));
    QVERIFY(junk.received().isEmpty());
}

void TestMeianServer::manyConnectionsThatNeverRegister()
{
    // Each connection takes two descriptors in this process (both ends).
    rlimit limit;
    // The soft limit is raised to 2300 when the hard limit allows. Otherwise count drops to a
    // third of the soft limit: a soft limit of 1024 gives 341 connections, or 682 descriptors.
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2300 && limit.rlim_max >= 2300) {
        limit.rlim_cur = 2300;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int count = limit.rlim_cur >= 2300 ? 1000 : int(limit.rlim_cur / 3);
    // Connected sockets beyond this many unregistered ones are turned away.
    const int maxPending = 200;

    Rig rig;
    rig.guard.addPanel(1234);
    startRig(rig, 0, maxPending);
    QTRY_VERIFY(rig.port() != 0);
    QList<QTcpSocket *> sockets;
    auto count_if = [&](auto predicate) {
        int n = 0;
        for (QTcpSocket *socket : qAsConst(sockets))
            n += predicate(socket->state()) ? 1 : 0;
        return n;
    };
    auto connected = [](QAbstractSocket::SocketState state) { return state == QAbstractSocket::ConnectedState; };
    // Connected or refused: the handshake is over either way.
    auto settled = [](QAbstractSocket::SocketState state) {
        return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
    };
    // In batches, so the listen backlog does not drop handshakes.
    for (int i = 0; i < count; i += 40) {
        for (int j = i; j < qMin(count, i + 40); ++j) {
            QTcpSocket *socket = new QTcpSocket(this);
            socket->connectToHost(QHostAddress::LocalHost, rig.port());
            sockets.append(socket);
        }
        // Each batch of 40 must settle before the next is opened, and the connected ones may not
        // exceed maxPending.
        QTRY_COMPARE_WITH_TIMEOUT(count_if(settled), sockets.size(), 5000);
        // Beyond the bound, newcomers are turned away at once.
        QTRY_VERIFY_WITH_TIMEOUT(count_if(connected) <= maxPending, 5000);
    }
    // The silent ones go at the pending timeout, all in one go.
    QTRY_COMPARE_WITH_TIMEOUT(count_if(connected), 0, 5000);
    PanelSimulator panel;
    // A real panel still registers once the flood of silent connections is gone.
    QVERIFY(registerPanel(panel, rig, 1234));
    qDeleteAll(sockets);
}

void TestMeianServer::acceptsAgainAfterDescriptorShortage_data()
{
    QTest::addColumn<int>("earlier");
    // A server that has accepted before meets the shortage in another state.
    QTest::newRow("first connection") << 0;
    QTest::newRow("after two connections") << 2;
}

void TestMeianServer::acceptsAgainAfterDescriptorShortage()
{
    QFETCH(int, earlier);
    Rig rig;
    rig.guard.addPanel(1234);
    MeianServerWorker::Timings timings = shortTimings();
    // Nothing but accepting happens in the worker during the shortage.
    timings.pendingTimeoutMs = 60000;
    timings.silenceTimeoutMs = 60000;
    startRig(rig, timings);
    QTRY_VERIFY(rig.port() != 0);
    // Created after the start, so only lines logged from here on are counted.
    LogCapture log;
    // Kept connected, so that the worker has nothing to close meanwhile.
    std::vector<std::unique_ptr<PanelSimulator>> before;
    for (int i = 0; i < earlier; ++i) {
        before.push_back(std::make_unique<PanelSimulator>());
        QVERIFY(before.back()->connectTo(rig.port()));
        before.back()->send(PanelSimulator::echoFrame());
        QVERIFY(before.back()->waitForReceived(8));
    }

    // The worker is held while the panel connects, so that its accept()
    // comes only once descriptors have run out.
    QSemaphore held;
    QSemaphore release;
    // Parks the worker's thread on release; held confirms it is parked before the panel connects.
    QMetaObject::invokeMethod(rig.worker(), [&] {
        held.release();
        release.acquire();
    }, Qt::QueuedConnection);
    QVERIFY(held.tryAcquire(1, 5000));
    PanelSimulator panel;
    // The handshake completes while the worker is held, so its accept() is still to come.
    const bool connected = panel.connectTo(rig.port());
    {
        // Within this scope descriptors run short; releasing the worker here makes its accept()
        // meet the shortage.
        DescriptorShortage shortage;
        release.release();
        // Only the worker runs meanwhile: accept() fails, is retried and
        // fails again.
        if (shortage.isActive())
            QThread::msleep(5 * AcceptRetryMs);
    }
    // Checked only after the scope ends, which gives the descriptors back and lets the pending
    // accept succeed.
    QVERIFY(connected);

    panel.send(PanelSimulator::registrationFrame(1234));
    QVERIFY(panel.waitForReceived(12, 3000));
    QCOMPARE(panel.received().toHex(), registrationAnswer().toHex());
    QTRY_VERIFY(rig.worker()->isClientConnected(1234));

    // Later panels are served as before the shortage.
    for (int i = 0; i < 3; ++i) {
        PanelSimulator later;
        QVERIFY(later.connectTo(rig.port()));
        later.send(PanelSimulator::echoFrame());
        QVERIFY(later.waitForReceived(8));
    }
    // Told once for the whole shortage, however often accepting was retried.
    QCOMPARE(log.count(QStringLiteral("Сервер охранных панелей не может принять подключение")), 1);
    QCOMPARE(log.count(QStringLiteral("Сервер охранных панелей снова принимает подключения")), 1);
}

void TestMeianServer::panelThatNeverReadsIsCutOff()
{
    Rig rig;
    rig.guard.addPanel(1234);
    MeianServerWorker::Timings timings = shortTimings();
    timings.silenceTimeoutMs = 60000; // only the unsent answers may end it
    startRig(rig, timings);
    QTRY_VERIFY(rig.port() != 0);
    // Created after the start, so it counts only the lines of this test's flood.
    LogCapture log;

    PanelSimulator stuck;
    QVERIFY(registerPanel(stuck, rig, 1234));
    // The panel stops reading, so answers pile up in the system buffers and then as unsent data in
    // the server.
    stuck.stopReading();
    floodCommands(rig, 1234, FloodCommands);
    // Within 3 s the worker drops the object, the panel's connection closes, and the log line
    // appears once.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.worker()->isClientConnected(1234), 3000);
    QVERIFY(echoUntilDisconnected(stuck, 3000));
    QCOMPARE(log.count(QStringLiteral("не принимает данные")), 1);

    // Others are served as before.
    PanelSimulator panel;
    // The same object registers again on a fresh connection.
    QVERIFY(registerPanel(panel, rig, 1234));
}

void TestMeianServer::closedConnectionWithUnsentAnswersIsAborted()
{
    Rig rig;
    rig.guard.addPanel(1234);
    MeianServerWorker::Timings timings = shortTimings();
    timings.silenceTimeoutMs = 60000;
    // One place for connections that have not registered, and no limit on unsent data, so the
    // closed connection can end only through the grace period.
    timings.maxPendingConnections = 1;
    timings.maxUnsentBytes = LLONG_MAX; // only the grace period may end it
    startRig(rig, timings);
    QTRY_VERIFY(rig.port() != 0);

    PanelSimulator stuck;
    QVERIFY(registerPanel(stuck, rig, 1234));
    stuck.stopReading();
    floodCommands(rig, 1234, FloodCommands);
    // removeClient forgets the object at once, while its connection lingers with unsent answers.
    QMetaObject::invokeMethod(rig.worker(), "removeClient", Qt::QueuedConnection, Q_ARG(quint32, 1234));
    QTRY_VERIFY(!rig.worker()->isClientConnected(1234));

    // While the closed connection waits for its answers to go, it holds the
    // one place: a newcomer is turned away unanswered.
    PanelSimulator turnedAway;
    QVERIFY(turnedAway.connectTo(rig.port()));
    turnedAway.send(PanelSimulator::echoFrame());
    QVERIFY(turnedAway.waitForDisconnected());
    QVERIFY(turnedAway.received().isEmpty());

    // It is aborted after the grace period; then the place is free again.
    QVERIFY(echoUntilDisconnected(stuck, CloseGraceMs + 2000));
    // After the abort, a newcomer takes the freed place and gets its echo answered.
    PanelSimulator next;
    QVERIFY(next.connectTo(rig.port()));
    next.send(PanelSimulator::echoFrame());
    QVERIFY(next.waitForReceived(8));
}

// Runs the tests without a GUI application; the moc include is needed for the Q_OBJECT classes
// defined in this file.
QTEST_GUILESS_MAIN(TestMeianServer)
#include "tst_meianserver.moc"
