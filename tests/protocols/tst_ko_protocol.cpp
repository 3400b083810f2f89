/*
 * Exercises the group-device codec KO_Protocol and its Vmpc stream cipher. Bodies are written as
 * hex, given a checksum and enciphered by DeviceSimulator under a fixed key and nonce. They are
 * then fed to decodeFrame, or to parseDatagram, which looks up the group and its members in a
 * FakeDeviceRegistry that init resets before each slot. Rejection texts collect in the registry
 * and appear only after the same rejected frame has been parsed 31 times. Outbound tests install
 * FixedRandom through KelRandom so the nonce is known, and they parse what buildPackets produces
 * to check the round trip.
 */
#include <QtTest>

#include "core/kelrandom.h"
#include "core/kelutils.h"
#include "devicesimulator.h"
#include "fakedeviceregistry.h"
#include "manualclock.h"
#include "protocols/ko_protocol.h"
#include "protocols/uo_protocol.h"
#include "protocols/vmpc.h"

using PROTO_KO::KO_Protocol;
using PROTO_KO::KoFrameHeader;
using PROTO_KO::KoRecord;

namespace {

// Every draw gives the same four bytes.
class FixedRandom : public KelRandom
{
public:
    // Installed with KelRandom::setCurrent so that encodeFrame and buildPackets draw a known
    // nonce; each test clears it again before the object goes out of scope.
    explicit FixedRandom(quint32 value) : value(value) {}
    quint32 generate() override { return value; }
    quint32 value;
};

// Sixteen bytes; a key one byte shorter or longer leaves the codec without a key, as
// withoutKeyEveryFrameIsRefused shows.
const QByteArray Key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QByteArray Nonce = QByteArray::fromHex("3c4d5e6f708192a3b4c5d6e7f8091a2b");
const quint32 GroupCode = 32768;            // a multiple of 32 from 32000 up
// Frames carry this id low byte first: decodeFrame reports id[0] as 0x0d and id[3] as 0x0a.
const quint32 ExchangeId = 0x0a0b0c0d;

const quint8 *bytes(const QByteArray &a)
{
    return reinterpret_cast<const quint8 *>(a.constData());
}

// A plain body from its hex text with the negated sum appended.
QByteArray body(const char *hex)
{
    // QByteArray::fromHex skips characters that are not hex digits, so the spaces in the table
    // rows below only separate fields. The 16-bit sum is appended low byte first.
    QByteArray b = QByteArray::fromHex(hex);
    const quint16 sum = quint16(Kel::negatedSum(bytes(b), b.size()));
    b.append(char(sum & 0xff));
    b.append(char(sum >> 8));
    return b;
}

QByteArray frameOf(const QByteArray &plainBody, quint32 exchangeId = ExchangeId)
{
    // Enciphers a body as given, so malformed bodies still reach the codec's decoder rather than
    // being rejected by the simulator.
    return DeviceSimulator::encipherGroupFrame(plainBody, exchangeId, Key, Nonce);
}

SimGroupRecord record(quint8 subAddress, quint8 type, const QByteArray &data = QByteArray())
{
    SimGroupRecord r;
    r.subAddress = subAddress;
    r.type = type;
    r.data = data;
    return r;
}

SimGroupFrame groupFrame(const QVector<SimGroupRecord> &records)
{
    // Counters 0x0102 and 0x0304 and the registered exchange id stay fixed, so only the records
    // differ between tests.
    SimGroupFrame f;
    f.code = GroupCode;
    f.deviceCounter = 0x0102;
    f.receiverCounter = 0x0304;
    f.exchangeId = ExchangeId;
    f.records = records;
    return f;
}

} // namespace

