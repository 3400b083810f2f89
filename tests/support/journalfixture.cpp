/*
 * Helpers that build SQLite test databases with the program's table statements, fill and read the
 * operation table, damage a file on purpose and run a worker on a thread of its own.
 * StorageWorkerCase adds the setup and teardown for each storage-worker case. Connections are
 * named, so each open is paired with closeDatabase on the same name, startWorker with stopWorker,
 * and the installed clock lasts for one case.
 */
#include "journalfixture.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include "core/controller.h"

namespace JournalFixture {

const char *const JournalTables[2] = {
    "CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)",
    "CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,time INTEGER, "
    "message INTEGER, mesdata INTEGER, remark INTEGER)",
};

const char *const ResourceTables[5] = {
    "CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT, objtype INTEGER)",
    "CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, enabled INTEGER, "
    "flags INTEGER, unique_num INTEGER, version INTEGER)",
    "CREATE TABLE keys (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER, key INTEGER,uid INTEGER, "
    "groupid INTEGER)",
    "CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)",
    "CREATE TABLE rpc_users (login TEXT, pwd TEXT, fullname TEXT, permissions INTEGER, "
    "writesleft INTEGER, lastwrite INTEGER)",
};

QSqlDatabase openDatabase(const QString &connection, const QString &path, bool wal,
                          const QString &options)
{
    // Adding a name already in use replaces the older connection, so callers pass distinct names.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (!options.isEmpty())
        db.setConnectOptions(options);
    // The handle is returned even when open() failed, and callers check isOpen(). WAL is set only
    // on an open connection.
    if (db.open() && wal)
        QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
    return db;
}

void closeDatabase(const QString &connection)
{
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

static bool execAll(QSqlDatabase db, const char *const *statements, int count)
{
    QSqlQuery query(db);
    // Stops at the first failing statement; tables made before it stay, since no transaction wraps
    // them.
    for (int i = 0; i < count; ++i) {
        if (!query.exec(QString::fromLatin1(statements[i])))
            return false;
    }
    return true;
}

bool createJournalTables(QSqlDatabase db)
{
    return execAll(db, JournalTables, 2);
}

bool createResourceTables(QSqlDatabase db)
{
    return execAll(db, ResourceTables, 5);
}

bool insertJournalRows(QSqlDatabase db, const QList<KelLogMessage> &records, bool keepIds)
{
    if (!db.transaction())
        return false;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO operation (id, card, uoo, time, message, mesdata, remark) "
                                 "VALUES (?,?,?,?,?,?,?)"));
    for (const KelLogMessage &record : records) {
        // A null id lets SQLite assign the next one for the INTEGER PRIMARY KEY.
        query.bindValue(0, keepIds ? QVariant(record.id) : QVariant());
        query.bindValue(1, uint(record.card));
        query.bindValue(2, int(record.uoo));
        query.bindValue(3, uint(record.time));
        query.bindValue(4, int(record.message));
        query.bindValue(5, record.mesdata);
        query.bindValue(6, record.remark);
        // One failed row rolls the whole batch back.
        if (!query.exec()) {
            db.rollback();
            return false;
        }
    }
    query.finish();
    return db.commit();
}

QList<KelLogMessage> readJournal(QSqlDatabase db)
{
    QList<KelLogMessage> rows;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // A failed query gives an empty list, the same as an empty table.
    if (!query.exec(QStringLiteral("SELECT id, card, uoo, time, message, mesdata, remark "
                                   "FROM operation ORDER BY id")))
        return rows;
    while (query.next()) {
        KelLogMessage record;
        record.id = query.value(0).toInt();
        // Unsigned columns are read as 64-bit values first, so values above the int range survive
        // the cast.
        record.card = quint32(query.value(1).toLongLong());
        record.uoo = quint8(query.value(2).toInt());
        record.time = quint32(query.value(3).toLongLong());
        record.message = quint16(query.value(4).toInt());
        record.mesdata = query.value(5).toByteArray();
        record.remark = query.value(6).toString();
        rows.append(record);
    }
    return rows;
}

int countRows(QSqlDatabase db, const QString &table, const QString &where)
{
    QSqlQuery query(db);
    // `where` is pasted after the table name: countRows(db, "operation", "WHERE card = 1") runs
    // SELECT COUNT(*) FROM operation WHERE card = 1. A result of -1 means the query failed.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1 %2").arg(table, where)) || !query.next())
        return -1;
    return query.value(0).toInt();
}

QList<KelLogMessage> makeRecords(int count, quint32 firstTime, int step, quint32 card)
{
    static const quint16 codes[] = {20, 181, 415, 1130, 3401, 11, 604};
    QList<KelLogMessage> records;
    records.reserve(count);
    // For i = 7 the record gets card + 1, uoo 7, time firstTime + 7 * step, code 20, data "7" and
    // a remark. Odd i get a remark and even i get none.
    for (int i = 0; i < count; ++i) {
        KelLogMessage record;
        record.card = card + quint32(i % 3);
        record.uoo = quint8(i % 100);
        record.time = firstTime + quint32(i * step);
        record.message = codes[i % 7];
        record.mesdata = QByteArray::number(i);
        if (i % 2)
            record.remark = QStringLiteral("Примечание %1").arg(i);
        records.append(record);
    }
    return records;
}

bool damageMiddlePage(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    // The page size is big-endian at offset 16 of the header; 1 means 65536.
    const QByteArray header = file.read(100);
    if (header.size() < 100)
        return false;
    int pageSize = (quint8(header.at(16)) << 8) | quint8(header.at(17));
    if (pageSize == 1)
        pageSize = 65536;
    const qint64 pages = file.size() / pageSize;
    if (pageSize < 512 || pages < 3)
        return false;
    // With 4096-byte pages and a 40960-byte file, pages is 10. The junk is 1024 copies of four
    // bytes and overwrites exactly the sixth page, at offset 20480.
    const QByteArray junk = QByteArray("junk").repeated(pageSize / 4);
    return file.seek(pages / 2 * pageSize) && file.write(junk) == junk.size();
}

QThread *startWorker(QObject *worker)
{
    QThread *thread = new QThread;
    // Both connections are made before the move and the start, so initialize() runs on the new
    // thread once it begins. The caller must not delete the worker itself.
    QObject::connect(thread, SIGNAL(started()), worker, SLOT(initialize()));
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(thread);
    thread->start();
    return thread;
}

void stopWorker(QThread *thread)
{
    if (!thread)
        return;
    // Waits with no time limit.
    thread->quit();
    thread->wait();
    delete thread;
}

} // namespace JournalFixture

StorageWorkerCase::StorageWorkerCase() = default;

StorageWorkerCase::~StorageWorkerCase() = default;

bool StorageWorkerCase::beginCase()
{
    clock.now = 1700000000;
    KelClock::setCurrent(&clock);
    dir.reset(new QTemporaryDir);
    return dir->isValid();
}

void StorageWorkerCase::endCase(const QStringList &connections)
{
    JournalFixture::stopWorker(thread);
    // Cleared so that a later call does not pass a deleted thread to stopWorker.
    thread = nullptr;
    controller.reset();
    for (const QString &connection : connections)
        JournalFixture::closeDatabase(connection);
    KelClock::setCurrent(nullptr);
    dir.reset();
}
