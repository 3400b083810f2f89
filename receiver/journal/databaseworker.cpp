#include "databaseworker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSqlError>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <algorithm>

#include "baselogmodel.h"
#include "core/controller.h"
#include "core/kelclock.h"
#include "journalsql.h"

namespace {

const char insertSql[] =
    "INSERT INTO operation (card, uoo, time, message, mesdata, remark) VALUES (?,?,?,?,?,?)";

} // namespace

DataBaseWorker::DataBaseWorker(Controller *controller, QObject *parent)
    : QObject(parent)
    , controller(controller)
{
}

DataBaseWorker::~DataBaseWorker()
{
    // Records posted just before the thread was asked to quit are still in
    // its queue; take them in so the last flush writes them too.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    flushDelayed();
    if (!pendingMessages.isEmpty() && db.isOpen()) {
        qWarning() << "ERROR: Обработчик журналов завершен, не записано записей:"
                   << pendingMessages.size();
    }
    insertQuery = QSqlQuery();
    if (db.isOpen())
        db.close();
    db = QSqlDatabase();
    if (!connectionName.isEmpty())
        QSqlDatabase::removeDatabase(connectionName);
    qDebug() << "Обработчик БД журналов удален";
}

void DataBaseWorker::initialize()
{
    if (!controller || !controller->isInitialized()) {
        qDebug() << "ERROR: Невозможно инициализировать обработчки журналов: контроллер недоступен";
        return;
    }
    connectionName = JournalSql::threadConnectionName(QStringLiteral("threadedLogConnection"));
    // Cloned here, in the worker's thread: a connection belongs to the
    // thread that created it.
    db = QSqlDatabase::cloneDatabase(controller->logDb.connectionName(), connectionName);
    if (!db.open()) {
        qWarning() << "ERROR: Ошибка подключения обработчика журналов к БД";
        return;
    }
    insertQuery = QSqlQuery(db);
    insertPrepared = insertQuery.prepare(QString::fromLatin1(insertSql));
    if (!insertPrepared)
        qWarning() << "ERROR: Ошибка подготовки SQL запроса в обработчике журналов";
    else
        qDebug() << "Поток обработчика журналов подключен к БД";

    flushTimer = new QTimer(this);
    connect(flushTimer, &QTimer::timeout, this, &DataBaseWorker::flushDelayed);
    flushTimer->start(flushIntervalMs);
}

void DataBaseWorker::putLogMessage(KelLogMessage record)
{
    if (!db.isOpen()) {
        warnDropped(1);
        return;
    }
    pendingMessages.append(record);
    queued();
}

void DataBaseWorker::putLogMessageList(QList<KelLogMessage> records)
{
    if (records.isEmpty())
        return;
    if (!db.isOpen()) {
        warnDropped(records.size());
        return;
    }
    pendingMessages.append(records);
    queued();
}

void DataBaseWorker::queued()
{
    // A database that refuses writes is not tried again before the timer:
    // each try may wait out the busy timeout.
    if (writesFailing)
        trimPending();
    else if (pendingMessages.size() >= qMax(1, flushBatch))
        flushDelayed();
}

void DataBaseWorker::trimPending()
{
    const int excess = pendingMessages.size() - qMax(1, maxPending);
    if (excess <= 0)
        return;
    pendingMessages.erase(pendingMessages.begin(), pendingMessages.begin() + excess);
    overflowSinceWarning += excess;
    lostSinceStored += excess;
    if (!overflowWarning.pass(DropWarningIntervalMs))
        return;
    qCritical() << "ERROR: Очередь записей журнала переполнена, отброшено записей:"
                << overflowSinceWarning;
    overflowSinceWarning = 0;
}

KelLogMessage DataBaseWorker::lossRecord() const
{
    KelLogMessage record;
    record.time = kelUnixTime();
    record.remark = QStringLiteral("Потеряно записей журнала из-за ошибки записи в БД: %1")
                        .arg(lostSinceStored);
    return record;
}

