/*
 * Exercises the table exports of a QTableView: the escaped markup of tableViewHtml, the PDF output
 * and print-dialog path of printTableView, and exportTableViewToXls. For the .xls export it covers
 * sheet splitting, hidden cells, cancelling, failure reports, long texts, a model emptied midway
 * and the progress dialog's layout. GeneratedModel supplies predictable cell texts and a per-row
 * hook, onRow, through which a test acts while an export reads, for example cancelling the
 * progress dialog or resetting the model. Files are written into one temporary folder shared by
 * all slots. PDF content is checked through the external pdftotext tool and .xls content through
 * the JSON that XlsReader returns.
 */
#include <QtTest>

#include <QAbstractTableModel>
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QPrintDialog>
#include <QProcess>
#include <QProgressDialog>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>

#include <functional>
#include <sys/stat.h>
#include <memory>

#include "../core/controllertestsupport.h"
#include "../core/modaldialogscript.h"
#include "core/controller.h"
#include "layoutcheck.h"
#include "tableexport.h"
#include "xlsreader.h"

namespace {

// Rows made up on request ("r<row>c<column>"), headers "H<column>", with
// texts set for single cells and a hook run when a row is first read.
class GeneratedModel : public QAbstractTableModel
{
public:
    // Row and column counts are fixed here, and only removeAll changes the row count afterwards.
    GeneratedModel(int rows, int columns) : m_rows(rows), m_columns(columns) {}

    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : m_rows; }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : m_columns;
    }
    // Only DisplayRole has data. The hook fires when column 0 of a row is read, which marks how
    // far a reader has got; a reader that skips column 0 never triggers it.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return QVariant();
        if (onRow && index.column() == 0)
            onRow(index.row());
        // Overrides in texts win over the generated form, so row 2, column 1 yields "r2c1" unless
        // texts holds the pair (2, 1).
        const auto special = texts.constFind(qMakePair(index.row(), index.column()));
        if (special != texts.constEnd())
            return special.value();
        return QStringLiteral("r%1c%2").arg(index.row()).arg(index.column());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        // Horizontal headers fall back to "H<section>", such as "H2"; vertical headers and other
        // roles come from the base class.
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return headers.value(section, QStringLiteral("H%1").arg(section));
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // The reset bracket tells attached views and readers that every row is gone, while columns,
    // overrides and headers stay.
    void removeAll()
    {
        beginResetModel();
        m_rows = 0;
        endResetModel();
    }

    // Per-cell overrides, keyed by (row, column).
    QMap<QPair<int, int>, QString> texts;
    QMap<int, QString> headers;
    // Called with the row number each time column 0 of that row is read; it stays empty unless a
    // test sets it.
    std::function<void(int)> onRow;

private:
    int m_rows;
    int m_columns;
};

// Runs pdftotext with -layout, writing to standard output ("-"), waits up to 60 s and returns that
// output as UTF-8. If the tool is missing or fails, the text is empty and the content checks fail.
QString pdfText(const QString &file)
{
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")});
    pdftotext.waitForFinished(60000);
    return QString::fromUtf8(pdftotext.readAllStandardOutput());
}

// Returns the first top-level QProgressDialog, visible or not, or null if there is none. onRow
// uses it to reach the export's progress dialog while the export is running.
QProgressDialog *exportProgress()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QProgressDialog *>(w))
            return dialog;
    }
    return nullptr;
}

} // namespace

// Printing into PDF and the .xls export of what a table view shows.
class TestTableExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }

    void htmlEscapesEveryText();
    void pdfHoldsHeadersAndShownRows();
    void pdfUnwritableTargetIsReported();
    void printDialogCancelledPrintsNothing();
    void xlsSheetBoundary_data();
    void xlsSheetBoundary();
    void xlsLeavesHiddenRowsAndColumnsEmpty();
    void xlsCancelLeavesNothing();
    void xlsUnwritableTargetIsReported();
    void xlsLongAndControlTexts();
    void xlsTableEmptiedMidwayIsNotSaved();
    void exportProgressLayout();

private:
    std::unique_ptr<LogCapture> quiet;
    ControllerSandbox sandbox;
    // One temporary folder serves every slot. File names differ per slot, except boundary.xls,
    // which each data row of xlsSheetBoundary overwrites.
    QTemporaryDir dir;
};

