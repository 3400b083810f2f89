#ifndef TABLEEXPORT_H
#define TABLEEXPORT_H

#include <QString>

class QPrinter;
class QTableView;

// Printing and spreadsheet export of what a table view shows: the display
// texts of its model without the rows and columns the view hides, under the
// view's horizontal header texts. GUI thread.

// Prints on a printer the user picks (empty `fileName`) or into a file
// (PDF for the suffix ".pdf"). The document is rendered on the global
// thread pool; a file appears under its name only once it is complete, and
// a file that cannot be written is reported to the user.
void printTableView(QTableView *view, const QString &fileName);

// The pool job of printTableView: renders `html` on `printer` and deletes
// the printer. False when the printer reported an error.
bool printHtmlDocument(QString html, QPrinter *printer);

// The HTML that printTableView renders; every text is escaped.
QString tableViewHtml(QTableView *view);

// Writes the view's rows into an .xls workbook, 65000 rows per sheet below
// a header row on every sheet, under a cancellable progress dialog. Nothing
// is written when the user cancels; a failed save is reported to the user
// and leaves an existing file of that name untouched.
void exportTableViewToXls(QTableView *view, const QString &fileName);

#endif // TABLEEXPORT_H
