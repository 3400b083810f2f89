/*
 * Checks the checksum helpers in Kel: a 16-bit CRC against known values and its self-check
 * property, a negated 32-bit byte sum, and a negated two-byte sum, with each expected value worked
 * out in its row.
 */
#include <QtTest>

#include "core/kelutils.h"

class TestKelUtils : public QObject
{
    Q_OBJECT

private slots:
    void crc16_data();
    void crc16();
    void crc16OfBlockWithItsCrcIsZero();
    void negatedSum_data();
    void negatedSum();
    void negatedByteSum();
};

void TestKelUtils::crc16_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");
    // "123456789" is the customary check input for CRCs; empty input and a single zero byte are
    // both expected to give 0.
    QTest::newRow("check value") << QByteArray("123456789") << 0x2189;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one zero byte") << QByteArray(1, '\0') << 0;
    QTest::newRow("0xff") << QByteArray::fromHex("ff") << 0x0f78;
}

void TestKelUtils::crc16()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    QCOMPARE(int(Kel::crc16(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size())), expected);
}

void TestKelUtils::crc16OfBlockWithItsCrcIsZero()
{
    QByteArray block("some device block");
    const quint16 crc = Kel::crc16(reinterpret_cast<const uchar *>(block.constData()), block.size());
    // The CRC is appended low byte first, and running the CRC over the block plus its CRC then
    // yields 0.
    block.append(char(crc & 0xff));
    block.append(char(crc >> 8));
    QCOMPARE(Kel::crc16(reinterpret_cast<const uchar *>(block.constData()), block.size()), quint16(0));
}

void TestKelUtils::negatedSum_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("empty") << QByteArray() << quint32(0);
    // 1 + 2 + 3 = 6, and -6 in 32 bits is 0xFFFFFFFA.
    QTest::newRow("01 02 03") << QByteArray::fromHex("010203") << quint32(0xFFFFFFFA);
    // Bytes add as unsigned: 255 + 255 = 510 = 0x1FE, which negates to 0xFFFFFE02. Signed bytes
    // would give a sum of -2 and a result of 2.
    QTest::newRow("high bytes unsigned") << QByteArray::fromHex("ffff") << quint32(0xFFFFFE02);
}

void TestKelUtils::negatedSum()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, expected);
    QCOMPARE(Kel::negatedSum(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size()), expected);
}

void TestKelUtils::negatedByteSum()
{
    // Sums wrap in 8 bits: 1 + 2 = 3 gives 0xFD, 0x80 + 0x80 = 0x100 wraps to 0, and 0xFF negates
    // to 0x01.
    QCOMPARE(Kel::negatedByteSum(0x01, 0x02), uchar(0xFD));
    QCOMPARE(Kel::negatedByteSum(0x80, 0x80), uchar(0x00));
    QCOMPARE(Kel::negatedByteSum(0xff, 0x00), uchar(0x01));
}

QTEST_GUILESS_MAIN(TestKelUtils)
#include "tst_kelutils.moc"
