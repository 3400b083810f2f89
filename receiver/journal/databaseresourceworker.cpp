#include "databaseresourceworker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSqlError>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include "core/controller.h"
#include "core/kelclock.h"
#include "journalsql.h"

namespace {

const char updateSql[] =
    "UPDATE uoo SET enabled=:enabled, flags=:flags, unique_num=:unum, version=:version "
    "WHERE code=:code";

} // namespace

DataBaseResourceWorker::DataBaseResourceWorker(Controller *controller, QObject *parent)
    : QObject(parent)
    , controller(controller)
{
}

DataBaseResourceWorker::~DataBaseResourceWorker()
{
    // States posted just before the thread was asked to quit are still in
    // its queue; take them in so the last flush writes them too.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    flushDelayed();
    updateQuery = QSqlQuery();
    if (db.isOpen())
        db.close();
    db = QSqlDatabase();
    if (!connectionName.isEmpty())
        QSqlDatabase::removeDatabase(connectionName);
    qDebug() << "Обработчик БД ресурсов удален";
}

void DataBaseResourceWorker::initialize()
{
    if (!controller || !controller->isInitialized()) {
        qDebug() << "ERROR: Невозможно инициализировать обрабочтик ресурсов: контроллер недоступен";
        return;
    }
    connectionName = JournalSql::threadConnectionName(QStringLiteral("threadedResourceConnection"));
    db = QSqlDatabase::cloneDatabase(controller->resourceDb.connectionName(), connectionName);
    if (!db.open()) {
        qWarning() << "ERROR: Ошибка подключения обработчика ресурсов к БД";
        return;
    }
    updateQuery = QSqlQuery(db);
    updatePrepared = updateQuery.prepare(QString::fromLatin1(updateSql));
    if (!updatePrepared)
        qWarning() << "ERROR: Ошибка подготовки SQL запроса в обработчике ресурсов";
    else
        qDebug() << "Поток обработчика ресурсов подключен к БД";

    flushTimer = new QTimer(this);
    connect(flushTimer, &QTimer::timeout, this, &DataBaseResourceWorker::flushDelayed);
    flushTimer->start(flushIntervalMs);
}

void DataBaseResourceWorker::saveUooState(KelUooState state)
{
    if (!db.isOpen()) {
        warnDropped();
        return;
    }
    pendingStates.append(state);
    // A database that refuses writes is not tried again before the timer:
    // each try may wait out the busy timeout.
    if (writesFailing)
        trimPending();
    else if (pendingStates.size() >= qMax(1, flushBatch))
        flushDelayed();
}

void DataBaseResourceWorker::warnDropped()
{
    ++droppedSinceWarning;
    if (!dropWarning.pass(DropWarningIntervalMs))
        return;
    qWarning() << "ERROR: Обработчик ресурсов не подключен к БД, отброшено состояний УОО:"
               << droppedSinceWarning;
    droppedSinceWarning = 0;
}

void DataBaseResourceWorker::warnRetained(const QString &error)
{
    // A lock can last for many flushes; one line per quiet interval is enough.
    if (!retainWarning.pass(DropWarningIntervalMs))
        return;
    qWarning() << "SQL error in saveUooState: " << error;
}

void DataBaseResourceWorker::retain(const QString &error)
{
    writesFailing = true;
    warnRetained(error);
    trimPending();
}

void DataBaseResourceWorker::trimPending()
{
    const int excess = pendingStates.size() - qMax(1, maxPending);
    if (excess <= 0)
        return;
    pendingStates.erase(pendingStates.begin(), pendingStates.begin() + excess);
    overflowSinceWarning += excess;
    lostSinceStored += excess;
    if (!overflowWarning.pass(DropWarningIntervalMs))
        return;
    qCritical() << "ERROR: Очередь состояний УОО переполнена, отброшено состояний:"
                << overflowSinceWarning;
    overflowSinceWarning = 0;
}

void DataBaseResourceWorker::reportLost()
{
    if (lostSinceStored == 0)
        return;
    KelLogMessage record;
    record.time = kelUnixTime();
    record.remark = QStringLiteral("Потеряно состояний УОО из-за ошибки записи в БД ресурсов: %1")
                        .arg(lostSinceStored);
    if (controller)
        QMetaObject::invokeMethod(controller, "putLogMessage", Qt::AutoConnection,
                                  Q_ARG(KelLogMessage, record));
    lostSinceStored = 0;
    overflowSinceWarning = 0;
    overflowWarning.reset();
}

void DataBaseResourceWorker::flushDelayed()
{
    if (!db.isOpen() || pendingStates.isEmpty())
        return;

    if (!db.transaction()) {
        // Nothing was tried: the batch waits for the next flush.
        retain(db.lastError().text());
        return;
    }
    bool ok = true;
    bool keep = false;
    QSqlError error;
    for (int i = 0; i < pendingStates.size(); ++i) {
        const KelUooState &state = pendingStates.at(i);
        // The column holds the flag as text; the resource operations
        // compare with "true".
        updateQuery.bindValue(QStringLiteral(":enabled"),
                              state.enabled ? QStringLiteral("true") : QStringLiteral("false"));
        updateQuery.bindValue(QStringLiteral(":flags"), qint32(state.flags));
        updateQuery.bindValue(QStringLiteral(":unum"), int(state.uniqueNumber));
        updateQuery.bindValue(QStringLiteral(":code"), uint(state.code));
        updateQuery.bindValue(QStringLiteral(":version"), uint(state.version));
        if (!updateQuery.exec()) {
            ok = false;
            error = updateQuery.lastError();
            // A database that refuses writes as a whole will take the same
            // batch later; a state that fails on its own never will.
            keep = updatePrepared && JournalSql::isStorageFailure(error);
            break;
        }
    }
    updateQuery.finish();

    // A batch is confirmed only once it is durable; otherwise the guard
    // logic would believe flags are stored that are not.
    if (ok && !db.commit()) {
        ok = false;
        keep = true;
        error = db.lastError();
    }
    if (!ok) {
        db.rollback();
        if (keep) {
            retain(error.text());
            return;
        }
        qWarning() << "SQL error in saveUooState: " << error.text();
        pendingStates.clear();
        return;
    }
    if (confirmationTarget) {
        QMetaObject::invokeMethod(confirmationTarget, "updateUooState", Qt::AutoConnection,
                                  Q_ARG(QList<KelUooState>, pendingStates));
    }
    pendingStates.clear();
    writesFailing = false;
    retainWarning.reset();
    reportLost();
}
