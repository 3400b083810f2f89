/*
 * Tests UO_Protocol's handling of UDP datagrams. The static isValidDatagram check covers total
 * length, the outer and inner CRCs, and the length byte L. parseDatagram decodes a datagram into
 * UooMsgStruct records, checked against a FakeDeviceRegistry that says which codes exist, are
 * enabled and allowed, and which exchange identifiers they hold. Rejections are counted per code
 * in a bounded table, write a text every 31st time, and are capped per minute by a
 * RejectionTextLimit. buildReply and buildPackets produce salted replies. DeviceSimulator builds
 * datagrams and parses replies, CountingRandom makes salts predictable, and a ManualClock is
 * advanced to cross the minute.
 */
#include <QtTest>

#include "core/kelrandom.h"
#include "core/kelutils.h"
#include "devicesimulator.h"
#include "fakedeviceregistry.h"
#include "manualclock.h"
#include "protocols/uo_protocol.h"

using PROTO_UOO::UO_Protocol;

namespace {

// Salts in draw order 0, 1, 2, ... so that each reply's salts are known.
class CountingRandom : public KelRandom
{
public:
    // Packs four successive values of next into one word, lowest byte first: the first call
    // returns 0x03020100 and the second 0x07060504. A reply that takes one call therefore gets
    // salts 4i to 4i+3.
    quint32 generate() override
    {
        const quint32 v = quint32(next) | quint32(next + 1) << 8 | quint32(next + 2) << 16
                          | quint32(next + 3) << 24;
        next += 4;
        return v;
    }
    // A quint8, so the values wrap to 0 after 255, that is, after 64 calls.
    quint8 next = 0;
};

// These are the code and identifier that init registers, so an unchanged message() comes from a
// known device carrying its current identifier.
const quint32 Code = 0x00012345;
const quint32 ExchangeId = 0x44332211;

// The fixed counters 0x0102 and 0x0304 are the values the parse rows expect back.
SimDeviceMessage message(quint8 type, const QByteArray &payload = QByteArray(), quint8 subType = 0)
{
    SimDeviceMessage m;
    m.code = Code;
    m.exchangeId = ExchangeId;
    m.deviceCounter = 0x0102;
    m.receiverCounter = 0x0304;
    m.type = type;
    m.subType = subType;
    m.payload = payload;
    return m;
}

QByteArray salts(const QByteArray &hex)
{
    return QByteArray::fromHex(hex);
}

// The pointer stays valid only while the QByteArray lives unchanged; with a temporary, that means
// until the end of the full expression.
const quint8 *bytes(const QByteArray &a)
{
    return reinterpret_cast<const quint8 *>(a.constData());
}

} // namespace

class TestUoProtocol : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void isValidDatagram_data();
    void isValidDatagram();
    void parse_data();
    void parse();
    void rejection_data();
    void rejection();
    void throttledTexts();
    void rejectionTableIsBounded();
    void floodOfUnknownCodesWritesLittle();
    void reply_data();
    void reply();
    void buildPacketsOneReplyPerRecord();

private:
    // Shared by all test functions. init resets it, and parse and rejection add to it or rebuild
    // it.
    FakeDeviceRegistry registry;
};

// QtTest calls init before each test function and each data row, so every row starts with exactly
// one device: Code holding ExchangeId.
void TestUoProtocol::init()
{
    registry.clear();
    FakeDevice device;
    device.exchangeId = ExchangeId;
    registry.addDevice(Code, device);
}

