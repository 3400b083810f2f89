/*
 * Writes a workbook in the BIFF8 record format. Each sheet stores, per row, a vector of indexes
 * into one shared string table, with -1 for an empty cell, and intern() adds each distinct text
 * once. toBytes() builds every sheet stream first and then the globals stream. It patches each
 * sheet's absolute offset into its BOUNDSHEET record, appends the sheets, and wraps the result as
 * the single "Workbook" stream of a compound file. save() writes that through QSaveFile.
 */
#include "biffworkbook.h"

#include <QSaveFile>

#include <algorithm>

#include "compoundfile.h"

namespace {

// Record types.
const quint16 RecEof = 0x000A;
const quint16 RecContinue = 0x003C;
const quint16 RecWindow1 = 0x003D;
const quint16 RecCodepage = 0x0042;
const quint16 RecFont = 0x0031;
const quint16 RecBoundSheet = 0x0085;
const quint16 RecSst = 0x00FC;
const quint16 RecLabelSst = 0x00FD;
const quint16 RecExtSst = 0x00FF;
const quint16 RecXf = 0x00E0;
const quint16 RecDimensions = 0x0200;
const quint16 RecWindow2 = 0x023E;
const quint16 RecStyle = 0x0293;
const quint16 RecBof = 0x0809;

// Payload limit of one record; longer data goes on in CONTINUE records.
const int MaxRecordData = 8224;
// The cell format every cell uses: the first after the 15 style formats.
const quint16 CellXf = 15;

void appendU8(QByteArray &out, quint8 v)
{
    out.append(char(v));
}

// Little-endian, low byte first: 0x0809 becomes the bytes 09 08.
void appendU16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}

void appendU32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// Overwrites four existing bytes, so that a field written earlier can be patched once its value is
// known.
void putU32(QByteArray &out, int offset, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = char((v >> (8 * i)) & 0xFF);
}

// Writes a four-byte header of type and length, then the data. The length field holds only 16
// bits, and the shared-string writer keeps each record within MaxRecordData.
void appendRecord(QByteArray &out, quint16 type, const QByteArray &data)
{
    appendU16(out, type);
    appendU16(out, quint16(data.size()));
    out.append(data);
}

// True when every UTF-16 unit is at most 0xFF. Such text is stored one byte per unit with option
// byte 0; other text takes two bytes per unit with option byte 1.
bool isCompressible(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    return true;
}

// Writes count units starting at from. In compressed form only the low byte of each unit is kept.
void appendChars(QByteArray &out, const QString &text, int from, int count, bool compressed)
{
    for (int i = from; i < from + count; ++i) {
        const quint16 c = text.at(i).unicode();
        if (compressed)
            appendU8(out, quint8(c));
        else
            appendU16(out, c);
    }
}

QByteArray bof(quint16 type)
{
    QByteArray data;
    appendU16(data, 0x0600);   // BIFF8
    appendU16(data, type);
    appendU16(data, 0x0DBB);   // build
    appendU16(data, 0x07CC);   // year
    appendU32(data, 0);        // file history
    appendU32(data, 0x06);     // lowest version that can read it
    return data;
}

// A one-byte count of UTF-16 units, the option byte, then the characters.
QByteArray shortString(const QString &text)
{
    QByteArray data;
    const bool compressed = isCompressible(text);
    appendU8(data, quint8(text.size()));
    appendU8(data, compressed ? 0 : 1);
    appendChars(data, text, 0, text.size(), compressed);
    return data;
}

QByteArray xf(bool style)
{
    QByteArray data;
    appendU16(data, 0);                      // font
    appendU16(data, 0);                      // number format: General
    appendU16(data, style ? 0xFFF5 : 0x0001); // locked; style without parent, or cell of style 0
    appendU8(data, 0x20);                    // bottom aligned
    appendU8(data, 0);
    appendU8(data, 0);
    appendU8(data, 0);
    appendU32(data, 0);                      // no borders
    appendU32(data, 0);
    appendU16(data, 0x20C0);                 // default pattern colours
    return data;
}

} // namespace

// Out-of-range positions return false. Empty text turns an existing cell back to -1 and never
// grows the vectors. Otherwise the row vector grows, and new columns are padded with -1. For
// example, setText(2, 3, "a") on an empty sheet leaves rows 0 and 1 empty and gives row 2 the
// values [-1, -1, -1, index].
bool BiffWorkbook::Sheet::setText(int row, int column, const QString &text)
{
    if (row < 0 || row >= MaxRows || column < 0 || column >= MaxColumns)
        return false;
    if (text.isEmpty()) {
        if (row < m_rows.size() && column < m_rows.at(row).size())
            m_rows[row][column] = -1;
        return true;
    }
    if (row >= m_rows.size())
        m_rows.resize(row + 1);
    QVector<qint32> &cells = m_rows[row];
    if (column >= cells.size()) {
        const int old = cells.size();
        cells.resize(column + 1);
        std::fill(cells.begin() + old, cells.end(), -1);
    }
    cells[column] = m_book->intern(text);
    return true;
}

