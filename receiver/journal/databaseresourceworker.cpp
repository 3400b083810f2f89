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
    if (!updateQuery.prepare(QString::fromLatin1(updateSql)))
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
}

void DataBaseResourceWorker::warnDropped()
{
    ++droppedSinceWarning;
    const qint64 now = KelClock::current()->monotonicMs();
    if (lastDropWarningMs >= 0 && now - lastDropWarningMs < DropWarningIntervalMs)
        return;
    qWarning() << "ERROR: Обработчик ресурсов не подключен к БД, отброшено состояний УОО:"
               << droppedSinceWarning;
    droppedSinceWarning = 0;
    lastDropWarningMs = now;
}

void DataBaseResourceWorker::flushDelayed()
{
    if (!db.isOpen() || pendingStates.isEmpty())
        return;

    bool ok = db.transaction();
    QSqlError error = db.lastError();
    for (int i = 0; ok && i < pendingStates.size(); ++i) {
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
            break;
        }
    }
    updateQuery.finish();

    // A batch is confirmed only once it is durable; otherwise the guard
    // logic would believe flags are stored that are not.
    if (ok && !db.commit()) {
        ok = false;
        error = db.lastError();
    }
    if (ok) {
        if (confirmationTarget) {
            QMetaObject::invokeMethod(confirmationTarget, "updateUooState", Qt::AutoConnection,
                                      Q_ARG(QList<KelUooState>, pendingStates));
        }
    } else {
        db.rollback();
        qWarning() << "SQL error in saveUooState: " << error.text();
    }
    pendingStates.clear();
}
