// Controller: operations on the resource database: objects, keys, accounts, journal clearing, backup.

#include "controller.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

#include "guard/uoo.h"
#include "journal/archiveworker.h"
#include "journal/baselogmodel.h"
#include "threaded/meianserverworker.h"
#include "guardcaches.h"
#include "resourcebackup.h"
#include "resourcetransaction.h"
#include "rpcpassworddigest.h"
#include "staffkeys.h"
#include "controller_p.h"

namespace {

// The staff keys' pseudo object number is kept out of the objects table:
// an object under it would take the staff keys for its own.
bool refuseStaffCard(quint32 card, const char *operation)
{
    // Returns true, meaning refuse, only for StaffKeys::Card, and logs the operation name first;
    // every other card passes.
    if (card != StaffKeys::Card)
        return false;
    qWarning().noquote() << QStringLiteral("%1: код объекта %2 зарезервирован для ключей ГБР и технического персонала")
                                .arg(QLatin1String(operation))
                                .arg(card);
    return true;
}

// Packs each permission into one byte, e.g. {127} becomes the single byte 0x7F.
QByteArray permissionBytes(const QList<quint8> &permissions)
{
    QByteArray bytes;
    bytes.reserve(permissions.size());
    for (quint8 p : permissions)
        bytes.append(char(p));
    return bytes;
}

} // namespace

// ------------------------------------------------------ resource database
//
// Every value from a user, a card file or a remote client reaches SQL only
// as a bound parameter. Operations of several statements run as one
// savepoint; the guard layer's caches follow only after it was committed.

bool Controller::addNewObject(quint32 card, QString name, int objtype)
{
    // Because card is the primary key, a card that is already present makes the INSERT fail, and
    // the method returns false.
    if (refuseStaffCard(card, "addNewObject"))
        return false;
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO objects (card, name, objtype) VALUES (?, ?, ?)"));
    query.addBindValue(uint(card));
    query.addBindValue(name);
    query.addBindValue(objtype);
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in addNewObject with card= " << card << " error: "
                             << query.lastError().text();
        return false;
    }
    return true;
}

// Returns true if any row has that card. A failing query also reads as absent.
bool Controller::objectAlreadyExists(quint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT name FROM objects WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in objectAlreadyExists within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next();
}

