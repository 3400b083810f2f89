/*
 * Runs SmsServiceClient against an SmsServiceSimulator over UDP on loopback. It checks status
 * frames and their acknowledgements, balance text, request layout, encodings and cuts, re-sending,
 * queueing, and the loss and return of the service. Rig bundles a ManualClock, a Controller, the
 * client and the simulator. Its up method binds both sockets and tells the simulator the client's
 * port; online then delivers one status 0 so that the client accepts requests. A single LogCapture
 * lives across the whole test case and is cleared before each test function and data row, so log
 * counts cover only the current run.
 */
#include <QtTest>

#include <QUdpSocket>

#include <memory>

#include "core/controller.h"
#include "logcapture.h"
#include "manualclock.h"
#include "smsservicesimulator.h"
#include "threaded/smsserviceclient.h"

namespace {
// Four Cyrillic letters take two bytes each in UTF-8 and in UTF-16 and one each in Windows-1251,
// which gives the 8-byte and 4-byte text lengths expected below.
const QString Cyrillic4 = QStringLiteral("Тест");
} // namespace

// The SMS client against a test service on loopback. Time is stepped by
// hand (the 10 ms tick is real), so 3 s and 60 s rules cost nothing.
class TestSmsServiceClient : public QObject
{
    Q_OBJECT

private:
    struct Rig
    {
        ManualClock clock;
        Controller controller;
        // Created by up rather than at construction, so a Rig whose up is never called has no
        // client.
        SmsServiceClient *client = nullptr;
        SmsServiceSimulator service;

        // Starts the client on port 0, which takes any free port, then binds the simulator to
        // serviceAddress and gives it the client's real port so its frames reach the client.
        // Returns false when either bind fails; if the client did not bind, the simulator is never
        // bound.
        bool up(const QHostAddress &serviceAddress = QHostAddress(QHostAddress::LocalHost))
        {
            client = new SmsServiceClient(&controller);
            client->start(0);
            if (!client->isBound() || !service.bind(serviceAddress))
                return false;
            service.setClientPort(client->localPort());
            return true;
        }
        // One status frame, acknowledged, so that requests are accepted.
        bool online()
        {
            service.sendStatus(0);
            // Waiting for the acknowledgement first means the client has handled the frame before
            // its status is read.
            return service.waitForStatusAcks(1) && client->status() == 0;
        }
    };

private slots:
    // One capture serves the whole case and passes messages on; init clears it before each test
    // function and data row.
    void initTestCase() { log.reset(new LogCapture(LogCapture::PassOn)); }
    void cleanupTestCase() { log.reset(); }
    void init() { log->clear(); }

    void statusFrameAcknowledged();
    void balanceText_data();
    void balanceText();
    void malformedStatusIgnored_data();
    void malformedStatusIgnored();
    void strangerIgnored();
    void requestsDroppedUntilServiceHeard();
    void requestSentAndResent();
    void queuedRequestsGoOneByOne();
    void encodings_data();
    void encodings();
    void longFieldsCut_data();
    void longFieldsCut();
    void providerStatusLoggedOncePerChange();
    void serviceLossAndReturn();
    void busyPort();

private:
    // Counts log lines equal to text in full, so a line with any extra text is not counted.
    int loggedCount(const QString &text) const { return log->countEqual(text); }

    std::unique_ptr<LogCapture> log;
};

void TestSmsServiceClient::statusFrameAcknowledged()
{
    Rig rig;
    QVERIFY(rig.up());
    // 0xff is the status before any frame has arrived.
    QCOMPARE(rig.client->status(), quint8(0xff));
    QSignalSpy balance(rig.client, &SmsServiceClient::newSmsBalance);
    // The last argument comes back in the acknowledgement: 0x01020304 appears as 04030201 after
    // the first two bytes, so it travels low byte first.
    rig.service.sendStatus(0, 12.5, true, 0x01020304);
    QVERIFY(rig.service.waitForStatusAcks(1));
    QCOMPARE(rig.service.statusAcks().at(0).toHex(), QByteArray("115504030201"));
    QCOMPARE(rig.client->status(), quint8(0));
    // The balance signal can arrive after the acknowledgement, hence the QTRY wait.
    QTRY_COMPARE(balance.size(), 1);
    QCOMPARE(balance.at(0).at(0).toString(), QStringLiteral("12.5"));
}