void TestUoProtocol::isValidDatagram_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("valid");

    // Built by hand from the layout: salts zero, code 00012345, identifier
    // 44332211, counters 0102/0304, type 0b, L 3.
    const QByteArray clear = QByteArray::fromHex("00110022003300440201040345230100030bd3be000000000000603a");
    QTest::newRow("salts zero, L 3") << clear << true;
    // The datagram must be exactly 28 bytes; one byte fewer or more fails.
    QTest::newRow("27 bytes") << clear.left(27) << false;
    QTest::newRow("29 bytes") << clear + QByteArray(1, '\0') << false;
    QByteArray badOuter = clear;
    // Byte 27, the last one, belongs to the outer CRC, so flipping one bit there fails.
    badOuter[27] = char(badOuter[27] ^ 0x01);
    QTest::newRow("bad outer crc") << badOuter << false;
    QTest::newRow("empty") << QByteArray() << false;

    const quint8 zero[4] = {0, 0, 0, 0};
    const quint8 mixed[4] = {0x10, 0xf0, 0x81, 0x99};
    const QByteArray inner = DeviceSimulator::innerBlock(message(0x0b, QByteArray::fromHex("aabbcc")));
    // L 3 holds just a type and its two CRC bytes, and 9 is the most the inner area holds, so L 2
    // and L 10 both fail.
    QTest::newRow("L 2") << DeviceSimulator::buildRawDatagram(message(0), 2, inner, mixed) << false;
    QTest::newRow("L 10") << DeviceSimulator::buildRawDatagram(message(0), 10, inner, mixed) << false;
    // L - X wraps: byte 16 equal to X - 1 gives L 255.
    QTest::newRow("L 255") << DeviceSimulator::buildRawDatagram(message(0), 255, inner, mixed) << false;
    QByteArray badInner = inner;
    badInner[inner.size() - 1] = char(badInner[inner.size() - 1] ^ 0x80);
    QTest::newRow("bad inner crc") << DeviceSimulator::buildRawDatagram(message(0), quint8(inner.size()), badInner, mixed)
                                   << false;
    // With L one larger, the last two of the L bytes are no longer the block's CRC, since the L
    // bytes now end in 0x5a, so the check fails.
    QTest::newRow("inner crc over L only") << DeviceSimulator::buildRawDatagram(message(0), quint8(inner.size() + 1),
                                                                                inner + '\x5a', zero)
                                           << false;
    // Type 0x1f with L 3 has no room for its sub-type.
    QByteArray shortExtended;
    // A one-byte block of type 0x1f followed by its crc16, low byte first. The CRC is right, but
    // 0x1f also needs a sub-type byte, so L must be at least 4.
    shortExtended.append(char(0x1f));
    const quint16 crc = Kel::crc16(bytes(shortExtended), 1);
    shortExtended.append(char(crc & 0xff));
    shortExtended.append(char(crc >> 8));
    QTest::newRow("type 1f with L 3") << DeviceSimulator::buildRawDatagram(message(0), 3, shortExtended, zero) << false;

    QByteArray filler = DeviceSimulator::buildDatagram(message(0x0b), mixed);
    // Bytes past L are covered only by the outer CRC. Changing one of them alone fails, while the
    // row below, with its outer CRC computed after the change, is valid.
    filler[25] = char(filler[25] + 1);
    QTest::newRow("filler changed, outer crc stale") << filler << false;
    QTest::newRow("filler changed, outer crc renewed")
        << DeviceSimulator::buildRawDatagram(message(0), quint8(inner.size()), inner + QByteArray(9 - inner.size(), '\x5a'),
                                             mixed)
        << true;
}

void TestUoProtocol::isValidDatagram()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, valid);
    QCOMPARE(UO_Protocol::isValidDatagram(datagram), valid);
}

