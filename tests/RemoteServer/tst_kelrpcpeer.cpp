/*
 * Tests KelRPCPeer, a TCP server that passes each incoming named call to a slot attached under
 * that name and sends named calls to chosen client ids. Before every test, init makes a fresh peer
 * on a free localhost port, attaches ECHO, PING and LOGIN to a new CallRecorder, and records the
 * ids from clientConnected and clientDisconnected. RpcWorkstation plays the client: it connects,
 * sends encoded or raw frames and reads back calls, while plain QTcpSocket objects stand in for
 * clients that misbehave. Socket work happens only while the event loop runs, so tests poll the
 * recorded state through waitFor or QTest::qWait.
 */
#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include "RemoteServer/kelrpccredentials.h"
#include "RemoteServer/kelrpcpeer.h"
#include "descriptorshortage.h"
#include "logcapture.h"
#include "rpcworkstation.h"

namespace {

// The far end of attached calls.
class CallRecorder : public QObject
{
    Q_OBJECT
public:
    // One delivered ECHO call: the id is the caller's client id, which the peer puts before the
    // call's own arguments.
    struct Echo
    {
        quint64 id;
        QString text;
        quint32 number;
    };
    QList<Echo> echoes;
    QList<quint64> pings;
    QList<KelRpcCredentials> logins;
    // When set, ping disconnects its own caller from inside the slot; handlerMayDropItsCaller uses
    // this to drop a client while its input is still being handled.
    KelRPCPeer *dropOnPing = nullptr;

public slots:
    void echo(quint64 id, QString text, quint32 number) { echoes.append({id, text, number}); }
    void ping(quint64 id)
    {
        pings.append(id);
        if (dropOnPing)
            dropOnPing->disconnectClient(id);
    }
    void login(quint64 id, KelRpcCredentials credentials)
    {
        Q_UNUSED(id)
        logins.append(credentials);
    }
    // Has no leading quint64 id, so attachSlot must refuse it.
    void notAClientSlot(QString text) { Q_UNUSED(text) }
};

using Ws = RpcWorkstation;

// Runs the event loop in 5 ms steps until the condition holds or the time is up. The result is the
// condition checked once more after the loop, so a condition that turns true at the deadline still
// passes.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return condition();
}

} // namespace

class TestKelRpcPeer : public QObject
{
    Q_OBJECT

private slots:
    // The LogCapture stays alive for the whole run; unknownNamesAreIgnored creates its own
    // LogCapture to read the lines one test writes.
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }
    void init();
    void cleanup();

    void attachNeedsAClientIdFirst();
    void callsReachTheirSlotsWithTheCallersId();
    void missingArgumentsArriveEmptyAndNumbersConvert();
    void callsGoOnlyToTheListedClients();
    void unknownNamesAreIgnored();
    void badInputDropsOnlyThatClient_data();
    void badInputDropsOnlyThatClient();
    void hundredMegabytesOfGarbageDropTheClient();
    void longStreamOfCallsIsServed();
    void clientThatDoesNotReadIsDropped();
    void handlerMayDropItsCaller();
    void disconnections();
    void listenOnAPortInUseFails();
    void acceptsAgainAfterDescriptorShortage_data();
    void acceptsAgainAfterDescriptorShortage();

private:
    std::unique_ptr<LogCapture> quiet;
    std::unique_ptr<KelRPCPeer> peer;
    std::unique_ptr<CallRecorder> recorder;
    QList<quint64> connected;
    QList<quint64> disconnected;
};

// A new peer per test starts client ids at 1, which the tests compare as plain numbers. Port 0
// lets the system choose a free port, and tests read it back with serverPort().
void TestKelRpcPeer::init()
{
    peer.reset(new KelRPCPeer);
    recorder.reset(new CallRecorder);
    connected.clear();
    disconnected.clear();
    connect(peer.get(), &KelRPCPeer::clientConnected, this, [this](quint64 id) { connected.append(id); });
    connect(peer.get(), &KelRPCPeer::clientDisconnected, this, [this](quint64 id) { disconnected.append(id); });
    // The slot signatures start with quint64 because attachSlot accepts only slots whose first
    // parameter is the caller's id.
    QVERIFY(peer->attachSlot(QStringLiteral("ECHO"), recorder.get(), SLOT(echo(quint64,QString,quint32))));
    QVERIFY(peer->attachSlot(QStringLiteral("PING"), recorder.get(), SLOT(ping(quint64))));
    QVERIFY(peer->attachSlot(QStringLiteral("LOGIN"), recorder.get(), SLOT(login(quint64,KelRpcCredentials))));
    QVERIFY(peer->listen(QHostAddress(QHostAddress::LocalHost), 0));
}

