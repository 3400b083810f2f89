/*
 * Tests for UooRParamsDesc: the exact bytes its stream operator writes, a round trip through
 * QDataStream, which fields the reader leaves alone, transport inside a QVariant, and the retry
 * counting in nextWriteAttempt. sample() fills every field, including lastSeen, uploadBuffer and
 * uootimetemp, which the stream does not carry, and streamed() serialises a value. The tests
 * compare results against these two helpers, so the streamed and unstreamed fields are told apart
 * by whether they survive the trip.
 */
#include <QtTest>

#include <QDataStream>
#include <QVariant>

#include "core/controller.h"
#include "RemoteServer/uoorparamsdesc.h"

namespace {

// uootime is left null so the null QDateTime encoding is exercised, while localtime holds a real
// UTC moment for comparison.
UooRParamsDesc sample()
{
    UooRParamsDesc d;
    d.uoo = 0x01020304;
    d.state = PAR_STATE_WAIT_DWLD;
    d.writeLeft = 2;
    d.leftToSend = 5;
    d.flags = UooRParamsDesc::OnlineFlag;
    d.device = QStringLiteral("A");
    d.pversion = QStringLiteral("1.10");
    d.uootime = QDateTime();
    d.localtime = QDateTime(QDate(2024, 12, 13), QTime(8, 30, 0), Qt::UTC);
    d.uooparams = QByteArray::fromHex("aabb");
    d.localparams = QByteArray::fromHex("0102");
    d.lastSeen = QDateTime(QDate(2024, 1, 1), QTime(1, 0), Qt::UTC);
    d.uploadBuffer = "gathered";
    d.uootimetemp = QDateTime(QDate(2023, 1, 1), QTime(1, 0), Qt::UTC);
    return d;
}

// Uses QDataStream's default version, so the QString and QDateTime byte forms expected in
// streamOrderIsExact follow the Qt build in use.
QByteArray streamed(const UooRParamsDesc &d)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << d;
    return bytes;
}

} // namespace

class TestUooRParamsDesc : public QObject
{
    Q_OBJECT

private slots:
    void streamOrderIsExact();
    void roundTripKeepsStreamedFieldsOnly();
    void readerLeavesUnstreamedFieldsOfTarget();
    void travelsAsRegisteredVariant();
    void nextWriteAttempt_data();
    void nextWriteAttempt();
};

void TestUooRParamsDesc::streamOrderIsExact()
{
    // uoo, device, leftToSend, localparams, localtime, pversion, state,
    // uooparams, uootime, writeLeft, flags; big-endian, Qt's own forms.
    const QByteArray expected = QByteArray::fromHex(
        "01020304"                       // uoo
        "00000002" "0041"                // device "A"
        "00000005"                       // leftToSend
        "00000002" "0102"                // localparams
        "0000000000258bf2" "01d2eb40" "01" // localtime: julian day, ms, UTC
        "00000008" "0031002e00310030"    // pversion "1.10"
        "00000002"                       // state
        "00000002" "aabb"                // uooparams
        "8000000000000000" "ffffffff" "00" // uootime: null
        "00000002"                       // writeLeft
        "00000001");                     // flags
    // Comparing hex strings makes a failure print readable bytes rather than raw binary.
    QCOMPARE(streamed(sample()).toHex(), expected.toHex());
}

void TestUooRParamsDesc::roundTripKeepsStreamedFieldsOnly()
{
    const UooRParamsDesc sent = sample();
    QByteArray bytes = streamed(sent);
    QDataStream in(&bytes, QIODevice::ReadOnly);
    UooRParamsDesc got;
    in >> got;
    // An Ok status together with atEnd shows the reader consumes exactly the bytes the writer
    // produced, no fewer and no more.
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QCOMPARE(got.uoo, sent.uoo);
    QCOMPARE(got.state, sent.state);
    QCOMPARE(got.writeLeft, sent.writeLeft);
    QCOMPARE(got.leftToSend, sent.leftToSend);
    QCOMPARE(got.flags, sent.flags);
    QCOMPARE(got.device, sent.device);
    QCOMPARE(got.pversion, sent.pversion);
    QCOMPARE(got.uootime, sent.uootime);
    QVERIFY(got.uootime.isNull());
    QCOMPARE(got.localtime, sent.localtime);
    QCOMPARE(got.uooparams, sent.uooparams);
    QCOMPARE(got.localparams, sent.localparams);
    // These fields are never streamed, so the default-constructed target keeps them null or empty.
    QVERIFY(got.lastSeen.isNull());
    QVERIFY(got.uploadBuffer.isEmpty());
    QVERIFY(got.uootimetemp.isNull());
}

