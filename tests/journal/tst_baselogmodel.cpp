/*
 * Tests the journal table model BaseLogModel, which holds KelLogMessage records as rows. Each test
 * builds its own model, with no controller or with a Controller, fills it through setModeldata or
 * addModelItem(s), then reads cells, roles, header data and row counts back. One group checks the
 * per-code text of the data column, the foreground colours and the fixed cell formatting. Another
 * checks live filtering by card, uoo and category bits, and the SQL clause and archive codes built
 * from those bits. The last group checks trimming by the day-based time window and by the row
 * limit, both suspended while the controller reports an export. A fake clock is installed before
 * each test, so every time limit is computed from a known "now".
 */
#include <QtTest>

#include <QFont>

#include <cstdlib>
#include <ctime>

#include "core/controller.h"
#include "journal/baselogmodel.h"
#include "journalfixture.h"

namespace {

// Returns an array of the given size with only the listed bits set. The size argument lets tests
// pass arrays shorter than LogFilterBitCount, such as 3 or 11 bits, to check how the model treats
// bits past the end.
QBitArray bitsOf(const QList<int> &set, int size = LogFilterBitCount)
{
    QBitArray bits(size);
    for (int bit : set)
        bits.setBit(bit);
    return bits;
}

// Builds one journal record where only the code, data bytes, time and remark vary. The id 77, card
// 4000000000 and uoo 200 are fixed so that the cells test can expect them. The card is above the
// signed 32-bit range, so the model must keep it unsigned to show 4000000000.
KelLogMessage record(quint16 code, const QByteArray &data = QByteArray(), quint32 time = 0,
                     const QString &remark = QString())
{
    KelLogMessage r;
    r.id = 77;
    r.card = 4000000000u;
    r.uoo = 200;
    r.time = time;
    r.message = code;
    r.mesdata = data;
    r.remark = remark;
    return r;
}

} // namespace

typedef QList<int> IntList;

class TestBaseLogModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dataText_data();
    void dataText();
    void colours_data();
    void colours();
    void cells();
    void headers();
    void acceptMessage_data();
    void acceptMessage();
    void filterQueries();
    void filterWhereClause_data();
    void filterWhereClause();
    void archiveCodesFollowClause();
    void appendAndTrim();
    void exportHoldsRows();
    void timeLimitFollowsDays();
    void rowLimitKeepsNewest();

private:
    // Fake clock whose now field the tests set and advance; init installs it and cleanup detaches
    // it.
    JournalTestClock clock;
};

void TestBaseLogModel::initTestCase()
{
    // Record times are formatted in local time, so forcing UTC makes time 86400+3661 show as
    // "1970.01.02 01:01:01" on any machine; tzset makes the C runtime pick up the changed TZ.
    qputenv("TZ", "UTC");
    tzset();
}

void TestBaseLogModel::init()
{
    // A fixed now makes the default window limit exactly 1700000000 - 86400 in every test.
    clock.now = 1700000000;
    KelClock::setCurrent(&clock);
}

void TestBaseLogModel::cleanup()
{
    // Detaches the fake clock after each test; init installs it again with now reset, so an
    // advance made in one test never reaches the next.
    KelClock::setCurrent(nullptr);
}