// The peer is released first, since it holds the recorder as the receiver of its attached slots.
void TestKelRpcPeer::cleanup()
{
    peer.reset();
    recorder.reset();
}

// All three attempts fail: a slot without a leading id, a slot that does not exist, and a null
// receiver.
void TestKelRpcPeer::attachNeedsAClientIdFirst()
{
    QVERIFY(!peer->attachSlot(QStringLiteral("A"), recorder.get(), SLOT(notAClientSlot(QString))));
    QVERIFY(!peer->attachSlot(QStringLiteral("A"), recorder.get(), SLOT(noSuchSlot(quint64))));
    QVERIFY(!peer->attachSlot(QStringLiteral("A"), nullptr, SLOT(ping(quint64))));
}

void TestKelRpcPeer::callsReachTheirSlotsWithTheCallersId()
{
    Ws a, b;
    QVERIFY(a.connectTo(peer->serverPort()));
    QVERIFY(b.connectTo(peer->serverPort()));
    QVERIFY(waitFor([&] { return connected.size() == 2; }));
    // Ids come from a counter.
    QCOMPARE(connected, (QList<quint64>{1, 2}));

    // The second client sends, so an id of 2 in the echo proves the slot gets the sender's id.
    // Waiting for the echo before the login keeps the two calls in a known order.
    b.send(QStringLiteral("ECHO"), {Ws::argString(QStringLiteral("от Б")), Ws::argUInt(7)});
    QVERIFY(waitFor([&] { return recorder->echoes.size() == 1; }));
    a.login(QStringLiteral("adminkel"), QStringLiteral("pw"));
    QVERIFY(waitFor([&] { return recorder->logins.size() == 1; }));
    QCOMPARE(recorder->echoes.at(0).id, quint64(2));
    QCOMPARE(recorder->echoes.at(0).text, QStringLiteral("от Б"));
    QCOMPARE(recorder->echoes.at(0).number, quint32(7));
    QCOMPARE(recorder->logins.at(0).login, QStringLiteral("adminkel"));
    QCOMPARE(recorder->logins.at(0).password, QStringLiteral("pw"));
}

void TestKelRpcPeer::missingArgumentsArriveEmptyAndNumbersConvert()
{
    Ws a;
    QVERIFY(a.connectTo(peer->serverPort()));
    // The first call lacks its number, which arrives as 0. The second sends a signed 12, which
    // arrives as quint32 12, and the extra third argument is dropped.
    a.send(QStringLiteral("ECHO"), {Ws::argString(QStringLiteral("x"))});
    a.send(QStringLiteral("ECHO"), {Ws::argString(QStringLiteral("y")), Ws::argInt(12),
                                    Ws::argString(QStringLiteral("extra"))});
    // A record where a string is wanted: the call is not delivered, the client stays.
    a.send(QStringLiteral("ECHO"), {Ws::argRecord("KelRpcCredentials", Ws::credentials("l", "p"))});
    // PING is sent last, so once it arrives the earlier calls from this connection have all been
    // handled.
    a.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings.size() == 1; }));
    QCOMPARE(recorder->echoes.size(), 2);
    QCOMPARE(recorder->echoes.at(0).text, QStringLiteral("x"));
    QCOMPARE(recorder->echoes.at(0).number, quint32(0));
    QCOMPARE(recorder->echoes.at(1).number, quint32(12));
    QVERIFY(a.isConnected());
}

