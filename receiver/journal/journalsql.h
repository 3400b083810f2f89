#ifndef JOURNALSQL_H
#define JOURNALSQL_H

#include <QString>

#include "core/keltypes.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;

// Statements and row helpers shared by the journal writer and the archive
// worker. Pure functions; any thread.
namespace JournalSql {

// The journal tables; archive files carry the same two.
extern const char SystemTableSql[];
extern const char OperationTableSql[];

// The seven columns of `operation` in table order, as every load reads them.
extern const char OperationColumns[];

// A row selected with OperationColumns, by position.
KelLogMessage readRecord(const QSqlQuery &query);

// True when a failure concerns the database as a whole (locked, busy, full,
// read-only, I/O) rather than the one statement: the work must be kept and
// tried again, not dropped.
bool isStorageFailure(const QSqlError &error);

// `prefix` + "_" + the calling thread's id in decimal.
QString threadConnectionName(const QString &prefix);

// True when the connection's `operation` table has exactly the journal's
// seven columns in their order.
bool hasJournalLayout(const QSqlDatabase &db);

} // namespace JournalSql

#endif // JOURNALSQL_H
