/*
 * Feeds MEIAN_Protocol::parseFrame panel frames from PanelSimulator and checks the kind number it
 * returns, the account it fills in and the answer it writes. The frames are used as built and also
 * with one byte changed, cut short, doubled or of the wrong size. Event frames are checked field
 * by field, and the static commandFrame is checked for commands inside and outside 1 to 4. The
 * inherited encodeEvent, parseReply and heartbeat must answer NotSupported. Each test function
 * builds its own protocol, so no state passes between rows.
 */
#include <QtTest>

#include "panelsimulator.h"
#include "protocols/meian_protocol.h"

// Classification of panel frames and the command frames.
class TestMeianProtocol : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void eventFields_data();
    void eventFields();
    void commandFrame_data();
    void commandFrame();
    void baseOperationsUnsupported();
};

// Kinds as the rows expect them: 1 registration, 2 event, 3 echo, 4 any other 12-byte frame
// starting 2299, and 0 for a rejected frame. A rejected frame leaves the account at 0 and the
// answer empty.
void TestMeianProtocol::parse_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("account");
    QTest::addColumn<QString>("answerHex");

    QTest::newRow("registration") << PanelSimulator::registrationFrame(1234) << 1 << 1234u
                                  << "229904000000032000000000";
    QTest::newRow("registration 8 digits") << PanelSimulator::registrationFrameWithText("87654321") << 1
                                           << 87654321u << "229904000000032000000000";
    QTest::newRow("registration not a number") << PanelSimulator::registrationFrameWithText("12a4") << 0 << 0u << "";
    QTest::newRow("registration empty number") << PanelSimulator::registrationFrameWithText("") << 0 << 0u << "";
    QByteArray badRegistration = PanelSimulator::registrationFrame(1234);
    // Byte 7 of a registration frame is checked, so changing only that byte turns kind 1 into 0;
    // byte 6 of an event frame is checked the same way.
    badRegistration[7] = 0x21;
    QTest::newRow("registration wrong byte 7") << badRegistration << 0 << 0u << "";
    QTest::newRow("event") << PanelSimulator::eventFrame(5, "1", "130") << 2 << 0u << "229904000000015000000000";
    QByteArray badEvent = PanelSimulator::eventFrame(5, "1", "130");
    badEvent[6] = 0x02;
    QTest::newRow("event wrong byte 6") << badEvent << 0 << 0u << "";
    // An echo is answered with its own eight bytes, while the same length with another last byte
    // is rejected.
    QTest::newRow("echo") << QByteArray::fromHex("2299000000000100") << 3 << 0u << "2299000000000100";
    QTest::newRow("8 bytes not echo") << QByteArray::fromHex("2299000000000101") << 0 << 0u << "";
    QTest::newRow("12 bytes anything") << QByteArray::fromHex("2299ffffffffffffffffffff") << 4 << 0u << "";
    // Two frames in one buffer are rejected rather than split, and so is a frame cut at 40 bytes,
    // so each call needs exactly one whole frame.
    QTest::newRow("two events in one read") << PanelSimulator::eventFrame(5, "1", "130").repeated(2) << 0 << 0u << "";
    QTest::newRow("split event") << PanelSimulator::eventFrame(5, "1", "130").left(40) << 0 << 0u << "";
    QTest::newRow("wrong start") << QByteArray::fromHex("2298000000000100") << 0 << 0u << "";
    QTest::newRow("two bytes") << QByteArray::fromHex("2299") << 0 << 0u << "";
    QTest::newRow("empty") << QByteArray() << 0 << 0u << "";
    // 11 and 13 bytes fail where 12 give kind 4, so kind 4 depends on the exact length.
    QTest::newRow("11 bytes") << QByteArray::fromHex("2299000000000000000000") << 0 << 0u << "";
    QTest::newRow("13 bytes") << QByteArray::fromHex("22990000000000000000000000") << 0 << 0u << "";
}