BiffWorkbook::BiffWorkbook(int sheetCount)
{
    // At least one sheet is always made, named Sheet1, Sheet2 and so on.
    for (int i = 0; i < qMax(1, sheetCount); ++i)
        m_sheets.append(new Sheet(this, QStringLiteral("Sheet%1").arg(i + 1)));
}

BiffWorkbook::~BiffWorkbook()
{
    qDeleteAll(m_sheets);
}

BiffWorkbook::Sheet *BiffWorkbook::sheet(int index)
{
    return index >= 0 && index < m_sheets.size() ? m_sheets.at(index) : nullptr;
}

qint32 BiffWorkbook::intern(const QString &text)
{
    QString stored = text;
    // Text longer than the limit is cut one unit shorter when the cut would split a surrogate
    // pair, and each cut is counted. The lookup uses the cut text, so two long texts with the same
    // prefix share an entry.
    if (stored.size() > MaxTextLength) {
        int length = MaxTextLength;
        if (stored.at(length - 1).isHighSurrogate())
            --length;
        stored.truncate(length);
        ++m_truncated;
    }
    const auto found = m_stringIndex.constFind(stored);
    if (found != m_stringIndex.constEnd())
        return found.value();
    // Indexes follow the order in which texts first appear.
    const qint32 index = m_strings.size();
    m_strings.append(stored);
    m_stringIndex.insert(stored, index);
    return index;
}

int BiffWorkbook::cellCount() const
{
    // Counts the cells with an index across all sheets; the SST record states this total.
    int count = 0;
    for (const Sheet *sheet : m_sheets) {
        for (const QVector<qint32> &cells : sheet->m_rows) {
            for (qint32 index : cells)
                count += index >= 0 ? 1 : 0;
        }
    }
    return count;
}

QByteArray BiffWorkbook::globalsStream(QVector<int> *boundSheetPositions) const
{
    QByteArray out;
    // The records follow in this order: BOF, codepage, window, fonts, formats, style, sheet list,
    // shared strings, EXTSST, EOF.
    appendRecord(out, RecBof, bof(0x0005));

    QByteArray codepage;
    appendU16(codepage, 1200);   // texts are UTF-16
    appendRecord(out, RecCodepage, codepage);

    QByteArray window;
    appendU16(window, 0);
    appendU16(window, 0);
    appendU16(window, 0x3000);
    appendU16(window, 0x2000);
    appendU16(window, 0x0038);
    appendU16(window, 0);        // active sheet
    appendU16(window, 0);
    appendU16(window, 1);
    appendU16(window, 0x0258);
    appendRecord(out, RecWindow1, window);

    QByteArray font;
    appendU16(font, 200);        // 10 pt in twentieths
    appendU16(font, 0);
    appendU16(font, 0x7FFF);     // automatic colour
    appendU16(font, 400);        // normal weight
    appendU16(font, 0);
    appendU8(font, 0);
    appendU8(font, 0);
    appendU8(font, 0);
    appendU8(font, 0);
    font.append(shortString(QStringLiteral("Arial")));
    // Readers expect five fonts; the fourth index is never referenced.
    for (int i = 0; i < 5; ++i)
        appendRecord(out, RecFont, font);

    for (int i = 0; i < CellXf; ++i)
        appendRecord(out, RecXf, xf(true));
    appendRecord(out, RecXf, xf(false));

    QByteArray style;
    appendU16(style, 0x8000);    // built-in style of format 0
    appendU8(style, 0);          // "Normal"
    appendU8(style, 0xFF);
    appendRecord(out, RecStyle, style);

    for (const Sheet *sheet : m_sheets) {
        QByteArray data;
        appendU32(data, 0);      // stream position of the sheet, patched later
        appendU8(data, 0);       // visible
        appendU8(data, 0);       // worksheet
        data.append(shortString(sheet->m_name));
        // The offset of the sheet position field, which lies just past this record's four-byte
        // header. toBytes() patches it later.
        boundSheetPositions->append(out.size() + 4);
        appendRecord(out, RecBoundSheet, data);
    }

    // Shared strings, split into CONTINUE records; a string's header never
    // straddles records, its characters may (the next record then starts
    // with the option byte again).
    const int uniqueCount = m_strings.size();
    // At least 8 strings per bucket. For example, 2000 strings give 2000 / 128 + 1 = 16.
    const int bucketSize = qMax(8, uniqueCount / 128 + 1);
    QByteArray extSst;
    appendU16(extSst, quint16(bucketSize));

    QByteArray record;
    quint16 recordType = RecSst;
    auto flush = [&]() {
        appendRecord(out, recordType, record);
        record.clear();
        recordType = RecContinue;
    };
    appendU32(record, quint32(cellCount()));
    appendU32(record, quint32(uniqueCount));
    for (int s = 0; s < uniqueCount; ++s) {
        const QString &text = m_strings.at(s);
        const bool compressed = isCompressible(text);
        const int charSize = compressed ? 1 : 2;
        // Flushes when the three-byte header plus one character would not fit, so a header never
        // straddles records.
        if (record.size() + 3 + charSize > MaxRecordData)
            flush();
        // The first string of each bucket gets an entry: its absolute offset in the stream, and
        // its offset within the current record, which counts the record's four-byte header.
        if (s % bucketSize == 0) {
            appendU32(extSst, quint32(out.size() + 4 + record.size()));
            appendU16(extSst, quint16(4 + record.size()));
            appendU16(extSst, 0);
        }
        appendU16(record, quint16(text.size()));
        appendU8(record, compressed ? 0 : 1);
        int written = 0;
        for (;;) {
            // room counts whole characters. For example, a compressed 10000-character first string
            // starts at record size 11, takes 8213 characters, flushes, and puts the other 1787
            // after a new option byte.
            const int room = (MaxRecordData - record.size()) / charSize;
            const int count = qMin(room, text.size() - written);
            appendChars(record, text, written, count, compressed);
            written += count;
            if (written == text.size())
                break;
            flush();
            appendU8(record, compressed ? 0 : 1);
        }
    }
    // Writes the last record, which is the SST record itself when everything fit in one.
    flush();
    appendRecord(out, RecExtSst, extSst);
    appendRecord(out, RecEof, QByteArray());
    return out;
}

