/*
 * Checks how PcnCardFile::parse reads a card image built by PcnCardBuilder: the file size, the
 * decimal number field, the two-part name, the device list and the key entries with their place
 * bitmaps. Each test builds bytes with the builder's chained setters and parses them into a fresh
 * PcnCardFile. It then compares either the returned Error or the parsed fields.
 */
#include <QtTest>

#include "core/pcncardfile.h"
#include "pcncardbuilder.h"

class TestPcnCardFile : public QObject
{
    Q_OBJECT

private slots:
    void size_data();
    void size();
    void number_data();
    void number();
    void name_data();
    void name();
    void devicesInPlaceOrder();
    void keysWithPlaceMaps_data();
    void keysWithPlaceMaps();
};

// Only an image of exactly 1688 bytes is accepted; one byte short, one byte over, or empty gives
// WrongSize.
void TestPcnCardFile::size_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("1687") << 1687 << false;
    QTest::newRow("1688") << 1688 << true;
    QTest::newRow("1689") << 1689 << false;
    QTest::newRow("empty") << 0 << false;
}

void TestPcnCardFile::size()
{
    QFETCH(int, bytes);
    QFETCH(bool, accepted);
    // A valid image is built and then cut or padded by resize, so its size is the only thing wrong
    // with it.
    QByteArray data = PcnCardBuilder().number(5).bytes();
    data.resize(bytes);
    PcnCardFile card;
    QCOMPARE(PcnCardFile::parse(data, &card), accepted ? PcnCardFile::NoError : PcnCardFile::WrongSize);
    // The error text must carry the byte count it was given.
    if (!accepted)
        QVERIFY(PcnCardFile::errorText(PcnCardFile::WrongSize, bytes).contains(QString::number(bytes)));
}

// The field is read as a decimal int from 0 to 2147483647. Blanks and tabs around the digits and a
// plus sign are allowed, and reading stops at the first NUL or at the field's end. A minus sign, a
// letter, an inner blank, a hex prefix, no digits at all, or overflow give BadNumber.
void TestPcnCardFile::number_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("number");   // -1: refused
    QTest::newRow("leading zeros") << QByteArray("00123") << 123;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("eleven digits, no NUL") << QByteArray("00000000042") << 42;
    QTest::newRow("text after the NUL is not read") << QByteArray("77\0zz", 5) << 77;
    QTest::newRow("one above") << QByteArray("2147483648") << -1;
    QTest::newRow("eleven digits too large") << QByteArray("99999999999") << -1;
    QTest::newRow("letter") << QByteArray("12a") << -1;
    QTest::newRow("plus sign") << QByteArray("+12") << 12;
    QTest::newRow("minus") << QByteArray("-12") << -1;
    QTest::newRow("smallest") << QByteArray("-2147483648") << -1;
    QTest::newRow("leading blank") << QByteArray(" 12") << 12;
    QTest::newRow("blanks around") << QByteArray("  12   ") << 12;
    QTest::newRow("tab before") << QByteArray("\t7") << 7;
    QTest::newRow("blank inside") << QByteArray("1 2") << -1;
    QTest::newRow("blanks only") << QByteArray("   ") << -1;
    QTest::newRow("sign only") << QByteArray("+") << -1;
    QTest::newRow("hex prefix") << QByteArray("0x12") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void TestPcnCardFile::number()
{
    QFETCH(QByteArray, field);
    QFETCH(int, number);
    PcnCardFile card;
    const PcnCardFile::Error error = PcnCardFile::parse(PcnCardBuilder().numberField(field).bytes(), &card);
    if (number < 0) {
        QCOMPARE(error, PcnCardFile::BadNumber);
    } else {
        QCOMPARE(error, PcnCardFile::NoError);
        QCOMPARE(card.number, number);
    }
}