void TestSmsServiceClient::balanceText_data()
{
    QTest::addColumn<double>("balance");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");
    // An invalid balance gives the Н/Д text whatever the value; two million comes out in exponent
    // form, as 2e+06.
    QTest::newRow("not valid") << 99.0 << false << QStringLiteral("Н/Д");
    QTest::newRow("12.5") << 12.5 << true << QStringLiteral("12.5");
    QTest::newRow("two million") << 2000000.0 << true << QStringLiteral("2e+06");
    QTest::newRow("negative") << -3.25 << true << QStringLiteral("-3.25");
}

void TestSmsServiceClient::balanceText()
{
    QFETCH(double, balance);
    QFETCH(bool, valid);
    QFETCH(QString, text);
    Rig rig;
    QVERIFY(rig.up());
    QSignalSpy spy(rig.client, &SmsServiceClient::newSmsBalance);
    rig.service.sendStatus(0, balance, valid, 1);
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), text);
}

void TestSmsServiceClient::malformedStatusIgnored_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // A good status frame is 22 bytes: one byte fewer or more is rejected, as is a flipped low bit
    // in byte 20 or a different first byte.
    const QByteArray good = SmsServiceSimulator::statusFrame(0, 1.0, true, 7);
    QByteArray badSum = good;
    badSum[20] = char(badSum.at(20) ^ 1);
    QByteArray badTag = good;
    badTag[0] = 0x22;
    QTest::newRow("checksum") << badSum;
    QTest::newRow("tag") << badTag;
    QTest::newRow("21 bytes") << good.left(21);
    QTest::newRow("23 bytes") << good + QByteArray(1, '\0');
    QTest::newRow("empty") << QByteArray();
}

void TestSmsServiceClient::malformedStatusIgnored()
{
    QFETCH(QByteArray, datagram);
    Rig rig;
    QVERIFY(rig.up());
    rig.service.sendRaw(datagram);
    // Nothing signals a dropped frame, so a fixed 100 ms wait gives the client time; status still
    // 0xff shows the frame was not applied.
    QTest::qWait(100);
    QVERIFY(rig.service.statusAcks().isEmpty());
    QCOMPARE(rig.client->status(), quint8(0xff));
}

