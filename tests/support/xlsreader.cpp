/*
 * Reads an Excel workbook by running an embedded Python script with xlrd in a child process and
 * parsing the JSON it prints. For each sheet the script returns its name and size. It adds all
 * non-empty cells when the sheet has at most fullSheetCells cells, plus any requested
 * "sheet,row,col" cells, keyed "row,col". Failures come back as an object holding an "error"
 * string.
 */
#include "xlsreader.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace {

const char Script[] = R"PY(
import json, sys, xlrd
try:
    book = xlrd.open_workbook(sys.argv[1], on_demand=False, logfile=open('/dev/null', 'w'))
except Exception as e:
    print(json.dumps({"error": str(e)}))
    sys.exit(0)
limit = int(sys.argv[2])
wanted = [tuple(int(x) for x in a.split(',')) for a in sys.argv[3:]]
sheets = []
for index, sheet in enumerate(book.sheets()):
    cells = {}
    if sheet.nrows * sheet.ncols <= limit:
        for r in range(sheet.nrows):
            for c in range(sheet.ncols):
                if sheet.cell_type(r, c) != xlrd.XL_CELL_EMPTY:
                    cells["%d,%d" % (r, c)] = sheet.cell_value(r, c)
    for s, r, c in wanted:
        if s == index and r < sheet.nrows and c < sheet.ncols and sheet.cell_type(r, c) != xlrd.XL_CELL_EMPTY:
            cells["%d,%d" % (r, c)] = sheet.cell_value(r, c)
    sheets.append({"name": sheet.name, "rows": sheet.nrows, "cols": sheet.ncols, "cells": cells})
print(json.dumps({"sheets": sheets}))
)PY";

} // namespace

QJsonObject XlsReader::read(const QString &file, const QStringList &cells, int fullSheetCells)
{
    // Debian's interpreter, which the python3-xlrd package serves.
    const QString interpreter = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                                    ? QStringLiteral("/usr/bin/python3")
                                    : QStringLiteral("python3");
    QProcess python;
    // The script runs with -c; the file, the cell limit and the wanted cells follow as its
    // arguments.
    python.start(interpreter,
                 QStringList{QStringLiteral("-c"), QString::fromUtf8(Script), file,
                             QString::number(fullSheetCells)}
                     + cells);
    // Waits up to two minutes; a timeout or a nonzero exit reports stderr. A workbook the script
    // cannot open still exits with 0 and its own error object.
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        return QJsonObject{{QStringLiteral("error"),
                            QStringLiteral("python3-xlrd failed: ")
                                + QString::fromUtf8(python.readAllStandardError())}};
    }
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput());
    if (!doc.isObject())
        return QJsonObject{{QStringLiteral("error"), QStringLiteral("no answer from python3-xlrd")}};
    return doc.object();
}