// Succeeds even when no row has the card, because an UPDATE that touches zero rows is not an
// error.
bool Controller::updateObjectName(quint32 card, QString name)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE objects SET name=:new_name WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    query.bindValue(QStringLiteral(":new_name"), name);
    if (!query.exec()) {
        qWarning().noquote() << "SQL error in updateObjectName: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::updateObjectCode(quint32 oldCard, quint32 newCard)
{
    // Only the target card is checked against the reserved staff number.
    if (refuseStaffCard(newCard, "updateObjectCode"))
        return false;
    struct Step {
        QString statement;
        const char *error;
    };
    // The four statements run in this order under one savepoint. The keys statement is limited by
    // objectKeysOnly, so staff keys stored under the old card keep it.
    const Step steps[] = {
        {QStringLiteral("UPDATE objects SET card=:new_card WHERE card=:old_card"), "SQL error in updateObjectCode: "},
        {QStringLiteral("UPDATE uoo SET card=:new_card WHERE card=:old_card"),
         "SQL error in updateObjectCode (update UOO): "},
        {QStringLiteral("UPDATE keys SET card=:new_card WHERE card=:old_card AND ") + StaffKeys::objectKeysOnly(),
         "SQL error in updateObjectCode (update Keys): "},
        {QStringLiteral("UPDATE sms SET card=:new_card WHERE card=:old_card"), "SQL error in updating sms table: "},
    };

    // All four tables change together or not at all: a half-renumbered
    // object would lose its devices, keys or recipients.
    ResourceTransaction transaction(resourceDb, QStringLiteral("update_object_code"));
    // Savepoint errors are logged with the first step's text.
    if (!transaction.isActive()) {
        qWarning().noquote() << steps[0].error << transaction.errorText();
        return false;
    }
    for (const Step &step : steps) {
        QSqlQuery query(resourceDb);
        query.prepare(step.statement);
        query.bindValue(QStringLiteral(":new_card"), uint(newCard));
        query.bindValue(QStringLiteral(":old_card"), uint(oldCard));
        if (!query.exec()) {
            qWarning().noquote() << step.error << query.lastError().text();
            // This return happens before commit; per the savepoint above, none of the four tables
            // keeps a change.
            return false;
        }
    }
    if (!transaction.commit()) {
        qWarning().noquote() << steps[0].error << transaction.errorText();
        return false;
    }
    // The caches follow only a committed renumbering.
    if (guardCaches) {
        guardCaches->updateUooCard(oldCard, newCard);
        guardCaches->updateKeysCard(oldCard, newCard);
    }
    return true;
}

bool Controller::objectHasEnabledUoo(quint32 card)
{
    QSqlQuery query(resourceDb);
    // Counts rows whose enabled column equals the text 'true'. A failing query reads as no enabled
    // device.
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM uoo WHERE card=:card AND enabled='true'"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in objectHasEnabledUoo within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next() && query.value(0).toInt() > 0;
}

// A failing query returns an empty list, which looks the same as a database with no objects.
QList<quint32> Controller::getAllCards()
{
    QList<quint32> cards;
    QSqlQuery query(resourceDb);
    if (!query.exec(QStringLiteral("SELECT card FROM objects")))
        return cards;
    while (query.next())
        cards.append(query.value(0).toUInt());
    return cards;
}

// column 1 selects place, and any other value selects code; e.g. getUooFromCard(5, 0) returns the
// codes of card 5's devices.
QList<quint32> Controller::getUooFromCard(quint32 card, int column)
{
    QList<quint32> values;
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT code, place FROM uoo WHERE card=:card"));
    query.bindValue(QStringLiteral(":card"), uint(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL error in selectCard: " << query.lastError().text();
        return values;
    }
    const int index = column == 1 ? 1 : 0;
    while (query.next())
        values.append(query.value(index).toUInt());
    return values;
}

bool Controller::removeObject(quint32 card)
{
    // The panel link of the object goes whatever happens to the rows.
    if (QObject *panels = meianWorker ? meianWorker : panelWorkerObject)
        QMetaObject::invokeMethod(panels, "removeClient", Qt::AutoConnection, Q_ARG(quint32, card));

    // The deletions below share this savepoint; any early return happens before commit, so the
    // rows stay.
    ResourceTransaction transaction(resourceDb, QStringLiteral("remove_object"));
    if (!transaction.isActive()) {
        qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                             << transaction.errorText();
        return false;
    }
    {
        QSqlQuery query(resourceDb);
        query.prepare(QStringLiteral("DELETE FROM objects WHERE card=:card"));
        query.bindValue(QStringLiteral(":card"), uint(card));
        if (!query.exec()) {
            qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                                 << query.lastError().text();
            return false;
        }
    }
    // The codes are read after the object row is gone but before the uoo rows are deleted, inside
    // the same savepoint. If this query fails, the list is empty and the caches remove no device.
    const QList<quint32> codes = getUooFromCard(card, 0);
    struct Step {
        QString statement;
        const char *error;
    };
    // objectKeysOnly keeps staff keys that share the card; uoo and sms rows for the card are
    // deleted outright.
    const Step steps[] = {
        {QStringLiteral("DELETE FROM uoo WHERE card=?"), "SQL Error при удалении УОО объекта: "},
        {QStringLiteral("DELETE FROM keys WHERE card=? AND ") + StaffKeys::objectKeysOnly(),
         "SQL error on deleting from keys table: "},
        {QStringLiteral("DELETE FROM sms WHERE card=?"), "SQL error on deleting from sms table: "},
    };
    for (const Step &step : steps) {
        QSqlQuery query(resourceDb);
        query.prepare(step.statement);
        query.addBindValue(uint(card));
        if (!query.exec()) {
            qWarning().noquote() << step.error << query.lastError().text();
            return false;
        }
    }
    if (!transaction.commit()) {
        qWarning().noquote() << "SQL Error in removeObject with card= " << card << " error: "
                             << transaction.errorText();
        return false;
    }
    if (guardCaches) {
        // The rows are gone already; removeUoo drops each device from the
        // guard layer and tells the remote clients.
        for (quint32 code : codes)
            guardCaches->removeUoo(code);
        guardCaches->removeObject(card);
    }
    return true;
}

// The device map is stored in the uoo column. lastInsertId gives the new row id, which the cache
// needs to address the key later.
bool Controller::addNewKeyUser(quint32 card, quint32 uid, qulonglong key, QByteArray map,
                               quint8 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO keys (card, uoo, key, uid, groupid) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(uint(card));
    query.addBindValue(map);
    query.addBindValue(key);
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при добавлении нового ключа: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->addNewKeyUser(query.lastInsertId().toInt(), card, uid, key, map, groupid);
    return true;
}

// Rewrites every field of the row with this id, then mirrors the same values into the cache.
bool Controller::updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map,
                               quint8 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE keys SET card = ?, uoo=?, key=?, uid=?, groupid=? WHERE id=?"));
    query.addBindValue(uint(card));
    query.addBindValue(map);
    query.addBindValue(key);
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при обновлении абонента: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->updateKeyUser(id, card, uid, key, map, groupid);
    return true;
}

// Changes only the device map of the key.
bool Controller::updateKeyMap(qint32 id, QByteArray map)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE keys SET uoo=? WHERE id=?"));
    query.addBindValue(map);
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при обновлении абонента: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->updateKeyMap(id, map);
    return true;
}