void TestSmsServiceClient::strangerIgnored()
{
    // A sender other than the configured service address steers nothing.
    Rig rig;
    QVERIFY(rig.up(QHostAddress(QStringLiteral("127.0.0.2"))));
    rig.service.sendStatus(0);
    QTest::qWait(100);
    QVERIFY(rig.service.statusAcks().isEmpty());
    QCOMPARE(rig.client->status(), quint8(0xff));

    // The same service is heard once it is the configured address.
    Rig trusted;
    trusted.controller.smsServiceAddress = QHostAddress(QStringLiteral("127.0.0.2"));
    QVERIFY(trusted.up(QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(trusted.online());
}

void TestSmsServiceClient::requestsDroppedUntilServiceHeard()
{
    Rig rig;
    QVERIFY(rig.up());
    // With no status frame heard yet, the request is neither sent nor left awaiting an
    // acknowledgement, and the log says so once.
    rig.client->pushSMS(Cyrillic4, QStringLiteral("+79001234567"));
    QTest::qWait(50);
    QVERIFY(rig.service.requests().isEmpty());
    QVERIFY(!rig.client->isAwaitingAck());
    QCOMPARE(loggedCount(QStringLiteral("[SMS] Служба SMS КЕЛ недоступна, SMS не отправлено")), 1);
}

void TestSmsServiceClient::requestSentAndResent()
{
    Rig rig;
    QVERIFY(rig.up());
    QVERIFY(rig.online());
    rig.client->pushSMS(Cyrillic4, QStringLiteral("+79001234567"));
    QVERIFY(rig.service.waitForRequests(1));
    SmsServiceSimulator::Request request = rig.service.requests().at(0);
    QVERIFY(request.checksumOk);
    // Numbering starts at 0; encoding byte 1 goes with UTF-8, and the 8 bytes are the four letters
    // at two bytes each.
    QCOMPARE(request.number, 0u);
    QCOMPARE(request.phone, QByteArray("+79001234567"));
    QCOMPARE(request.encoding, quint8(1));
    QCOMPARE(request.textLength, quint16(8));
    QCOMPARE(request.text.toHex(), QByteArray("d0a2d0b5d181d182"));

    // The clock moves only when advanced, so the re-send check sees exactly 3000 ms and then 3001
    // ms; the 50 ms real wait lets the 10 ms tick run.
    rig.clock.advanceMs(3000);
    QTest::qWait(50);
    QCOMPARE(rig.service.requests().size(), 1); // exactly 3000 ms is not due
    rig.clock.advanceMs(1);
    QVERIFY(rig.service.waitForRequests(2));
    request = rig.service.requests().at(1);
    QCOMPARE(request.number, 1u); // a re-send goes out under a new number
    QCOMPARE(request.text.toHex(), QByteArray("d0a2d0b5d181d182"));
    QVERIFY(request.checksumOk);

    rig.service.acknowledge(12345); // any number ends the wait
    QTRY_VERIFY(!rig.client->isAwaitingAck());
    // After the acknowledgement the request is finished: ten more seconds bring no third send.
    rig.clock.advanceMs(10000);
    QTest::qWait(50);
    QCOMPARE(rig.service.requests().size(), 2);
}

void TestSmsServiceClient::queuedRequestsGoOneByOne()
{
    Rig rig;
    QVERIFY(rig.up());
    QVERIFY(rig.online());
    rig.client->pushSMS(QStringLiteral("one"), QStringLiteral("1"));
    rig.client->pushSMS(QStringLiteral("two"), QStringLiteral("2"));
    rig.client->pushSMS(QStringLiteral("three"), QStringLiteral("3"));
    // The first request goes straight into flight, leaving two in the queue.
    QCOMPARE(rig.client->queueSize(), 2);
    QVERIFY(rig.service.waitForRequests(1));
    QTest::qWait(50);
    // The 50 ms wait shows the second request is held until the first is acknowledged.
    QCOMPARE(rig.service.requests().size(), 1);
    rig.service.acknowledge(0);
    QVERIFY(rig.service.waitForRequests(2));
    QCOMPARE(rig.service.requests().at(1).text, QByteArray("two"));
    rig.service.acknowledge(1);
    QVERIFY(rig.service.waitForRequests(3));
    QCOMPARE(rig.service.requests().at(2).text, QByteArray("three"));
    // Each acknowledgement released exactly the next request, and the queue is now empty.
    QCOMPARE(rig.client->queueSize(), 0);
}

void TestSmsServiceClient::encodings_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<int>("encodingByte");
    QTest::addColumn<QString>("textHex");
    // Only the exact names UTF-8 and UTF-16 select bytes 1 and 2; any other name, the lower-case
    // utf-8 included, gives byte 0 and Windows-1251 bytes.
    QTest::newRow("UTF-8") << "UTF-8" << 1 << "d0a2d0b5d181d182";
    QTest::newRow("UTF-16") << "UTF-16" << 2 << "2204350441044204";
    QTest::newRow("lower-case name: Windows-1251") << "utf-8" << 0 << "d2e5f1f2";
    QTest::newRow("other: Windows-1251") << "KOI8-R" << 0 << "d2e5f1f2";
}

void TestSmsServiceClient::encodings()
{
    QFETCH(QString, encoding);
    QFETCH(int, encodingByte);
    QFETCH(QString, textHex);
    Rig rig;
    QVERIFY(rig.up());
    QVERIFY(rig.online());
    rig.client->pushSMS(Cyrillic4, QStringLiteral("+7900"), encoding);
    QVERIFY(rig.service.waitForRequests(1));
    const SmsServiceSimulator::Request request = rig.service.requests().at(0);
    QCOMPARE(int(request.encoding), encodingByte);
    QCOMPARE(request.text.toHex(), textHex.toLatin1());
    // textLength counts bytes, half the hex digits.
    QCOMPARE(int(request.textLength), textHex.size() / 2);
    QVERIFY(request.checksumOk);
    // Nothing beyond the text in its field.
    QCOMPARE(request.raw.mid(21 + request.textLength, 224 - request.textLength),
             QByteArray(224 - request.textLength, '\0'));
}

void TestSmsServiceClient::longFieldsCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<int>("length");
    const QString cyrillic(300, QChar(0x0416));                 // Ж: 2 bytes in UTF-8
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x94"); // a surrogate pair
    // 300 two-byte letters make 600 bytes in UTF-8, cut to the 224-byte field; with a leading 'a',
    // whole letters fit only up to 1 + 111 × 2 = 223.
    QTest::newRow("UTF-8 fits exactly") << cyrillic << "UTF-8" << 224;
    QTest::newRow("UTF-8 no half letter") << QStringLiteral("a") + cyrillic << "UTF-8" << 223;
    QTest::newRow("UTF-16") << cyrillic << "UTF-16" << 224;
    // 111 x's take 222 bytes and leave 2, too few for the 4-byte pair, so the pair is dropped
    // whole rather than split.
    QTest::newRow("UTF-16 no half pair") << QString(111, QChar('x')) + emoji << "UTF-16" << 222;
    // 'cp' is not an exact UTF name, so Windows-1251 is used at one byte per letter, and 300
    // letters are cut to 224.
    QTest::newRow("Windows-1251") << cyrillic << "cp" << 224;
}

