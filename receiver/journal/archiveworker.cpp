/*
 * Moves journal rows older than the live window into the current archive file in batches. It
 * renames that file after the time of its newest row once its rows span more than the rotation
 * interval, empties it on request, and loads filtered rows from it or from a chosen archive file
 * into the archive model. A move commits the copied rows together with one marker row in
 * pending_move, deletes the journal rows, then drops the marker. If the process ends between those
 * steps, the next flush finds the marker and finishes or discards the batch. All three connections
 * are added in initialize(), which must run first. Each slot opens the connections it needs and
 * closes them before it returns.
 */
#include "archiveworker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include <array>

#include "baselogmodel.h"
#include "core/controller.h"
#include "core/kelclock.h"
#include "journalsql.h"

namespace {

// Connection names. The file connection is reused for every chosen archive file, one file at a
// time.
const char fileArcConnection[] = "kel_file_arc";
const char currentArcConnection[] = "kel_current_arc_flush";
const char archiveFolder[] = "arc_pcn_logs";
const char currentArcName[] = "kel_current.arc";

// Index 0 is read as the id; indexes 1 to 6 are bound in order to card, uoo, time, message,
// mesdata and remark when a row is copied into the archive.
typedef std::array<QVariant, 7> JournalRow;

// A move in progress. Its one row is committed with the batch's rows and the
// table is dropped once the journal has let those rows go, so a process
// ended between the two commits leaves it for the next move to finish. The
// journal window and older programs read only `operation` and never see it.
const char pendingMoveTable[] = "pending_move";

// Reads rows selected with the journal's seven columns.
bool selectRows(QSqlDatabase &db, const QString &sql, const QVariantList &values,
                QVector<JournalRow> *rows, QSqlError *error)
{
    // Values are bound by position in the order given, so the list must follow the order of the
    // placeholders in sql.
    QSqlQuery select(db);
    select.setForwardOnly(true);
    bool ok = select.prepare(sql);
    if (ok) {
        for (int i = 0; i < values.size(); ++i)
            select.bindValue(i, values.at(i));
        ok = select.exec();
    }
    if (!ok) {
        *error = select.lastError();
        return false;
    }
    // Exactly seven columns are read from each result row, so sql must select at least seven.
    while (select.next()) {
        JournalRow row;
        for (int i = 0; i < 7; ++i)
            row[size_t(i)] = select.value(i);
        rows->append(row);
    }
    // A read that stopped on a damaged page is not the whole selection.
    if (select.lastError().isValid()) {
        *error = select.lastError();
        // Clearing means a caller never works on a partial batch taken for the whole one.
        rows->clear();
        return false;
    }
    return true;
}

// The same rows apart from the ids, which each file gives by itself.
bool sameRows(const QVector<JournalRow> &a, const QVector<JournalRow> &b)
{
    // Rows are compared pairwise in order, so the same rows in another order count as different.
    if (a.size() != b.size())
        return false;
    for (int r = 0; r < a.size(); ++r) {
        // Starts at 1 to skip the id column.
        for (size_t i = 1; i < 7; ++i) {
            if (a.at(r)[i] != b.at(r)[i])
                return false;
        }
    }
    return true;
}

} // namespace

ArchiveWorker::ArchiveWorker(Controller *controller, QObject *parent)
    : QObject(parent)
    , controller(controller)
{
    // Without an application instance the archives are looked for under the working directory;
    // setBaseDirectory() replaces either choice.
    baseDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                           : QStringLiteral(".");
}

ArchiveWorker::~ArchiveWorker()
{
    // journalConnectionName is still empty when initialize() never ran; empty names are skipped
    // below.
    const QString names[] = {QString::fromLatin1(fileArcConnection),
                             QString::fromLatin1(currentArcConnection), journalConnectionName};
    // Each handle is reset before removeDatabase(), so no QSqlDatabase copy still refers to the
    // connection when it is removed.
    for (QSqlDatabase *db : {&fileArcDb, &currentArcDb, &journalDb}) {
        if (db->isOpen())
            db->close();
        *db = QSqlDatabase();
    }
    // An empty path means initialize() never ran, so none of these connections were added.
    if (!currentArcPath.isEmpty()) {
        for (const QString &name : names) {
            if (!name.isEmpty())
                QSqlDatabase::removeDatabase(name);
        }
    }
    qDebug() << "Поток обработчика архива освобожден";
}