class TestKoProtocol : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void vmpcTestVector_data();
    void vmpcTestVector();
    void decipherRestoresBody();
    void isKoFrame_data();
    void isKoFrame();
    void decodeFrame_data();
    void decodeFrame();
    void groupDeviceRecord();
    void extendedRecord();
    void badMemberDoesNotSpoilOthers();
    void badSubAddressSkipsOnlyItsRecord();
    void groupDeviceRejections_data();
    void groupDeviceRejections();
    void groupDeviceTexts();
    void textsShareTheLimitWithDirectDevices();
    void wrongExchangeIdKeepsOnlyFreeTypes();
    void withoutKeyEveryFrameIsRefused();
    void encodeLayout();
    void newExchangeIdFlag_data();
    void newExchangeIdFlag();
    void buildPacketsRoundTrip();
    void largeBatchIsSplit();

private:
    // Shared by every slot and reset by init; it answers device lookups and collects the rejection
    // texts and lookup calls the tests count.
    FakeDeviceRegistry registry;
    QVector<UooMsgStruct> parse(const QByteArray &frame, int expectedResult);
};

void TestKoProtocol::init()
{
    // Members are registered at GroupCode plus their sub-address: 1 and 7 exist and 5 does not,
    // which badMemberDoesNotSpoilOthers relies on.
    registry.clear();
    FakeDevice group;
    group.exchangeId = ExchangeId;
    registry.addDevice(GroupCode, group);
    registry.addDevice(GroupCode + 1);
    registry.addDevice(GroupCode + 7);
}

QVector<UooMsgStruct> TestKoProtocol::parse(const QByteArray &frame, int expectedResult)
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    codec.setDataProvider(&registry);
    QVector<UooMsgStruct> out;
    const int result = codec.parseDatagram(frame, QHostAddress(QStringLiteral("192.168.5.6")), 10501, &out);
    if (result != expectedResult)
        qWarning() << "result" << result << "expected" << expectedResult;
    return result == expectedResult ? out : QVector<UooMsgStruct>{UooMsgStruct(), UooMsgStruct(), UooMsgStruct()};
}

void TestKoProtocol::vmpcTestVector_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("keystream");
    QTest::newRow("0") << 0 << QByteArray::fromHex("a82479f5");
    QTest::newRow("252") << 252 << QByteArray::fromHex("b8fc66a4");
    QTest::newRow("1020") << 1020 << QByteArray::fromHex("e05640a5");
    QTest::newRow("102396") << 102396 << QByteArray::fromHex("81ca499a");
}

void TestKoProtocol::vmpcTestVector()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, keystream);
    const QByteArray key = QByteArray::fromHex("9661410ab797d8a9eb767c21172df6c7");
    const QByteArray iv = QByteArray::fromHex("4b5c2f003e67f39557a8d26f3da2b155");
    // Enciphering zero bytes yields the keystream itself. Each row compares the four bytes at its
    // offset; the last row reads them after more than 100 000 bytes of stream.
    QByteArray stream(offset + 4, '\0');
    Vmpc cipher;
    cipher.init(bytes(key), 16, bytes(iv), 16);
    cipher.apply(bytes(stream), reinterpret_cast<quint8 *>(stream.data()), stream.size());
    QCOMPARE(stream.mid(offset).toHex(), keystream.toHex());
}

void TestKoProtocol::decipherRestoresBody()
{
    const QByteArray plain = DeviceSimulator::groupBody(groupFrame({record(0, 0x06, "abc"), record(1, 0x07)}));
    const QByteArray frame = frameOf(plain);
    // The enciphered body starts after the 22-byte head. There it must differ from the plain body,
    // and deciphering must restore it exactly.
    QVERIFY(frame.mid(22) != plain);
    QCOMPARE(DeviceSimulator::decipherGroupBody(frame, Key).toHex(), plain.toHex());
}

void TestKoProtocol::isKoFrame_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("frame");
    // Accepted heads here are ff 00 with byte 6 set to 01, and fe ff with byte 6 set to 00.
    // Changing byte 0 or 1 of the first head, or cutting the datagram to 32 bytes, is refused.
    QByteArray head = QByteArray::fromHex("ff00000000000100") + QByteArray(25, '\0');
    QTest::newRow("33 bytes, byte 6 = 01") << head << true;
    QTest::newRow("32 bytes") << head.left(32) << false;
    QTest::newRow("byte 6 = 00 needs fe ff") << QByteArray::fromHex("feff000000000000") + QByteArray(25, '\0') << true;
    QTest::newRow("byte 1 wrong") << QByteArray::fromHex("ff01000000000100") + QByteArray(25, '\0') << false;
    QTest::newRow("byte 0 wrong") << QByteArray::fromHex("fe00000000000100") + QByteArray(25, '\0') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("built frame") << frameOf(body("00800000010203040106" "0006" "0a")) << true;
}

