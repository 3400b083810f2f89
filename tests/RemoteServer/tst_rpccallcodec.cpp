/*
 * Checks the RPC wire format at byte level: RpcFrameReader cuts a byte stream into bodies using a
 * length prefix, RpcCallCodec::decodeBody turns a body into a name and typed arguments, and
 * RpcCallCodec::encode builds a whole frame. initTestCase registers the record types once so that
 * arguments can be streamed by type name. streamed and unstreamed use the codec's stream version,
 * and roundTrip runs encode, the frame reader and decodeBody in turn. The tests fix exact bytes,
 * round trips, size limits, partial input, rejected bodies and the escaping of text written to the
 * log.
 */
#include <QtTest>

#include <QDataStream>

#include "RemoteServer/accountinfo.h"
#include "RemoteServer/kelrpcclient.h"
#include "RemoteServer/kelrpccredentials.h"
#include "RemoteServer/rpccallcodec.h"
#include "RemoteServer/rpcrecordtypes.h"
#include "RemoteServer/rpctext.h"
#include "RemoteServer/uoodescriptor.h"
#include "RemoteServer/uoorparamsdesc.h"

namespace {

// A LOGIN call with KelRpcCredentials{"adminkel", "Secret1"}.
const char *const LoginFrame =
    "50000000" "0000000a004c004f00470049004e" "01"
    "00000400" "00" "00000012" "4b656c52706343726564656e7469616c7300"
    "00000010" "00610064006d0069006e006b0065006c" "0000000e" "0053006500630072006500740031";

// Serializes with the codec's stream version, so the bytes match what the codec writes for the
// same value.
template <typename T>
QByteArray streamed(const T &value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(RpcCallCodec::StreamVersion);
    out << value;
    return bytes;
}

// Reads one value into a default-constructed T. The optional status lets a test see ReadPastEnd
// when the bytes run out.
template <typename T>
T unstreamed(const QByteArray &bytes, QDataStream::Status *status = nullptr)
{
    QDataStream in(bytes);
    in.setVersion(RpcCallCodec::StreamVersion);
    T value;
    in >> value;
    if (status)
        *status = in.status();
    return value;
}

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// The arguments of a frame read back through the frame reader and the decoder.
QVariantList roundTrip(const QVariantList &args)
{
    // If a stage fails, the result is a one-string list naming that stage, so a comparison against
    // the expected arguments fails and shows where.
    const QByteArray frame = RpcCallCodec::encode(QStringLiteral("X"), args);
    RpcFrameReader reader;
    reader.append(frame);
    QByteArray body;
    if (reader.next(&body) != RpcFrameReader::Body)
        return QVariantList{QStringLiteral("no frame")};
    RpcCall call;
    if (!RpcCallCodec::decodeBody(body, &call))
        return QVariantList{QStringLiteral("unreadable")};
    return call.args;
}

} // namespace

class TestRpcCallCodec : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerRpcRecordTypes(); }

    void loginFrameBytes();
    void loginResultBytes_data();
    void loginResultBytes();
    void recordBytes_data();
    void recordBytes();
    void recordsRoundTrip();
    void builtinsRoundTrip_data();
    void builtinsRoundTrip();
    void permissionCountBeyondTheStream();
    void uniqueNumberKeepsItsBits();
    void truncatedFramesWait();
    void truncatedBodiesAreUnreadable();
    void frameLength_data();
    void frameLength();
    void severalFramesInOneChunk();
    void badBodies_data();
    void badBodies();
    void unsupportedArgumentsAreNotSent();
    void logTextIsEscaped_data();
    void logTextIsEscaped();
};

// The encoded LOGIN must equal the fixed bytes exactly. Decoding them must give back a
// KelRpcCredentials value, not just strings.
void TestRpcCallCodec::loginFrameBytes()
{
    const KelRpcCredentials credentials{QStringLiteral("adminkel"), QStringLiteral("Secret1")};
    QCOMPARE(RpcCallCodec::encode(QStringLiteral("LOGIN"), {QVariant::fromValue(credentials)}).toHex(),
             hex(LoginFrame).toHex());

    RpcFrameReader reader;
    reader.append(hex(LoginFrame));
    QByteArray body;
    QCOMPARE(reader.next(&body), RpcFrameReader::Body);
    RpcCall call;
    QVERIFY(RpcCallCodec::decodeBody(body, &call));
    QCOMPARE(call.name, QStringLiteral("LOGIN"));
    QCOMPARE(call.args.size(), 1);
    QCOMPARE(call.args.at(0).userType(), qMetaTypeId<KelRpcCredentials>());
    const KelRpcCredentials read = call.args.at(0).value<KelRpcCredentials>();
    QCOMPARE(read.login, QStringLiteral("adminkel"));
    QCOMPARE(read.password, QStringLiteral("Secret1"));
}

