/*
 * Exercises the shared protocol layer through QtTest: the free detectDatagramType classifier, the
 * fixed results of BaseProtocol's own operations, repeated metatype registration, the
 * createProtocol factory, and how Controller picks its station encoder from pcnProtocolType.
 * Datagrams and frames come from DeviceSimulator, so classification is checked against input built
 * the way devices build it. Every slot is either data-driven or self-contained, and no state
 * passes from one slot to the next.
 */
#include <QtTest>

#include "devicesimulator.h"
#include "core/controller.h"
#include "protocols/ademco_protocol.h"
#include "protocols/baseprotocol.h"
#include "protocols/ko_protocol.h"
#include "protocols/meian_protocol.h"
#include "protocols/surgard_protocol.h"
#include "protocols/uo_protocol.h"

class TestBaseProtocol : public QObject
{
    Q_OBJECT

private slots:
    void detectDatagramType_data();
    void detectDatagramType();
    void baseOperationsTouchNothing();
    void registerProtocolTypesTwice();
    void createProtocol_data();
    void createProtocol();
    void stationEncoderFollowsSetting();
};

void TestBaseProtocol::detectDatagramType_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("type");

    SimDeviceMessage m;
    m.code = 12345;
    m.type = 0x06;
    m.payload = "ab";
    const quint8 salts[4] = {0xfe, 0xfe, 0xfe, 0xfe};
    const QByteArray single = DeviceSimulator::buildDatagram(m, salts);
    QTest::newRow("single-device datagram") << single << 1;
    QByteArray broken = single;
    // Changing one byte after the datagram is built leaves its stored check value stale, so
    // detection must give 0 instead of 1.
    broken[20] = char(broken[20] + 1);
    QTest::newRow("single-device datagram, bad crc") << broken << 0;

    SimGroupFrame f;
    f.code = 32768;
    f.records.append(SimGroupRecord{0, 0x06, QByteArray()});
    const QByteArray frame = DeviceSimulator::buildGroupFrame(
        f, QByteArray(16, 'k'), QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"));
    QTest::newRow("group-device frame") << frame << 2;
    // A head of fe ff followed by six zero bytes is enough for type 2 once the datagram reaches 33
    // bytes; the 32-byte row below shows that length floor.
    QTest::newRow("frame head, 33 bytes") << QByteArray::fromHex("feff000000000000") + QByteArray(25, 'x') << 2;
    QTest::newRow("frame head, 32 bytes") << QByteArray::fromHex("feff000000000000") + QByteArray(24, 'x') << 0;
    QTest::newRow("empty") << QByteArray() << 0;
    // Zero bytes of a plausible length and plain text both give 0, so a type comes only from a
    // recognised head or a valid check value.
    QTest::newRow("28 zero bytes") << QByteArray(28, '\0') << 0;
    QTest::newRow("random text") << QByteArray("GET / HTTP/1.1\r\nHost: receiver\r\n\r\n") << 0;
}

void TestBaseProtocol::detectDatagramType()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, type);
    QCOMPARE(::detectDatagramType(datagram), type);
}

void TestBaseProtocol::baseOperationsTouchNothing()
{
    BaseProtocol base(nullptr);
    QVector<UooMsgStruct> records(1);
    records[0].code = 7;
    QList<QByteArray> lines{"keep"};
    QByteArray heartbeat("keep");
    // The outputs are pre-filled so the checks below can tell that the base operations neither
    // clear nor append to them; 6 is what each of them returns.
    QCOMPARE(base.parseDatagram(QByteArray("x"), QHostAddress::LocalHost, 1, &records), 6);
    QCOMPARE(base.buildPackets(records, &lines), 6);
    QCOMPARE(base.encodeEvent(PcnMessageStruct(), &lines), 6);
    QCOMPARE(base.parseReply(QByteArray("\x06", 1)), 6);
    QCOMPARE(base.heartbeat(&heartbeat), 6);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].code, quint32(7));
    QCOMPARE(lines, QList<QByteArray>{"keep"});
    QCOMPARE(heartbeat, QByteArray("keep"));
}

