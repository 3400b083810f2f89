/*
 * Writes .xls files with BiffWorkbook into a temporary folder and reads them back through
 * XlsReader. The reader's JSON holds either an error member or a sheets array, each entry with a
 * name, a row count and cells keyed "row,column". The tests cover text that crosses record ends or
 * exceeds the cell length limit, several sheets and empty cells, and the row and column limits.
 * They also cover a file large enough to need the extended allocation table, saves that must keep
 * the old file when they cannot finish, and a non-ASCII file name.
 */
#include <QtTest>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include "windows/xls/biffworkbook.h"
#include "xlsreader.h"

// The workbook writer against an independent reader (python3-xlrd).
class TestBiffWorkbook : public QObject
{
    Q_OBJECT

private slots:
    void cellTexts_data();
    void cellTexts();
    void sheetsAndEmptyCells();
    void outOfRangeCells();
    void largeFileUsesExtendedAllocationTable();
    void saveReplacesOnlyWhenComplete();
    void unicodeFileName();

private:
    static QJsonObject sheetAt(const QJsonObject &book, int index)
    {
        return book.value(QStringLiteral("sheets")).toArray().at(index).toObject();
    }
    static QString cell(const QJsonObject &sheet, int row, int column)
    {
        // A missing sheet or cell yields an empty string, so an absent cell compares as empty
        // text.
        return sheet.value(QStringLiteral("cells")).toObject().value(QStringLiteral("%1,%2").arg(row).arg(column)).toString();
    }
    // One temporary folder is shared by every test of this class and removed when the object is
    // destroyed.
    QTemporaryDir dir;
};

void TestBiffWorkbook::cellTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Each row gives the text written and the text expected back. Only the last row differs, cut
    // to 32767 characters.
    QTest::newRow("latin") << "Object 12" << "Object 12";
    QTest::newRow("cyrillic") << "Тревога: зона 3" << "Тревога: зона 3";
    QTest::newRow("latin-1 accents") << QString::fromUtf8("caf\u00e9 \u00bd") << QString::fromUtf8("caf\u00e9 \u00bd");
    QTest::newRow("control characters") << QString::fromUtf8("a\tb\nc\x01\x1f") << QString::fromUtf8("a\tb\nc\x01\x1f");
    QTest::newRow("markup") << "<b>x</b>&amp;" << "<b>x</b>&amp;";
    QTest::newRow("surrogate pair") << QString::fromUtf8("\U0001F525 огонь") << QString::fromUtf8("\U0001F525 огонь");
    // Longer than one record: the characters go on in CONTINUE records.
    QTest::newRow("long latin") << QString(20000, QLatin1Char('x')) << QString(20000, QLatin1Char('x'));
    QTest::newRow("long cyrillic") << QString(20000, QChar(0x0416)) << QString(20000, QChar(0x0416));
    // A cell holds at most 32767 characters.
    QTest::newRow("100000 characters") << QString(100000, QChar(0x044F)) << QString(32767, QChar(0x044F));
}

void TestBiffWorkbook::cellTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    // Filler strings before the tested one shift it across record ends.
    BiffWorkbook book;
    // 700 filler strings come before the tested cell, so it starts at a different offset within
    // the records.
    for (int i = 0; i < 700; ++i)
        QVERIFY(book.sheet(0)->setText(i, 1, QStringLiteral("строка %1").arg(i)));
    QVERIFY(book.sheet(0)->setText(700, 2, text));
    const QString file = dir.filePath(QStringLiteral("cells.xls"));
    QVERIFY2(book.save(file), qPrintable(book.errorString()));
    // truncatedTexts counts the texts cut on save; it is 1 only for the row over MaxTextLength.
    QCOMPARE(book.truncatedTexts(), text.size() > BiffWorkbook::MaxTextLength ? 1 : 0);

    const QJsonObject read = XlsReader::read(file, {QStringLiteral("0,700,2"), QStringLiteral("0,699,1")}, 0);
    QVERIFY2(!read.contains(QStringLiteral("error")), qPrintable(read.value(QStringLiteral("error")).toString()));
    const QJsonObject sheet = sheetAt(read, 0);
    QCOMPARE(cell(sheet, 700, 2), expected);
    // The filler just before the tested string must also read back intact.
    QCOMPARE(cell(sheet, 699, 1), QStringLiteral("строка 699"));
}

void TestBiffWorkbook::sheetsAndEmptyCells()
{
    BiffWorkbook book(3);
    QCOMPARE(book.sheetCount(), 3);
    // A three-sheet book has indexes 0-2, so sheet(3) is null.
    QVERIFY(!book.sheet(3));
    book.sheet(0)->setText(0, 1, QStringLiteral("Объект"));
    book.sheet(0)->setText(0, 3, QStringLiteral("Время"));
    book.sheet(0)->setText(2, 1, QStringLiteral("12"));
    book.sheet(0)->setText(2, 3, QStringLiteral("gone"));
    book.sheet(0)->setText(2, 3, QString());                  // empty leaves the cell empty
    book.sheet(2)->setText(65535, 255, QStringLiteral("last"));
    const QString file = dir.filePath(QStringLiteral("sheets.xls"));
    QVERIFY(book.save(file));

    const QJsonObject read = XlsReader::read(file, {QStringLiteral("2,65535,255")}, 200);
    QVERIFY2(!read.contains(QStringLiteral("error")), qPrintable(read.value(QStringLiteral("error")).toString()));
    const QJsonArray sheets = read.value(QStringLiteral("sheets")).toArray();
    QCOMPARE(sheets.size(), 3);
    QCOMPARE(sheetAt(read, 0).value(QStringLiteral("name")).toString(), QStringLiteral("Sheet1"));
    QCOMPARE(sheetAt(read, 1).value(QStringLiteral("name")).toString(), QStringLiteral("Sheet2"));
    QCOMPARE(sheetAt(read, 2).value(QStringLiteral("name")).toString(), QStringLiteral("Sheet3"));
    const QJsonObject first = sheetAt(read, 0);
    const QJsonObject cells = first.value(QStringLiteral("cells")).toObject();
    // Sheet 0 has exactly three cells, because the cell set to an empty string is not written.
    QCOMPARE(cells.size(), 3);
    QCOMPARE(cell(first, 0, 1), QStringLiteral("Объект"));
    QCOMPARE(cell(first, 0, 3), QStringLiteral("Время"));
    QCOMPARE(cell(first, 2, 1), QStringLiteral("12"));
    // An untouched sheet still exists, with its name and no rows.
    QCOMPARE(sheetAt(read, 1).value(QStringLiteral("rows")).toInt(), 0);
    QCOMPARE(cell(sheetAt(read, 2), 65535, 255), QStringLiteral("last"));
}