void ArchiveWorker::initialize()
{
    // Added here rather than in the constructor so the connections belong to the worker thread
    // that uses them.
    fileArcDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                          QString::fromLatin1(fileArcConnection));
    currentArcDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                             QString::fromLatin1(currentArcConnection));
    // The path is fixed now; a later setBaseDirectory() does not move the current archive.
    currentArcPath = archiveDirectory() + QLatin1Char('/') + QLatin1String(currentArcName);
    currentArcDb.setDatabaseName(currentArcPath);

    journalConnectionName = JournalSql::threadConnectionName(QStringLiteral("threadedLogConnection"));
    // Without a controller journalDb stays invalid; checkPcnLogFlush() returns before using it in
    // that case.
    if (controller) {
        journalDb = QSqlDatabase::cloneDatabase(controller->logDb.connectionName(),
                                                journalConnectionName);
    }

    // Created in initialize() so the timers live in the worker thread, and parented to the worker
    // so they go with it. The intervals are read only here, so setTimerIntervals() has to come
    // first.
    flushTimer = new QTimer(this);
    connect(flushTimer, &QTimer::timeout, this, &ArchiveWorker::checkPcnLogFlush);
    flushTimer->start(flushIntervalMs);
    rotateTimer = new QTimer(this);
    connect(rotateTimer, &QTimer::timeout, this, &ArchiveWorker::checkPcnLogRotate);
    rotateTimer->start(rotateIntervalMs);

    qDebug() << "Инициализирован обработчик архива в потоке "
             << static_cast<void *>(QThread::currentThreadId());
}

QString ArchiveWorker::archiveDirectory() const
{
    return baseDir + QLatin1Char('/') + QLatin1String(archiveFolder);
}

// Only tables missing by name are created; an existing table's columns are not checked. On the
// first failure it returns false and keeps any table already created.
bool ArchiveWorker::checkArchiveConsistecy(QSqlDatabase &db)
{
    const QStringList tables = db.tables();
    const struct { const char *name; const char *sql; } journalTables[] = {
        {"system", JournalSql::SystemTableSql},
        {"operation", JournalSql::OperationTableSql},
    };
    for (const auto &table : journalTables) {
        const QString name = QString::fromLatin1(table.name);
        if (tables.contains(name, Qt::CaseSensitive))
            continue;
        qDebug() << "Создание таблицы архива " << name;
        QSqlQuery create(db);
        if (!create.exec(QString::fromLatin1(table.sql))) {
            qWarning() << "ERROR: Ошибка проверки целостности архива: " << create.lastError().text();
            return false;
        }
    }
    return true;
}

// Rows with a time below this value leave the journal. Without a model the limit is one day back,
// e.g. a clock at 1700086400 gives 1700000000.
quint32 ArchiveWorker::moveLimit() const
{
    if (controller && controller->mainLogModel)
        return controller->mainLogModel->timeLimit();
    return quint32(kelUnixTime() - 86400u);
}

int ArchiveWorker::rotateDays() const
{
    // The configurator saves settings in the GUI thread meanwhile. Zero
    // days rotates any archive whose rows span a second or more.
    if (!controller)
        return DefaultRotateDays;
    // Read lock, because the GUI thread may be writing the settings at the same moment.
    QReadLocker locker(&controller->settingsLock);
    return int(controller->mainLogRotateInterval);
}