void TestSmsServiceClient::longFieldsCut()
{
    QFETCH(QString, text);
    QFETCH(QString, encoding);
    QFETCH(int, length);
    // A 20-character phone number for a field that keeps only its first 15.
    SmsMessageStruct message{text, QStringLiteral("+7900123456789012345"), encoding};
    // The layout the checks read: 250 bytes in all, the phone at offset 6 for 15 bytes and the
    // text at 21 for up to 224 bytes. The text's byte length sits at 245 and a checksum of the
    // first 248 bytes at 248, both low byte first.
    const QByteArray request = SmsServiceClient::buildRequest(5, message);
    QCOMPARE(request.size(), 250);
    QCOMPARE(request.mid(6, 15), QByteArray("+79001234567890"));
    const int stored = uchar(request.at(245)) | (uchar(request.at(246)) << 8);
    QCOMPARE(stored, length);
    // What is sent decodes back to a prefix of the text.
    const QByteArray bytes = request.mid(21, stored);
    // Decoding the stored bytes with the same encoding and finding a prefix of the text shows the
    // cut never split a character.
    QString decoded;
    if (encoding == QLatin1String("UTF-8"))
        decoded = QString::fromUtf8(bytes);
    else if (encoding == QLatin1String("UTF-16"))
        decoded = QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
    else
        decoded = QTextCodec::codecForName("windows-1251")->toUnicode(bytes);
    QVERIFY(text.startsWith(decoded));
    // An empty result would also pass startsWith, so emptiness is checked on its own.
    QVERIFY(!decoded.isEmpty());
    QCOMPARE(SmsServiceSimulator::checksum(request.left(248)),
             quint16(uchar(request.at(248)) | (uchar(request.at(249)) << 8)));
}