void TestRpcCallCodec::loginResultBytes_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QList<quint8>>("codes");
    QTest::addColumn<QByteArray>("frame");
    // Two rows: a codes list with values and an empty one. The expected frames include the length
    // prefix.
    QTest::newRow("ok") << "LOGIN_OK" << QList<quint8>{3, 127}
        << hex("52000000" "00000018004c004f00470049004e005f0052004500530055004c0054" "02"
               "0000000a" "00" "00000010004c004f00470049004e005f004f004b"
               "00000400" "00" "0000000d" "514c6973743c75636861723e00" "00000002" "037f");
    QTest::newRow("failed") << "LOGIN_FAILED" << QList<quint8>{}
        << hex("58000000" "00000018004c004f00470049004e005f0052004500530055004c0054" "02"
               "0000000a" "00" "00000018004c004f00470049004e005f004600410049004c00450044"
               "00000400" "00" "0000000d" "514c6973743c75636861723e00" "00000000");
}

void TestRpcCallCodec::loginResultBytes()
{
    QFETCH(QString, result);
    QFETCH(QList<quint8>, codes);
    QFETCH(QByteArray, frame);
    QCOMPARE(RpcCallCodec::encode(QStringLiteral("LOGIN_RESULT"), {result, QVariant::fromValue(codes)}).toHex(),
             frame.toHex());
    RpcCall call;
    // mid(4) removes the length prefix, because decodeBody takes only the body.
    QVERIFY(RpcCallCodec::decodeBody(frame.mid(4), &call));
    QCOMPARE(call.args.at(1).value<QList<quint8>>(), codes);
}

// Each row pairs a record with the exact bytes it streams to. Fields marked as never travelling
// are set to values other than their defaults, so any of them written by mistake would change the
// bytes.
void TestRpcCallCodec::recordBytes_data()
{
    QTest::addColumn<QVariant>("record");
    QTest::addColumn<QByteArray>("bytes");

    UooDescriptor d;
    d.card = 5;
    d.code = 100;
    d.ipAddress = 0x0100007f;
    d.port = 10500;
    d.objectName = QStringLiteral("Склад");
    d.status = 0x82;
    d.version = 0x030201;
    d.uniqueNum = qint16(-32768);
    d.enabled = 1;
    QTest::newRow("UooDescriptor") << QVariant::fromValue(d)
        << hex("00000005" "00000064" "ffffffff" "0100007f" "00002904" "0000000a0421043a043b04300434"
               "00000082" "00030201" "8000" "01" "00");

    KelRpcClient c;
    c.loggedIn = true;   // never travels
    c.permissions = {3, 6};
    c.login = QStringLiteral("oper");
    c.fullname = QStringLiteral("Иванов");
    c.writesleft = -1;
    c.lastwrite = 4000000000u;
    QTest::newRow("KelRpcClient") << QVariant::fromValue(c)
        << hex("00000002" "0306" "00000008006f007000650072" "0000000c041804320430043d043e0432"
               "ffffffff" "ee6b2800");

    KelRpcClient empty;
    QTest::newRow("KelRpcClient empty") << QVariant::fromValue(empty)
        << hex("00000000" "ffffffff" "ffffffff" "00000000" "00000000");

    UooRParamsDesc p;
    p.uoo = 100;
    p.device = QStringLiteral("D");
    p.leftToSend = 3;
    p.localparams = "abc";
    p.localtime = QDateTime(QDate(2026, 12, 14), QTime(18, 0), Qt::UTC);
    p.pversion = QStringLiteral("1.0");
    p.state = PAR_STATE_WAIT_DWLD;
    p.writeLeft = 1;
    p.flags = 1;
    p.lastSeen = QDateTime::currentDateTimeUtc();   // these three never travel
    p.uploadBuffer = "xyz";
    p.uootimetemp = p.localtime;
    QTest::newRow("UooRParamsDesc") << QVariant::fromValue(p)
        << hex("00000064" "000000020044" "00000003" "00000003616263"
               "0000000000258ecd" "03dcc500" "01" "000000060031002e0030" "00000002" "ffffffff"
               "8000000000000000" "ffffffff" "00" "00000001" "00000001");

    QTest::newRow("AccountInfo") << QVariant::fromValue(AccountInfo{QStringLiteral("Петров"), 7, 1700000000u})
        << hex("0000000c041f043504420440043e0432" "00000007" "6553f100");
    QTest::newRow("KelRpcCredentials")
        << QVariant::fromValue(KelRpcCredentials{QStringLiteral("a"), QString()})
        << hex("000000020061" "ffffffff");
}