void ArchiveWorker::checkPcnLogFlush()
{
    // A stopped receiver neither shrinks the journal nor grows the archive.
    if (!controller || !controller->isRunning())
        return;
    // SQLite does not create missing directories, so the folder is made before the archive file is
    // opened.
    QDir().mkpath(archiveDirectory());

    if (!journalDb.open()) {
        qWarning() << "ERROR: Ошибка подключения обработчика архивов к БД журналов";
        return;
    }
    if (!currentArcDb.open()) {
        journalDb.close();
        qWarning() << "ERROR: ошибка открытия файла текущего архива (checkPcnLogFlush)";
        return;
    }
    // The archive needs its tables before rows can be copied into it or the marker can be checked.
    if (!checkArchiveConsistecy(currentArcDb)) {
        currentArcDb.close();
        journalDb.close();
        return;
    }

    // A move that a previous process could not finish is finished first.
    if (!finishInterruptedMove()) {
        currentArcDb.close();
        journalDb.close();
        return;
    }

    // One limit is used for both the selection and the later delete, so the two describe the same
    // rows.
    const quint32 limit = moveLimit();
    QVector<JournalRow> rows;
    qint64 lastJournalId = 0;
    {
        rows.reserve(RowsPerMove);
        QSqlError error;
        // At most RowsPerMove of the oldest qualifying rows are taken, in id order. On a failed
        // read rows stays empty and nothing is moved this pass.
        if (!selectRows(journalDb,
                        QStringLiteral("SELECT %1 FROM operation WHERE time<? ORDER BY id LIMIT %2")
                            .arg(QLatin1String(JournalSql::OperationColumns))
                            .arg(RowsPerMove),
                        {uint(limit)}, &rows, &error)) {
            qWarning() << "ERROR in checkPcnLogFlush() : выборка архивных записей :" << error.text();
        } else if (!rows.isEmpty()) {
            // The last row has the highest id because of ORDER BY id; the delete uses it as its
            // upper bound.
            lastJournalId = rows.last()[0].toLongLong();
        }
    }

    if (!rows.isEmpty()) {
        // The archive is committed first and the journal rows go only after
        // that commit, so no failure between the two loses a row; the batch's
        // mark lets the next move finish it rather than copy it again.
        qint64 firstArcId = -1;
        qint64 lastArcId = -1;
        bool archived = currentArcDb.transaction();
        QSqlError error = currentArcDb.lastError();
        if (archived) {
            QSqlQuery insert(currentArcDb);
            // NULL lets the archive give its own ids; the first and last of them are kept so the
            // batch can be found again.
            archived = insert.prepare(QStringLiteral(
                "INSERT INTO operation (id, card, uoo, time, message, mesdata, remark) "
                "VALUES (NULL,?,?,?,?,?,?)"));
            for (int r = 0; archived && r < rows.size(); ++r) {
                const JournalRow &row = rows.at(r);
                for (int i = 1; i < 7; ++i)
                    insert.bindValue(i - 1, row[size_t(i)]);
                archived = insert.exec();
                if (archived) {
                    lastArcId = insert.lastInsertId().toLongLong();
                    if (firstArcId < 0)
                        firstArcId = lastArcId;
                }
            }
            if (!archived)
                error = insert.lastError();
            // The statement is released before the commit.
            insert.finish();
            if (archived) {
                // Committed with the rows: which journal rows they are.
                QSqlQuery mark(currentArcDb);
                // The DELETE keeps at most one marker row, which is the only row
                // finishInterruptedMove() reads.
                archived = mark.exec(QStringLiteral(
                               "CREATE TABLE IF NOT EXISTS pending_move (journal_id INTEGER, "
                               "time_limit INTEGER, first_id INTEGER, last_id INTEGER)"))
                    && mark.exec(QStringLiteral("DELETE FROM pending_move"))
                    && mark.prepare(QStringLiteral("INSERT INTO pending_move (journal_id, time_limit, "
                                                   "first_id, last_id) VALUES (?,?,?,?)"));
                if (archived) {
                    // Bound in column order; finishInterruptedMove() reads the values back by
                    // index 0 to 3 in the same order.
                    mark.addBindValue(lastJournalId);
                    mark.addBindValue(uint(limit));
                    mark.addBindValue(firstArcId);
                    mark.addBindValue(lastArcId);
                    archived = mark.exec();
                }
                if (!archived)
                    error = mark.lastError();
            }
            if (archived && !currentArcDb.commit()) {
                archived = false;
                error = currentArcDb.lastError();
            }
            // Rolling back removes the copied rows and the marker together, so the journal is
            // untouched and the batch is retried next pass.
            if (!archived)
                currentArcDb.rollback();
        }

        if (!archived) {
            qWarning() << "ERROR in checkPcnLogFlush() : Вставка перемещаемых записей :"
                       << error.text();
        } else {
            if (archiveCommitCheckpoint)
                archiveCommitCheckpoint();
            // If endMove() fails after a successful delete, the marker remains. The next pass then
            // finds no journal rows for it and only drops it.
            if (deleteMovedRows(lastJournalId, limit)) {
                endMove();
            } else {
                // Take the copies out of the archive again, so the next pass
                // does not archive the same rows twice.
                bool undone = currentArcDb.transaction();
                QSqlQuery undo(currentArcDb);
                if (undone) {
                    // Removes exactly the archive ids this pass inserted, then drops the marker in
                    // the same transaction.
                    undo.prepare(QStringLiteral("DELETE FROM operation WHERE id>=? AND id<=?"));
                    undo.bindValue(0, firstArcId);
                    undo.bindValue(1, lastArcId);
                    undone = undo.exec()
                        && undo.exec(QStringLiteral("DROP TABLE IF EXISTS pending_move"));
                    undo.finish();
                    if (undone && !currentArcDb.commit())
                        undone = false;
                }
                if (!undone) {
                    // The query's error is reported when it has one; otherwise the failure came
                    // from the transaction or commit, so the connection's error is used.
                    const QString reason = undo.lastError().type() != QSqlError::NoError
                        ? undo.lastError().text()
                        : currentArcDb.lastError().text();
                    currentArcDb.rollback();
                    // The mark stays when this failed: the next move then
                    // finishes the batch.
                    qWarning() << "ERROR in checkPcnLogFlush() : Отмена перемещения записей :" << reason;
                }
            }
        }
    }

    // Closed on every pass, so each timer tick opens both files again.
    currentArcDb.close();
    journalDb.close();
}