// Each row gives a message code, its data bytes as hex, a remark and the expected ColumnData text;
// an empty expected text means that length is not rendered. Worked cases: 415 reads 34 12 78 56 as
// two little-endian words shown in hex, 0x1234 and 0x5678. "count" reads 34 12 as 0x1234 = 4660.
// Zone and user bytes are signed, so C8 gives -56. Bit strings print each byte lowest bit first,
// so 01 gives X0000000 and 80 gives 0000000X. Key codes print the bytes reversed in upper-case
// hex.
void TestBaseLogModel::dataText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QString>("remark");
    QTest::addColumn<QString>("text");

    QTest::newRow("415 old and new unique number") << 415 << QByteArray("34127856") << QString() << "Был 1234, стал 5678";
    QTest::newRow("415 short") << 415 << QByteArray("341278") << QString() << "";
    // The first byte 05 (binary 101) becomes seven flag characters, lowest bit first, giving
    // X0X0000; the next two bytes CD AB follow as the little-endian value ABCD.
    QTest::newRow("29 test result") << 29 << QByteArray("05CDAB") << QString() << "X0X0000 ABCD";
    QTest::newRow("29 long") << 29 << QByteArray("05CDAB00") << QString() << "";
    QTest::newRow("zone signed") << 1130 << QByteArray("C8") << QString() << "Зона -56";
    QTest::newRow("zone restore") << 3570 << QByteArray("07") << QString() << "Зона 7";
    QTest::newRow("zone two bytes") << 1130 << QByteArray("0102") << QString() << "";
    QTest::newRow("zone none") << 1110 << QByteArray("") << QString() << "";
    QTest::newRow("user 1441") << 1441 << QByteArray("05") << QString() << "Абон. 5";
    QTest::newRow("user 3121 signed") << 3121 << QByteArray("FF") << QString() << "Абон. -1";
    QTest::newRow("key reversed") << 11 << QByteArray("0102030405AB") << QString() << "AB0504030201";
    QTest::newRow("key 410") << 410 << QByteArray("0a0b") << QString() << "0B0A";
    QTest::newRow("key empty") << 403 << QByteArray("") << QString() << "";
    QTest::newRow("bit strings") << 20 << QByteArray("01FF80") << QString() << "X0000000 XXXXXXXX 0000000X";
    QTest::newRow("bit strings empty") << 155 << QByteArray("") << QString() << "";
    QTest::newRow("version") << 26 << QByteArray("0102FF") << QString() << "1.2.-1";
    QTest::newRow("version short") << 26 << QByteArray("0102") << QString() << "";
    QTest::newRow("count") << 58 << QByteArray("3412") << QString() << "Кол-во: 4660";
    QTest::newRow("count 159 high") << 159 << QByteArray("FFFF") << QString() << "Кол-во: 65535";
    QTest::newRow("count short") << 58 << QByteArray("34") << QString() << "";
    QTest::newRow("radio signed") << 161 << QByteArray("FF") << QString() << "-1";
    QTest::newRow("radio longer") << 172 << QByteArray("0302") << QString() << "3";
    QTest::newRow("radio none") << 168 << QByteArray("") << QString() << "";
    QTest::newRow("entry delay") << 169 << QByteArray("0A") << QString() << "10 сек";
    QTest::newRow("171 bits") << 171 << QByteArray("81") << QString() << "X000000X";
    QTest::newRow("181 remark") << 181 << QByteArray("01") << QString("10.0.0.1:5000") << "10.0.0.1:5000";
    // Code 184 reads one signed byte as a percentage: 0x32 is 50 and 0x9C is -100. Any other
    // length, including two bytes, shows 0%.
    QTest::newRow("184 level") << 184 << QByteArray("32") << QString() << "50%";
    QTest::newRow("184 negative") << 184 << QByteArray("9C") << QString() << "-100%";
    QTest::newRow("184 none") << 184 << QByteArray("") << QString() << "0%";
    QTest::newRow("184 two") << 184 << QByteArray("3233") << QString() << "0%";
    QTest::newRow("409") << 409 << QByteArray("") << QString() << "409";
    QTest::newRow("other code") << 3 << QByteArray("01") << QString("x") << "";
    // Code 160 takes the first byte as an unsigned device number (0 shows РПУ, C8 shows 200) and
    // the second as fault flags. Flag byte 00 or 02, or a missing second byte, gives the restore
    // text instead of a fault list.
    QTest::newRow("160 d3 f91") << 160 << QByteArray("0391") << QString()
                                << "Устр. 3: Наруш. шлейфа; Резер. батарея; Нет связи; ";
    QTest::newRow("160 d0 f0C") << 160 << QByteArray("000C") << QString() << "РПУ: Помехи; ";
    QTest::newRow("160 d0 f08") << 160 << QByteArray("0008") << QString() << "РПУ: Неисп. 0 1; ";
    QTest::newRow("160 d5 f04") << 160 << QByteArray("0504") << QString() << "Устр. 5: Неисп. 1 0; ";
    QTest::newRow("160 d5 f0C") << 160 << QByteArray("050C") << QString() << "Устр. 5: Неисп. 1 1; ";
    QTest::newRow("160 d0 f60") << 160 << QByteArray("0060") << QString()
                                << "РПУ: Осн. питание/батарея; Саботаж; ";
    QTest::newRow("160 f02 restore") << 160 << QByteArray("0702") << QString() << "Восстановление устройства 7";
    QTest::newRow("160 f00 restore") << 160 << QByteArray("0700") << QString() << "Восстановление устройства 7";
    QTest::newRow("160 RPU restore") << 160 << QByteArray("0002") << QString() << "Восстановление устройства РПУ";
    QTest::newRow("160 unsigned device") << 160 << QByteArray("C880") << QString() << "Устр. 200: Нет связи; ";
    QTest::newRow("160 one byte") << 160 << QByteArray("05") << QString() << "Восстановление устройства 5";
    QTest::newRow("160 empty") << 160 << QByteArray("") << QString() << "Восстановление устройства РПУ";
}