void TestTableExport::htmlEscapesEveryText()
{
    GeneratedModel model(3, 3);
    model.headers[1] = QStringLiteral("<i>Объект</i>");
    model.texts[qMakePair(0, 1)] = QStringLiteral("A & B <b>\"x\"</b>");
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);
    view.setRowHidden(1, true);

    // Hidden column 0 and row 1 are left out entirely rather than emptied. Headers and cell texts
    // both have &, <, > and quotes turned into entities, and the fixed table attributes are part
    // of the expected string.
    QCOMPARE(tableViewHtml(&view),
             QStringLiteral("<html><body><table border=1 bordercolor=red cellpadding=3 >"
                            "<tr><td>&lt;i&gt;Объект&lt;/i&gt;</td><td>H2</td></tr>"
                            "<tr><td>A &amp; B &lt;b&gt;&quot;x&quot;&lt;/b&gt;</td><td>r0c2</td></tr>"
                            "<tr><td>r2c1</td><td>r2c2</td></tr>"
                            "</table></body></html>"));
}

void TestTableExport::pdfHoldsHeadersAndShownRows()
{
    GeneratedModel model(6, 4);
    model.headers[1] = QStringLiteral("Объект");
    model.headers[2] = QStringLiteral("Сообщение");
    model.texts[qMakePair(0, 2)] = QStringLiteral("<b>Тревога</b> & ко");
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);
    view.setRowHidden(3, true);

    const QString file = dir.filePath(QStringLiteral("Журнал.PDF"));
    // With umask 022 a file created the ordinary way gets mode 0644. The old mask is restored
    // right after the call, so other slots are unaffected.
    const mode_t umaskBefore = ::umask(022);
    printTableView(&view, file);
    ::umask(umaskBefore);
    // Waiting on the global pool before reading the file means any part of printTableView run
    // there has finished writing.
    QThreadPool::globalInstance()->waitForDone();
    // Readable by others as any new file is, not private as a temporary one.
    QVERIFY(QFileInfo(file).permissions().testFlag(QFileDevice::ReadOther));

    QFile pdf(file);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    // The first five bytes must be the PDF header.
    QVERIFY(pdf.read(5) == "%PDF-");
    const QString text = pdfText(file);
    QVERIFY2(text.contains(QStringLiteral("Объект")) && text.contains(QStringLiteral("Сообщение")), qPrintable(text));
    // The cell's markup must appear literally, so printing treats it as text, not as HTML.
    QVERIFY2(text.contains(QStringLiteral("<b>Тревога</b> & ко")), qPrintable(text));
    for (int row : {0, 1, 2, 4, 5})
        QVERIFY2(text.contains(QStringLiteral("r%1c1").arg(row)), qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("r3c1")));
    // No "c0" anywhere shows that hidden column 0 is absent from every row, and no "H0" that its
    // header is absent too.
    QVERIFY(!text.contains(QStringLiteral("c0")));
    QVERIFY(!text.contains(QStringLiteral("H0")));
    // Only the finished file is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("Журнал*")}, QDir::Files | QDir::Hidden).size(), 1);
}

void TestTableExport::pdfUnwritableTargetIsReported()
{
    GeneratedModel model(2, 2);
    QTableView view;
    view.setModel(&model);
    const QString file = dir.filePath(QStringLiteral("missing folder/out.pdf"));

    // The script has no answers and only records the boxes that appear.
    ModalDialogScript script({});
    printTableView(&view, file);
    QThreadPool::globalInstance()->waitForDone();
    // The count is polled, since the report may come through the event loop after waitForDone
    // returns.
    QTRY_COMPARE(script.boxes.size(), 1);
    QVERIFY(script.boxes.first().startsWith(QStringLiteral("Внимание!|Не удалось создать файл")));
    QVERIFY(!QFileInfo::exists(file));
}

void TestTableExport::printDialogCancelledPrintsNothing()
{
    GeneratedModel model(2, 2);
    QTableView view;
    view.setModel(&model);
    QStringList seen;
    // A 5 ms timer looks for the modal print dialog and rejects it. It has to fire while
    // printTableView is blocked inside the dialog's own event loop.
    QTimer answer;
    connect(&answer, &QTimer::timeout, [&seen]() {
        if (auto *dialog = qobject_cast<QPrintDialog *>(QApplication::activeModalWidget())) {
            seen << dialog->metaObject()->className();
            dialog->reject();
        }
    });
    answer.start(5);
    bool read = false;
    model.onRow = [&read](int) { read = true; };
    // With an empty file name the call goes through the print dialog, which the timer rejects
    // once.
    printTableView(&view, QString());
    QCOMPARE(seen.size(), 1);
    // Nothing rendered: the table was not even read.
    QVERIFY(!read);
    // No pool thread is active, so no background rendering started after the cancel.
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

void TestTableExport::xlsSheetBoundary_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("sheets");

    // Each sheet takes at most 65000 data rows below a header row. 64999 rows fit one sheet; 65000
    // already give two, the second holding only headers; 65001 put one row on the second sheet.
    QTest::newRow("no rows") << 0 << 1;
    QTest::newRow("64999") << 64999 << 1;
    QTest::newRow("65000") << 65000 << 2;
    QTest::newRow("65001") << 65001 << 2;
}