bool ArchiveWorker::deleteMovedRows(qint64 lastJournalId, quint32 limit)
{
    // Ids rise with insertion, so "id not above the last moved one and older
    // than the limit" is exactly the selected set; rows the journal writer
    // adds meanwhile have larger ids.
    bool deleted = journalDb.transaction();
    QSqlError error = journalDb.lastError();
    if (deleted) {
        QSqlQuery remove(journalDb);
        remove.prepare(QStringLiteral("DELETE FROM operation WHERE id<=? AND time<?"));
        remove.bindValue(0, lastJournalId);
        remove.bindValue(1, uint(limit));
        deleted = remove.exec();
        if (!deleted)
            error = remove.lastError();
        remove.finish();
        // On any failure the transaction is rolled back, so the journal keeps either all of the
        // batch or none of it.
        if (deleted && !journalDb.commit()) {
            deleted = false;
            error = journalDb.lastError();
        }
        if (!deleted)
            journalDb.rollback();
    }
    if (!deleted)
        qWarning() << "ERROR: in checkPcnLogFlush() : Удаление перемещаемых записей :" << error.text();
    return deleted;
}

void ArchiveWorker::endMove()
{
    // A failure is only logged and the marker stays. The next pass finishes it through
    // finishInterruptedMove().
    QSqlQuery drop(currentArcDb);
    if (!drop.exec(QStringLiteral("DROP TABLE IF EXISTS pending_move")))
        qWarning() << "ERROR in checkPcnLogFlush() : Завершение перемещения записей :"
                   << drop.lastError().text();
}