void TestKelRpcPeer::callsGoOnlyToTheListedClients()
{
    Ws a, b, c;
    QVERIFY(a.connectTo(peer->serverPort()));
    QVERIFY(b.connectTo(peer->serverPort()));
    QVERIFY(c.connectTo(peer->serverPort()));
    QVERIFY(waitFor([&] { return connected.size() == 3; }));

    // Id 99 was never given out and is skipped, while clients 1 and 3 get the message. Client 2
    // gets nothing from this call.
    peer->call(QList<quint64>{1, 3, 99}, QStringLiteral("RPC_SYS_LOG_MESSAGE"), QStringLiteral("строка"));
    // The QList<quint8> argument comes back at the workstation as a QByteArray holding the same
    // bytes.
    peer->call(2, QStringLiteral("LOGIN_RESULT"),
               {QStringLiteral("LOGIN_OK"), QVariant::fromValue(QList<quint8>{6})});
    // Arguments stop at the first invalid one.
    peer->call(QList<quint64>{2}, QStringLiteral("TWO"), quint32(1), QVariant(), quint32(3));
    // An empty id list sends to nobody, and nothing may arrive anywhere.
    peer->call(QList<quint64>(), QStringLiteral("NOBODY"), quint32(1));

    Ws::Call call;
    QVERIFY(a.waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("RPC_SYS_LOG_MESSAGE"));
    QCOMPARE(call.args, QVariantList{QStringLiteral("строка")});
    QVERIFY(c.waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("RPC_SYS_LOG_MESSAGE"));
    QVERIFY(b.waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("LOGIN_RESULT"));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x06")}));
    QVERIFY(b.waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("TWO"));
    QCOMPARE(call.args, QVariantList{quint32(1)});
    // Only the first check waits for 50 ms; by then any stray frame for b or c would also have
    // arrived, so they are checked with no wait.
    QVERIFY(a.quietFor(50) && b.quietFor(0) && c.quietFor(0));
    QVERIFY(a.framesOk() && b.framesOk() && c.framesOk());
}

void TestKelRpcPeer::unknownNamesAreIgnored()
{
    LogCapture log;
    Ws a;
    QVERIFY(a.connectTo(peer->serverPort()));
    // The name holds a newline followed by text shaped like a log line. The log must show it once,
    // with the newline written as backslash-n, and no captured line may hold a raw newline.
    a.send(QStringLiteral("NO_SUCH_CALL\n99.01.01-00:00:00 >> [DEBUG] forged"));
    a.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings.size() == 1; }));
    QVERIFY(a.isConnected());
    QVERIFY(disconnected.isEmpty());
    QCOMPARE(log.count(QStringLiteral("NO_SUCH_CALL\\n99.01.01")), 1);
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
}

// Each row is a byte sequence that must cost the sender its connection. The 1 MiB + 1 row sends
// only 100 body bytes, so the refusal has to come from the length alone. The list-count row uses a
// known name, PING, so an unreadable argument alone must be enough.
void TestKelRpcPeer::badInputDropsOnlyThatClient_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray x = Ws::string(QStringLiteral("X"));
    QTest::newRow("frame claiming 4 GB") << QByteArray::fromHex("ffffffff");
    QTest::newRow("frame of 1 MiB + 1") << QByteArray::fromHex("01001000") + QByteArray(100, 'a');
    QTest::newRow("unreadable body") << Ws::frameOfBody(QByteArray::fromHex("0102030405"));
    QTest::newRow("unregistered type")
        << Ws::frameOfBody(x + QByteArray::fromHex("01") + Ws::argRecord("QWidget", QByteArray(8, '\0')));
    QTest::newRow("list count 2^31")
        << Ws::frame(QStringLiteral("PING"),
                     {Ws::argRecord("KelRpcClient", QByteArray::fromHex("80000000" "03"))});
    QTest::newRow("more than eight arguments")
        << Ws::frameOfBody(x + QByteArray::fromHex("09") + QByteArray(45, '\0'));
}

// The bad client connects first and gets id 1, and the good one gets id 2. The first PING proves
// both are being served before the bad bytes go out. Afterwards only id 1 is gone, and the good
// client's PINGs still carry id 2.
void TestKelRpcPeer::badInputDropsOnlyThatClient()
{
    QFETCH(QByteArray, bytes);
    Ws bad, good;
    QVERIFY(bad.connectTo(peer->serverPort()));
    QVERIFY(good.connectTo(peer->serverPort()));
    QVERIFY(waitFor([&] { return connected.size() == 2; }));
    good.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings.size() == 1; }));

    bad.sendRaw(bytes);
    QVERIFY(bad.waitDisconnected());
    QCOMPARE(disconnected, QList<quint64>{1});
    QCOMPARE(peer->clients(), QList<quint64>{2});

    good.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings.size() == 2; }));
    QCOMPARE(recorder->pings, (QList<quint64>{2, 2}));
    QVERIFY(good.isConnected());
}