void TestBiffWorkbook::outOfRangeCells()
{
    BiffWorkbook book;
    // Negative indexes and the values MaxRows and MaxColumns are refused, so valid rows run from 0
    // to MaxRows-1 and columns from 0 to MaxColumns-1.
    QVERIFY(!book.sheet(0)->setText(-1, 0, QStringLiteral("x")));
    QVERIFY(!book.sheet(0)->setText(BiffWorkbook::MaxRows, 0, QStringLiteral("x")));
    QVERIFY(!book.sheet(0)->setText(0, BiffWorkbook::MaxColumns, QStringLiteral("x")));
    QVERIFY(!book.sheet(0)->setText(0, -1, QStringLiteral("x")));
}

void TestBiffWorkbook::largeFileUsesExtendedAllocationTable()
{
    // Over 7 MB the sector allocation table no longer fits the header's list.
    BiffWorkbook book;
    // The sheet gets 150 cells of at most 32003 characters each, under the 32767 limit so nothing
    // is truncated. The saved file must exceed 8 MiB.
    for (int i = 0; i < 150; ++i)
        book.sheet(0)->setText(i, 0, QString::number(i) + QString(32000, QChar(0x0436)));
    const QString file = dir.filePath(QStringLiteral("large.xls"));
    QVERIFY(book.save(file));
    QVERIFY(QFileInfo(file).size() > 8 * 1024 * 1024);

    const QJsonObject read = XlsReader::read(file, {QStringLiteral("0,0,0"), QStringLiteral("0,149,0")}, 0);
    QVERIFY2(!read.contains(QStringLiteral("error")), qPrintable(read.value(QStringLiteral("error")).toString()));
    const QJsonObject sheet = sheetAt(read, 0);
    // The row count and both the first and last cells must read back whole.
    QCOMPARE(sheet.value(QStringLiteral("rows")).toInt(), 150);
    QCOMPARE(cell(sheet, 149, 0), QStringLiteral("149") + QString(32000, QChar(0x0436)));
    QCOMPARE(cell(sheet, 0, 0), QStringLiteral("0") + QString(32000, QChar(0x0436)));
}

void TestBiffWorkbook::saveReplacesOnlyWhenComplete()
{
    const QString file = dir.filePath(QStringLiteral("old.xls"));
    {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old contents");
    }
    BiffWorkbook book;
    book.sheet(0)->setText(0, 0, QStringLiteral("new"));
    QVERIFY(book.save(file));
    // The file that held plain text is replaced by the saved workbook.
    QCOMPARE(cell(sheetAt(XlsReader::read(file), 0), 0, 0), QStringLiteral("new"));

    // A folder that does not exist: reported, nothing created.
    const QString missing = dir.filePath(QStringLiteral("no such folder/out.xls"));
    QVERIFY(!book.save(missing));
    QVERIFY(!book.errorString().isEmpty());
    QVERIFY(!QFileInfo::exists(missing));

    // A read-only folder: the old file stays as it was, no temporary left.
    const QString lockedDir = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(lockedDir));
    const QString lockedFile = lockedDir + QStringLiteral("/kept.xls");
    {
        QFile old(lockedFile);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("kept");
    }
    // The folder keeps only owner read and execute, so it cannot take new entries. Permissions are
    // restored before any check, so the temporary folder can still be removed if the test fails.
    QFile::setPermissions(lockedDir, QFile::ReadOwner | QFile::ExeOwner);
    const bool saved = book.save(lockedFile);
    QFile::setPermissions(lockedDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // If the folder stayed writable and the save worked, the process ignores folder permissions
    // and the test cannot apply.
    if (QFileInfo(lockedDir).isWritable() && saved)
        QSKIP("running with rights that ignore folder permissions");
    QVERIFY(!saved);
    QFile kept(lockedFile);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("kept"));
    // Exactly one file, hidden ones included, remains in the folder, so no temporary file is left
    // beside the kept one.
    QCOMPARE(QDir(lockedDir).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestBiffWorkbook::unicodeFileName()
{
    BiffWorkbook book;
    book.sheet(0)->setText(0, 0, QStringLiteral("ок"));
    // The name mixes Cyrillic, digits with a period, a space and a symbol outside Latin-1.
    const QString file = dir.filePath(QStringLiteral("Журнал 14.12 ☃.xls"));
    QVERIFY(book.save(file));
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(cell(sheetAt(XlsReader::read(file), 0), 0, 0), QStringLiteral("ок"));
}

QTEST_GUILESS_MAIN(TestBiffWorkbook)
#include "tst_biffworkbook.moc"