void TestKoProtocol::isKoFrame()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, frame);
    QCOMPARE(KO_Protocol::isKoFrame(datagram), frame);
}

void TestKoProtocol::decodeFrame_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("result");

    // Header: code 00008000, counters 0201 and 0403, then n and T.
    QTest::newRow("one record") << frameOf(body("008000000102030401 0c 0006 0a")) << 1;
    // An empty datagram gives -6 and a checksum mismatch gives -1; every layout fault in these
    // rows gives -2.
    QTest::newRow("empty datagram") << QByteArray() << -6;
    QTest::newRow("head only") << frameOf(QByteArray()) << -2;
    QByteArray badSum = frameOf(body("008000000102030401 0c 0006 0a"));
    badSum[badSum.size() - 1] = char(badSum[badSum.size() - 1] ^ 0x01);
    QTest::newRow("checksum mismatch") << badSum << -1;
    QTest::newRow("n = 0") << frameOf(body("008000000102030400 0a")) << -2;
    QTest::newRow("n = 255") << frameOf(body("0080000001020304ff 0c 0006 0a")) << -2;
    QTest::newRow("table outside body") << frameOf(body("008000000102030401 c8 0006 0a")) << -2;
    QTest::newRow("table inside header") << frameOf(body("008000000102030401 05 0006 0a")) << -2;
    QTest::newRow("body shorter than header") << frameOf(body("0080000001")) << -2;
    QTest::newRow("record before offset 10") << frameOf(body("008000000102030401 0c 0006 05")) << -2;
    // The second offset, 0x10, lies past T = 0x0e.
    QTest::newRow("record beyond T") << frameOf(body("008000000102030402 0e 0006 0007 0a 10")) << -2;
    // Offsets 0a and 0b leave the first record a single byte, too short for sub-address and type.
    QTest::newRow("record of one byte") << frameOf(body("008000000102030402 0d 000600 0a 0b")) << -2;
    QTest::newRow("offsets falling") << frameOf(body("008000000102030402 0e 0006 0007 0c 0a")) << -2;
    // A type 1f record carries a sub-type byte after the type, so it needs at least three bytes.
    // Its 48-byte payload limit counts after that byte, which is why the row with 49 bytes after
    // 1f passes.
    QTest::newRow("type 1f without sub-type") << frameOf(body("008000000102030401 0c 001f 0a")) << -2;
    QTest::newRow("type 1f with sub-type") << frameOf(body("008000000102030401 0d 001f07 0a")) << 1;
    const QByteArray d48 = QByteArray(48, '\x11').toHex();
    const QByteArray d49 = QByteArray(49, '\x11').toHex();
    // A record is 2 bytes plus its payload, so T = 0x3c = 60 = 10 + 50 sits right after a 48-byte
    // payload; one more byte fails.
    QTest::newRow("payload 48") << frameOf(body("008000000102030401 3c 0006" + d48 + "0a")) << 1;
    QTest::newRow("payload 49") << frameOf(body("008000000102030401 3d 0006" + d49 + "0a")) << -2;
    QTest::newRow("type 1f payload 48") << frameOf(body("008000000102030401 3d 001f" + d49 + "0a")) << 1;
    QTest::newRow("sub-address 31") << frameOf(body("008000000102030401 0c 1f06 0a")) << 1;
    // Judged per record by parseDatagram, so the frame itself decodes.
    QTest::newRow("sub-address 32") << frameOf(body("008000000102030401 0c 2006 0a")) << 1;
    QTest::newRow("bytes between table and sum") << frameOf(body("008000000102030401 0c 0006 0a eeee")) << 1;
    // The 257 bytes are 10 header + 2 record + 1 table + 242 padding + 2 sum, so the sum counts
    // toward the limit and 256 is the largest body accepted.
    QTest::newRow("body of 257 bytes") << frameOf(body("008000000102030401 0c 0006 0a" + QByteArray(242, '\0').toHex()))
                                       << -2;
    QTest::newRow("body of 256 bytes") << frameOf(body("008000000102030401 0c 0006 0a" + QByteArray(241, '\0').toHex()))
                                       << 1;
}

