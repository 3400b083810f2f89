/*
 * Checks the conversions of a key code held in a quint64. One check covers its text form, and
 * three cover ways of building a key: from twelve typed hex digits, from a six-byte reader serial,
 * and from six bytes a device sends. Each check is a data-driven pair: the _data method fills rows
 * and the test method fetches them.
 */
#include <QtTest>

#include "core/keycode.h"

class TestKeyCode : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void typed_data();
    void typed();
    void readerSerial_data();
    void readerSerial();
    void deviceBytes_data();
    void deviceBytes();
};

// Only the low 48 bits are shown, high byte first, as upper-case digit pairs separated by one
// blank. Higher bytes are dropped, as the third row shows.
void TestKeyCode::text_data()
{
    QTest::addColumn<quint64>("key");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << quint64(0) << "00 00 00 00 00 00";
    QTest::newRow("six bytes") << quint64(0x123456789ABCull) << "12 34 56 78 9A BC";
    QTest::newRow("high bytes never show") << quint64(0xFFEE000000000001ull) << "00 00 00 00 00 01";
}

void TestKeyCode::text()
{
    QFETCH(quint64, key);
    QFETCH(QString, text);
    QCOMPARE(KeyCode::text(key), text);
}

// Accepted input is exactly twelve hex digits in either case and not all zeros. Blanks, a sign and
// any other length are refused.
void TestKeyCode::typed_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint64>("key");
    QTest::newRow("twelve digits") << "00123456789a" << true << quint64(0x00123456789Aull);
    QTest::newRow("upper case") << "ABCDEF012345" << true << quint64(0xABCDEF012345ull);
    QTest::newRow("eleven") << "0123456789a" << false << quint64(0);
    QTest::newRow("thirteen") << "00123456789ab" << false << quint64(0);
    QTest::newRow("twelve zeros") << "000000000000" << false << quint64(0);
    QTest::newRow("not hex") << "00123456789g" << false << quint64(0);
    QTest::newRow("blanks") << "0012 3456789" << false << quint64(0);
    QTest::newRow("sign") << "+0123456789a" << false << quint64(0);
    QTest::newRow("empty") << "" << false << quint64(0);
}

void TestKeyCode::typed()
{
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    QFETCH(quint64, key);
    // 77 is a marker: a refused input must leave the output untouched, so the second compare
    // expects 77 back whenever accepted is false.
    quint64 result = 77;
    QCOMPARE(KeyCode::fromTyped(typed, &result), accepted);
    QCOMPARE(result, accepted ? key : quint64(77));
}

// The serial is read low byte first, and its low 42 bits are cut into six 7-bit groups, highest
// group shown first. For example, 01..06 gives 0x060504030201, whose groups are 40 50 20 0C 04 01.
// A lone bit 7 in byte 0 lands in the second-lowest group as 01.
void TestKeyCode::readerSerial_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QString>("text");
    QTest::newRow("01..06") << QByteArray::fromHex("010203040506") << "40 50 20 0C 04 01";
    // Every group is seven bits; the top six bits of the serial are dropped.
    QTest::newRow("all ones") << QByteArray::fromHex("ffffffffffff") << "7F 7F 7F 7F 7F 7F";
    QTest::newRow("bit 7 carries") << QByteArray::fromHex("800000000000") << "00 00 00 00 01 00";
}

void TestKeyCode::readerSerial()
{
    QFETCH(QByteArray, serial);
    QFETCH(QString, text);
    QCOMPARE(KeyCode::text(KeyCode::fromReaderSerial(reinterpret_cast<const uchar *>(serial.constData()))), text);
}

void TestKeyCode::deviceBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint64>("key");
    // Exactly six bytes are taken, the first as the lowest byte of the key; five or seven are
    // refused.
    QTest::newRow("six, low byte first") << QByteArray::fromHex("bc9a78563412") << true << quint64(0x123456789ABCull);
    QTest::newRow("five") << QByteArray::fromHex("bc9a785634") << false << quint64(0);
    QTest::newRow("seven") << QByteArray::fromHex("bc9a7856341200") << false << quint64(0);
}

void TestKeyCode::deviceBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QFETCH(quint64, key);
    quint64 result = 0;
    QCOMPARE(KeyCode::fromDeviceBytes(bytes, &result), accepted);
    QCOMPARE(result, key);
}

QTEST_GUILESS_MAIN(TestKeyCode)
#include "tst_keycode.moc"