// The cache drops the key only after the row delete succeeded.
bool Controller::removeKeyUser(qint32 id)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("DELETE FROM keys WHERE id=?"));
    query.addBindValue(int(id));
    if (!query.exec()) {
        qWarning().noquote() << "SQL error при удалении ключа: " << query.lastError().text();
        return false;
    }
    if (guardCaches)
        guardCaches->removeKeyUser(id);
    return true;
}

// Only object keys count, so a staff key with the same uid on the card is not reported.
bool Controller::keyUserExists(quint32 uid, qint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE uid=? AND card=? AND ") + StaffKeys::objectKeysOnly());
    query.addBindValue(uint(uid));
    query.addBindValue(int(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyUserExists within uid = " << uid << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

// Unlike keyUserExists, there is no objectKeysOnly filter, so the match is by uid and group on any
// card.
bool Controller::keyStuffExists(quint32 uid, qint32 groupid)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE uid=? AND groupid=?"));
    query.addBindValue(uint(uid));
    query.addBindValue(int(groupid));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyUserExists within uid = " << uid << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

// Only rows with groupid above 0 count, so groupid 0 rows never match.
bool Controller::keyCodeExistInBase(qulonglong key)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE key=? AND groupid>0"));
    query.addBindValue(key);
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyCodeExistInBase within key = " << key << " error: "
                             << query.lastError().text();
        return false;
    }
    return query.next();
}

bool Controller::keyCodeExistInObject(qulonglong key, qint32 card)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT * FROM keys WHERE key=? AND card=? AND ") + StaffKeys::objectKeysOnly());
    query.addBindValue(key);
    query.addBindValue(int(card));
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error in keyCodeExistInObject within card = " << card
                             << " error: " << query.lastError().text();
        return false;
    }
    return query.next();
}

// A failing query returns an empty list.
QList<QSqlRecord> Controller::getKeysOfCard(quint32 card)
{
    QList<QSqlRecord> records;
    QSqlQuery query(resourceDb);
    // The only statement with a value in its text: a number, never text.
    const QString statement =
        QStringLiteral("SELECT * FROM keys WHERE card=%1 AND %2").arg(card).arg(StaffKeys::objectKeysOnly());
    if (!query.exec(statement))
        return records;
    while (query.next())
        records.append(query.record());
    return records;
}