QByteArray BiffWorkbook::sheetStream(int index) const
{
    const Sheet *sheet = m_sheets.at(index);
    QByteArray out;
    appendRecord(out, RecBof, bof(0x0010));

    int firstRow = -1;
    int lastRow = -1;
    int lastColumn = -1;
    for (int r = 0; r < sheet->m_rows.size(); ++r) {
        const QVector<qint32> &cells = sheet->m_rows.at(r);
        for (int c = 0; c < cells.size(); ++c) {
            if (cells.at(c) < 0)
                continue;
            if (firstRow < 0)
                firstRow = r;
            lastRow = r;
            lastColumn = qMax(lastColumn, c);
        }
    }
    // The last row and column are stored one past the last used. An empty sheet gives zeros
    // throughout, because firstRow -1 is clamped to 0 and lastRow + 1 and lastColumn + 1 are 0.
    QByteArray dimensions;
    appendU32(dimensions, quint32(qMax(firstRow, 0)));
    appendU32(dimensions, quint32(lastRow + 1));
    appendU16(dimensions, 0);
    appendU16(dimensions, quint16(lastColumn + 1));
    appendU16(dimensions, 0);
    appendRecord(out, RecDimensions, dimensions);

    for (int r = 0; r < sheet->m_rows.size(); ++r) {
        const QVector<qint32> &cells = sheet->m_rows.at(r);
        for (int c = 0; c < cells.size(); ++c) {
            if (cells.at(c) < 0)
                continue;
            // One LABELSST record per used cell in row-major order. Its 10-byte payload holds the
            // row, the column, the cell format and the string index.
            appendU16(out, RecLabelSst);
            appendU16(out, 10);
            appendU16(out, quint16(r));
            appendU16(out, quint16(c));
            appendU16(out, CellXf);
            appendU32(out, quint32(cells.at(c)));
        }
    }

    QByteArray window;
    appendU16(window, index == 0 ? 0x06B6 : 0x00B6);   // the first sheet selected and shown
    appendU16(window, 0);
    appendU16(window, 0);
    appendU16(window, 0x40);
    appendU16(window, 0);
    appendU16(window, 0);
    appendU16(window, 0);
    appendU32(window, 0);
    appendRecord(out, RecWindow2, window);
    appendRecord(out, RecEof, QByteArray());
    return out;
}

QByteArray BiffWorkbook::toBytes() const
{
    // The sheets are built first so their sizes are known. Each offset starts after the globals:
    // with globals of 3000 bytes and a first sheet of 500, the sheets start at 3000 and 3500.
    QVector<QByteArray> sheets;
    for (int i = 0; i < m_sheets.size(); ++i)
        sheets.append(sheetStream(i));
    QVector<int> positions;
    QByteArray stream = globalsStream(&positions);
    quint32 offset = quint32(stream.size());
    for (int i = 0; i < sheets.size(); ++i) {
        putU32(stream, positions.at(i), offset);
        offset += quint32(sheets.at(i).size());
    }
    for (const QByteArray &sheet : sheets)
        stream.append(sheet);
    return CompoundFile::singleStream(QStringLiteral("Workbook"), stream);
}

bool BiffWorkbook::save(const QString &fileName)
{
    // m_error is empty after a success and holds the file's error text after a failure.
    m_error.clear();
    const QByteArray bytes = toBytes();
    // Written beside the target and renamed over it only when complete.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        m_error = file.errorString();
        // Drops the partial write, so an existing target file is kept.
        file.cancelWriting();
        return false;
    }
    return true;
}
