#ifndef RPCAUTHMANAGER_H
#define RPCAUTHMANAGER_H

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include "kelrpcclient.h"
#include "kelrpccredentials.h"

// The remote-administration clients connected now, one record per
// connection, with the account each has logged in with; the login check
// against the accounts table `rpc_users`, the permission test and the
// account list. Accounts themselves live only in the table, and a client's
// rights are those its account holds there now: they are read from the table
// at each question, so a changed account acts with its new codes at once and
// a deleted one with none. The login column is not unique (an upgraded
// older table can hold one login in several rows, even with different
// passwords): a session holds the codes of the rows whose password it gave,
// while for the rules on deleting and demoting a login all its rows are one
// account with the union of their codes. GUI thread only; the queries use
// the Controller's resource-database connection.
class RpcAuthManager : public QObject
{
    Q_OBJECT

public:
    explicit RpcAuthManager(QObject *parent = nullptr);

    void addClient(quint64 id);
    void removeClient(quint64 id);
    void clear();

    bool isConnected(quint64 id) const;
    // Logged in with an account that is still in the table.
    bool isLoggedIn(quint64 id) const;
    // Any client connected, logged in or not.
    bool hasClients() const;
    // The clients logged in with an account still in the table, ascending:
    // the receivers of pushes.
    QList<quint64> getClients() const;
    // The connected clients that have not logged in, oldest first.
    QList<quint64> getClientsNotLoggedIn() const;
    // The codes of the session's rows as stored now; none for a client that
    // is not logged in.
    bool hasPermission(quint64 id, quint8 code) const;
    QList<quint8> getPermissions(quint64 id) const;
    QString getLogin(quint64 id) const;

    // The codes of every row of `login`, each once, in stored order; false
    // when the login has no row or the table cannot be read.
    bool accountCodes(const QString &login, QList<quint8> *codes) const;
    // Returns the clients logged in with `login` to the state before login,
    // so that an account made later under the same name gives them nothing.
    void endSessionsOf(const QString &login);

    // Every account, without its password.
    QList<KelRpcClient> getClientsFromDb() const;

    // Checks the login and password against `rpc_users` (the password with
    // the stored salted digest) and on success records the account, and
    // which of its rows the password opens, for the client. Empties the
    // password in `credentials`. A row still holding a password in clear
    // gets its digest on the first success.
    bool login(quint64 id, KelRpcCredentials &credentials);

private:
    // The codes of the session's rows when it is logged in and one of them
    // is still in the table under its login.
    bool sessionCodes(quint64 id, QList<quint8> *codes) const;

    // Records keep no codes: rights are read from the table (see above).
    QMap<quint64, KelRpcClient> m_clients;
    // Per logged-in client, the rowids of the rows its password opened.
    QMap<quint64, QList<qint64>> m_sessionRows;
};

#endif // RPCAUTHMANAGER_H