void TestKoProtocol::decodeFrame()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, result);
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    KoRecord records[KO_Protocol::MaxRecords];
    KoFrameHeader header;
    quint8 id[4];
    // A positive result is the number of records decoded; header and id are read only in that
    // case.
    QCOMPARE(codec.decodeFrame(bytes(frame), frame.size(), records, KO_Protocol::MaxRecords, &header, id), result);
    if (result > 0) {
        QCOMPARE(header.code, quint32(0x8000));
        QCOMPARE(int(header.deviceCounter), 0x0201);
        QCOMPARE(int(header.receiverCounter), 0x0403);
        QCOMPARE(id[0], quint8(0x0d));
        QCOMPARE(id[3], quint8(0x0a));
    }
    // The codec reports the same code, nothing appended on failure.
    registry.addDevice(0x8000, FakeDevice{true, ExchangeId, 0, true});
    QVector<UooMsgStruct> out;
    codec.setDataProvider(&registry);
    const int parsed = codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out);
    // parseDatagram returns 0 for a frame that decodes and the negated decode result otherwise, so
    // -6 becomes 6.
    QCOMPARE(parsed, result > 0 ? 0 : -result);
    if (result <= 0)
        QVERIFY(out.isEmpty());
}

void TestKoProtocol::groupDeviceRecord()
{
    const QVector<UooMsgStruct> out =
        parse(DeviceSimulator::buildGroupFrame(groupFrame({record(0, 0x06, "\xaa\xbb")}), Key, Nonce), 0);
    QCOMPARE(out.size(), 1);
    const UooMsgStruct &m = out.first();
    QCOMPARE(int(m.kind), 2);
    QCOMPARE(int(m.type), 0x06);
    QCOMPARE(int(m.subAddress), 0);
    QCOMPARE(m.code, GroupCode);
    QCOMPARE(FakeDeviceRegistry::exchangeIdOf(m), ExchangeId);
    QCOMPARE(int(m.deviceCounter), 0x0102);
    QCOMPARE(int(m.receiverCounter), 0x0304);
    QCOMPARE(int(m.dataLength), 2);
    QCOMPARE(int(m.data[0]), 0xaa);
    QCOMPARE(int(m.data[1]), 0xbb);
    QCOMPARE(m.ipv4, quint32(0xc0a80506));
    QCOMPARE(int(m.port), 10501);
}

void TestKoProtocol::extendedRecord()
{
    // The type 1f record reports kind 1 and subType 0x42, and its remaining three bytes become the
    // data; the code is still the group's.
    const QVector<UooMsgStruct> out =
        parse(DeviceSimulator::buildGroupFrame(groupFrame({record(7, 0x1f, "\x42\x01\x02\x03")}), Key, Nonce), 0);
    QCOMPARE(out.size(), 1);
    QCOMPARE(int(out[0].kind), 1);
    QCOMPARE(int(out[0].subAddress), 7);
    QCOMPARE(int(out[0].subType), 0x42);
    QCOMPARE(int(out[0].dataLength), 3);
    QCOMPARE(int(out[0].data[0]), 1);
    QCOMPARE(int(out[0].data[2]), 3);
    QCOMPARE(out[0].code, GroupCode);
}

