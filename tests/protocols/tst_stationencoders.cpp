/*
 * Checks the station encoders through the BaseProtocol interface: ADEMCO_Protocol for types 4 and
 * 7, SURGARD_Protocol for types 3, 5 and 6. encodeEvent must append exactly one line, built from
 * the event and from the Controller's receiverNum and lineNum rather than the event's own receiver
 * and line. parseReply maps a single ACK or NAK byte to its own code and any other input to 2.
 * heartbeat yields a fixed 21-byte link test for Surgard types only. The Controller is read at
 * each encode. An encoder with no Controller must fail instead of writing a line.
 */
#include <QtTest>

#include <memory>

#include "core/controller.h"
#include "protocols/ademco_protocol.h"
#include "protocols/surgard_protocol.h"

using PROTO_PCN::ADEMCO_Protocol;
using PROTO_PCN::SURGARD_Protocol;

// ContactID and Surgard station lines, answers and the Surgard link test.
class TestStationEncoders : public QObject
{
    Q_OBJECT

private:
    // Types 4 and 7 give ADEMCO_Protocol and every other type gives SURGARD_Protocol. The caller
    // owns the result. The controller may be null and set later through setController.
    static BaseProtocol *makeEncoder(int type, Controller *controller)
    {
        BaseProtocol *encoder = nullptr;
        if (type == 4 || type == 7)
            encoder = new ADEMCO_Protocol(type, controller);
        else
            encoder = new SURGARD_Protocol(type, controller);
        return encoder;
    }

private slots:
    void encode_data();
    void encode();
    void qualifierLetter_data();
    void qualifierLetter();
    void settingsApplyToNextLine();
    void reply_data();
    void reply();
    void linkTest();
    void noControllerIsAFailure();
};

// Each row's hex is the whole line. Type 7 lines are the type 4 lines without the zone letter.
// Surgard types 3, 5 and 6 pad the account to 4, 6 and 8 digits.
void TestStationEncoders::encode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("receiverNum");
    QTest::addColumn<int>("lineNum");
    QTest::addColumn<uint>("account");
    QTest::addColumn<int>("qualifier");
    QTest::addColumn<int>("eventCode");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("zone");
    QTest::addColumn<QString>("expectedHex");

    // LF 1 1 _ 1234 _18_ E 130 _ 02 _ C 005 CR
    QTest::newRow("ademco new") << 4 << 1 << 1 << 1234u << 1 << 130 << 2 << 5
        << "0a31312031323334203138204531333020303220433030350d";
    QTest::newRow("contactid-r new") << 7 << 1 << 1 << 1234u << 1 << 130 << 2 << 5
        << "0a313120313233342031382045313330203032203030350d";
    // 5 01 1 _ 18 1234 E 130 02 005 DC4
    QTest::newRow("surgard4 new") << 3 << 1 << 1 << 1234u << 1 << 130 << 2 << 5
        << "353031312031383132333445313330303230303514";
    QTest::newRow("surgard6 new") << 5 << 1 << 1 << 1234u << 1 << 130 << 2 << 5
        << "3530313120313830303132333445313330303230303514";
    QTest::newRow("surgard8 new") << 6 << 1 << 1 << 1234u << 1 << 130 << 2 << 5
        << "35303131203138303030303132333445313330303230303514";
    // Restore of a 401 (arming by user): letter R and zone letter U.
    QTest::newRow("ademco restore 401") << 4 << 1 << 1 << 1234u << 3 << 401 << 2 << 5
        << "0a31312031323334203138205234303120303220553030350d";
    QTest::newRow("contactid-r restore 401") << 7 << 1 << 1 << 1234u << 3 << 401 << 2 << 5
        << "0a313120313233342031382052343031203032203030350d";
    // Padding only widens: a five-digit account stays whole under the four-digit type, and account
    // 7 under type 6 becomes 00000007.
    QTest::newRow("surgard4 long account kept") << 3 << 1 << 1 << 12345u << 1 << 130 << 2 << 5
        << "35303131203138313233343545313330303230303514";
    QTest::newRow("surgard8 short account padded") << 6 << 1 << 1 << 7u << 1 << 130 << 2 << 5
        << "35303131203138303030303030303745313330303230303514";
    QTest::newRow("ademco receiver 12 line 3") << 4 << 12 << 3 << 1234u << 1 << 130 << 2 << 5
        << "0a3132332031323334203138204531333020303220433030350d";
    QTest::newRow("surgard4 receiver 12 line 3") << 3 << 12 << 3 << 1234u << 1 << 130 << 2 << 5
        << "353132332031383132333445313330303230303514";
    QTest::newRow("surgard6 receiver 5 padded") << 5 << 5 << 1 << 1234u << 1 << 130 << 2 << 5
        << "3530353120313830303132333445313330303230303514";
    // A zone above 999 gets four digits instead of being cut.
    QTest::newRow("ademco zone 1000") << 4 << 1 << 1 << 1234u << 1 << 130 << 2 << 1000
        << "0a3131203132333420313820453133302030322043313030300d";
}