void TestBaseLogModel::dataText()
{
    QFETCH(int, code);
    QFETCH(QByteArray, hex);
    QFETCH(QString, remark);
    QFETCH(QString, text);

    BaseLogModel model(nullptr);
    // fromHex turns the hex column into the raw bytes the model decodes. Only the data column is
    // compared.
    model.setModeldata({record(quint16(code), QByteArray::fromHex(hex), clock.now, remark)});
    QCOMPARE(model.data(model.index(0, BaseLogModel::ColumnData)).toString(), text);
}

// Each row lists codes that share one colour. Grey is the colour for everything outside the other
// lists, including 0 and 65535.
void TestBaseLogModel::colours_data()
{
    QTest::addColumn<IntList>("codes");
    QTest::addColumn<QColor>("colour");

    QTest::newRow("red") << IntList{18, 19, 20, 21, 32, 36, 40, 41, 50, 52, 54, 60, 151, 155, 161, 163,
                                    165, 167, 172, 401, 402, 1100, 1110, 1120, 1121, 1130, 1134, 1137}
                         << QColor(Qt::red);
    QTest::newRow("registration") << IntList{181} << QColor(0, 0, 70);
    QTest::newRow("green") << IntList{23, 25, 53, 154, 1406, 3100, 3110, 3120, 3130, 3301, 3302}
                           << QColor(0, 60, 0);
    QTest::newRow("dark red") << IntList{22, 24, 57, 158, 1301, 1302, 403, 410, 600} << QColor(Qt::darkRed);
    QTest::newRow("dark blue") << IntList{11, 13, 14, 15, 1401, 1407, 1441, 3401, 3407, 3441, 201, 216, 400}
                               << QColor(Qt::darkBlue);
    QTest::newRow("dark cyan") << IntList{601, 605, 625, 999} << QColor(Qt::darkCyan);
    QTest::newRow("grey") << IntList{0, 3, 26, 200, 1000, 1602, 3131, 3570, 65535} << QColor(40, 40, 40);
}

void TestBaseLogModel::colours()
{
    QFETCH(IntList, codes);
    QFETCH(QColor, colour);

    BaseLogModel model(nullptr);
    for (int code : codes) {
        // The static messageColor and the model's ForegroundRole must agree for every code, so the
        // role goes through the same mapping.
        QCOMPARE(BaseLogModel::messageColor(code), colour);
        // Reloading the model with one record per code keeps row 0 as the code under test.
        model.setModeldata({record(quint16(code))});
        QCOMPARE(model.data(model.index(0, 0), Qt::ForegroundRole).value<QColor>(), colour);
    }
}

