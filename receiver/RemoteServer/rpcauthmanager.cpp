#include "rpcauthmanager.h"

#include <QSqlQuery>
#include <QVariant>

#include "core/controller.h"
#include "core/rpcpassworddigest.h"
#include "rpcrecordtypes.h"

namespace {

QList<quint8> codesOf(const QByteArray &bytes)
{
    QList<quint8> codes;
    for (char b : bytes)
        codes.append(quint8(b));
    return codes;
}

} // namespace

RpcAuthManager::RpcAuthManager(QObject *parent)
    : QObject(parent)
{
    registerRpcRecordTypes();
}

void RpcAuthManager::addClient(quint64 id)
{
    m_clients.insert(id, KelRpcClient());
}

void RpcAuthManager::removeClient(quint64 id)
{
    m_clients.remove(id);
}

void RpcAuthManager::clear()
{
    m_clients.clear();
}

bool RpcAuthManager::isConnected(quint64 id) const
{
    return m_clients.contains(id);
}

bool RpcAuthManager::isLoggedIn(quint64 id) const
{
    const auto it = m_clients.constFind(id);
    return it != m_clients.constEnd() && it->loggedIn;
}

bool RpcAuthManager::hasClients() const
{
    return !m_clients.isEmpty();
}

QList<quint64> RpcAuthManager::getClients() const
{
    QList<quint64> ids;
    for (auto it = m_clients.constBegin(); it != m_clients.constEnd(); ++it) {
        if (it->loggedIn)
            ids.append(it.key());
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
    const auto it = m_clients.constFind(id);
    if (it == m_clients.constEnd())
        return false;
    return it->permissions.contains(PermAll) || it->permissions.contains(code);
}

QList<quint8> RpcAuthManager::getPermissions(quint64 id) const
{
    return m_clients.value(id).permissions;
}

QString RpcAuthManager::getLogin(quint64 id) const
{
    return m_clients.value(id).login;
}

QList<KelRpcClient> RpcAuthManager::getClientsFromDb() const
{
    QList<KelRpcClient> accounts;
    Controller *c = Controller::instance();
    if (!c)
        return accounts;
    QSqlQuery query(c->resourceDb);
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
    const QString login = credentials.login;
    const QString password = credentials.password;
    credentials.password = QString();

    Controller *c = Controller::instance();
    if (!c)
        return false;
    // Digests are salted: the rows of the login are read and each stored
    // password is checked in turn; the first that matches supplies the account.
    QSqlQuery query(c->resourceDb);
    query.prepare(QStringLiteral("SELECT rowid, pwd, permissions, fullname, writesleft, lastwrite "
                                 "FROM rpc_users WHERE login=:login"));
    query.bindValue(QStringLiteral(":login"), login);
    if (!query.exec())
        return false;
    while (query.next()) {
        const QString stored = query.value(1).toString();
        if (!RpcPasswordDigest::matches(stored, password))
            continue;
        KelRpcClient &client = it.value();
        client.login = login;
        client.permissions = codesOf(query.value(2).toByteArray());
        client.fullname = query.value(3).toString();
        client.writesleft = query.value(4).toInt();
        client.lastwrite = query.value(5).toUInt();
        client.loggedIn = true;
        if (!RpcPasswordDigest::isDigest(stored)) {
            const qint64 rowid = query.value(0).toLongLong();
            query.finish();
            QSqlQuery update(c->resourceDb);
            update.prepare(QStringLiteral("UPDATE rpc_users SET pwd=:pwd WHERE rowid=:rowid"));
            update.bindValue(QStringLiteral(":pwd"), RpcPasswordDigest::make(password));
            update.bindValue(QStringLiteral(":rowid"), rowid);
            update.exec();
        }
        return true;
    }
    return false;
}
