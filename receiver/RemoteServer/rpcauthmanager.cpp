/*
 * Keeps one record per connected client and answers login and permission questions by querying
 * `rpc_users` through the Controller's resource database on every call. addClient and removeClient
 * track connections. login fills a client's record and stores in m_sessionRows the rowids its
 * password opened. Every later rights question goes through sessionCodes, which rereads those
 * rows, so a record and its row list are added and removed together. endSessionsOf resets every
 * record of one login at once.
 */
#include "rpcauthmanager.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include "core/controller.h"
#include "core/rpcpassworddigest.h"
#include "rpcrecordtypes.h"

namespace {

// Keeps every byte in stored order, repeats included, unlike addCodes; used only for the account
// list.
QList<quint8> codesOf(const QByteArray &bytes)
{
    QList<quint8> codes;
    for (char b : bytes)
        codes.append(quint8(b));
    return codes;
}

// Adds a row's codes to the union of a login's rows.
void addCodes(const QByteArray &bytes, QList<quint8> *codes)
{
    for (char b : bytes) {
        // The linear contains keeps each code once in first-seen order: rows holding {3,1} and
        // then {1,5} give 3,1,5.
        if (!codes->contains(quint8(b)))
            codes->append(quint8(b));
    }
}

} // namespace

RpcAuthManager::RpcAuthManager(QObject *parent)
    : QObject(parent)
{
    registerRpcRecordTypes();
}

void RpcAuthManager::addClient(quint64 id)
{
    // A new record is not logged in; inserting an id already present replaces its record.
    m_clients.insert(id, KelRpcClient());
}

void RpcAuthManager::removeClient(quint64 id)
{
    m_clients.remove(id);
    // Both maps drop the id, so no row list outlives its record.
    m_sessionRows.remove(id);
}

void RpcAuthManager::clear()
{
    m_clients.clear();
    m_sessionRows.clear();
}

bool RpcAuthManager::isConnected(quint64 id) const
{
    return m_clients.contains(id);
}

bool RpcAuthManager::isLoggedIn(quint64 id) const
{
    // True only when the record says logged in and at least one of its session rows is still in
    // the table under the same login; a null list skips copying the codes.
    return sessionCodes(id, nullptr);
}

bool RpcAuthManager::hasClients() const
{
    return !m_clients.isEmpty();
}

QList<quint64> RpcAuthManager::getClients() const
{
    QList<quint64> ids;
    // The distinct logins of logged-in records are collected first, so the table is read once for
    // all clients rather than once per client.
    QSet<QString> loggedIn;
    for (auto it = m_clients.constBegin(); it != m_clients.constEnd(); ++it) {
        if (it->loggedIn)
            loggedIn.insert(it->login);
    }
    if (loggedIn.isEmpty())
        return ids;
    // One query for every push, not one per client.
    Controller *c = Controller::instance();
    if (!c)
        return ids;
    QSqlQuery query(c->resourceDb);
    // If the table cannot be read, no client is returned and the push reaches nobody.
    if (!query.exec(QStringLiteral("SELECT rowid, login FROM rpc_users")))
        return ids;
    // Maps rowid to login, only for rows whose login belongs to some logged-in client.
    QHash<qint64, QString> rows;
    while (query.next()) {
        const QString login = query.value(1).toString();
        if (loggedIn.contains(login))
            rows.insert(query.value(0).toLongLong(), login);
    }
    for (auto it = m_clients.constBegin(); it != m_clients.constEnd(); ++it) {
        if (!it->loggedIn)
            continue;
        // A client qualifies when any of its session rows still exists under its own login, so a
        // row moved to another login no longer counts. m_clients is a QMap, so ids come out
        // ascending.
        for (qint64 row : m_sessionRows.value(it.key())) {
            if (rows.value(row) == it->login) {
                ids.append(it.key());
                break;
            }
        }
    }
    return ids;
}

QList<quint64> RpcAuthManager::getClientsNotLoggedIn() const
{
    // Ids grow with each connection, so ascending is oldest first.
    QList<quint64> ids;
    for (auto it = m_clients.constBegin(); it != m_clients.constEnd(); ++it) {
        if (!it->loggedIn)
            ids.append(it.key());
    }
    return ids;
}

bool RpcAuthManager::hasPermission(quint64 id, quint8 code) const
{
    QList<quint8> codes;
    if (!sessionCodes(id, &codes))
        return false;
    // PermAll in any of the session's rows grants every code.
    return codes.contains(PermAll) || codes.contains(code);
}

QList<quint8> RpcAuthManager::getPermissions(quint64 id) const
{
    QList<quint8> codes;
    // Stays empty for a client that is not logged in, because sessionCodes writes the list only on
    // success.
    sessionCodes(id, &codes);
    return codes;
}

QString RpcAuthManager::getLogin(quint64 id) const
{
    // An unknown id yields the login of a default-constructed record.
    return m_clients.value(id).login;
}