void TestSmsServiceClient::providerStatusLoggedOncePerChange()
{
    Rig rig;
    QVERIFY(rig.up());
    QSignalSpy popups(rig.client, &SmsServiceClient::showPopupWarning);
    // Status 2 twice yields its log line once; the line is written only when the status changes.
    rig.service.sendStatus(2);
    rig.service.sendStatus(2);
    QVERIFY(rig.service.waitForStatusAcks(2));
    QCOMPARE(loggedCount(QStringLiteral("[SMS] Недостаточно средств на счету для отправки SMS оповещений")), 1);
    rig.service.sendStatus(1);
    QVERIFY(rig.service.waitForStatusAcks(3));
    // Status 1 raises one popup with its flag false; the single popup also shows that status 2
    // raised none.
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.at(0).at(0).toString(), QStringLiteral("Нет связи с сервером провайдера SMS рассылок"));
    QCOMPARE(popups.at(0).at(1).toBool(), false);
    rig.service.sendStatus(0);
    QVERIFY(rig.service.waitForStatusAcks(4));
    QCOMPARE(loggedCount(QStringLiteral("[SMS] Сервис SMS рассылок работает в штатном режиме")), 1);
}

void TestSmsServiceClient::serviceLossAndReturn()
{
    Rig rig;
    QVERIFY(rig.up());
    QVERIFY(rig.online());
    rig.client->pushSMS(QStringLiteral("a"), QStringLiteral("1"));
    rig.client->pushSMS(QStringLiteral("b"), QStringLiteral("2"));
    // One request in flight and one queued.
    QCOMPARE(rig.client->queueSize(), 1);
    QSignalSpy popups(rig.client, &SmsServiceClient::showPopupWarning);

    // Just over 60 s with no status frame marks the service lost: status 0xfe, both the queued and
    // the in-flight request dropped, one log line and one popup.
    rig.clock.advanceMs(60001);
    QTRY_COMPARE(rig.client->status(), quint8(0xfe));
    QCOMPARE(loggedCount(QStringLiteral("[SMS] Нет связи со службой SMS КЕЛ")), 1);
    QCOMPARE(popups.size(), 1);
    QCOMPARE(popups.at(0).at(0).toString(), QStringLiteral("Нет связи со службой SMS КЕЛ"));
    QCOMPARE(rig.client->queueSize(), 0);
    QVERIFY(!rig.client->isAwaitingAck());

    // Another minute of silence: no repeated verdict.
    rig.clock.advanceMs(60001);
    QTest::qWait(50);
    QCOMPARE(popups.size(), 1);
    // Requests while lost are dropped, and said so.
    rig.client->pushSMS(QStringLiteral("c"), QStringLiteral("3"));
    QCOMPARE(loggedCount(QStringLiteral("[SMS] Служба SMS КЕЛ недоступна, SMS не отправлено")), 1);

    // A status frame after the loss restores status 0 and raises a second popup, this time with
    // its flag true.
    rig.service.sendStatus(0);
    QTRY_COMPARE(popups.size(), 2);
    QCOMPARE(popups.at(1).at(0).toString(), QStringLiteral("Связь со службой SMS КЕЛ восстановлена"));
    QCOMPARE(popups.at(1).at(1).toBool(), true);
    QCOMPARE(rig.client->status(), quint8(0));
}

void TestSmsServiceClient::busyPort()
{
    QUdpSocket squatter;
    // Port 0 lets the system pick a free port; the client is then started on that taken port, so
    // it stays unbound and pushSMS queues nothing.
    QVERIFY(squatter.bind(QHostAddress(QHostAddress::Any), 0));
    Controller controller;
    SmsServiceClient client(&controller);
    client.start(squatter.localPort());
    QVERIFY(!client.isBound());
    client.pushSMS(QStringLiteral("x"), QStringLiteral("1"));
    QCOMPARE(client.queueSize(), 0);
}

QTEST_GUILESS_MAIN(TestSmsServiceClient)
#include "tst_smsserviceclient.moc"