void TestStationEncoders::encode()
{
    QFETCH(int, type);
    QFETCH(int, receiverNum);
    QFETCH(int, lineNum);
    QFETCH(uint, account);
    QFETCH(int, qualifier);
    QFETCH(int, eventCode);
    QFETCH(int, group);
    QFETCH(int, zone);
    QFETCH(QString, expectedHex);

    Controller controller;
    controller.receiverNum = quint8(receiverNum);
    controller.lineNum = quint8(lineNum);
    // Built without a Controller and given one afterwards, so setController alone must make the
    // settings available.
    std::unique_ptr<BaseProtocol> encoder(makeEncoder(type, nullptr));
    encoder->setController(&controller);

    PcnMessageStruct event;
    event.account = account;
    event.qualifier = quint8(qualifier);
    event.eventCode = quint16(eventCode);
    event.group = quint8(group);
    event.zone = quint16(zone);
    // The event's own receiver and line are not used.
    event.receiver = 9;
    event.line = 9;

    QList<QByteArray> out;
    // The earlier entry checks that encodeEvent appends one line instead of replacing the list.
    out.append(QByteArray("earlier"));
    QCOMPARE(encoder->encodeEvent(event, &out), int(BaseProtocol::Done));
    QCOMPARE(out.size(), 2);
    QCOMPARE(out.at(1).toHex(), expectedHex.toLatin1());
}

// Only qualifier 1 gives E; 0, 2 and 3 all give R, for every type.
void TestStationEncoders::qualifierLetter_data()
{
    QTest::addColumn<int>("qualifier");
    QTest::addColumn<char>("letter");
    QTest::newRow("0") << 0 << 'R';
    QTest::newRow("1") << 1 << 'E';
    QTest::newRow("2") << 2 << 'R';
    QTest::newRow("3") << 3 << 'R';
}

void TestStationEncoders::qualifierLetter()
{
    QFETCH(int, qualifier);
    QFETCH(char, letter);
    Controller controller;
    for (int type : {3, 4, 5, 6, 7}) {
        std::unique_ptr<BaseProtocol> encoder(makeEncoder(type, &controller));
        PcnMessageStruct event;
        event.qualifier = quint8(qualifier);
        event.eventCode = 130;
        QList<QByteArray> out;
        QCOMPARE(encoder->encodeEvent(event, &out), 0);
        const QByteArray line = out.value(0);
        // In ADEMCO lines the letter follows " 18 " directly. In Surgard lines it sits just before
        // the event code 130.
        const int at = (type == 4 || type == 7) ? line.indexOf(" 18 ") + 4 : line.indexOf("130") - 1;
        QCOMPARE(line.at(at), letter);
    }
}

void TestStationEncoders::settingsApplyToNextLine()
{
    Controller controller;
    ADEMCO_Protocol *encoder = new ADEMCO_Protocol(4, &controller);
    QCOMPARE(encoder->variant(), 4);
    PcnMessageStruct event;
    event.account = 1;
    QList<QByteArray> out;
    encoder->encodeEvent(event, &out);
    controller.receiverNum = 7;
    controller.lineNum = 2;
    encoder->encodeEvent(event, &out);
    QVERIFY(out.at(0).startsWith("\n11 "));
    QVERIFY(out.at(1).startsWith("\n72 "));
}

// A reply must be exactly one byte: 0x06 gives 8 and 0x15 gives 9. Anything else gives 2,
// including two ACKs, an ACK followed by more, or an empty reply. The mapping is the same for all
// five types.
void TestStationEncoders::reply_data()
{
    QTest::addColumn<QString>("replyHex");
    QTest::addColumn<int>("expected");
    QTest::newRow("ack") << "06" << 8;
    QTest::newRow("nak") << "15" << 9;
    QTest::newRow("two acks") << "0606" << 2;
    QTest::newRow("ack and more") << "0641" << 2;
    QTest::newRow("empty") << "" << 2;
    QTest::newRow("letter") << "41" << 2;
}

void TestStationEncoders::reply()
{
    QFETCH(QString, replyHex);
    QFETCH(int, expected);
    Controller controller;
    for (int type : {3, 4, 5, 6, 7}) {
        std::unique_ptr<BaseProtocol> encoder(makeEncoder(type, &controller));
        QCOMPARE(encoder->parseReply(QByteArray::fromHex(replyHex.toLatin1())), expected);
    }
}

void TestStationEncoders::linkTest()
{
    Controller controller;
    // Every Surgard width writes the same 21 bytes over the old buffer contents, so the account
    // width plays no part in the link test.
    for (int type : {3, 5, 6}) {
        SURGARD_Protocol encoder(type, &controller);
        QByteArray out("old content");
        QCOMPARE(encoder.heartbeat(&out), int(BaseProtocol::Done));
        QCOMPARE(out.toHex(), QByteArray("313031312020202020202020202020402020202014"));
        QCOMPARE(out.size(), 21);
    }
    // ADEMCO types have no link test and must leave the buffer as it was.
    for (int type : {4, 7}) {
        ADEMCO_Protocol encoder(type, &controller);
        QByteArray out("untouched");
        QCOMPARE(encoder.heartbeat(&out), int(BaseProtocol::NotSupported));
        QCOMPARE(out, QByteArray("untouched"));
    }
}

void TestStationEncoders::noControllerIsAFailure()
{
    // Without settings there is no receiver number to put into a line: the
    // guard logic sees a failure instead of a wrong line.
    SURGARD_Protocol encoder(3, nullptr);
    QList<QByteArray> out;
    // The result only has to differ from Done, and nothing may be appended.
    QVERIFY(encoder.encodeEvent(PcnMessageStruct(), &out) != BaseProtocol::Done);
    QVERIFY(out.isEmpty());
}

QTEST_GUILESS_MAIN(TestStationEncoders)
#include "tst_stationencoders.moc"