// Loads one full record and one with code 0. For every column of the first row it checks the
// display and ValueRole values, and the alignment, font and missing tooltip that every cell
// shares.
void TestBaseLogModel::cells()
{
    BaseLogModel model(nullptr);
    // Time 86400+3661 is one day, one hour, one minute and one second after the epoch. The data
    // bytes 01 02 of key code 403 show reversed as 0201.
    KelLogMessage r = record(403, QByteArray::fromHex("0102"), 86400 + 3661, QStringLiteral("Иванов"));
    model.setModeldata({r, record(0)});
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.recordCount(), 2);
    QCOMPARE(model.columnCount(), 7);
    QCOMPARE(model.messageAt(0), quint16(403));

    // ValueRole of the time column yields the record id 77, not the time. Columns 0, 5 and 6 have
    // no value.
    const struct { int column; QVariant display; QVariant value; } expected[] = {
        {0, QVariant(), QVariant()},
        {1, 4000000000u, 4000000000u},
        {2, 200u, 200u},
        {3, QStringLiteral("1970.01.02 01:01:01"), 77},
        {4, QStringLiteral("Отказ от постановки под охрану (Недействительный ключ)"), 403u},
        {5, QStringLiteral("0201"), QVariant()},
        {6, QStringLiteral("Иванов"), QVariant()},
    };
    for (const auto &cell : expected) {
        const QModelIndex index = model.index(0, cell.column);
        QCOMPARE(model.data(index, Qt::DisplayRole), cell.display);
        QCOMPARE(model.data(index, BaseLogModel::ValueRole), cell.value);
        // 0x81 is Qt::AlignLeft (0x01) combined with Qt::AlignVCenter (0x80).
        QCOMPARE(model.data(index, Qt::TextAlignmentRole).toInt(), 0x81);
        const QFont font = model.data(index, Qt::FontRole).value<QFont>();
        QCOMPARE(font.family(), QStringLiteral("Sans serif"));
        QCOMPARE(font.pointSize(), 9);
        // In Qt 5, weight 75 is QFont::Bold.
        QCOMPARE(font.weight(), 75);
        QVERIFY(!font.italic());
        QCOMPARE(model.data(index, Qt::ToolTipRole), QVariant());
    }
    // Code 0 has no text at all.
    QCOMPARE(model.data(model.index(1, 4)), QVariant());
    // Row 5 is past the two loaded rows, so data gives an invalid variant and messageAt returns 0
    // for any out-of-range row.
    QCOMPARE(model.data(model.index(5, 1)), QVariant());
    QCOMPARE(model.data(QModelIndex()), QVariant());
    QCOMPARE(model.messageAt(9), quint16(0));
}

// Checks the seven horizontal titles. Column 0 has no title at all (an invalid variant, checked
// again below), and vertical headers and tooltips are empty.
void TestBaseLogModel::headers()
{
    BaseLogModel model(nullptr);
    const QStringList names = {QString(), "Объект", "УОО", "Время", "Сообщение", "Данные", "Примечание"};
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(model.headerData(i, Qt::Horizontal).toString(), names.at(i));
        QCOMPARE(model.headerData(i, Qt::Vertical), QVariant());
        QCOMPARE(model.headerData(i, Qt::Horizontal, Qt::ToolTipRole), QVariant());
    }
    QVERIFY(!model.headerData(0, Qt::Horizontal).isValid());
}

// Each row sets category bits, a card filter and a place (uoo) filter, where -1 switches a filter
// off, then lists codes that must pass and codes that must fail. Every check uses card 5 and uoo
// 3. So card filter 0 rejects everything, because 0 is a real value and not "off", and place
// filter 7 rejects everything too.
void TestBaseLogModel::acceptMessage_data()
{
    QTest::addColumn<IntList>("bits");
    QTest::addColumn<int>("cardFilter");
    QTest::addColumn<int>("placeFilter");
    QTest::addColumn<IntList>("passing");
    QTest::addColumn<IntList>("failing");

    const IntList all = {3, 20, 181, 415, 1441, 3370, 65535};
    QTest::newRow("no bits") << IntList{} << -1 << -1 << all << IntList{};
    // Bits 8 and 11-19 admit no codes, so setting only them rejects every message.
    QTest::newRow("bit 8 alone") << IntList{8} << -1 << -1 << IntList{} << all;
    QTest::newRow("bits 11-19") << IntList{11, 15, 19} << -1 << -1 << IntList{} << all;
    // Bit 10 admits registration 181 and bit 0 the alarm codes; together they pass the union of
    // both lists.
    QTest::newRow("alarm and registration") << IntList{0, 10} << -1 << -1
                                            << IntList{181, 20, 40, 41, 161, 162, 1130, 1134, 3130, 3134}
                                            << IntList{19, 1135, 3129, 415};
    QTest::newRow("guard mode live") << IntList{3} << -1 << -1
                                     << IntList{7, 9, 13, 16, 17, 18, 156, 174, 202, 205, 207, 209, 216,
                                                401, 403, 410, 1401, 1407, 1441, 3401, 3407, 3441}
                                     << IntList{8, 12, 19, 206, 210, 404, 1406};
    QTest::newRow("panic live") << IntList{1} << -1 << -1
                                << IntList{19, 21, 27, 28, 54, 155, 163, 164, 167, 168, 214, 215, 1100,
                                           1120, 1121, 3100, 3120, 3121}
                                << IntList{20, 1122, 3122, 171};
    QTest::newRow("fault live") << IntList{6} << -1 << -1
                                << IntList{56, 57, 153, 154, 157, 158, 1370, 1381, 3370, 3381}
                                << IntList{22, 52};
    QTest::newRow("operator") << IntList{4} << -1 << -1
                              << IntList{205, 209, 601, 609, 614, 615, 617, 625}
                              << IntList{610, 613, 616, 204};
    QTest::newRow("equipment") << IntList{5} << -1 << -1
                               << IntList{3, 5, 26, 29, 48, 50, 51, 58, 60, 61, 62, 151, 152, 159, 160, 404}
                               << IntList{4, 59, 63};
    QTest::newRow("power") << IntList{7} << -1 << -1
                           << IntList{22, 23, 24, 25, 56, 57, 157, 158, 1301, 1302, 3301, 3302}
                           << IntList{26, 1303};
    QTest::newRow("link") << IntList{9} << -1 << -1
                          << IntList{33, 36, 43, 44, 45, 46, 58, 159, 184, 407, 408, 411}
                          << IntList{34, 409};
    QTest::newRow("fire") << IntList{2} << -1 << -1
                          << IntList{32, 52, 53, 153, 154, 165, 166, 172, 1110, 3110}
                          << IntList{20};
    QTest::newRow("card 0 is a filter") << IntList{} << 0 << -1 << IntList{} << all;
    QTest::newRow("place filter") << IntList{} << -1 << 7 << IntList{} << all;
}

