#ifndef RPCAUTHMANAGER_H
#define RPCAUTHMANAGER_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "kelrpcclient.h"
#include "kelrpccredentials.h"

// The remote-administration clients connected now, one record per
// connection, with each client's login state and rights; the login check
// against the accounts table `rpc_users`, the permission test and the
// account list. Accounts themselves live only in the table. GUI thread only;
// the queries use the Controller's resource-database connection.
class RpcAuthManager : public QObject
{
    Q_OBJECT

public:
    explicit RpcAuthManager(QObject *parent = nullptr);

    void addClient(quint64 id);
    void removeClient(quint64 id);
    void clear();

    bool isConnected(quint64 id) const;
    bool isLoggedIn(quint64 id) const;
    // Any client connected, logged in or not.
    bool hasClients() const;
    // The clients that have logged in, ascending: the receivers of pushes.
    QList<quint64> getClients() const;
    // The connected clients that have not logged in, oldest first.
    QList<quint64> getClientsNotLoggedIn() const;
    bool hasPermission(quint64 id, quint8 code) const;
    QList<quint8> getPermissions(quint64 id) const;
    QString getLogin(quint64 id) const;

    // Every account, without its password.
    QList<KelRpcClient> getClientsFromDb() const;

    // Checks the login and password against `rpc_users` (the password with
    // the stored salted digest) and on success records the account's rights
    // for the client. Empties the password in `credentials`. A row still
    // holding a password in clear gets its digest on the first success.
    bool login(quint64 id, KelRpcCredentials &credentials);

private:
    QMap<quint64, KelRpcClient> m_clients;
};

#endif // RPCAUTHMANAGER_H