// The two hand-built rows test the codec against fixed bytes, not only against DeviceSimulator
// output.
void TestUoProtocol::parse_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("subType");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<quint32>("code");
    QTest::addColumn<quint32>("exchangeId");
    QTest::addColumn<int>("deviceCounter");
    QTest::addColumn<int>("receiverCounter");

    QTest::newRow("hand-built, salts zero, L 3")
        << QByteArray::fromHex("00110022003300440201040345230100030bd3be000000000000603a") << 0x0b << 0
        << QByteArray() << Code << ExchangeId << 0x0102 << 0x0304;
    // Salts 10 f0 81 99, code a1b2c3d4, identifier deadbeef, type 1f/07, L 9.
    QTest::newRow("hand-built, salted, type 1f, L 9")
        << QByteArray::fromHex("1009f0d881c799f818191b9ad434cc4a2339211b1c1d1e1f9177759e") << 0x1f << 0x07
        << QByteArray::fromHex("0102030405") << quint32(0xa1b2c3d4) << quint32(0xdeadbeef) << 0xfffe << 0x8001;

    // Payloads of 0 to 6 bytes give L 3 to 9, that is, one type byte, two CRC bytes and the
    // payload. Odd lengths use nonzero salts and even lengths zero salts.
    for (int payloadLength = 0; payloadLength <= 6; ++payloadLength) {
        const QByteArray payload = QByteArray::fromHex("c1c2c3c4c5c6").left(payloadLength);
        const QByteArray s = salts(payloadLength % 2 ? "ff01fe02" : "00000000");
        QTest::newRow(qPrintable(QStringLiteral("type 06, L %1").arg(payloadLength + 3)))
            << DeviceSimulator::buildDatagram(message(0x06, payload), bytes(s)) << 0x06 << 0 << payload << Code
            << ExchangeId << 0x0102 << 0x0304;
    }
    const QByteArray extended = QByteArray::fromHex("d1d2d3d4d5");
    // Type 0x1f adds a sub-type byte, so payloads of 0 and 5 bytes give L 4 and 9, the two ends of
    // its range.
    for (int payloadLength = 0; payloadLength <= 5; payloadLength += 5) {
        QTest::newRow(qPrintable(QStringLiteral("type 1f, L %1").arg(payloadLength + 4)))
            << DeviceSimulator::buildDatagram(message(0x1f, extended.left(payloadLength), 0x42), bytes(salts("80808080")))
            << 0x1f << 0x42 << extended.left(payloadLength) << Code << ExchangeId << 0x0102 << 0x0304;
    }
}

void TestUoProtocol::parse()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, type);
    QFETCH(int, subType);
    QFETCH(QByteArray, payload);
    QFETCH(quint32, code);
    QFETCH(quint32, exchangeId);
    QFETCH(int, deviceCounter);
    QFETCH(int, receiverCounter);

    FakeDevice device;
    device.exchangeId = exchangeId;
    // Each row adds its own device, because the second hand-built row uses a different code and
    // identifier from the one init registers.
    registry.addDevice(code, device);
    UO_Protocol codec(nullptr);
    codec.setDataProvider(&registry);

    QVector<UooMsgStruct> out;
    QCOMPARE(codec.parseDatagram(datagram, QHostAddress(QStringLiteral("::ffff:10.1.2.3")), 40001, &out),
             int(BaseProtocol::Done));
    QCOMPARE(out.size(), 1);
    const UooMsgStruct &m = out.first();
    QCOMPARE(int(m.kind), 0);
    QCOMPARE(int(m.type), type);
    QCOMPARE(int(m.subType), subType);
    QCOMPARE(int(m.dataLength), payload.size());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(m.data.bytes), payload.size()), payload);
    // Bytes past the payload, up to UooMsgData::Size, must be zero.
    for (int i = payload.size(); i < UooMsgData::Size; ++i)
        QCOMPARE(int(m.data[i]), 0);
    QCOMPARE(m.code, code);
    QCOMPARE(FakeDeviceRegistry::exchangeIdOf(m), exchangeId);
    QCOMPARE(int(m.deviceCounter), deviceCounter);
    QCOMPARE(int(m.receiverCounter), receiverCounter);
    QCOMPARE(int(m.subAddress), 0);
    QCOMPARE(m.ipv4, quint32(0x0a010203));
    QCOMPARE(int(m.port), 40001);
}

// Result codes as these rows expect them: 0 accepted, 3 code not registered, 4 device not enabled,
// 5 device not allowed, 7 identifier matching neither the current nor the previous one.
void TestUoProtocol::rejection_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<quint32>("sentId");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("result");

    QTest::newRow("accepted") << true << true << true << ExchangeId << 0x06 << 0;
    QTest::newRow("previous identifier") << true << true << true << quint32(0x99999999) << 0x06 << 0;
    QTest::newRow("unregistered") << false << true << true << ExchangeId << 0x06 << 3;
    QTest::newRow("not serviced") << true << false << true << ExchangeId << 0x06 << 4;
    QTest::newRow("refused") << true << true << false << ExchangeId << 0x06 << 5;
    QTest::newRow("wrong identifier") << true << true << true << quint32(0x12345678) << 0x06 << 7;
    // Types 0x25, 0x2a and 0x2f are accepted whatever identifier they carry.
    QTest::newRow("wrong identifier, type 25") << true << true << true << quint32(0x12345678) << 0x25 << 0;
    QTest::newRow("wrong identifier, type 2a") << true << true << true << quint32(0x12345678) << 0x2a << 0;
    QTest::newRow("wrong identifier, type 2f") << true << true << true << quint32(0x12345678) << 0x2f << 0;
}