void DataBaseWorker::bindRecord(const KelLogMessage &record)
{
    insertQuery.bindValue(0, uint(record.card));
    insertQuery.bindValue(1, int(record.uoo));
    insertQuery.bindValue(2, uint(record.time));
    insertQuery.bindValue(3, int(record.message));
    insertQuery.bindValue(4, record.mesdata);
    insertQuery.bindValue(5, record.remark);
}

void DataBaseWorker::warnDropped(int count)
{
    droppedSinceWarning += count;
    if (!dropWarning.pass(DropWarningIntervalMs))
        return;
    qWarning() << "ERROR: Обработчик журналов не подключен к БД, отброшено записей:"
               << droppedSinceWarning;
    droppedSinceWarning = 0;
}

void DataBaseWorker::warnRetained(const QString &error)
{
    // A lock can last for many flushes; one line per quiet interval is enough.
    if (!retainWarning.pass(DropWarningIntervalMs))
        return;
    qWarning() << "ERROR: Ошибка записи журнала, записи сохранены для повтора:"
               << pendingMessages.size() << error;
}

void DataBaseWorker::retain(const QString &error)
{
    writesFailing = true;
    warnRetained(error);
    trimPending();
}

void DataBaseWorker::flushDelayed()
{
    if (!db.isOpen() || pendingMessages.isEmpty())
        return;

    // Without a transaction each insert would commit on its own, and a
    // later failure could not give the batch back whole.
    if (!db.transaction()) {
        retain(db.lastError().text());
        return;
    }
    BaseLogModel *model = controller ? controller->mainLogModel : nullptr;

    // Records stay in pendingMessages until their commit succeeded; only a
    // record that fails on its own is dropped.
    QList<KelLogMessage> retained;
    QList<KelLogMessage> accepted;
    retained.reserve(pendingMessages.size());

    // Records lost to a full queue are told first, in the same transaction.
    if (lostSinceStored > 0) {
        KelLogMessage loss = lossRecord();
        bindRecord(loss);
        if (!insertQuery.exec()) {
            const QSqlError error = insertQuery.lastError();
            if (insertPrepared && JournalSql::isStorageFailure(error)) {
                insertQuery.finish();
                db.rollback();
                retain(error.text());
                return;
            }
            // Refused on its own: it must not hold up the records behind it.
            qWarning() << "ERROR: Ошибка исполнения запроса: " << insertQuery.lastQuery()
                       << " : " << error.text();
        } else if (!model || model->acceptMessage(loss.card, loss.uoo, loss.message)) {
            loss.id = qint32(insertQuery.lastInsertId().toLongLong());
            accepted.append(loss);
        }
    }
    for (int i = 0; i < pendingMessages.size(); ++i) {
        const KelLogMessage &pending = pendingMessages.at(i);
        bindRecord(pending);
        if (!insertQuery.exec()) {
            const QSqlError error = insertQuery.lastError();
            if (insertPrepared && JournalSql::isStorageFailure(error)) {
                // The database refuses writes as a whole (locked, full):
                // give the batch back and try it again on the next tick.
                insertQuery.finish();
                db.rollback();
                pendingMessages = retained + pendingMessages.mid(i);
                retain(error.text());
                return;
            }
            qWarning() << "ERROR: Ошибка исполнения запроса: " << insertQuery.lastQuery()
                       << " : " << error.text();
            continue;
        }
        retained.append(pending);
        if (!model || model->acceptMessage(pending.card, pending.uoo, pending.message)) {
            accepted.append(pending);
            accepted.last().id = qint32(insertQuery.lastInsertId().toLongLong());
        }
    }
    insertQuery.finish();

    if (!db.commit()) {
        const QString error = db.lastError().text();
        db.rollback();
        pendingMessages = retained;
        retain(error);
        return;
    }
    pendingMessages.clear();
    writesFailing = false;
    retainWarning.reset();
    lostSinceStored = 0;
    overflowSinceWarning = 0;
    overflowWarning.reset();
    if (model && !accepted.isEmpty()) {
        QMetaObject::invokeMethod(model, "addModelItems", Qt::AutoConnection,
                                  Q_ARG(QList<KelLogMessage>, accepted));
    }
}