// After saving and comparing, the bytes are loaded back: the load must end with status Ok and no
// bytes left over. Saving the loaded value must then give the same bytes, which shows that load
// and save agree field by field.
void TestRpcCallCodec::recordBytes()
{
    QFETCH(QVariant, record);
    QFETCH(QByteArray, bytes);
    QByteArray out;
    {
        QDataStream s(&out, QIODevice::WriteOnly);
        s.setVersion(RpcCallCodec::StreamVersion);
        QVERIFY(QMetaType::save(s, record.userType(), record.constData()));
    }
    QCOMPARE(out.toHex(), bytes.toHex());

    // And back: the same bytes again.
    QDataStream in(bytes);
    in.setVersion(RpcCallCodec::StreamVersion);
    QVariant back(record.userType(), nullptr);
    QVERIFY(QMetaType::load(in, back.userType(), back.data()));
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QByteArray again;
    QDataStream s2(&again, QIODevice::WriteOnly);
    s2.setVersion(RpcCallCodec::StreamVersion);
    QMetaType::save(s2, back.userType(), back.constData());
    QCOMPARE(again.toHex(), bytes.toHex());
}

// Eight arguments in one call, the most that encode accepts (nine are refused). Each argument is
// compared by streaming both sides and comparing the bytes, which covers every travelling field at
// once. Fields that do not travel come back at their defaults, and the localtime keeps its -3600 s
// offset.
void TestRpcCallCodec::recordsRoundTrip()
{
    UooDescriptor d;
    d.objectName = QStringLiteral("Объект");
    d.deviceName = QStringLiteral("КЕЛ-1");
    d.card = -3;
    d.code = 0x7fffffff;
    d.version = 0x010203;
    d.status = 0x80;
    d.ipAddress = qint32(0xc0a80105);
    d.port = 65535;
    d.uniqueNum = 1234;
    d.enabled = 1;
    d.source = 1;
    UooRParamsDesc p;
    p.uoo = 0xfffffffe;
    p.device = QStringLiteral("УОО");
    p.localparams = QByteArray(300, '\x5a');
    p.localtime = QDateTime(QDate(2025, 2, 3), QTime(4, 5, 6, 7), Qt::OffsetFromUTC, -3600);
    p.uooparams = QByteArray(10, '\0');
    p.uootime = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::LocalTime);
    p.uploadBuffer = "never";
    KelRpcClient c;
    c.permissions = {127};
    c.login = QStringLiteral("0123");
    c.fullname = QStringLiteral("Имя");
    c.writesleft = 3;
    c.lastwrite = 99;
    const QVariantList args{
        QVariant::fromValue(d),
        QVariant::fromValue(QList<UooDescriptor>{d, UooDescriptor()}),
        QVariant::fromValue(c),
        QVariant::fromValue(QList<KelRpcClient>{c, KelRpcClient()}),
        QVariant::fromValue(KelRpcCredentials{QStringLiteral("x"), QStringLiteral("y")}),
        QVariant::fromValue(AccountInfo{QStringLiteral("f"), -5, 6}),
        QVariant::fromValue(QList<quint8>{3, 4, 5, 6}),
        QVariant::fromValue(p),
    };
    const QVariantList back = roundTrip(args);
    QCOMPARE(back.size(), args.size());
    for (int i = 0; i < args.size(); ++i) {
        QCOMPARE(back.at(i).userType(), args.at(i).userType());
        QByteArray a, b;
        QDataStream sa(&a, QIODevice::WriteOnly), sb(&b, QIODevice::WriteOnly);
        QMetaType::save(sa, args.at(i).userType(), args.at(i).constData());
        QMetaType::save(sb, back.at(i).userType(), back.at(i).constData());
        QCOMPARE(b.toHex(), a.toHex());
    }
    QCOMPARE(back.at(2).value<KelRpcClient>().loggedIn, false);
    QCOMPARE(back.at(2).value<KelRpcClient>().login, QStringLiteral("0123"));
    const UooRParamsDesc pb = back.last().value<UooRParamsDesc>();
    QCOMPARE(pb.localtime, p.localtime);
    QCOMPARE(pb.localtime.offsetFromUtc(), -3600);
    QVERIFY(pb.uploadBuffer.isEmpty());
    QVERIFY(!pb.lastSeen.isValid());
}