void TestBaseLogModel::acceptMessage()
{
    QFETCH(IntList, bits);
    QFETCH(int, cardFilter);
    QFETCH(int, placeFilter);
    QFETCH(IntList, passing);
    QFETCH(IntList, failing);

    BaseLogModel model(nullptr);
    model.setFilterBits(bitsOf(bits));
    model.setCardFilter(cardFilter);
    model.setUooFilter(placeFilter);
    for (int code : passing)
        QVERIFY2(model.acceptMessage(5, 3, code), qPrintable(QString::number(code)));
    for (int code : failing)
        QVERIFY2(!model.acceptMessage(5, 3, code), qPrintable(QString::number(code)));
}

// Checks the defaults (both filters -1, no bits, registrations hidden), then how the card and uoo
// filters and short bit arrays behave.
void TestBaseLogModel::filterQueries()
{
    BaseLogModel model(nullptr);
    QCOMPARE(model.cardFilter(), -1);
    QCOMPARE(model.uooFilter(), -1);
    QVERIFY(!model.hasFilterBits());
    QVERIFY(model.hidesRegistrations());

    model.setCardFilter(0);
    model.setUooFilter(2);
    QVERIFY(model.acceptMessage(0, 2, 20));
    // With card filter 0 and uoo filter 2, both values must match: a card of 1 or a uoo of 3
    // fails.
    QVERIFY(!model.acceptMessage(1, 2, 20));
    QVERIFY(!model.acceptMessage(0, 3, 20));
    // Compared as 32-bit values: object 4294967295 is -1 only as a filter.
    model.setCardFilter(-1);
    QVERIFY(model.acceptMessage(4294967295u, 2, 20));

    // An 11-bit array reaches bit 10, so setting it stops registrations being hidden.
    model.setFilterBits(bitsOf({10}, 11));
    QVERIFY(model.hasFilterBits());
    QVERIFY(!model.hidesRegistrations());
    // A short array: the missing bits count as clear.
    model.setFilterBits(bitsOf({0}, 3));
    // The 3-bit array has no bit 10, so registrations are hidden again: 181 fails while alarm code
    // 20 passes through bit 0.
    QVERIFY(model.hidesRegistrations());
    QVERIFY(model.acceptMessage(1, 2, 20));
    QVERIFY(!model.acceptMessage(1, 2, 181));

    // resetFilters restores a 20-bit array with every bit clear and switches the uoo filter off.
    model.resetFilters();
    QCOMPARE(model.filterBits().size(), 20);
    QVERIFY(!model.hasFilterBits());
    QCOMPARE(model.uooFilter(), -1);
}