// The good workstation is id 1 and the raw socket is id 2. The loop stops when the socket is
// dropped, after 100 MiB, or after 20 s. The test passes only if the peer drops the sender before
// it has taken 100 MiB.
void TestKelRpcPeer::hundredMegabytesOfGarbageDropTheClient()
{
    Ws good;
    QVERIFY(good.connectTo(peer->serverPort()));
    QTcpSocket bad;
    bad.connectToHost(QHostAddress(QHostAddress::LocalHost), peer->serverPort());
    QVERIFY(bad.waitForConnected(5000));
    QVERIFY(waitFor([&] { return connected.size() == 2; }));

    // Each four bytes read as a length of 512 KiB; the body is no call.
    const QByteArray chunk = QByteArray::fromHex("00000800").repeated(256 * 1024);   // 1 MiB
    qint64 sent = 0;
    QElapsedTimer t;
    t.start();
    while (sent < 100 * 1024 * 1024 && bad.state() == QAbstractSocket::ConnectedState
           && t.elapsed() < 20000) {
        // A new chunk is written only while fewer than four chunks wait in the socket, so the
        // test's own write buffer stays small and sent counts bytes that are really on their way.
        if (bad.bytesToWrite() < 4 * chunk.size()) {
            bad.write(chunk);
            sent += chunk.size();
        }
        QTest::qWait(1);
    }
    QVERIFY(waitFor([&] { return disconnected == QList<quint64>{2}; }));
    QVERIFY2(sent < 100 * 1024 * 1024, "the server kept reading garbage");
    good.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings == QList<quint64>{1}; }));
}

void TestKelRpcPeer::longStreamOfCallsIsServed()
{
    // 100 MB in calls of almost 1 MiB each, all to a name nobody attached, then one PING.
    Ws a;
    QVERIFY(a.connectTo(peer->serverPort()));
    QByteArray payload(1000 * 1000, 'z');
    // The argument is built by hand from a fixed prefix, then the payload size as four big-endian
    // bytes, then 1,000,000 payload bytes. Each frame stays below the 1 MiB limit that
    // badInputDropsOnlyThatClient tests, so these calls must be read and skipped, not refused.
    QByteArray arg = QByteArray::fromHex("0000000c00");
    QByteArray len(4, '\0');
    qToBigEndian(quint32(payload.size()), len.data());
    const QByteArray frame = Ws::frame(QStringLiteral("BULK"), {arg + len + payload});
    for (int i = 0; i < 100 && a.isConnected(); ++i) {
        // Sends a frame only once fewer than four frames are queued, which also shows that the
        // peer keeps reading.
        QVERIFY(waitFor([&] { return a.bytesToWrite() < 4 * frame.size(); }, 10000));
        a.sendRaw(frame);
    }
    a.send(QStringLiteral("PING"));
    QVERIFY(waitFor([&] { return recorder->pings.size() == 1; }, 30000));
    QVERIFY(a.isConnected());
    QVERIFY(disconnected.isEmpty());
}

// A read buffer of one byte makes the socket stop reading, so the peer's output backs up. Up to 40
// calls of 1 MiB are sent, with a 1 ms event-loop turn after each, and the peer must drop the
// client before the loop ends.
void TestKelRpcPeer::clientThatDoesNotReadIsDropped()
{
    QTcpSocket lazy;
    lazy.setReadBufferSize(1);
    lazy.connectToHost(QHostAddress(QHostAddress::LocalHost), peer->serverPort());
    QVERIFY(lazy.waitForConnected(5000));
    QVERIFY(waitFor([&] { return connected.size() == 1; }));
    const QByteArray big(1024 * 1024, 'b');
    for (int i = 0; i < 40 && disconnected.isEmpty(); ++i) {
        peer->call(QList<quint64>{1}, QStringLiteral("BIG"), big);
        QTest::qWait(1);
    }
    QCOMPARE(disconnected, QList<quint64>{1});
}

// The slot disconnects its caller during the first PING. The second PING arrives in the same read
// and must be thrown away, not passed to the slot.
void TestKelRpcPeer::handlerMayDropItsCaller()
{
    recorder->dropOnPing = peer.get();
    Ws a;
    QVERIFY(a.connectTo(peer->serverPort()));
    // Both frames in one write: the second must not reach a slot.
    a.sendRaw(Ws::frame(QStringLiteral("PING"), {}) + Ws::frame(QStringLiteral("PING"), {}));
    QVERIFY(a.waitDisconnected());
    QCOMPARE(recorder->pings, QList<quint64>{1});
    QCOMPARE(disconnected, QList<quint64>{1});
}