bool ArchiveWorker::finishInterruptedMove()
{
    // No marker table means no move is pending.
    if (!currentArcDb.tables().contains(QLatin1String(pendingMoveTable), Qt::CaseSensitive))
        return true;
    QVariantList batch;
    {
        QSqlQuery marker(currentArcDb);
        // Only the first marker row is read. An empty marker table leaves batch empty and is
        // simply dropped below.
        if (marker.exec(QStringLiteral("SELECT journal_id, time_limit, first_id, last_id FROM pending_move"))
            && marker.next()) {
            for (int i = 0; i < 4; ++i)
                batch << marker.value(i);
        }
    }
    if (!batch.isEmpty()) {
        // The batch's rows are in the archive; the journal still holds them
        // only when the process ended before the journal's delete. Rows are
        // compared, not only ids, since a journal emptied meanwhile gives
        // its ids again.
        const QString columns = QLatin1String(JournalSql::OperationColumns);
        QVector<JournalRow> archived;
        QVector<JournalRow> journal;
        QSqlError error;
        // The archive side is the id range this batch was given there; the journal side uses the
        // same bounds the delete would use.
        if (!selectRows(currentArcDb,
                        QStringLiteral("SELECT %1 FROM operation WHERE id>=? AND id<=? ORDER BY id").arg(columns),
                        {batch.at(2), batch.at(3)}, &archived, &error)
            || !selectRows(journalDb,
                           QStringLiteral("SELECT %1 FROM operation WHERE id<=? AND time<? ORDER BY id").arg(columns),
                           {batch.at(0), batch.at(1)}, &journal, &error)) {
            qWarning() << "ERROR in checkPcnLogFlush() : выборка архивных записей :" << error.text();
            return false;
        }
        // An empty journal side means the delete already happened. A different set means the
        // journal rows are not the batch. In both cases nothing is deleted and only the marker
        // goes.
        if (!journal.isEmpty() && sameRows(archived, journal)) {
            // The marker is kept and false stops the flush, so no new batch starts while this one
            // is unresolved.
            if (!deleteMovedRows(batch.at(0).toLongLong(), batch.at(1).toUInt()))
                return false;
            qDebug() << "Завершено прерванное перемещение записей в архив:" << journal.size();
        }
    }
    endMove();
    return true;
}

void ArchiveWorker::checkPcnLogRotate()
{
    if (!controller || !controller->isRunning())
        return;
    QDir().mkpath(archiveDirectory());

    if (!currentArcDb.open()) {
        qWarning() << "ERROR: ошибка открытия файла текущего архива (checkPcnLogRotate)";
        return;
    }
    // A move left unfinished is finished in this file before it gets its
    // dated name.
    if (currentArcDb.tables().contains(QLatin1String(pendingMoveTable), Qt::CaseSensitive)) {
        currentArcDb.close();
        return;
    }
    bool ok = true;
    qint64 minTime = 0;
    qint64 maxTime = 0;
    {
        QSqlQuery query(currentArcDb);
        // On an empty table MIN and MAX give NULL, read as 0, so the span is 0 and no rotation
        // happens.
        if (!query.exec(QStringLiteral("SELECT MIN(time) FROM operation")) || !query.next()) {
            qWarning() << "ERROR in checkPcnLogRotate() : поиск минимального времени в архиве: "
                       << query.lastError().text();
            ok = false;
        } else {
            minTime = query.value(0).toLongLong();
        }
        if (ok) {
            if (!query.exec(QStringLiteral("SELECT MAX(time) FROM operation")) || !query.next()) {
                qWarning() << "ERROR in checkPcnLogRotate() : поиск максимального времени в архиве: "
                           << query.lastError().text();
                ok = false;
            } else {
                maxTime = query.value(0).toLongLong();
            }
        }
    }
    // The file is closed before it is renamed.
    currentArcDb.close();
    // Example: 30 days is 2592000 seconds; the span must be larger than that to rotate. With 0
    // days a span of one second is enough.
    if (!ok || maxTime - minTime <= qint64(rotateDays()) * 86400)
        return;

    const QFileInfo current(currentArcPath);
    // The dated name uses the newest row's time, read as local time, as day, month, year, hour,
    // minute and second joined by underscores. The current file's suffix is kept.
    const QString newName = current.absolutePath() + QStringLiteral("/kel_")
        + QDateTime::fromSecsSinceEpoch(maxTime).toString(QStringLiteral("dd_MM_yyyy_hh_mm_ss."))
        + current.suffix();
    QFile file(currentArcPath);
    // QFile::rename() does not overwrite an existing file, so a name already taken leaves the
    // current archive in place. After a rename, the next open of the current connection creates a
    // fresh empty file, and the next flush creates its tables.
    if (file.rename(newName)) {
        qDebug() << "Файл текущего архива переименован в " << newName
                 << ". Будет создан новый пустой текущий архив";
    } else {
        qWarning() << "ERROR in checkPcnLogRotate(): Ошибка переименования архивного файла : "
                   << file.errorString();
    }
}

