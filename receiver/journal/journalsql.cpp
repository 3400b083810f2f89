/*
 * Holds the SQL text of the journal tables and four helpers built around it. readRecord turns a
 * row selected with OperationColumns into a KelLogMessage by column position. isStorageFailure
 * sorts a failure by its native SQLite code, threadConnectionName names a connection after the
 * calling thread, and hasJournalLayout compares the `operation` table's fields with
 * OperationColumns. The loader's SELECT and the layout check are both built from that one column
 * list, so a change to it reaches both.
 */
#include "journalsql.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>
#include <QVariant>

namespace JournalSql {

const char SystemTableSql[] =
    "CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)";
const char OperationTableSql[] =
    "CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,time INTEGER, "
    "message INTEGER, mesdata INTEGER, remark INTEGER)";
const char OperationColumns[] = "id, card, uoo, time, message, mesdata, remark";

KelLogMessage readRecord(const QSqlQuery &query)
{
    KelLogMessage record;
    // Positions 0..6 follow OperationColumns. id, card and time are read as 64-bit values and then
    // narrowed, so a stored value outside the field's range wraps instead of failing.
    record.id = qint32(query.value(0).toLongLong());
    record.card = quint32(query.value(1).toLongLong());
    record.uoo = quint8(query.value(2).toInt());
    record.time = quint32(query.value(3).toLongLong());
    record.message = quint16(query.value(4).toInt());
    record.mesdata = query.value(5).toByteArray();
    record.remark = query.value(6).toString();
    return record;
}

bool isStorageFailure(const QSqlError &error)
{
    bool ok = false;
    // SQLite primary result codes; extended codes keep them in the low byte.
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    // A native code that does not parse as an integer counts as a failure of the one statement, so
    // the caller drops that record instead of retrying it.
    if (!ok)
        return false;
    switch (code) {
    case 5:  // SQLITE_BUSY
    case 6:  // SQLITE_LOCKED
    case 7:  // SQLITE_NOMEM
    case 8:  // SQLITE_READONLY
    case 10: // SQLITE_IOERR
    case 13: // SQLITE_FULL
    case 14: // SQLITE_CANTOPEN
        return true;
    default:
        return false;
    }
}

QString threadConnectionName(const QString &prefix)
{
    return prefix + QLatin1Char('_')
        + QString::number(quintptr(QThread::currentThreadId()));
}

bool hasJournalLayout(const QSqlDatabase &db)
{
    // Built once by splitting OperationColumns at ", ", giving the seven names in table order.
    static const QStringList expected = QString::fromLatin1(OperationColumns)
                                            .split(QStringLiteral(", "));
    const QSqlRecord record = db.record(QStringLiteral("operation"));
    if (record.count() != expected.size())
        return false;
    for (int i = 0; i < expected.size(); ++i) {
        if (record.fieldName(i) != expected.at(i))
            return false;
    }
    return true;
}

} // namespace JournalSql
