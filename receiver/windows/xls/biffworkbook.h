#ifndef BIFFWORKBOOK_H
#define BIFFWORKBOOK_H

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// An Excel 97-2003 workbook (BIFF8 records in a compound document) of text
// cells only: sheets "Sheet1" ... "SheetN", each of at most 65536 rows and
// 256 columns. Texts are kept once in the shared string table.
//
// Texts longer than the 32767 characters a cell can hold are cut to that
// length and counted, so the caller can tell the user.
//
// GUI-free; one thread at a time.
class BiffWorkbook
{
public:
    static const int MaxRows = 65536;
    static const int MaxColumns = 256;
    static const int MaxTextLength = 32767;

    class Sheet
    {
    public:
        // Sets the text of a cell; an empty text leaves the cell empty.
        // False when the row or column is out of range.
        bool setText(int row, int column, const QString &text);
        QString name() const { return m_name; }

    private:
        friend class BiffWorkbook;
        Sheet(BiffWorkbook *book, const QString &name) : m_book(book), m_name(name) {}

        BiffWorkbook *m_book;
        QString m_name;
        QVector<QVector<qint32>> m_rows;   // string index per column, -1 empty
    };

    explicit BiffWorkbook(int sheetCount = 1);
    ~BiffWorkbook();
    BiffWorkbook(const BiffWorkbook &) = delete;
    BiffWorkbook &operator=(const BiffWorkbook &) = delete;

    int sheetCount() const { return m_sheets.size(); }
    // The sheet of an index from 0, or null.
    Sheet *sheet(int index);

    // The whole file as bytes.
    QByteArray toBytes() const;
    // Writes the file under `fileName`, replacing an old one only once the
    // new one is complete; false with errorString() on failure, leaving no
    // new file behind.
    bool save(const QString &fileName);
    QString errorString() const { return m_error; }

    int truncatedTexts() const { return m_truncated; }

private:
    qint32 intern(const QString &text);
    QByteArray globalsStream(QVector<int> *boundSheetPositions) const;
    QByteArray sheetStream(int index) const;
    int cellCount() const;

    QVector<Sheet *> m_sheets;
    QStringList m_strings;
    QHash<QString, qint32> m_stringIndex;
    QString m_error;
    int m_truncated = 0;
};

#endif // BIFFWORKBOOK_H