void TestTableExport::xlsSheetBoundary()
{
    QFETCH(int, rows);
    QFETCH(int, sheets);

    GeneratedModel model(rows, 2);
    model.headers[1] = QStringLiteral("Объект");
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);
    const QString file = dir.filePath(QStringLiteral("boundary.xls"));
    exportTableViewToXls(&view, file);

    const QJsonObject book = XlsReader::read(file, {QStringLiteral("0,65000,1"), QStringLiteral("1,1,1")}, 10);
    // A reader failure appears as an "error" key, whose text becomes the failure message.
    QVERIFY2(!book.contains(QStringLiteral("error")), qPrintable(book.value(QStringLiteral("error")).toString()));
    const QJsonArray read = book.value(QStringLiteral("sheets")).toArray();
    QCOMPARE(read.size(), sheets);
    for (int s = 0; s < sheets; ++s) {
        const QJsonObject sheet = read.at(s).toObject();
        QCOMPARE(sheet.value(QStringLiteral("name")).toString(), QStringLiteral("Sheet%1").arg(s + 1));
        // For 65001 rows, sheet 1 gets qBound(0, 65001, 65000) = 65000 data rows and sheet 2 gets
        // qBound(0, 1, 65000) = 1. Each reported row count adds the header row.
        const int dataRows = qBound(0, rows - s * 65000, 65000);
        QCOMPARE(sheet.value(QStringLiteral("rows")).toInt(), dataRows + 1);
        // Column A stays empty: model column 0 is hidden.
        QCOMPARE(sheet.value(QStringLiteral("cols")).toInt(), 2);
    }
    const QJsonObject first = read.at(0).toObject().value(QStringLiteral("cells")).toObject();
    if (rows >= 65000)
        QCOMPARE(first.value(QStringLiteral("65000,1")).toString(), QStringLiteral("r64999c1"));
    if (sheets == 2) {
        const QJsonObject second = read.at(1).toObject().value(QStringLiteral("cells")).toObject();
        // The second sheet repeats the header at row 0. Its row 1 holds model row 65000 only when
        // that row exists.
        QCOMPARE(second.value(QStringLiteral("0,1")).toString(), QStringLiteral("Объект"));
        QCOMPARE(second.value(QStringLiteral("1,1")).toString(),
                 rows == 65001 ? QStringLiteral("r65000c1") : QString());
    }
}

void TestTableExport::xlsLeavesHiddenRowsAndColumnsEmpty()
{
    GeneratedModel model(4, 3);
    model.headers[1] = QStringLiteral("Время");
    QTableView view;
    view.setModel(&model);
    view.setColumnHidden(0, true);
    view.setRowHidden(1, true);
    const QString file = dir.filePath(QStringLiteral("hidden.xls"));
    exportTableViewToXls(&view, file);

    const QJsonObject cells =
        XlsReader::read(file).value(QStringLiteral("sheets")).toArray().at(0).toObject().value(QStringLiteral("cells")).toObject();
    // The expected keys show hidden row 1 still taking sheet row 2, and hidden column 0 still
    // taking column 0, both without cells. Sheet positions therefore equal model positions shifted
    // down by the header row.
    QStringList keys = cells.keys();
    keys.sort();
    QCOMPARE(keys, QStringList({QStringLiteral("0,1"), QStringLiteral("0,2"), QStringLiteral("1,1"), QStringLiteral("1,2"),
                                QStringLiteral("3,1"), QStringLiteral("3,2"), QStringLiteral("4,1"), QStringLiteral("4,2")}));
    QCOMPARE(cells.value(QStringLiteral("0,1")).toString(), QStringLiteral("Время"));
    // Model row 3 lands on sheet row 4, below the header.
    QCOMPARE(cells.value(QStringLiteral("4,2")).toString(), QStringLiteral("r3c2"));
}

void TestTableExport::xlsCancelLeavesNothing()
{
    // This Controller's exportInProgress flag is read both during the export and after it.
    Controller controller;
    GeneratedModel model(3000, 2);
    QTableView view;
    view.setModel(&model);
    bool flagDuringExport = false;
    // Halfway through the 3000 rows, the hook records the in-progress flag and cancels the
    // progress dialog as a user would.
    model.onRow = [&](int row) {
        if (row != 1500)
            return;
        flagDuringExport = controller.exportInProgress;
        if (QProgressDialog *progress = exportProgress())
            progress->cancel();
    };

    // An existing file of the name stays as it was.
    const QString file = dir.filePath(QStringLiteral("cancelled.xls"));
    {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("previous export");
    }
    exportTableViewToXls(&view, file);
    QVERIFY(flagDuringExport);
    QVERIFY(!controller.exportInProgress);
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("previous export"));
    // A single match means no partial or temporary file is left next to the old one.
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("cancelled*")}, QDir::Files | QDir::Hidden).size(), 1);
    // The progress dialog must be gone once the export returns.
    QVERIFY(!exportProgress());
}