// A failing query reads as absent, so the method returns false.
bool Controller::rpcUserExists(QString login)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("SELECT login FROM rpc_users WHERE login=:login"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec())
        return false;
    return query.next();
}

// Only the digest from RpcPasswordDigest::make is stored, never the plain password. writesleft and
// lastwrite stay NULL.
bool Controller::addNewRpcUser(QString login, QString pwd, QList<quint8> permissions,
                               QString fullname)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("INSERT INTO rpc_users (login, pwd, permissions, fullname) "
                                 "VALUES (:login, :pwd, :perms, :fullname)"));
    query.bindValue(QStringLiteral(":login"), login);
    query.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(pwd));
    query.bindValue(QStringLiteral(":perms"), permissionBytes(permissions));
    query.bindValue(QStringLiteral(":fullname"), fullname);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR inserting RPC user to DB: " << query.lastError().text();
        return false;
    }
    return true;
}

// Deleting an unknown login still succeeds, because zero rows affected is not an error.
bool Controller::delRpcUser(QString login)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("DELETE FROM rpc_users WHERE login=:login"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR deletting RPC user to DB: " << query.lastError().text();
        return false;
    }
    return true;
}

// Replaces the whole permission set with the packed bytes.
bool Controller::modifyRpcUser(QString login, QList<quint8> permissions)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE rpc_users SET permissions=:perms WHERE login=:login"));
    query.bindValue(QStringLiteral(":perms"), permissionBytes(permissions));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR updating RPC user in DB: " << query.lastError().text();
        return false;
    }
    return true;
}

bool Controller::setRpcUserPassword(QString login, QString pwd)
{
    QSqlQuery query(resourceDb);
    query.prepare(QStringLiteral("UPDATE rpc_users SET pwd=:pwd WHERE login=:login"));
    query.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(pwd));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec()) {
        qDebug().noquote() << "ERROR updating RPC user in DB: " << query.lastError().text();
        return false;
    }
    return true;
}

// Empties the operation journal in one transaction, then updates the view and the archive only if
// the commit held.
bool Controller::clearMainLog()
{
    if (!logDb.transaction()) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << logDb.lastError().text();
        return false;
    }
    QSqlQuery query(logDb);
    if (!query.exec(QStringLiteral("DELETE from operation"))) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << query.lastError().text();
        logDb.rollback();
        return false;
    }
    // Releases the statement before commit so that it no longer holds the database.
    query.finish();
    if (!logDb.commit()) {
        qWarning().noquote() << "SQL Error in clearMainLog, error: " << logDb.lastError().text();
        logDb.rollback();
        return false;
    }
    qDebug() << "Все записи главного журнала успешно удалены";
    // The view follows only a deletion that held.
    if (mainLogModel)
        mainLogModel->setModeldata(QList<KelLogMessage>());
    // VACUUM runs after the commit because SQLite refuses it inside a transaction. Its result is
    // ignored, and the method returns true anyway.
    query.exec(QStringLiteral("VACUUM"));
    // Queued or direct depending on the thread of archiveWorker; the archive is cleared after the
    // journal.
    if (archiveWorker)
        QMetaObject::invokeMethod(archiveWorker, "clearCurrentArchive", Qt::AutoConnection);
    return true;
}

// ----------------------------------------------------------------- backup

bool Controller::backupResourceDB(QString backupPath)
{
    // The backup date comes from kelUnixTime seconds converted to a local date. The source file is
    // the resource database in dataDir.
    const QDate today = QDateTime::fromSecsSinceEpoch(qint64(kelUnixTime())).date();
    return ResourceBackup::run(dataDir + QLatin1Char('/') + ResourceFile, backupPath, dataDir, today);
}

bool Controller::isBackupRunning() const
{
    // Reports the state of m_backup.
    return m_backup.isRunning();
}

void Controller::waitForBackup()
{
    // Blocks the caller until m_backup has finished.
    m_backup.waitForFinished();
}