// One row per builtin type that must travel, including null values and each kind of date-time.
void TestRpcCallCodec::builtinsRoundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("int") << QVariant(qint32(-7));
    QTest::newRow("uint") << QVariant(quint32(4000000000u));
    QTest::newRow("qint64") << QVariant(qint64(-1099511627776));
    QTest::newRow("quint64") << QVariant(quint64(1) << 63);
    QTest::newRow("double") << QVariant(2.5);
    QTest::newRow("string") << QVariant(QStringLiteral("Текст"));
    QTest::newRow("null string") << QVariant(QString());
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01\xff", 3));
    QTest::newRow("utc time") << QVariant(QDateTime(QDate(2026, 12, 14), QTime(18, 1, 2, 3), Qt::UTC));
    QTest::newRow("local time") << QVariant(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::LocalTime));
    QTest::newRow("offset time")
        << QVariant(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 3 * 3600));
    QTest::newRow("null time") << QVariant(QDateTime());
    QTest::newRow("short") << QVariant::fromValue(qint16(-2));
    QTest::newRow("ushort") << QVariant::fromValue(quint16(65535));
}

void TestRpcCallCodec::builtinsRoundTrip()
{
    QFETCH(QVariant, value);
    const QVariantList back = roundTrip({value});
    QCOMPARE(back.size(), 1);
    QCOMPARE(back.at(0).userType(), value.userType());
    QCOMPARE(back.at(0), value);
    // QDateTime equality compares instants only, so the time spec is checked on its own.
    if (value.userType() == QMetaType::QDateTime)
        QCOMPARE(back.at(0).toDateTime().timeSpec(), value.toDateTime().timeSpec());
    // The same bytes as Qt's own QVariant writer.
    QByteArray ours, qts;
    QDataStream a(&ours, QIODevice::WriteOnly), b(&qts, QIODevice::WriteOnly);
    a.setVersion(RpcCallCodec::StreamVersion);
    b.setVersion(RpcCallCodec::StreamVersion);
    // writeVariant must write the same bytes as Qt's operator<< for QVariant, so either end can
    // read the other.
    QVERIFY(RpcCallCodec::writeVariant(a, value));
    b << value;
    QCOMPARE(ours.toHex(), qts.toHex());
}

void TestRpcCallCodec::permissionCountBeyondTheStream()
{
    // Ten codes claimed, two present: the two are kept, the rest reads empty
    // and the stream says it ran out.
    QDataStream::Status status;
    const KelRpcClient c = unstreamed<KelRpcClient>(hex("0000000a" "0306"), &status);
    QCOMPARE(c.permissions, (QList<quint8>{3, 6}));
    QVERIFY(c.login.isEmpty());
    QCOMPARE(c.writesleft, 0);
    QCOMPARE(status, QDataStream::ReadPastEnd);

    // A list whose count claims 2^32-1 codes reads the one present, and
    // nothing is set aside for the others.
    RpcCall call;
    QVERIFY(RpcCallCodec::decodeBody(hex("000000020058" "01" "00000400" "00" "0000000d")
                                         + QByteArray("QList<uchar>\0", 13) + hex("ffffffff" "07"),
                                     &call));
    // The call still decodes, with the list holding only the code that was present.
    QCOMPARE(call.args.at(0).value<QList<quint8>>(), QList<quint8>{7});

    // An empty list is a count of 0 and no codes.
    QCOMPARE(streamed(KelRpcClient()).left(4).toHex(), QByteArray("00000000"));
}