void TestUoProtocol::rejection()
{
    QFETCH(bool, registered);
    QFETCH(bool, enabled);
    QFETCH(bool, allowed);
    QFETCH(quint32, sentId);
    QFETCH(int, type);
    QFETCH(int, result);

    registry.clear();
    if (registered) {
        FakeDevice device;
        device.enabled = enabled;
        device.allowed = allowed;
        device.exchangeId = ExchangeId;
        device.previousExchangeId = 0x99999999;
        registry.addDevice(Code, device);
    }
    UO_Protocol codec(nullptr);
    codec.setDataProvider(&registry);
    SimDeviceMessage m = message(quint8(type));
    m.exchangeId = sentId;
    QVector<UooMsgStruct> out;
    QCOMPARE(codec.parseDatagram(DeviceSimulator::buildDatagram(m), QHostAddress::LocalHost, 1, &out), result);
    // A rejected datagram yields no record, and a single rejection writes no text.
    QCOMPARE(out.size(), result == 0 ? 1 : 0);
    QVERIFY(registry.texts().isEmpty());
}

void TestUoProtocol::throttledTexts()
{
    registry.clear();
    const quint32 disabledCode = 777;
    FakeDevice disabled;
    disabled.enabled = false;
    registry.addDevice(disabledCode, disabled);
    UO_Protocol codec(nullptr);
    codec.setDataProvider(&registry);

    SimDeviceMessage unknown = message(0x06);
    unknown.code = 4000000001u;
    const QByteArray unknownDatagram = DeviceSimulator::buildDatagram(unknown);
    QVector<UooMsgStruct> out;
    // For one code, rejections 1 to 30 are silent, the 31st writes a text and the 62nd the next
    // one.
    for (int i = 0; i < 30; ++i)
        codec.parseDatagram(unknownDatagram, QHostAddress::LocalHost, 1, &out);
    QVERIFY(registry.texts().isEmpty());
    codec.parseDatagram(unknownDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts(), QStringList{QStringLiteral("Запрос от УО с кодом 4000000001, отсутствующим в базе")});
    for (int i = 0; i < 30; ++i)
        codec.parseDatagram(unknownDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), 1);
    codec.parseDatagram(unknownDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), 2);

    // Another key counts on its own; unregistered and not serviced share a count.
    SimDeviceMessage off = message(0x06);
    off.code = disabledCode;
    const QByteArray offDatagram = DeviceSimulator::buildDatagram(off);
    // Code 777 counts from zero on its own, so 30 rejections as not serviced write nothing. The
    // 31st comes after removal and writes the unregistered text, so both reasons share one count
    // per code.
    for (int i = 0; i < 30; ++i)
        codec.parseDatagram(offDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), 2);
    registry.removeDevice(disabledCode);
    codec.parseDatagram(offDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), 3);
    QCOMPARE(registry.texts().last(), QStringLiteral("Запрос от УО с кодом 777, отсутствующим в базе"));
    QVERIFY(out.isEmpty());

    registry.addDevice(disabledCode, disabled);
    // Rejections 32 to 62 bring the next text. With the device back it has the not-serviced
    // wording, so the wording follows the reason of the rejection that writes it.
    for (int i = 0; i < 31; ++i)
        codec.parseDatagram(offDatagram, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().last(), QStringLiteral("Запрос от необслуживаемого УОО с кодом 777"));
}