// Each row gives set bits, the array size and the expected SQL clause. Operator and equipment bits
// filter live rows but add nothing to the clause. When bit 10 is set the clause is only
// "message=181", whatever else is set. Categories are joined in the order alarm, fire, panic
// rather than bit order, and codes shared by the fault and power lists appear twice.
void TestBaseLogModel::filterWhereClause_data()
{
    QTest::addColumn<IntList>("bits");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("clause");

    QTest::newRow("none") << IntList{} << 20 << "";
    QTest::newRow("operator alone") << IntList{4} << 20 << "";
    QTest::newRow("equipment alone") << IntList{5} << 20 << "";
    QTest::newRow("unused bits") << IntList{8, 11, 19} << 20 << "";
    QTest::newRow("registration wins") << IntList{0, 1, 10} << 20 << "WHERE message=181";
    QTest::newRow("alarm") << IntList{0} << 20
        << "WHERE message IN (20,161,162,40,41,1130,3130,1132,3132,1134,1131,1133,3134,3133,3131)";
    QTest::newRow("fire") << IntList{2} << 20
        << "WHERE message IN (32,52,53,153,172,154,165,166,1110,3110)";
    QTest::newRow("panic") << IntList{1} << 20
        << "WHERE message IN (19,21,155,54,163,164,167,168,1100,3100,1120,3120,1121,3121)";
    QTest::newRow("guard mode") << IntList{3} << 20
        << "WHERE message IN (403,410,11,13,14,15,401,402,39,55,1441,1407,1401,3441,3407,3401)";
    QTest::newRow("link") << IntList{9} << 20
        << "WHERE message IN (411,408,407,184,43,44,45,46,159,58,33,36)";
    QTest::newRow("fault and power list shared codes twice") << IntList{6, 7} << 20
        << "WHERE message IN (153,154,157,158,57,56,1381,1370,22,23,24,25,157,158,56,57,1301,1302,3301,3302)";
    QTest::newRow("alarm panic fire in 0 2 1 order") << IntList{0, 1, 2} << 3
        << "WHERE message IN (20,161,162,40,41,1130,3130,1132,3132,1134,1131,1133,3134,3133,3131,"
           "32,52,53,153,172,154,165,166,1110,3110,"
           "19,21,155,54,163,164,167,168,1100,3100,1120,3120,1121,3121)";
}

void TestBaseLogModel::filterWhereClause()
{
    QFETCH(IntList, bits);
    QFETCH(int, size);
    QFETCH(QString, clause);

    BaseLogModel model(nullptr);
    // filterWhereClause is called through the instance but is the same static function
    // archiveCodesFollowClause uses.
    QCOMPARE(model.filterWhereClause(bitsOf(bits, size)), clause);
}

// The bound codes of the archive loads are the numbers of the clause.
void TestBaseLogModel::archiveCodesFollowClause()
{
    // For each single bit 0-19, the archive codes are joined with commas and must form the clause
    // exactly. No codes means an empty clause, one code an equality, and several an IN list, so
    // the bound values and the SQL text cannot drift apart.
    for (int bit = 0; bit < 20; ++bit) {
        const QBitArray bits = bitsOf({bit});
        const QVector<int> codes = BaseLogModel::archiveCategoryCodes(bits);
        QString listed;
        for (int code : codes)
            listed += (listed.isEmpty() ? "" : ",") + QString::number(code);
        const QString clause = BaseLogModel::filterWhereClause(bits);
        if (codes.isEmpty())
            QVERIFY(clause.isEmpty());
        else if (codes.size() == 1)
            QCOMPARE(clause, "WHERE message=" + listed);
        else
            QCOMPARE(clause, "WHERE message IN (" + listed + ")");
    }
}