// 0x8001 stored in a qint16 is -32767. The round trip must keep both readings, and a qint8 of -1
// must stay -1.
void TestRpcCallCodec::uniqueNumberKeepsItsBits()
{
    UooDescriptor d;
    d.uniqueNum = qint16(quint16(0x8001));
    d.enabled = qint8(-1);
    const UooDescriptor back = unstreamed<UooDescriptor>(streamed(d));
    QCOMPARE(back.uniqueNum, qint16(-32767));
    QCOMPARE(quint16(back.uniqueNum), quint16(0x8001));
    QCOMPARE(back.enabled, qint8(-1));
}

// For every cut point the reader must ask for more and report exactly how many bytes are missing.
// A cut of 1 wants 3, the rest of the prefix; a cut of 10 wants the frame size minus 10. After the
// rest is added, the body is everything after the prefix and nothing stays buffered.
void TestRpcCallCodec::truncatedFramesWait()
{
    const QByteArray frame = hex(LoginFrame);
    for (int cut = 0; cut < frame.size(); ++cut) {
        RpcFrameReader reader;
        reader.append(frame.left(cut));
        QByteArray body;
        QCOMPARE(reader.next(&body), RpcFrameReader::NeedMore);
        QCOMPARE(reader.wanted(), qint64(cut < 4 ? 4 - cut : frame.size() - cut));
        reader.append(frame.mid(cut));
        QCOMPARE(reader.next(&body), RpcFrameReader::Body);
        QCOMPARE(body, frame.mid(4));
        QCOMPARE(reader.buffered(), 0);
    }
}

// Every shorter piece of the body must fail to decode, and only the whole body decodes.
void TestRpcCallCodec::truncatedBodiesAreUnreadable()
{
    const QByteArray body = hex(LoginFrame).mid(4);
    RpcCall call;
    for (int cut = 0; cut < body.size(); ++cut)
        QVERIFY2(!RpcCallCodec::decodeBody(body.left(cut), &call), qPrintable(QString::number(cut)));
    QVERIFY(RpcCallCodec::decodeBody(body, &call));
}

// By the row names, a length of 1 MiB is accepted and the reader waits for the body, while one
// byte more is refused at once. An incomplete length prefix waits even if it would be huge, and a
// zero length gives an empty body at once.
void TestRpcCallCodec::frameLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result");
    QTest::newRow("1 MiB waits") << hex("00001000") << int(RpcFrameReader::NeedMore);
    QTest::newRow("1 MiB + 1 refused") << hex("01001000") << int(RpcFrameReader::Oversized);
    QTest::newRow("4 GB refused") << hex("ffffffff") << int(RpcFrameReader::Oversized);
    QTest::newRow("3 bytes of a huge length wait") << hex("ffffff") << int(RpcFrameReader::NeedMore);
    QTest::newRow("empty body") << hex("00000000") << int(RpcFrameReader::Body);
}

void TestRpcCallCodec::frameLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    RpcFrameReader reader;
    reader.append(bytes);
    QByteArray body;
    QCOMPARE(int(reader.next(&body)), result);
    // Whether refused or waiting, the reader holds no more than the few bytes it was given, so no
    // room is set aside for a claimed length.
    QVERIFY(reader.buffered() <= 4);
}

// The last two bytes are held back: 999 calls decode in order, and the 1000th waits. Once those
// two bytes arrive, the last call completes and nothing stays buffered.
void TestRpcCallCodec::severalFramesInOneChunk()
{
    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += RpcCallCodec::encode(QStringLiteral("C"), {quint32(i)});
    RpcFrameReader reader;
    reader.append(chunk.left(chunk.size() - 2));
    QByteArray body;
    int n = 0;
    while (reader.next(&body) == RpcFrameReader::Body) {
        RpcCall call;
        QVERIFY(RpcCallCodec::decodeBody(body, &call));
        QCOMPARE(call.args.at(0).toUInt(), uint(n));
        ++n;
    }
    QCOMPARE(n, 999);
    reader.append(chunk.right(2));
    QCOMPARE(reader.next(&body), RpcFrameReader::Body);
    QCOMPARE(reader.buffered(), 0);
}

