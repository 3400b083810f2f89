/*
 * Turns what a table view shows into printed, PDF or spreadsheet output. tableViewHtml builds
 * escaped HTML from the visible header and cells. printTableView either asks for a printer or
 * prepares a side file next to the target, then renders that HTML on the global thread pool and
 * renames the side file over the target only on success, queueing any failure warning back to the
 * GUI thread. exportTableViewToXls copies visible cells into a BiffWorkbook under a progress
 * dialog, raising the controller's exportInProgress flag for the walk, and saves only when the
 * walk ran to the end with the model unchanged in size.
 */
#include "tableexport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QTableView>
#include <QTextDocument>
#include <QThreadPool>

#include <cstdio>

#include "core/controller.h"
#include "xls/biffworkbook.h"

namespace {

// Stays under the 65536 rows an xls sheet can hold, leaving row 0 of every sheet for the header.
const int RowsPerSheet = 65000;

void warnUser(QWidget *parent, const QString &text)
{
    QMessageBox::warning(parent, QStringLiteral("Внимание!"), text);
}

QString headerText(const QAbstractItemModel *model, int column)
{
    return model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

QString cellText(const QAbstractItemModel *model, int row, int column)
{
    return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

// Moves the finished file over the target in one step, so the target is
// either the old file or the complete new one.
bool replaceFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

QString tableViewHtml(QTableView *view)
{
    const QAbstractItemModel *model = view->model();
    QString html = QStringLiteral("<html><body><table border=1 bordercolor=red cellpadding=3 >");
    if (!model)
        return html + QStringLiteral("</table></body></html>");
    // Columns are counted from the view's header, and a column hidden in the view is left out of
    // the header row and of every body row alike, so cells stay under their headers.
    const int columns = view->horizontalHeader()->count();
    html += QStringLiteral("<tr>");
    for (int c = 0; c < columns; ++c) {
        if (!view->isColumnHidden(c))
            html += QStringLiteral("<td>") + headerText(model, c).toHtmlEscaped() + QStringLiteral("</td>");
    }
    html += QStringLiteral("</tr>");
    const int rows = model->rowCount();
    for (int r = 0; r < rows; ++r) {
        if (view->isRowHidden(r))
            continue;
        html += QStringLiteral("<tr>");
        for (int c = 0; c < columns; ++c) {
            if (!view->isColumnHidden(c))
                html += QStringLiteral("<td>") + cellText(model, r, c).toHtmlEscaped() + QStringLiteral("</td>");
        }
        html += QStringLiteral("</tr>");
    }
    return html + QStringLiteral("</table></body></html>");
}

// Takes ownership of printer: it is deleted on every path, so the caller must not use it after the
// call.
bool printHtmlDocument(QString html, QPrinter *printer)
{
    {
        QTextDocument document;
        document.setHtml(html);
        document.print(printer);
    }
    // The printer's state is read before the printer is deleted.
    const bool ok = printer->printerState() != QPrinter::Error;
    delete printer;
    return ok;
}

void printTableView(QTableView *view, const QString &fileName)
{
    auto *printer = new QPrinter(QPrinter::HighResolution);
    QString partialFile;
    QString target;
    if (!fileName.isEmpty()) {
        target = QFileInfo(fileName).absoluteFilePath();
        // Any other suffix leaves the output format as the printer had it.
        if (fileName.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            printer->setOutputFormat(QPrinter::PdfFormat);
        // Rendered beside the target under a passing name; renamed when done.
        // Made as any new file (a temporary file would be private to its
        // owner), so the report is as readable as a file saved there anew.
        QFile partial;
        // Up to 100 names are tried; NewOnly makes open fail on a name already taken, so a
        // leftover from another run is skipped, while a failure on a name that does not exist
        // stops the trying, since its cause is not a taken name.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // For a target report.pdf and process id 4321 the names run report.pdf.4321-0,
            // report.pdf.4321-1 and so on.
            partial.setFileName(
                QStringLiteral("%1.%2-%3").arg(target).arg(QCoreApplication::applicationPid()).arg(attempt));
            if (partial.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !partial.exists())
                break;
        }
        if (!partial.isOpen()) {
            delete printer;
            warnUser(view->window(), QStringLiteral("Не удалось создать файл %1:\n%2")
                                         .arg(QDir::toNativeSeparators(target), partial.errorString()));
            return;
        }
        // The empty file is only reserved here; the printer writes into it by name.
        partialFile = partial.fileName();
        partial.close();
        printer->setOutputFileName(partialFile);
    } else {
        // On this path partialFile stays empty, so the pool job only prints and returns.
        QPrintDialog dialog(printer);
        if (dialog.exec() != QDialog::Accepted) {
            delete printer;
            return;
        }
    }

    // The HTML is built here on the GUI thread because it reads the view and its model; only the
    // finished string goes to the pool.
    const QString html = tableViewHtml(view);
    // The window may close before the job ends; the QPointer then gives the warning a null parent
    // instead of a dead one.
    QPointer<QWidget> owner = view->window();
    QThreadPool::globalInstance()->start([html, printer, partialFile, target, owner]() {
        const bool printed = printHtmlDocument(html, printer);
        if (partialFile.isEmpty())
            return;
        // The rename happens only when printing succeeded and left a non-empty file; otherwise the
        // side file is removed and the target stays as it was.
        if (printed && QFileInfo(partialFile).size() > 0 && replaceFile(partialFile, target))
            return;
        QFile::remove(partialFile);
        // Message boxes belong to the GUI thread, so the warning is queued to the application
        // object.
        QMetaObject::invokeMethod(qApp, [owner, target]() {
            warnUser(owner, QStringLiteral("Не удалось сохранить файл %1").arg(QDir::toNativeSeparators(target)));
        }, Qt::QueuedConnection);
    });
}

void exportTableViewToXls(QTableView *view, const QString &fileName)
{
    QPointer<QAbstractItemModel> model = view->model();
    if (!model)
        return;
    int rows = model->rowCount();
    // Columns past BiffWorkbook::MaxColumns are not exported.
    const int columns = qMin(view->horizontalHeader()->count(), int(BiffWorkbook::MaxColumns));
    // For example 130000 rows give 3 sheets, and exactly 65000 give 2, the second holding only its
    // header.
    BiffWorkbook book(rows / RowsPerSheet + 1);
    for (int s = 0; s < book.sheetCount(); ++s) {
        for (int c = 0; c < columns; ++c) {
            if (!view->isColumnHidden(c))
                book.sheet(s)->setText(0, c, headerText(model, c));
        }
    }

    // Keeps the live journal from dropping rows while they are walked by number.
    QPointer<Controller> controller = Controller::instance();
    if (controller)
        controller->exportInProgress = true;

    // Counted again once the flag is up; the progress range and the walk use this count.
    rows = model->rowCount();
    QProgressDialog progress(QStringLiteral("Экспорт данных в XLS..."), QStringLiteral("Отмена"), 0, rows,
                             view->parentWidget());
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(1000);
    progress.setWindowTitle(QStringLiteral("Экспорт"));

    bool cancelled = false;
    bool changed = false;
    for (int r = 0; r < rows; ++r) {
        progress.setValue(r);
        if (progress.wasCanceled()) {
            cancelled = true;
            break;
        }
        // Rows walked by number: a model emptied meanwhile would mix old and new rows.
        if (!model || r >= model->rowCount()) {
            changed = true;
            break;
        }
        if (view->isRowHidden(r))
            continue;
        // Row 64999 lands on sheet 0 at row 65000, and row 65000 on sheet 1 at row 1, just under
        // its header.
        BiffWorkbook::Sheet *sheet = book.sheet(r / RowsPerSheet);
        // A row past the sheets made up front finds no sheet and ends the walk.
        if (!sheet)
            break;
        for (int c = 0; c < columns; ++c) {
            if (!view->isColumnHidden(c))
                sheet->setText(r % RowsPerSheet + 1, c, cellText(model, r, c));
        }
    }

    // Lowered before any message box, on cancel as well as on success.
    if (controller)
        controller->exportInProgress = false;
    if (cancelled)
        return;

    QWidget *parent = view->parentWidget();
    if (changed) {
        // Reaching the maximum closes the progress dialog, so it is gone before the warning
        // appears.
        progress.setValue(rows);
        warnUser(parent, QStringLiteral("Таблица изменилась во время экспорта, файл %1 не сохранен.")
                             .arg(QDir::toNativeSeparators(fileName)));
        return;
    }
    if (!book.save(fileName)) {
        progress.setValue(rows);
        warnUser(parent, QStringLiteral("Не удалось сохранить файл %1:\n%2")
                             .arg(QDir::toNativeSeparators(fileName), book.errorString()));
        return;
    }
    progress.setValue(rows);
    // The file is saved already; this only tells the user that some cells were shortened.
    if (book.truncatedTexts() > 0) {
        warnUser(parent, QStringLiteral("Тексты длиннее %1 символов (ячеек: %2) сохранены не полностью.")
                             .arg(BiffWorkbook::MaxTextLength)
                             .arg(book.truncatedTexts()));
    }
}