void TestKoProtocol::badMemberDoesNotSpoilOthers()
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    codec.setDataProvider(&registry);
    const QByteArray frame = DeviceSimulator::buildGroupFrame(
        groupFrame({record(1, 0x06, "\x01"), record(5, 0x06, "\x05"), record(7, 0x06, "\x07")}), Key, Nonce);
    // The record for sub-address 5 has no device and is dropped on every parse while 1 and 7 pass.
    // Its text appears only on the 31st parse of this frame.
    for (int i = 1; i <= 31; ++i) {
        QVector<UooMsgStruct> out;
        QCOMPARE(codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out), 0);
        QCOMPARE(out.size(), 2);
        QCOMPARE(int(out[0].subAddress), 1);
        QCOMPARE(int(out[1].subAddress), 7);
        QCOMPARE(registry.texts().size(), i == 31 ? 1 : 0);
    }
    QCOMPARE(registry.texts().first(), QStringLiteral("Запрос от необслуживаемого УОО N 5 на КО с кодом 32768"));

    // A member that is registered but not serviced gets the same text.
    FakeDevice off;
    // Registered but disabled, GroupCode + 5 still loses its record, and a further 31 parses add
    // exactly one more text.
    off.enabled = false;
    registry.addDevice(GroupCode + 5, off);
    for (int i = 0; i < 31; ++i) {
        QVector<UooMsgStruct> out;
        codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out);
        QCOMPARE(out.size(), 2);
    }
    QCOMPARE(registry.texts().size(), 2);
}

void TestKoProtocol::badSubAddressSkipsOnlyItsRecord()
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    codec.setDataProvider(&registry);
    // Sub-addresses 32 and 255 would name devices of the next group devices.
    const QByteArray frame = DeviceSimulator::buildGroupFrame(
        groupFrame({record(0, 0x06, "\x00"), record(32, 0x14, "\x01"), record(1, 0x14, "\x01"),
                    record(255, 0x06), record(7, 0x06, "\x07")}),
        Key, Nonce);
    // Sub-addresses 32 and 255 are skipped and counted, two per frame. Unlike a member rejection,
    // the text needs no repeated frames.
    for (int frames = 1; frames <= 2; ++frames) {
        QVector<UooMsgStruct> out;
        QCOMPARE(codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out), 0);
        QCOMPARE(out.size(), 3);
        QCOMPARE(int(out[0].subAddress), 0);
        QCOMPARE(int(out[1].subAddress), 1);
        QCOMPARE(int(out[1].type), 0x14);
        QCOMPARE(int(out[2].subAddress), 7);
        QCOMPARE(codec.recordsWithBadSubAddress(), quint64(2 * frames));
        // One text per frame, whatever the number of bad records in it.
        QCOMPARE(registry.texts().size(), frames);
    }
    QCOMPARE(registry.texts().first(),
             QStringLiteral("Запрос от КО с кодом 32768: пропущено записей с субадресом больше 31: 2"));
}

void TestKoProtocol::groupDeviceRejections_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<int>("result");
    // Results 3, 4 and 5 cover a missing, a disabled and a refused group. No record survives, not
    // even the member at sub-address 1.
    QTest::newRow("unregistered") << false << true << true << 3;
    QTest::newRow("not serviced") << true << false << true << 4;
    QTest::newRow("refused") << true << true << false << 5;
}

void TestKoProtocol::groupDeviceRejections()
{
    QFETCH(bool, registered);
    QFETCH(bool, enabled);
    QFETCH(bool, allowed);
    QFETCH(int, result);
    // The group is removed first so that the row's fields replace the ones init gave it.
    registry.removeDevice(GroupCode);
    if (registered)
        registry.addDevice(GroupCode, FakeDevice{enabled, ExchangeId, 0, allowed});
    const QVector<UooMsgStruct> out = parse(
        DeviceSimulator::buildGroupFrame(groupFrame({record(0, 0x06), record(1, 0x06)}), Key, Nonce), result);
    QVERIFY(out.isEmpty());
}

void TestKoProtocol::groupDeviceTexts()
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    codec.setDataProvider(&registry);
    registry.removeDevice(GroupCode);
    const QByteArray frame = DeviceSimulator::buildGroupFrame(groupFrame({record(0, 0x06)}), Key, Nonce);
    QVector<UooMsgStruct> out;
    // Thirty-one parses of a frame from the missing group yield exactly one text. After the group
    // is added disabled, 31 more yield a different one, and neither pass returns records.
    for (int i = 0; i < 31; ++i)
        codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts(), QStringList{QStringLiteral("Запрос от КО с кодом 32768, отсутствующим в базе")});
    registry.addDevice(GroupCode, FakeDevice{false, ExchangeId, 0, true});
    for (int i = 0; i < 31; ++i)
        codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().last(), QStringLiteral("Запрос от необслуживаемого КО с кодом 32768"));
    QVERIFY(out.isEmpty());
}