void TestBaseProtocol::registerProtocolTypesTwice()
{
    // The second registration must keep the id from the first, so registerProtocolTypes can be
    // called from more than one place without conflict.
    registerProtocolTypes();
    const int id = QMetaType::type("QVector<UooMsgStruct>");
    registerProtocolTypes();
    QVERIFY(id != QMetaType::UnknownType);
    QCOMPARE(QMetaType::type("QVector<UooMsgStruct>"), id);
    for (const char *name : {"UooMsgStruct", "QList<UooMsgStruct>", "UooMsgData", "PcnMessageStruct"})
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);
}

void TestBaseProtocol::createProtocol_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("variant");
    // Types outside 1..8 give a null pointer. The variant column is checked only for the Ademco
    // and Surgard classes, and there it equals the type number.
    QTest::newRow("0") << 0 << QString() << 0;
    QTest::newRow("-1") << -1 << QString() << 0;
    QTest::newRow("9") << 9 << QString() << 0;
    QTest::newRow("1 single device") << 1 << "UO" << 0;
    QTest::newRow("2 group device") << 2 << "KO" << 0;
    QTest::newRow("3 Surgard 4") << 3 << "SURGARD" << 3;
    QTest::newRow("4 Ademco 685") << 4 << "ADEMCO" << 4;
    QTest::newRow("5 Surgard 6") << 5 << "SURGARD" << 5;
    QTest::newRow("6 Surgard 8") << 6 << "SURGARD" << 6;
    QTest::newRow("7 ContactID (R)") << 7 << "ADEMCO" << 7;
    QTest::newRow("8 panel") << 8 << "MEIAN" << 0;
}

void TestBaseProtocol::createProtocol()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    QFETCH(int, variant);

    QObject owner;
    BaseProtocol *protocol = ::createProtocol(type, &owner);
    if (className.isEmpty()) {
        QVERIFY(!protocol);
        return;
    }
    QVERIFY(protocol);
    // The factory parents each protocol to the object it is given, so owner frees it when the slot
    // returns.
    QCOMPARE(protocol->parent(), &owner);
    if (className == "UO") {
        QVERIFY(dynamic_cast<PROTO_UOO::UO_Protocol *>(protocol));
    } else if (className == "KO") {
        QVERIFY(dynamic_cast<PROTO_KO::KO_Protocol *>(protocol));
    } else if (className == "MEIAN") {
        QVERIFY(dynamic_cast<MEIAN_Protocol *>(protocol));
    } else if (className == "ADEMCO") {
        auto *ademco = dynamic_cast<PROTO_PCN::ADEMCO_Protocol *>(protocol);
        QVERIFY(ademco);
        QCOMPARE(ademco->variant(), variant);
    } else {
        auto *surgard = dynamic_cast<PROTO_PCN::SURGARD_Protocol *>(protocol);
        QVERIFY(surgard);
        QCOMPARE(surgard->variant(), variant);
    }
}

void TestBaseProtocol::stationEncoderFollowsSetting()
{
    Controller controller;
    for (int type = 1; type <= 8; ++type)
        controller.protocols.insert(type, ::createProtocol(type, &controller));
    // Settings 0..4 select protocol types 3..7, which are the station encoders; setting 5 and
    // types 0 and 9 give null.
    for (int setting = 0; setting <= 4; ++setting) {
        controller.pcnProtocolType = quint8(setting);
        QCOMPARE(controller.pcnProtocol(), controller.protocol(setting + 3));
    }
    controller.pcnProtocolType = 5;
    QVERIFY(!controller.pcnProtocol());
    QVERIFY(!controller.protocol(0));
    QVERIFY(!controller.protocol(9));
}

QTEST_GUILESS_MAIN(TestBaseProtocol)
#include "tst_baseprotocol.moc"