bool RpcAuthManager::sessionCodes(quint64 id, QList<quint8> *codes) const
{
    const auto it = m_clients.constFind(id);
    if (it == m_clients.constEnd() || !it->loggedIn)
        return false;
    Controller *c = Controller::instance();
    if (!c)
        return false;
    // The rowids saved at login. The query returns the login's rows as they are now, and only rows
    // in this list count.
    const QList<qint64> rows = m_sessionRows.value(id);
    QSqlQuery query(c->resourceDb);
    query.prepare(QStringLiteral("SELECT rowid, permissions FROM rpc_users WHERE login=:login ORDER BY rowid"));
    query.bindValue(QStringLiteral(":login"), it->login);
    if (!query.exec())
        return false;
    // Only the rows the password opened: another row of the login may hold
    // another password and more rights.
    bool found = false;
    QList<quint8> held;
    while (query.next()) {
        if (!rows.contains(query.value(0).toLongLong()))
            continue;
        found = true;
        // Example: the password opened rows 4 and 7. If row 7 is deleted, only row 4's codes count
        // and the session stays logged in. If both rows go, found stays false.
        addCodes(query.value(1).toByteArray(), &held);
    }
    // The caller's list is written only when some row matched.
    if (found && codes)
        *codes = held;
    return found;
}

bool RpcAuthManager::accountCodes(const QString &login, QList<quint8> *codes) const
{
    // Cleared first, so a false return leaves no stale codes in the list.
    codes->clear();
    Controller *c = Controller::instance();
    if (!c)
        return false;
    QSqlQuery query(c->resourceDb);
    query.prepare(QStringLiteral("SELECT permissions FROM rpc_users WHERE login=:login ORDER BY rowid"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec())
        return false;
    bool found = false;
    while (query.next()) {
        // Every row of the login counts here, whatever password it holds.
        found = true;
        addCodes(query.value(0).toByteArray(), codes);
    }
    return found;
}

void RpcAuthManager::endSessionsOf(const QString &login)
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->loggedIn && it->login == login) {
            // Resetting the record instead of removing it keeps the connection known to
            // isConnected and listed by getClientsNotLoggedIn.
            it.value() = KelRpcClient();
            m_sessionRows.remove(it.key());
        }
    }
}

QList<KelRpcClient> RpcAuthManager::getClientsFromDb() const
{
    QList<KelRpcClient> accounts;
    Controller *c = Controller::instance();
    if (!c)
        return accounts;
    QSqlQuery query(c->resourceDb);
    // The password column is not selected, so the records carry none.
    if (!query.exec(QStringLiteral("SELECT login, permissions, fullname, writesleft, lastwrite FROM rpc_users")))
        return accounts;
    while (query.next()) {
        KelRpcClient account;
        account.login = query.value(0).toString();
        account.permissions = codesOf(query.value(1).toByteArray());
        account.fullname = query.value(2).toString();
        account.writesleft = query.value(3).toInt();
        account.lastwrite = query.value(4).toUInt();
        accounts.append(account);
    }
    return accounts;
}

bool RpcAuthManager::login(quint64 id, KelRpcCredentials &credentials)
{
    const auto it = m_clients.find(id);
    if (it == m_clients.end())
        return false;
    // Copies are taken before the password in credentials is emptied, so it is emptied even when
    // the login fails.
    const QString login = credentials.login;
    const QString password = credentials.password;
    credentials.password = QString();

    Controller *c = Controller::instance();
    if (!c)
        return false;
    // Digests are salted: the rows of the login are read and each stored
    // password is checked in turn. The session gets the rows that match,
    // and the descriptive fields of the first of them.
    QSqlQuery query(c->resourceDb);
    query.prepare(QStringLiteral("SELECT rowid, pwd, fullname, writesleft, lastwrite "
                                 "FROM rpc_users WHERE login=:login ORDER BY rowid"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec())
        return false;
    KelRpcClient client;
    QList<qint64> rows;
    QList<qint64> inClear;
    // Each row's stored password is tested in turn. A login whose rows hold different passwords
    // opens only the rows that match.
    while (query.next()) {
        const QString stored = query.value(1).toString();
        if (!RpcPasswordDigest::matches(stored, password))
            continue;
        const qint64 rowid = query.value(0).toLongLong();
        // The descriptive fields come only from the first matching row in rowid order.
        if (rows.isEmpty()) {
            client.login = login;
            client.fullname = query.value(2).toString();
            client.writesleft = query.value(3).toInt();
            client.lastwrite = query.value(4).toUInt();
            client.loggedIn = true;
        }
        rows.append(rowid);
        // Rows whose stored value is not a digest are noted here and rewritten only after the
        // select is finished.
        if (!RpcPasswordDigest::isDigest(stored))
            inClear.append(rowid);
    }
    // Ends the select's result set before updates run on the same database connection.
    query.finish();
    // With no matching row, the client's existing record is left unchanged.
    if (rows.isEmpty())
        return false;
    // Replacing the record discards the fields of any earlier session, and insert replaces the
    // previous row list.
    it.value() = client;
    m_sessionRows.insert(id, rows);
    for (qint64 rowid : inClear) {
        QSqlQuery update(c->resourceDb);
        update.prepare(QStringLiteral("UPDATE rpc_users SET pwd=:pwd WHERE rowid=:rowid"));
        // A digest is made per row from the password just checked. The update's result is not
        // examined, and the login succeeds either way.
        update.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(password));
        update.bindValue(QStringLiteral(":rowid"), rowid);
        update.exec();
    }
    return true;
}