void TestUooRParamsDesc::readerLeavesUnstreamedFieldsOfTarget()
{
    // A default value is read into a fully populated target, so streamed fields are overwritten
    // with defaults while unstreamed ones keep sample's values. This shows the reader assigns
    // field by field instead of replacing the whole object.
    QByteArray bytes = streamed(UooRParamsDesc());
    QDataStream in(&bytes, QIODevice::ReadOnly);
    UooRParamsDesc target = sample();
    in >> target;
    QCOMPARE(target.uoo, 0u);
    QVERIFY(target.localparams.isEmpty());
    QCOMPARE(target.uploadBuffer, QByteArray("gathered"));
    QCOMPARE(target.lastSeen, sample().lastSeen);
    QCOMPARE(target.uootimetemp, sample().uootimetemp);
}

void TestUooRParamsDesc::travelsAsRegisteredVariant()
{
    // The Controller registers the type and its stream operators; a value
    // then travels inside a QVariant under its registered name.
    Controller controller(nullptr);
    const QVariant sent = QVariant::fromValue(sample());
    QByteArray bytes;
    {
        // The scope ends the writing stream before a reading stream is opened on the same bytes.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << sent;
        QCOMPARE(out.status(), QDataStream::Ok);
    }
    // The variant's bytes hold the type name, and the payload follows as the plain streamed form,
    // so nothing is appended after it.
    QVERIFY(bytes.contains(QByteArray("UooRParamsDesc")));
    QVERIFY(bytes.endsWith(streamed(sample())));
    QDataStream in(&bytes, QIODevice::ReadOnly);
    QVariant got;
    in >> got;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(QString::fromLatin1(got.typeName()), QStringLiteral("UooRParamsDesc"));
    QCOMPARE(got.value<UooRParamsDesc>().pversion, QStringLiteral("1.10"));
    QCOMPARE(got.value<UooRParamsDesc>().localparams, QByteArray::fromHex("0102"));
}

void TestUooRParamsDesc::nextWriteAttempt_data()
{
    // Each failure raises writeLeft by one and resets leftToSend to the full local image size,
    // here 1000 bytes instead of the 17 set in the test. On the last row the state becomes SYNCED,
    // both counters drop to zero and the local image and its time are cleared.
    QTest::addColumn<int>("writeLeftBefore");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("writeLeft");
    QTest::addColumn<int>("leftToSend");
    QTest::addColumn<bool>("imageKept");
    // Offered again from the first byte whatever was left, dropped at the fourth failure.
    QTest::newRow("first failure") << 0 << int(PAR_STATE_WAIT_DWLD) << 1 << 1000 << true;
    QTest::newRow("second failure") << 1 << int(PAR_STATE_WAIT_DWLD) << 2 << 1000 << true;
    QTest::newRow("third failure") << 2 << int(PAR_STATE_WAIT_DWLD) << 3 << 1000 << true;
    QTest::newRow("fourth failure") << 3 << int(PAR_STATE_SYNCED) << 0 << 0 << false;
}

void TestUooRParamsDesc::nextWriteAttempt()
{
    QFETCH(int, writeLeftBefore);
    QFETCH(int, state);
    QFETCH(int, writeLeft);
    QFETCH(int, leftToSend);
    QFETCH(bool, imageKept);

    UooRParamsDesc d;
    // The starting state is WAIT_UPD, so any state seen afterwards was set by nextWriteAttempt.
    d.state = PAR_STATE_WAIT_UPD;
    d.writeLeft = writeLeftBefore;
    d.leftToSend = 17;
    d.localparams = QByteArray(1000, 'x');
    d.localtime = QDateTime(QDate(2024, 5, 1), QTime(12, 0));
    // uooparams is checked unchanged in every row: a retry never touches the device's stored
    // parameters.
    d.uooparams = "stored";
    d.nextWriteAttempt();

    QCOMPARE(d.state, state);
    QCOMPARE(d.writeLeft, writeLeft);
    QCOMPARE(d.leftToSend, leftToSend);
    QCOMPARE(d.localparams.isEmpty(), !imageKept);
    QCOMPARE(d.localtime.isNull(), !imageKept);
    QCOMPARE(d.uooparams, QByteArray("stored"));
}

// The moc include is needed because the Q_OBJECT test class is declared in this source file.
QTEST_MAIN(TestUooRParamsDesc)
#include "tst_uoorparamsdesc.moc"