void TestKoProtocol::textsShareTheLimitWithDirectDevices()
{
    ManualClock clock;
    PROTO_UOO::UO_Protocol direct(nullptr);
    direct.setDataProvider(&registry);
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    codec.setDataProvider(&registry);
    // After this call both codecs draw from one text allowance. A minute on the manual clock and a
    // flush then add heldBackText(1), which stands for the group rejection held back while the
    // allowance was spent.
    codec.shareRejectionLimit(&direct);
    registry.removeDevice(GroupCode);
    // Direct devices of unknown codes use up the minute's texts.
    QVector<UooMsgStruct> out;
    // Each unknown direct code, repeated 31 times, yields one text, so TextsPerMinute codes use up
    // the whole allowance.
    for (quint32 code = 1; code <= quint32(RejectionTextLimit::TextsPerMinute); ++code) {
        SimDeviceMessage m;
        m.code = 700000 + code;
        m.type = 0x06;
        const QByteArray datagram = DeviceSimulator::buildDatagram(m);
        for (int i = 0; i < 31; ++i)
            direct.parseDatagram(datagram, QHostAddress::LocalHost, 1, &out);
    }
    QCOMPARE(registry.texts().size(), RejectionTextLimit::TextsPerMinute);
    const QByteArray frame = DeviceSimulator::buildGroupFrame(groupFrame({record(0, 0x06)}), Key, Nonce);
    for (int i = 0; i < 31; ++i)
        codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out);
    QCOMPARE(registry.texts().size(), RejectionTextLimit::TextsPerMinute);
    clock.advanceMs(RejectionTextLimit::MinuteMs);
    codec.rejectionTextLimit()->flush();
    QCOMPARE(registry.texts().last(), RejectionTextLimit::heldBackText(1));
    QVERIFY(out.isEmpty());
}

void TestKoProtocol::wrongExchangeIdKeepsOnlyFreeTypes()
{
    // With a mismatched exchange id, only types 0x25, 0x2a and 0x2f survive, at any sub-address,
    // and each keeps the frame's own id.
    SimGroupFrame f = groupFrame({record(0, 0x06), record(1, 0x25), record(7, 0x2a), record(0, 0x2f), record(1, 0x07)});
    f.exchangeId = 0x55555555;
    const QVector<UooMsgStruct> out = parse(DeviceSimulator::buildGroupFrame(f, Key, Nonce), 0);
    QCOMPARE(out.size(), 3);
    QCOMPARE(int(out[0].type), 0x25);
    QCOMPARE(int(out[1].type), 0x2a);
    QCOMPARE(int(out[2].type), 0x2f);
    for (const UooMsgStruct &m : out)
        QCOMPARE(FakeDeviceRegistry::exchangeIdOf(m), quint32(0x55555555));
}

void TestKoProtocol::withoutKeyEveryFrameIsRefused()
{
    const QByteArray frame = DeviceSimulator::buildGroupFrame(groupFrame({record(0, 0x06)}), Key, Nonce);
    // Empty, 15-byte and 17-byte keys all leave hasKey false. Each frame is then refused and
    // counted before any registry lookup, which checkCalls confirms at the end, and building
    // packets is not supported.
    for (const QByteArray &key : {QByteArray(), Key.left(15), Key + '\0'}) {
        KO_Protocol codec(nullptr);
        codec.setKey(key);
        codec.setDataProvider(&registry);
        QVERIFY(!codec.hasKey());
        QVector<UooMsgStruct> out;
        QCOMPARE(codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out), int(BaseProtocol::Refused));
        QCOMPARE(codec.parseDatagram(frame, QHostAddress::LocalHost, 1, &out), int(BaseProtocol::Refused));
        QVERIFY(out.isEmpty());
        QCOMPARE(codec.framesRefusedWithoutKey(), quint64(2));
        QList<QByteArray> packets;
        QCOMPARE(codec.buildPackets({UooMsgStruct()}, &packets), int(BaseProtocol::NotSupported));
        QVERIFY(packets.isEmpty());
    }
    QCOMPARE(registry.checkCalls(), 0);
}