void DataBaseWorker::loadMainLog()
{
    if (!db.isOpen())
        return;

    BaseLogModel *model = controller ? controller->mainLogModel : nullptr;
    const quint32 limit = model ? model->timeLimit() : quint32(kelUnixTime() - 86400u);

    // Only numbers are bound; the category filter runs in memory below.
    QString where = QStringLiteral(" WHERE time>?");
    QVariantList values{uint(limit)};
    if (model) {
        if (model->hasFilterBits() && model->hidesRegistrations())
            where += QStringLiteral(" AND message!=181");
        const int card = model->cardFilter();
        if (card != -1) {
            where += QStringLiteral(" AND card=?");
            values << card;
        }
        const int place = model->uooFilter();
        if (place != -1) {
            where += QStringLiteral(" AND uoo=?");
            values << place;
        }
    }

    // The count and the rows come from one snapshot, so the progress
    // matches the rows read.
    const bool inTransaction = db.transaction();

    qint64 total = 0;
    {
        QSqlQuery count(db);
        count.prepare(QStringLiteral("SELECT COUNT(id) FROM operation") + where);
        for (int i = 0; i < values.size(); ++i)
            count.bindValue(i, values.at(i));
        if (count.exec() && count.next())
            total = count.value(0).toLongLong();
    }

    // Newest first, so that a bounded view is filled with the latest rows
    // and the read stops once it is full.
    const int rowLimit = model ? model->rowLimit() : 0;
    QSqlQuery select(db);
    select.setForwardOnly(true);
    const QString statement = QStringLiteral("SELECT %1 FROM operation")
                                  .arg(QLatin1String(JournalSql::OperationColumns))
                              + where + QStringLiteral(" ORDER BY id DESC");
    bool ok = select.prepare(statement);
    if (ok) {
        for (int i = 0; i < values.size(); ++i)
            select.bindValue(i, values.at(i));
        ok = select.exec();
    }
    QList<KelLogMessage> result;
    if (ok) {
        qint64 expected = qMin<qint64>(total, 1 << 24);
        if (rowLimit > 0)
            expected = qMin<qint64>(expected, rowLimit);
        if (expected > 0)
            result.reserve(int(expected));
        qint64 read = 0;
        int lastPercent = 0;
        while ((rowLimit <= 0 || result.size() < rowLimit) && select.next()) {
            const KelLogMessage record = JournalSql::readRecord(select);
            if (!model || model->acceptMessage(record.card, record.uoo, record.message))
                result.append(record);
            if (total > 0) {
                ++read;
                const int percent = int(qMin<qint64>(100, read * 100 / total));
                if (percent > lastPercent) {
                    lastPercent = percent;
                    emit mainLogLoadingProgress(percent);
                }
            }
        }
        // The rows end early at a damaged page too; a part is never shown
        // as the whole day.
        ok = !select.lastError().isValid();
        if (ok) {
            // A full view ends the read early; the load is done all the same.
            if (total > 0 && lastPercent < 100)
                emit mainLogLoadingProgress(100);
            std::reverse(result.begin(), result.end());
        } else {
            result.clear();
        }
    }
    if (!ok) {
        qWarning() << "ERROR: Ошибка исполнения запроса: " << statement << " : "
                   << select.lastError().text();
    }
    select.finish();
    if (inTransaction)
        db.commit();

    if (model) {
        QMetaObject::invokeMethod(model, "setModeldata", Qt::AutoConnection,
                                  Q_ARG(QList<KelLogMessage>, result));
    }
}