// Client c closing is noticed by the peer later, hence the wait. disconnectClient and
// disconnectAll emit clientDisconnected before they return, so those results are compared at once,
// while the workstations see the close later.
void TestKelRpcPeer::disconnections()
{
    Ws a, b, c;
    QVERIFY(a.connectTo(peer->serverPort()));
    QVERIFY(b.connectTo(peer->serverPort()));
    QVERIFY(c.connectTo(peer->serverPort()));
    QVERIFY(waitFor([&] { return connected.size() == 3; }));

    c.close();
    QVERIFY(waitFor([&] { return disconnected == QList<quint64>{3}; }));
    peer->disconnectClient(1);
    QCOMPARE(disconnected, (QList<quint64>{3, 1}));
    QVERIFY(a.waitDisconnected());
    peer->disconnectClient(1);   // gone already: nothing more
    peer->disconnectAll();
    QCOMPARE(disconnected, (QList<quint64>{3, 1, 2}));
    QVERIFY(b.waitDisconnected());
    // The port is saved before stopListening, so the test can check that nothing answers on it
    // afterwards.
    const quint16 port = peer->serverPort();
    peer->stopListening();
    QVERIFY(!peer->isListening());
    Ws d;
    QVERIFY(!d.connectTo(port, 500));
}

// The port is already bound by the peer from init, so a second peer's listen returns false and
// leaves it not listening.
void TestKelRpcPeer::listenOnAPortInUseFails()
{
    KelRPCPeer other;
    QVERIFY(!other.listen(QHostAddress(QHostAddress::LocalHost), peer->serverPort()));
    QVERIFY(!other.isListening());
}

void TestKelRpcPeer::acceptsAgainAfterDescriptorShortage_data()
{
    QTest::addColumn<int>("earlier");
    // A server that has accepted before meets the shortage in another state.
    QTest::newRow("first connection") << 0;
    QTest::newRow("after two connections") << 2;
}

// The earlier workstations put the server into the state named by the row. The waiting socket
// finishes its handshake through the system backlog, while the peer has not yet called accept().
void TestKelRpcPeer::acceptsAgainAfterDescriptorShortage()
{
    QFETCH(int, earlier);
    QList<QAbstractSocket::SocketError> errors;
    connect(peer.get(), &KelRPCPeer::serverError, this,
            [&errors](QAbstractSocket::SocketError error) { errors.append(error); });
    std::vector<std::unique_ptr<Ws>> workstations;
    for (int i = 0; i < earlier; ++i) {
        workstations.push_back(std::make_unique<Ws>());
        QVERIFY(workstations.back()->connectTo(peer->serverPort()));
    }
    QVERIFY(waitFor([&] { return connected.size() == earlier; }));

    // Connected without running the event loop: the peer's accept() comes
    // only once descriptors have run out.
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress(QHostAddress::LocalHost), peer->serverPort());
    QVERIFY(waiting.waitForConnected(3000));
    {
        // The shortage lasts only for this block; leaving the block gives the descriptors back.
        DescriptorShortage shortage;
        // Only the peer runs meanwhile: accept() fails, is retried and fails
        // again.
        if (shortage.isActive())
            QTest::qWait(int(2.5 * KelRPCPeer::AcceptRetryMs));
    }
    // accept() failed more than once, yet exactly one SocketResourceError must have been reported.
    QCOMPARE(errors, QList<QAbstractSocket::SocketError>{QAbstractSocket::SocketResourceError});
    // The connection that waited in the backlog is taken once it may be.
    QVERIFY(waitFor([&] { return connected.size() == earlier + 1; }, 3 * KelRPCPeer::AcceptRetryMs));

    // Later workstations are taken at once, with no pause between them.
    for (int i = 1; i <= 3; ++i) {
        Ws later;
        QElapsedTimer taken;
        taken.start();
        QVERIFY(later.connectTo(peer->serverPort()));
        QVERIFY(waitFor([&] { return connected.size() == earlier + 1 + i; }));
        QVERIFY2(taken.elapsed() < KelRPCPeer::AcceptRetryMs / 2, qPrintable(QString::number(taken.elapsed())));
    }
    // No new error came while the later workstations connected.
    QCOMPARE(errors.size(), 1);
}

QTEST_GUILESS_MAIN(TestKelRpcPeer)
#include "tst_kelrpcpeer.moc"