void TestUoProtocol::rejectionTableIsBounded()
{
    registry.clear();
    UO_Protocol codec(nullptr);
    codec.setDataProvider(&registry);
    QVector<UooMsgStruct> out;
    SimDeviceMessage m = message(0x06);
    m.code = 1;
    // Code 1 is counted twice. Codes 2 to MaxRequestCounters + 1 then bring the keys seen to one
    // more than the table holds, so code 1 is dropped although it has the highest count.
    codec.parseDatagram(DeviceSimulator::buildDatagram(m), QHostAddress::LocalHost, 1, &out);
    codec.parseDatagram(DeviceSimulator::buildDatagram(m), QHostAddress::LocalHost, 1, &out);
    QCOMPARE(codec.rejectionCount(1), 2);
    // Spoofed codes from anywhere: the oldest key goes, the newest stay counted.
    for (quint32 code = 2; code <= quint32(BaseProtocol::MaxRequestCounters) + 1; ++code) {
        m.code = code;
        codec.parseDatagram(DeviceSimulator::buildDatagram(m), QHostAddress::LocalHost, 1, &out);
    }
    QCOMPARE(codec.rejectionKeys(), int(BaseProtocol::MaxRequestCounters));
    QCOMPARE(codec.rejectionCount(1), 0);
    QCOMPARE(codec.rejectionCount(2), 1);
    QCOMPARE(codec.rejectionCount(BaseProtocol::MaxRequestCounters + 1), 1);
}

void TestUoProtocol::floodOfUnknownCodesWritesLittle()
{
    ManualClock clock;
    registry.clear();
    UO_Protocol codec(nullptr);
    codec.setDataProvider(&registry);
    const int codes = 2000;
    // The datagrams are sent round robin, so each of the 2000 codes is rejected 1,000,000 / 2000 =
    // 500 times.
    const int flood = 1000000;
    QList<QByteArray> datagrams;
    for (int i = 0; i < codes; ++i) {
        SimDeviceMessage m = message(0x14, QByteArray::fromHex("010000"));
        m.code = 600000 + quint32(i);
        datagrams << DeviceSimulator::buildDatagram(m);
    }
    QVector<UooMsgStruct> out;
    const QHostAddress sender(QHostAddress::LocalHost);
    for (int i = 0; i < flood; ++i)
        codec.parseDatagram(datagrams.at(i % codes), sender, 1, &out);
    QVERIFY(out.isEmpty());

    // Each code reached its 31st rejection 16 times; 60 of those texts are
    // written in the minute, the rest counted.
    const QStringList texts = registry.texts();
    QCOMPARE(texts.size(), RejectionTextLimit::TextsPerMinute);
    // Code 600000 comes first in each round, so it is the first to reach its 31st rejection.
    QCOMPARE(texts.first(), QStringLiteral("Запрос от УО с кодом 600000, отсутствующим в базе"));
    // 500 / 31 gives 16 texts due per code, 32000 in all. With 60 per minute, 31940 are held back.
    const quint64 heldBack = quint64(codes) * (flood / codes / 31) - RejectionTextLimit::TextsPerMinute;
    codec.rejectionTextLimit()->flush(); // within the minute: nothing yet
    QCOMPARE(registry.texts().size(), texts.size());
    // Log lines of these texts, with the log's own prefix of time, level and
    // the registry's "Сообщение протокола: ", stay well under 200 kB.
    qint64 logBytes = 0;
    for (const QString &text : texts)
        logBytes += 80 + text.toUtf8().size();
    QVERIFY2(logBytes < 200 * 1024, qPrintable(QString::number(logBytes)));

    // The next minute: first the number held back, then texts again, each
    // code still on its every-31st count.
    clock.advanceMs(RejectionTextLimit::MinuteMs);
    // After the minute, the first flush writes one text carrying the held-back number. A second
    // flush writes nothing, so that number is reported once.
    codec.rejectionTextLimit()->flush();
    QCOMPARE(registry.texts().size(), texts.size() + 1);
    QCOMPARE(registry.texts().last(), RejectionTextLimit::heldBackText(heldBack));
    codec.rejectionTextLimit()->flush();
    QCOMPARE(registry.texts().size(), texts.size() + 1);
    // The loop needs rejectionCount to be below 31 after the flood, as the position within the
    // current run of 31. Topping it up to 31 makes the next text due, and the new minute lets it
    // through.
    const int count = codec.rejectionCount(600000);
    for (int i = count; i < 31; ++i)
        codec.parseDatagram(datagrams.at(0), QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), texts.size() + 2);
    QCOMPARE(registry.texts().last(), texts.first());
}