void TestMeianProtocol::parse()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, kind);
    QFETCH(uint, account);
    QFETCH(QString, answerHex);

    MEIAN_Protocol protocol(nullptr);
    PcnMessageStruct event;
    QByteArray answer;
    QCOMPARE(protocol.parseFrame(frame, &event, &answer), kind);
    // On rejected rows this relies on PcnMessageStruct starting with account 0 and on parseFrame
    // leaving it so.
    QCOMPARE(event.account, account);
    QCOMPARE(answer.toHex(), answerHex.toLatin1());
}

void TestMeianProtocol::eventFields_data()
{
    QTest::addColumn<int>("zone");
    QTest::addColumn<QByteArray>("qualifier");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<int>("expectedQualifier");
    QTest::addColumn<int>("expectedCode");

    // Qualifier and code arrive as ASCII digits and come out as numbers: "1" and "130" give 1 and
    // 130.
    QTest::newRow("new burglary") << 5 << QByteArray("1") << QByteArray("130") << 1 << 130;
    QTest::newRow("restore zone 255") << 255 << QByteArray("3") << QByteArray("401") << 3 << 401;
    // A two-digit code gives 13, so reading stops where the shorter field ends.
    QTest::newRow("code ends at NUL") << 0 << QByteArray("1") << QByteArray("13") << 1 << 13;
    // Any non-digit makes the field 0 rather than a partial number: "1z0" gives 0, not 1.
    QTest::newRow("garbage gives 0") << 7 << QByteArray("x") << QByteArray("1z0") << 0 << 0;
}

void TestMeianProtocol::eventFields()
{
    QFETCH(int, zone);
    QFETCH(QByteArray, qualifier);
    QFETCH(QByteArray, code);
    QFETCH(int, expectedQualifier);
    QFETCH(int, expectedCode);

    MEIAN_Protocol protocol(nullptr);
    PcnMessageStruct event;
    QByteArray answer;
    QCOMPARE(protocol.parseFrame(PanelSimulator::eventFrame(quint8(zone), qualifier, code), &event, &answer),
             int(MEIAN_Protocol::Event));
    QCOMPARE(int(event.zone), zone);
    QCOMPARE(int(event.qualifier), expectedQualifier);
    QCOMPARE(int(event.eventCode), expectedCode);
    // Event frames leave the account and group at 0; only registration rows expect an account.
    QCOMPARE(event.account, 0u);
    QCOMPARE(int(event.group), 0);
}

void TestMeianProtocol::commandFrame_data()
{
    QTest::addColumn<uint>("command");
    QTest::addColumn<QString>("frameHex");
    // Command n gives byte 8 equal to n − 1, from arm 00 to reset 03, with the other bytes fixed.
    // Commands 0 and 5 give an empty frame.
    QTest::newRow("arm") << 1u << "22990400000000a800000000";
    QTest::newRow("2") << 2u << "22990400000000a801000000";
    QTest::newRow("disarm") << 3u << "22990400000000a802000000";
    QTest::newRow("reset") << 4u << "22990400000000a803000000";
    QTest::newRow("0") << 0u << "";
    QTest::newRow("5") << 5u << "";
}

void TestMeianProtocol::commandFrame()
{
    QFETCH(uint, command);
    QFETCH(QString, frameHex);
    QCOMPARE(MEIAN_Protocol::commandFrame(command).toHex(), frameHex.toLatin1());
}

void TestMeianProtocol::baseOperationsUnsupported()
{
    MEIAN_Protocol protocol(nullptr);
    QList<QByteArray> out;
    QByteArray line("x");
    // Each inherited operation must also leave its output as it was: out stays empty and line
    // keeps "x".
    QCOMPARE(protocol.encodeEvent(PcnMessageStruct(), &out), int(BaseProtocol::NotSupported));
    QCOMPARE(protocol.parseReply(QByteArray(1, 0x06)), int(BaseProtocol::NotSupported));
    QCOMPARE(protocol.heartbeat(&line), int(BaseProtocol::NotSupported));
    QVERIFY(out.isEmpty());
    QCOMPARE(line, QByteArray("x"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestMeianProtocol)
#include "tst_meianprotocol.moc"