void TestBaseLogModel::appendAndTrim()
{
    BaseLogModel model(nullptr);
    // Default window of one day: a row older than limit is trimmed, and a row at exactly limit
    // stays.
    const quint32 limit = clock.now - 86400;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // One old row alone is never trimmed.
    model.addModelItem(record(20, {}, limit - 100));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(removed.count(), 0);
    // An empty batch emits no rowsInserted, so the count stays at the one insert above.
    model.addModelItems({});
    QCOMPARE(inserted.count(), 1);

    // A leading run of old rows goes; an old row behind a newer one stays.
    model.addModelItems({record(21, {}, limit - 1), record(22, {}, limit), record(23, {}, limit - 5)});
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.messageAt(0), quint16(22));
    QCOMPARE(model.messageAt(1), quint16(23));
    QCOMPARE(removed.count(), 1);
    // Argument 1 of rowsRemoved is the first removed row and argument 2 the last: rows 0 to 1.
    QCOMPARE(removed.at(0).at(1).toInt(), 0);
    QCOMPARE(removed.at(0).at(2).toInt(), 1);

    // The same record twice shows twice.
    const KelLogMessage same = record(24, {}, clock.now);
    model.addModelItems({same, same});
    QCOMPARE(model.rowCount(), 4);

    // All rows, the new ones included, older than the window: all go.
    clock.now += 2 * 86400;
    model.addModelItem(record(25, {}, limit));
    QCOMPARE(model.rowCount(), 0);
    // Trimming every row goes through rowsRemoved, not a reset.
    QCOMPARE(reset.count(), 0);

    // setModeldata emits one modelReset and does not trim: both rows at time 0 stay.
    model.setModeldata({record(1, {}, 0), record(2, {}, 0)});
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 2);
}

// While the controller reports an export, old rows are not trimmed even two days past the window.
// The first add after the export ends trims all three at once.
void TestBaseLogModel::exportHoldsRows()
{
    Controller controller;
    BaseLogModel model(&controller, &controller);
    const quint32 old = clock.now - 2 * 86400;
    controller.exportInProgress = true;
    model.addModelItems({record(20, {}, old), record(21, {}, old)});
    model.addModelItem(record(22, {}, old));
    QCOMPARE(model.rowCount(), 3);
    controller.exportInProgress = false;
    model.addModelItem(record(23, {}, clock.now));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.messageAt(0), quint16(23));
}

void TestBaseLogModel::timeLimitFollowsDays()
{
    BaseLogModel model(nullptr);
    // The limit is now minus days times 86400, with one day by default: 1700000000 - 3*86400 after
    // setTimeLimit(3).
    QCOMPARE(model.timeLimit(), clock.now - 86400);
    model.setTimeLimit(3);
    QCOMPARE(model.timeLimit(), clock.now - 3 * 86400);
}

// Every record is stamped with now, so only the row limit removes rows here. codes() lists row
// codes in order and records() builds a batch from codes.
void TestBaseLogModel::rowLimitKeepsNewest()
{
    Controller controller;
    BaseLogModel model(&controller, &controller);
    model.setRowLimit(3);
    QCOMPARE(model.rowLimit(), 3);
    auto codes = [&model] {
        IntList list;
        for (int r = 0; r < model.rowCount(); ++r)
            list << model.messageAt(r);
        return list;
    };
    auto records = [this](const IntList &list) {
        QList<KelLogMessage> out;
        for (int code : list)
            out << record(quint16(code), {}, clock.now);
        return out;
    };

    // setModeldata also applies the row limit, keeping the newest three of five.
    model.setModeldata(records({1, 2, 3, 4, 5}));
    QCOMPARE(codes(), (IntList{3, 4, 5}));

    // The oldest leave before the new rows come: a view never sees more.
    int largest = 0;
    // Records the row count at every insert, to prove old rows are removed before new ones arrive.
    connect(&model, &QAbstractItemModel::rowsInserted, this,
            [&] { largest = qMax(largest, model.rowCount()); });
    model.addModelItems(records({6, 7}));
    QCOMPARE(codes(), (IntList{5, 6, 7}));
    // A batch of five with limit 3 leaves only its last three, and the count never passed 3 on any
    // insert.
    model.addModelItems(records({10, 11, 12, 13, 14}));
    QCOMPARE(codes(), (IntList{12, 13, 14}));
    QCOMPARE(largest, 3);

    // An export reads rows by position: they stay until it ends.
    controller.exportInProgress = true;
    // During an export both new rows are kept on top of the three, giving five. The next add after
    // it ends cuts back to the newest three.
    model.addModelItems(records({15, 16}));
    QCOMPARE(model.rowCount(), 5);
    controller.exportInProgress = false;
    model.addModelItem(record(17, {}, clock.now));
    QCOMPARE(codes(), (IntList{15, 16, 17}));

    // No bound: everything stays.
    model.setRowLimit(0);
    model.addModelItems(records({18, 19}));
    QCOMPARE(model.rowCount(), 5);
}

QTEST_MAIN(TestBaseLogModel)
#include "tst_baselogmodel.moc"