// The parsed name is part B, one blank, then part A, each part cut at its first NUL; two empty
// parts still give the single blank. The last row fills A with 49 bytes and B with 60 and checks
// that none is lost.
void TestPcnCardFile::name_data()
{
    QTest::addColumn<QByteArray>("partA");
    QTest::addColumn<QByteArray>("partB");
    QTest::addColumn<QString>("name");
    QTest::newRow("B blank A") << QByteArray("N5") << QByteArray("\xcc\xe0\xe3\xe0\xe7\xe8\xed") << "Магазин N5";
    QTest::newRow("both empty") << QByteArray() << QByteArray() << " ";
    QTest::newRow("NUL ends a part") << QByteArray("\xc0\0\xc1\xc2", 4) << QByteArray("\xd1\xea\xeb\xe0\xe4\0junk", 9)
                                     << "Склад А";
    QTest::newRow("full fields without NUL") << QByteArray(49, 'a') << QByteArray(60, 'b')
                                             << QString(60, 'b') + ' ' + QString(49, 'a');
}

void TestPcnCardFile::name()
{
    QFETCH(QByteArray, partA);
    QFETCH(QByteArray, partB);
    QFETCH(QString, name);
    PcnCardFile card;
    QCOMPARE(PcnCardFile::parse(PcnCardBuilder().number(1).nameARaw(partA).nameBRaw(partB).bytes(), &card),
             PcnCardFile::NoError);
    QCOMPARE(card.name, name);
    // No NUL from either field may reach the QString.
    QVERIFY(!card.name.contains(QChar(0)));
}

// Devices added at places 99, 0 and 37 come back sorted by place, each keeping its code and armed
// flag. The all-ones code checks that a full unsigned 32-bit value survives.
void TestPcnCardFile::devicesInPlaceOrder()
{
    PcnCardFile card;
    const QByteArray bytes =
        PcnCardBuilder().number(9).device(99, 0xFFFFFFFFu, true).device(0, 32000, false).device(37, 70001, true).bytes();
    QCOMPARE(PcnCardFile::parse(bytes, &card), PcnCardFile::NoError);
    QCOMPARE(card.devices.size(), 3);
    QCOMPARE(card.devices[0].place, 0);
    QCOMPARE(card.devices[0].code, 32000u);
    QCOMPARE(card.devices[0].armed, false);
    QCOMPARE(card.devices[1].place, 37);
    QCOMPARE(card.devices[1].code, 70001u);
    QCOMPARE(card.devices[1].armed, true);
    QCOMPARE(card.devices[2].place, 99);
    QCOMPARE(card.devices[2].code, 0xFFFFFFFFu);
}

// The 13-byte bitmap holds one bit per place, lowest bit first in each byte, for places 0 to 99.
// Byte 12 bit 3 is place 12*8+3 = 99, so 0x08 there marks place 99. Of 0xFF in that byte only bits
// 0..3 (places 96..99) count; the four bits above 99 are ignored.
void TestPcnCardFile::keysWithPlaceMaps_data()
{
    QTest::addColumn<QByteArray>("bitmap");
    QTest::addColumn<QList<int>>("places");
    QTest::newRow("last byte 0xFF: places 96..99 only")
        << QByteArray::fromHex("000000000000000000000000ff") << QList<int>{96, 97, 98, 99};
    QTest::newRow("first and last place") << QByteArray::fromHex("01000000000000000000000008") << QList<int>{0, 99};
    QTest::newRow("none") << QByteArray(13, '\0') << QList<int>{};
}

void TestPcnCardFile::keysWithPlaceMaps()
{
    QFETCH(QByteArray, bitmap);
    QFETCH(QList<int>, places);
    PcnCardFile card;
    QCOMPARE(PcnCardFile::parse(PcnCardBuilder().number(3).keyBitmap(7, 0x0000A1B2C3D4E5F6ull, bitmap).bytes(), &card),
             PcnCardFile::NoError);
    QCOMPARE(card.keys.size(), 1);
    QCOMPARE(card.keys[0].slot, 7);
    QCOMPARE(card.keys[0].code, quint64(0x0000A1B2C3D4E5F6ull));
    // placeMap is 100 characters: E for a place whose bit is set and F for the rest.
    QByteArray expected(100, 'F');
    for (int place : places)
        expected[place] = 'E';
    QCOMPARE(card.keys[0].placeMap, expected);
}

QTEST_GUILESS_MAIN(TestPcnCardFile)
#include "tst_pcncardfile.moc"