void TestKoProtocol::encodeLayout()
{
    // The fixed generator is cleared right after encoding, so later tests and the decoding below
    // draw normally.
    FixedRandom random(0x01020304);
    KelRandom::setCurrent(&random);
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    KoRecord records[2];
    records[0].subAddress = 5;
    records[0].type = 0x0b;
    records[0].data[0] = 1;
    records[0].data[1] = 2;
    records[0].data[2] = 3;
    // length counts sub-address and type plus data, so 5 means three data bytes and 2 means none.
    records[0].length = 5;
    records[1].subAddress = 6;
    records[1].type = 0x0c;
    records[1].length = 2;
    KoFrameHeader header;
    header.code = GroupCode;
    header.deviceCounter = 0x0102;
    header.receiverCounter = 0x0304;
    const quint8 id[4] = {0x0d, 0x0c, 0x0b, 0x0a};
    quint8 out[KO_Protocol::OutBufferSize];
    const int length = codec.encodeFrame(records, 2, out, sizeof(out), header, id, false);
    KelRandom::setCurrent(nullptr);
    // 43 = 22-byte head + 21-byte body: 10 header bytes, records of 5 and 2 bytes, two offsets
    // (0a, 0f) and a 2-byte sum, with T = 17 = 10 + 5 + 2.
    QCOMPARE(length, 43);
    const QByteArray frame(reinterpret_cast<const char *>(out), length);
    // Nonce bytes 04 03 02 01 repeated; N0 + N1 = 07.
    QCOMPARE(frame.left(22).toHex(), QByteArray("020314131211" "04030201040302010403020104030201"));
    QCOMPARE(DeviceSimulator::decipherGroupBody(frame, Key).toHex(),
             QByteArray("00800000020104030211050b010203060c0a0f22ff"));
    // Zero records, a null array, or a buffer one byte short of 43 each give -1.
    QCOMPARE(codec.encodeFrame(records, 0, out, sizeof(out), header, id, false), -1);
    QCOMPARE(codec.encodeFrame(nullptr, 1, out, sizeof(out), header, id, false), -1);
    QCOMPARE(codec.encodeFrame(records, 2, out, 42, header, id, false), -1);
}

void TestKoProtocol::newExchangeIdFlag_data()
{
    QTest::addColumn<quint32>("draw");
    QTest::addColumn<bool>("flag");
    // Byte 6, the first nonce byte, has its top bit set exactly when the batch asks for a new
    // exchange id. Both draws are tried, so the bit must come from the flag alone.
    QTest::newRow("flag, low draw") << quint32(0x00000000) << true;
    QTest::newRow("flag, high draw") << quint32(0xffffffff) << true;
    QTest::newRow("no flag, high draw") << quint32(0xffffffff) << false;
    QTest::newRow("no flag, low draw") << quint32(0x00000000) << false;
}

void TestKoProtocol::newExchangeIdFlag()
{
    QFETCH(quint32, draw);
    QFETCH(bool, flag);
    FixedRandom random(draw);
    KelRandom::setCurrent(&random);
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    QVector<UooMsgStruct> batch(3);
    // Only the middle message is flagged, and that is enough to mark the single frame.
    batch[1].newExchangeId = flag ? 1 : 0;
    QList<QByteArray> out;
    QCOMPARE(codec.buildPackets(batch, &out), 0);
    KelRandom::setCurrent(nullptr);
    QCOMPARE(out.size(), 1);
    QCOMPARE(quint8(out[0].at(6)) >= 0x80, flag);
    SimGroupFrame parsed;
    QVERIFY(DeviceSimulator::parseGroupFrame(out[0], Key, &parsed));
    QCOMPARE(parsed.newExchangeId, flag);
}