void ArchiveWorker::clearCurrentArchive()
{
    QDir().mkpath(archiveDirectory());
    if (!currentArcDb.open()) {
        qWarning() << "ERROR: ошибка открытия файла текущего архива (clearCurrentArchive)";
        emit currentArchiveClearFailed(currentArcPath);
        return;
    }
    bool cleared = false;
    // The table check also creates the tables in a file that does not exist yet, so clearing such
    // a file still succeeds.
    if (checkArchiveConsistecy(currentArcDb)) {
        QSqlQuery query(currentArcDb);
        cleared = query.exec(QStringLiteral("DELETE from operation"));
        if (cleared) {
            qDebug() << "Все записи текущего архива успешно удалены";
            // No unfinished move is left to refer to the rows just gone.
            query.exec(QStringLiteral("DROP TABLE IF EXISTS pending_move"));
        } else {
            qWarning() << "ERROR: ошибка удаления записей текущего архива: " << query.lastError().text();
        }
    }
    currentArcDb.close();
    // Failure is reported on every path: an open failure, a table failure or a delete failure.
    if (!cleared)
        emit currentArchiveClearFailed(currentArcPath);
}

ArchiveWorker::Condition ArchiveWorker::cardCondition(int card)
{
    // The card number is only ever bound, never written into the statement text.
    return Condition{QStringLiteral("WHERE card=?"), QVariantList{card}};
}

