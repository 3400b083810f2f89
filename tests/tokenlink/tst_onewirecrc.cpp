/*
 * Checks OneWireCrc's CRC-8 and CRC-16 against fixed check values and edge inputs. It also checks
 * that a block followed by its own check bytes gives a fixed result, which changes if one bit is
 * damaged. crc8 must agree with crc8Update applied byte by byte from 0.
 */
#include <QtTest>

#include "onewirecrc.h"

class TestOneWireCrc : public QObject
{
    Q_OBJECT

private slots:
    void crc8_data();
    void crc8();
    void crc8OfIdentityWithItsCrcIsZero();
    void crc16_data();
    void crc16();
    void crc16OfBlockWithSentCrcIsResidue();
};

static const uint8_t *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uint8_t *>(a.constData());
}

void TestOneWireCrc::crc8_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");
    // "123456789" is the usual check input for CRC catalogues. The empty row shows that no data
    // leaves the starting value 0.
    QTest::newRow("check value") << QByteArray("123456789") << 0xA1;
    QTest::newRow("data sheet identity") << QByteArray::fromHex("021cb801000000") << 0xA2;
    QTest::newRow("empty") << QByteArray() << 0x00;
    QTest::newRow("one") << QByteArray::fromHex("01") << 0x5E;
}

void TestOneWireCrc::crc8()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);
    QCOMPARE(int(OneWireCrc::crc8(bytes(data), size_t(data.size()))), expected);
    uint8_t crc = 0;
    // Feeding one byte at a time from 0 must reach the same value as the whole-buffer call.
    for (char c : data)
        crc = OneWireCrc::crc8Update(crc, uint8_t(c));
    QCOMPARE(int(crc), expected);
}

void TestOneWireCrc::crc8OfIdentityWithItsCrcIsZero()
{
    const QByteArray identity = QByteArray::fromHex("021cb801000000a2");
    QCOMPARE(int(OneWireCrc::crc8(bytes(identity), 8)), 0);
    QByteArray damaged = identity;
    // Flipping one bit in the identity makes the CRC nonzero.
    damaged[3] = char(damaged[3] ^ 0x10);
    QVERIFY(OneWireCrc::crc8(bytes(damaged), 8) != 0);
}

void TestOneWireCrc::crc16_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("expected");
    QTest::newRow("check value") << QByteArray("123456789") << 0 << 0xBB3D;
    QTest::newRow("empty") << QByteArray() << 0 << 0x0000;
    // The third argument is the starting value: the same data from 0xFFFF gives a different
    // result.
    QTest::newRow("seeded with 0xffff") << QByteArray("123456789") << 0xFFFF << 0x4B37;
}

void TestOneWireCrc::crc16()
{
    QFETCH(QByteArray, data);
    QFETCH(int, seed);
    QFETCH(int, expected);
    QCOMPARE(int(OneWireCrc::crc16(bytes(data), size_t(data.size()), uint16_t(seed))), expected);
}

void TestOneWireCrc::crc16OfBlockWithSentCrcIsResidue()
{
    // Devices send the complement, least significant byte first.
    QByteArray block = QByteArray::fromHex("a5000011223344556677ff");
    // crc16 is called here without a seed, and its result is complemented before being appended.
    const uint16_t crc = uint16_t(~OneWireCrc::crc16(bytes(block), size_t(block.size())));
    block.append(char(crc & 0xFF));
    block.append(char(crc >> 8));
    // With its check bytes appended, the block's CRC-16 equals the fixed residue. Any single
    // flipped bit breaks that.
    QCOMPARE(int(OneWireCrc::crc16(bytes(block), size_t(block.size()))), int(OneWireCrc::Crc16Residue));
    block[4] = char(block[4] ^ 1);
    QVERIFY(OneWireCrc::crc16(bytes(block), size_t(block.size())) != OneWireCrc::Crc16Residue);
}

QTEST_APPLESS_MAIN(TestOneWireCrc)
#include "tst_onewirecrc.moc"
