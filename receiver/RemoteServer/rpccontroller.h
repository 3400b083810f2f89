#ifndef RPCCONTROLLER_H
#define RPCCONTROLLER_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

#include "kelrpcclient.h"
#include "kelrpccredentials.h"
#include "uoodescriptor.h"
#include "uoorparamsdesc.h"

class Controller;
class KelRPCPeer;
class RpcAuthManager;

// The remote-administration server: workstations connect over TCP, log in
// with an account of `rpc_users`, call operations by name within their
// rights and receive pushed changes of device and parameter states. Owns the
// RPC peer while started; keeps RpcAuthManager's client table in step with
// the connections; limits login guessing per login name. GUI thread only.
class RpcController : public QObject
{
    Q_OBJECT

public:
    // Connections that have not logged in yet; beyond this the oldest of
    // them is dropped, so idle connections cannot use up the server.
    static const int MaxClientsNotLoggedIn = 64;
    // Login names remembered for pacing before the stale ones are forgotten.
    static const int MaxRememberedLogins = 4096;

    explicit RpcController(QObject *parent = nullptr);
    ~RpcController() override;

    // The command line the bind address is taken from (the program's own
    // unless a test sets another).
    void setCommandLine(const QStringList &arguments) { m_arguments = arguments; }
    // The port listened on while started, else 0.
    quint16 serverPort() const;

public slots:
    void start();
    void stop();
    void rpcForwardMany(QList<quint64> ids, QString name, QVariant p1 = QVariant(),
                        QVariant p2 = QVariant(), QVariant p3 = QVariant(), QVariant p4 = QVariant(),
                        QVariant p5 = QVariant(), QVariant p6 = QVariant(), QVariant p7 = QVariant(),
                        QVariant p8 = QVariant());
    void disconnectClient(quint64 id);
    void rpcError(QAbstractSocket::SocketError error);
    void rpcClientConnected(quint64 id);
    void rpcClientDisconnected(quint64 id);
    void disconnectImpl();

    void rpcLogin(quint64 id, KelRpcCredentials credentials);
    void rpcGetClientList(quint64 id);
    void rpcClientOperation(quint64 id, QString operation, KelRpcClient account, QString password);
    void rpcGetUooTrackList(quint64 id);
    void rpcGetUooParamsDesc(quint64 id, quint32 code);
    void rpcUooOperation(quint64 id, QString operation, UooDescriptor device);
    void rpcUooParamsOperation(quint64 id, QString operation, quint32 code, UooRParamsDesc params);

private:
    void readBindHost(QHostAddress *address, int *port) const;
    RpcAuthManager *auth() const;
    void reply(quint64 id, const QString &name, const QVariantList &args);
    void refuse(quint64 id, const QString &operation);
    void forgetStaleLogins(quint32 now);
    // The account rules: codes granted must be held by the caller (127 only
    // by a holder of 127), an account is changed or deleted only by a caller
    // holding all its codes, and the last holder of 127 keeps it.
    bool mayGrant(quint64 id, const QList<quint8> &granted) const;
    bool isLastHolderOfAll(const QString &login) const;

    std::unique_ptr<KelRPCPeer> m_peer;
    QPointer<Controller> m_controller;
    QMap<QString, int> m_failedLogins;
    QMap<QString, uint> m_lastLoginAttempt;
    QList<quint64> m_pendingDisconnections;
    QStringList m_arguments;
};

#endif // RPCCONTROLLER_H
