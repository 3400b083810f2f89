#ifndef XLSREADER_H
#define XLSREADER_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Reads an .xls file with an independent reader (python3-xlrd) and returns
// {"sheets": [{"name", "rows", "cols", "cells": {"r,c": text}}]} with the
// requested cells ("sheet,row,col"; all cells of a sheet of at most
// `fullSheetCells` cells), or {"error": text} when the file does not open.
namespace XlsReader {
QJsonObject read(const QString &file, const QStringList &cells = QStringList(), int fullSheetCells = 200);
}

#endif // XLSREADER_H