ArchiveWorker::Condition ArchiveWorker::categoryCondition(const QBitArray &categories)
{
    // With no codes the condition stays empty, so the load reads every row of the archive.
    const QVector<int> codes = BaseLogModel::archiveCategoryCodes(categories);
    Condition condition;
    if (codes.isEmpty())
        return condition;
    if (codes.size() == 1) {
        condition.text = QStringLiteral("WHERE message=?");
    } else {
        // Example: three codes give "WHERE message IN (?,?,?)", with the codes bound in the same
        // order.
        QStringList marks;
        marks.reserve(codes.size());
        for (int i = 0; i < codes.size(); ++i)
            marks << QStringLiteral("?");
        condition.text = QStringLiteral("WHERE message IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    for (int code : codes)
        condition.values << code;
    return condition;
}

void ArchiveWorker::loadArcFromCurrent(int card)
{
    loadFromCurrent(cardCondition(card));
}

void ArchiveWorker::loadArcFromFile(int card, QString file)
{
    loadFromFile(file, cardCondition(card));
}

void ArchiveWorker::loadArcFromCurrentWhere(QBitArray categories)
{
    loadFromCurrent(categoryCondition(categories));
}

void ArchiveWorker::loadArcFromFileWhere(QString file, QBitArray categories)
{
    loadFromFile(file, categoryCondition(categories));
}

bool ArchiveWorker::isCurrentArchive(const QString &file) const
{
    // canonicalFilePath() is empty for a file that does not exist, so a missing file never counts
    // as the current archive.
    const QString chosen = QFileInfo(file).canonicalFilePath();
    return !chosen.isEmpty() && chosen == QFileInfo(currentArcPath).canonicalFilePath();
}

void ArchiveWorker::loadFromCurrent(const Condition &condition)
{
    if (!currentArcDb.open()) {
        qWarning() << "ERROR: ошибка открытия файла текущего архива (loadArcFromCurrent)";
        // The reason goes to the signal, so the caller learns why nothing was loaded.
        emit arcLogLoadingFailed(currentArcDb.lastError().text());
        return;
    }
    loadRows(currentArcDb, condition,
             "ERROR: ошибка загрузки записей из текущего архива (loadArcFromCurrent): ");
}

void ArchiveWorker::loadFromFile(const QString &file, const Condition &condition)
{
    // The current archive is only ever opened through its own connection.
    if (isCurrentArchive(file)) {
        loadFromCurrent(condition);
        return;
    }
    // The new name applies only at the next open, so an earlier file is closed first.
    if (fileArcDb.isOpen())
        fileArcDb.close();
    fileArcDb.setDatabaseName(file);
    // A chosen file is only read: opening it must neither create nor change it.
    fileArcDb.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!fileArcDb.open()) {
        qWarning() << "ERROR: Ошибка открытия архивного файла: " << fileArcDb.lastError().text();
        emit arcLogLoadingFailed(fileArcDb.lastError().text());
        return;
    }
    loadRows(fileArcDb, condition,
             "ERROR: Ошибка загрузки записей из архивного файла (loadArcFromFile): ");
}

void ArchiveWorker::loadRows(QSqlDatabase &db, const Condition &condition, const char *failureText)
{
    // Progress starts at 0 here and ends at 100 at the bottom on every path, including failures.
    emit arcLogLoadingProgress(0);

    // If the count fails, total stays 0 and only 0 and 100 are reported.
    qint64 total = 0;
    {
        QSqlQuery count(db);
        count.prepare(QStringLiteral("SELECT COUNT(id) FROM operation ") + condition.text);
        for (int i = 0; i < condition.values.size(); ++i)
            count.bindValue(i, condition.values.at(i));
        if (count.exec() && count.next())
            total = count.value(0).toLongLong();
    }

    QSqlQuery select(db);
    select.setForwardOnly(true);
    QString error;
    // The record is empty when the table is missing; such a file goes on to the select, whose
    // error is then reported.
    const QSqlRecord layout = db.record(QStringLiteral("operation"));
    // A file of another layout (a newer program's extra columns) is not
    // guessed at; a missing table shows as the statement's own error below.
    if (!layout.isEmpty() && !JournalSql::hasJournalLayout(db)) {
        error = QStringLiteral("неизвестная структура таблицы operation");
    } else {
        bool ok = select.prepare(QStringLiteral("SELECT %1 FROM operation %2 ORDER BY id")
                                     .arg(QLatin1String(JournalSql::OperationColumns),
                                          condition.text));
        if (ok) {
            for (int i = 0; i < condition.values.size(); ++i)
                select.bindValue(i, condition.values.at(i));
            ok = select.exec();
        }
        if (!ok)
            error = select.lastError().text();
    }

    if (error.isEmpty()) {
        QList<KelLogMessage> result;
        qint64 read = 0;
        while (select.next()) {
            result.append(JournalSql::readRecord(select));
            ++read;
            // Reported every 100 rows. Example: with 1000 rows in total, reading 300 gives 30.
            if (total > 0 && read % 100 == 0)
                emit arcLogLoadingProgress(int(read * 100 / total));
        }
        // The rows end early at a damaged page; a part is never shown as the
        // whole archive.
        if (select.lastError().isValid()) {
            error = select.lastError().text();
        } else if (BaseLogModel *model = controller ? controller->archiveLogModel : nullptr) {
            // Called by name through the meta-object system, so the call is queued when the model
            // lives in another thread; the list is passed as an argument of the call.
            QMetaObject::invokeMethod(model, "setModeldata", Qt::AutoConnection,
                                      Q_ARG(QList<KelLogMessage>, result));
        }
    }
    if (!error.isEmpty()) {
        qWarning() << failureText << error;
        emit arcLogLoadingFailed(error);
    }
    // The statement is finished and replaced before close(), so no active query of it is left on
    // the connection being closed.
    select.finish();
    select = QSqlQuery();
    db.close();
    emit arcLogLoadingProgress(100);
}