void TestTableExport::xlsUnwritableTargetIsReported()
{
    GeneratedModel model(5, 2);
    QTableView view;
    view.setModel(&model);
    const QString file = dir.filePath(QStringLiteral("missing folder/out.xls"));

    ModalDialogScript script({});
    exportTableViewToXls(&view, file);
    // Unlike the PDF case, the box is already there when the call returns, so the count is
    // compared without polling.
    QCOMPARE(script.boxes.size(), 1);
    QVERIFY(script.boxes.first().startsWith(QStringLiteral("Внимание!|Не удалось сохранить файл")));
    QVERIFY(!QFileInfo::exists(file));
}

void TestTableExport::xlsLongAndControlTexts()
{
    GeneratedModel model(2, 2);
    // 100000 copies of one non-ASCII character exceed the 32767-character limit the box names, and
    // the stored cell is cut to exactly 32767 characters.
    model.texts[qMakePair(0, 1)] = QString(100000, QChar(0x0416));
    // Control characters, a tab, CR LF and DEL must all come back unchanged in sheet row 2.
    model.texts[qMakePair(1, 1)] = QStringLiteral("a\x01\tb\r\nc\x7f");
    QTableView view;
    view.setModel(&model);
    const QString file = dir.filePath(QStringLiteral("long.xls"));

    ModalDialogScript script({});
    exportTableViewToXls(&view, file);
    // Saved, with the cut told to the user.
    QCOMPARE(script.boxes.size(), 1);
    QVERIFY(script.boxes.first().contains(QStringLiteral("32767")));
    const QJsonObject cells = XlsReader::read(file).value(QStringLiteral("sheets")).toArray().at(0).toObject().value(QStringLiteral("cells")).toObject();
    QCOMPARE(cells.value(QStringLiteral("1,1")).toString(), QString(32767, QChar(0x0416)));
    QCOMPARE(cells.value(QStringLiteral("2,1")).toString(), QStringLiteral("a\x01\tb\r\nc\x7f"));
}

void TestTableExport::xlsTableEmptiedMidwayIsNotSaved()
{
    // As a reload would while the progress dialog processes events.
    GeneratedModel model(100, 2);
    QTableView view;
    view.setModel(&model);
    // Removing every row when row 50 is read leaves the exporter with fewer rows than it started
    // with. The expected result is a box saying the file was not saved, and no file on disk.
    model.onRow = [&](int row) {
        if (row == 50)
            model.removeAll();
    };
    const QString file = dir.filePath(QStringLiteral("emptied.xls"));
    ModalDialogScript script({});
    exportTableViewToXls(&view, file);
    QCOMPARE(script.boxes.size(), 1);
    QVERIFY(script.boxes.first().contains(QStringLiteral("не сохранен")));
    QVERIFY(!QFileInfo::exists(file));
}

void TestTableExport::exportProgressLayout()
{
    GeneratedModel model(50, 2);
    QWidget parent;
    // The view has a parent, so the progress dialog is looked up as a child of that parent rather
    // than among top-level widgets.
    auto *view = new QTableView(&parent);
    view->setModel(&model);
    QStringList problems;
    QStringList shots;
    QString title;
    QString label;
    model.onRow = [&](int row) {
        // At row 20 the title, label, layout problems and one screenshot are captured from inside
        // the export, because the dialog is gone once the call returns.
        QProgressDialog *progress = row == 20 ? parent.findChild<QProgressDialog *>() : nullptr;
        if (!progress)
            return;
        title = progress->windowTitle();
        label = progress->labelText();
        problems = LayoutCheck::problemsAtDefaultAnd10pt(progress);
        shots = LayoutCheck::saveScreenshots(progress, QStringLiteral("exportprogress"));
    };
    exportTableViewToXls(view, dir.filePath(QStringLiteral("progress.xls")));
    QCOMPARE(title, QStringLiteral("Экспорт"));
    QCOMPARE(label, QStringLiteral("Экспорт данных в XLS..."));
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QCOMPARE(shots.size(), 1);
}

QTEST_MAIN(TestTableExport)
#include "tst_tableexport.moc"