void TestKoProtocol::buildPacketsRoundTrip()
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    QVector<UooMsgStruct> batch(3);
    for (int i = 0; i < 3; ++i) {
        UooMsgStruct &m = batch[i];
        m.code = GroupCode;
        m.deviceCounter = 0x1111;
        m.receiverCounter = 0x2222;
        for (int b = 0; b < 4; ++b)
            m.exchangeId[b] = quint8(ExchangeId >> (8 * b));
        // Sub-addresses 0, 3 and 6 carry payloads of 0, 2 and 4 bytes. The header fields the
        // parser reads back come from these messages.
        m.subAddress = quint8(i * 3);
        m.type = quint8(0x40 + i);
        m.subType = 0x99;               // never sent
        m.dataLength = quint8(i * 2);
        for (int b = 0; b < m.dataLength; ++b)
            m.data[b] = quint8(0xa0 + b);
    }
    QList<QByteArray> out;
    QCOMPARE(codec.buildPackets(batch, &out), 0);
    QCOMPARE(out.size(), 1);
    SimGroupFrame parsed;
    QVERIFY(DeviceSimulator::parseGroupFrame(out[0], Key, &parsed));
    QCOMPARE(parsed.code, GroupCode);
    QCOMPARE(int(parsed.deviceCounter), 0x1111);
    QCOMPARE(int(parsed.receiverCounter), 0x2222);
    QCOMPARE(parsed.exchangeId, ExchangeId);
    QCOMPARE(parsed.records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(parsed.records[i].subAddress), i * 3);
        QCOMPARE(int(parsed.records[i].type), 0x40 + i);
        QCOMPARE(parsed.records[i].data, QByteArray::fromHex("a0a1a2a3").left(i * 2));
    }
    // The codec reads its own frames back.
    KoRecord records[KO_Protocol::MaxRecords];
    KoFrameHeader header;
    quint8 id[4];
    // decodeFrame accepts the codec's own output and finds all three records.
    QCOMPARE(codec.decodeFrame(bytes(out[0]), out[0].size(), records, KO_Protocol::MaxRecords, &header, id), 3);

    QList<QByteArray> none;
    // An empty batch builds nothing and reports NotSupported.
    QCOMPARE(codec.buildPackets(QVector<UooMsgStruct>(), &none), int(BaseProtocol::NotSupported));
    QVERIFY(none.isEmpty());
}

void TestKoProtocol::largeBatchIsSplit()
{
    KO_Protocol codec(nullptr);
    codec.setKey(Key);
    QVector<UooMsgStruct> batch(10);
    for (int i = 0; i < batch.size(); ++i) {
        batch[i].code = GroupCode;
        batch[i].subAddress = quint8(i + 1);
        batch[i].type = 0x06;
        // Each record takes 50 bytes plus one table byte, so four take 10 + 4 × 51 + 2 = 216 body
        // bytes. A fifth would reach 267, past 256, so ten records split 4, 4 and 2.
        batch[i].dataLength = 48;
        batch[i].data[0] = quint8(i);
    }
    QList<QByteArray> out;
    QCOMPARE(codec.buildPackets(batch, &out), 0);
    QCOMPARE(out.size(), 3);       // 4 records of 50 bytes fit one 256-byte body
    // next runs across all frames in order, so records keep batch order through the split, and
    // none is lost or repeated.
    int next = 0;
    for (const QByteArray &frame : out) {
        QVERIFY(frame.size() <= KO_Protocol::MaxFrameSize);
        SimGroupFrame parsed;
        QVERIFY(DeviceSimulator::parseGroupFrame(frame, Key, &parsed));
        QCOMPARE(parsed.code, GroupCode);
        for (const SimGroupRecord &r : parsed.records) {
            QCOMPARE(int(r.subAddress), next + 1);
            QCOMPARE(int(quint8(r.data.at(0))), next);
            ++next;
        }
    }
    QCOMPARE(next, 10);
}

QTEST_GUILESS_MAIN(TestKoProtocol)
#include "tst_ko_protocol.moc"