// Each row breaks a body in one way, as its name says. nameX is the same call name at the start of
// every row, so the rows differ only after it.
void TestRpcCallCodec::badBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray nameX = hex("000000020058");
    QTest::newRow("nine arguments") << nameX + hex("09") + QByteArray(9, '\0');
    QTest::newRow("argument missing") << nameX + hex("01");
    QTest::newRow("bytes left over") << nameX + hex("00") + hex("00");
    QTest::newRow("unregistered type")
        << nameX + hex("01" "00000400" "00" "00000008") + QByteArray("QWidget\0", 8);
    QTest::newRow("type name without NUL")
        << nameX + hex("01" "00000400" "00" "00000004") + QByteArray("Kel!");
    QTest::newRow("type name of 2 GB") << nameX + hex("01" "00000400" "00" "80000000");
    QTest::newRow("builtin type that does not travel") << nameX + hex("01" "00000008" "00" "00000000");
    QTest::newRow("permission count 2^31")
        << nameX + hex("01" "00000400" "00" "0000000d") + QByteArray("KelRpcClient\0", 13)
               + hex("80000000" "03");
    QTest::newRow("device list count 2^31")
        << nameX + hex("01" "00000400" "00" "00000015") + QByteArray("QList<UooDescriptor>\0", 21)
               + hex("80000000");
    QTest::newRow("string of 4 GB") << nameX + hex("01" "0000000a" "00" "fffffffe" "0041");
    QTest::newRow("odd string length") << nameX + hex("01" "0000000a" "00" "00000003" "004100");
    QTest::newRow("time-zone date-time")
        << nameX + hex("01" "00000010" "00" "000000000025b8c4" "00000000" "03" "0000000a")
               + QByteArray("/\0e\0t\0c\0/", 10);
    QTest::newRow("time zone inside UooRParamsDesc")
        << nameX + hex("01" "00000400" "00" "0000000f") + QByteArray("UooRParamsDesc\0", 15)
               + hex("00000001" "ffffffff" "00000000" "ffffffff"
                     "000000000025b8c4" "00000000" "03" "00000008") + QByteArray("\0/\0e\0t\0c", 8);
    QTest::newRow("unknown time spec")
        << nameX + hex("01" "00000010" "00" "000000000025b8c4" "00000000" "07");
}

// A body that fails must leave the call as it was, so no caller ever sees a half-filled call.
void TestRpcCallCodec::badBodies()
{
    QFETCH(QByteArray, body);
    RpcCall call;
    call.name = QStringLiteral("untouched");
    QVERIFY(!RpcCallCodec::decodeBody(body, &call));
    QCOMPARE(call.name, QStringLiteral("untouched"));
}

// encode gives an empty array for an argument type it cannot write, such as QVariantMap, and for
// nine arguments, while eight arguments still encode.
void TestRpcCallCodec::unsupportedArgumentsAreNotSent()
{
    QVERIFY(RpcCallCodec::encode(QStringLiteral("X"), {QVariant(QVariantMap())}).isEmpty());
    QVariantList nine;
    for (int i = 0; i < 9; ++i)
        nine.append(i);
    QVERIFY(RpcCallCodec::encode(QStringLiteral("X"), nine).isEmpty());
    QVERIFY(!RpcCallCodec::encode(QStringLiteral("X"), nine.mid(1)).isEmpty());
}

// Line breaks, carriage returns, ESC, the Unicode line separator and C1 controls become escape
// sequences, so one logged value cannot start a new log line or control a terminal. Backslashes
// are doubled, so an escape typed by a client cannot pass for one made by RpcText. Cyrillic and
// other printable text stays as it is.
void TestRpcCallCodec::logTextIsEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain") << "adminkel" << "adminkel";
    QTest::newRow("cyrillic") << "Оператор 1" << "Оператор 1";
    QTest::newRow("new line") << "x\n21.01.01-00:00:00 >> [DEBUG] forged" << "x\\n21.01.01-00:00:00 >> [DEBUG] forged";
    QTest::newRow("carriage return") << "a\rb" << "a\\rb";
    QTest::newRow("escape") << "a\x1b[2Jb" << "a\\x1b[2Jb";
    QTest::newRow("backslash") << "a\\nb" << "a\\\\nb";
    QTest::newRow("line separator") << QString::fromUtf8("a\u2028b") << "a\\u2028b";
    QTest::newRow("C1 control") << QString(QChar(0x85)) << "\\x85";
}

void TestRpcCallCodec::logTextIsEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(RpcText::forLog(text), logged);
}

QTEST_GUILESS_MAIN(TestRpcCallCodec)
#include "tst_rpccallcodec.moc"