void TestUoProtocol::reply_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<quint32>("exchangeId");
    QTest::addColumn<int>("receiverCounter");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("subType");
    QTest::addColumn<QByteArray>("salts");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("type 0b, salts zero") << Code << ExchangeId << 0x0304 << 0x0b << 0 << salts("00000000")
                                         << QByteArray::fromHex("0011002200330044040345230100000bf5d16b");
    QTest::newRow("type 1f/05, salted") << quint32(0xa1b2c3d4) << quint32(0xdeadbeef) << 0x8001 << 0x1f << 0x05
                                        << salts("0102f324")
                                        << QByteArray::fromHex("010602d5f3c424f51897d7b8c9c61c36f3bb06");
}

// deviceCounter and dataLength are given values that are not sent; the expected bytes show that
// they are left out.
void TestUoProtocol::reply()
{
    QFETCH(quint32, code);
    QFETCH(quint32, exchangeId);
    QFETCH(int, receiverCounter);
    QFETCH(int, type);
    QFETCH(int, subType);
    QFETCH(QByteArray, salts);
    QFETCH(QByteArray, expected);

    UooMsgStruct m;
    m.code = code;
    for (int i = 0; i < 4; ++i)
        m.exchangeId[i] = quint8(exchangeId >> (8 * i));
    m.receiverCounter = quint16(receiverCounter);
    m.deviceCounter = 0x7777;       // not sent
    m.type = quint8(type);
    m.subType = quint8(subType);
    m.dataLength = 3;               // not sent
    const QByteArray reply = UO_Protocol::buildReply(m, bytes(salts));
    QCOMPARE(reply.toHex(), expected.toHex());
    // The CRC at the end of the reply makes crc16 over all its bytes come out 0.
    QCOMPARE(Kel::crc16(bytes(reply), reply.size()), quint16(0));
    // x is salts 2 and 3 added modulo 256. In the salted row, f3 + 24 gives 0x17. Bytes 14 to 16
    // are 0x1c, 0x36 and 0xf3, which less x give 0x05, 0x1f and 0xdc, summing to 0x100, which is 0
    // as a quint8.
    const quint8 x = quint8(salts.at(2) + salts.at(3));
    QCOMPARE(quint8(reply.at(14) - x + reply.at(15) - x + reply.at(16) - x), quint8(0));
}

void TestUoProtocol::buildPacketsOneReplyPerRecord()
{
    CountingRandom random;
    // The generator is removed before the comparisons below. A failing QCOMPARE returns from the
    // function and would otherwise leave the stack object installed.
    KelRandom::setCurrent(&random);
    UO_Protocol codec(nullptr);
    QVector<UooMsgStruct> batch(3);
    for (int i = 0; i < 3; ++i) {
        batch[i].code = 100 + quint32(i);
        batch[i].type = quint8(0x0b + i);
    }
    QList<QByteArray> out;
    QCOMPARE(codec.buildPackets(batch, &out), int(BaseProtocol::Done));
    KelRandom::setCurrent(nullptr);
    QCOMPARE(out.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SimReply r;
        QVERIFY(DeviceSimulator::parseReply(out.at(i), &r));
        QCOMPARE(r.code, 100 + quint32(i));
        QCOMPARE(int(r.type), 0x0b + i);
        QCOMPARE(int(r.salts[0]), 4 * i);     // each reply draws its own salts
    }
    QList<QByteArray> none;
    // An empty batch still returns Done and adds nothing.
    QCOMPARE(codec.buildPackets(QVector<UooMsgStruct>(), &none), int(BaseProtocol::Done));
    QVERIFY(none.isEmpty());
}

QTEST_GUILESS_MAIN(TestUoProtocol)
#include "tst_uo_protocol.moc"
