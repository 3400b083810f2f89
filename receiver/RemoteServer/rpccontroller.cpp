/*
 * Serves remote administration over a KelRPCPeer. start() creates the peer, connects its
 * connection signals, binds each named call to a slot and listens on an address taken from the
 * command line, a bindhost.txt file or the defaults. Each call slot checks the caller through the
 * controller's RpcAuthManager: the caller must be connected, logged in or holding a permission
 * code. A caller that fails the check is logged and queued for disconnection; one that passes gets
 * a named result call through reply(). Queued disconnections run on a later event-loop turn in
 * disconnectImpl(), and stop() destroys the peer and clears the auth manager's client table.
 */
#include "rpccontroller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSet>
#include <QTimer>

#include "app/startup.h"
#include "core/controller.h"
#include "kelrpcpeer.h"
#include "rpcauthmanager.h"
#include "rpctext.h"

namespace {

// Builds a one- or two-element argument list: an invalid b, the default, is left out, so argsOf(x)
// gives {x} and argsOf(x, y) gives {x, y}.
QVariantList argsOf(const QVariant &a, const QVariant &b = QVariant())
{
    QVariantList list{a};
    if (b.isValid())
        list.append(b);
    return list;
}

} // namespace

// m_controller is a QPointer, so it reads as null once the controller is destroyed; auth() and
// every slot test for that. m_arguments starts as the program's own command line.
RpcController::RpcController(QObject *parent)
    : QObject(parent)
    , m_controller(Controller::instance())
    , m_arguments(QCoreApplication::arguments())
{
}

RpcController::~RpcController()
{
    // Tears down the peer and clears the client table; does nothing if start() never ran or stop()
    // already did.
    stop();
}

quint16 RpcController::serverPort() const
{
    // Also 0 after a failed listen, because the peer stays alive in that case.
    return m_peer && m_peer->isListening() ? m_peer->serverPort() : 0;
}

RpcAuthManager *RpcController::auth() const
{
    // Null when the controller is gone, so every caller checks the result before using it.
    return m_controller ? m_controller->rpcAuthManager : nullptr;
}

void RpcController::start()
{
    // A second start() does nothing while a peer exists, even one whose listen failed; stop() must
    // run first before a retry can take effect.
    if (m_peer)
        return;
    m_peer = std::make_unique<KelRPCPeer>();
    KelRPCPeer *peer = m_peer.get();
    connect(peer, &KelRPCPeer::clientConnected, this, &RpcController::rpcClientConnected);
    connect(peer, &KelRPCPeer::clientDisconnected, this, &RpcController::rpcClientDisconnected);
    connect(peer, &KelRPCPeer::serverError, this, &RpcController::rpcError);

    // SLOT signatures are strings matched at run time, so a change to a slot's parameter list must
    // be repeated here exactly, or the call will not reach the slot.
    peer->attachSlot(QStringLiteral("LOGIN"), this, SLOT(rpcLogin(quint64,KelRpcCredentials)));
    peer->attachSlot(QStringLiteral("RPC_GET_CLIENTS_FROM_DB"), this, SLOT(rpcGetClientList(quint64)));
    peer->attachSlot(QStringLiteral("RPC_CLIENT_OPERATION"), this,
                     SLOT(rpcClientOperation(quint64,QString,KelRpcClient,QString)));
    peer->attachSlot(QStringLiteral("RPC_LOAD_UOOSTATE_REQUEST"), this, SLOT(rpcGetUooTrackList(quint64)));
    peer->attachSlot(QStringLiteral("RPC_KTC_UOO_OPERATION"), this,
                     SLOT(rpcUooOperation(quint64,QString,UooDescriptor)));
    peer->attachSlot(QStringLiteral("RPC_LOAD_PARAMSSTATE_REQUEST"), this,
                     SLOT(rpcGetUooParamsDesc(quint64,quint32)));
    peer->attachSlot(QStringLiteral("RPC_UOO_PARAMS_OPERATION"), this,
                     SLOT(rpcUooParamsOperation(quint64,QString,quint32,UooRParamsDesc)));

    QHostAddress address(QHostAddress::Any);
    // The controller's port is the default, and 45432 is used only when there is no controller;
    // readBindHost may replace either.
    int port = m_controller ? m_controller->rpcPort : 45432;
    readBindHost(&address, &port);
    // A bind text that is no address literal gives a null address: listening
    // on every address instead would not be what the operator asked for.
    const bool ok = !address.isNull() && port > 0 && port <= 65535
                    && peer->listen(address, quint16(port));
    if (ok)
        qDebug().noquote() << QStringLiteral("Сервер администрирования запущен на %1:%2")
                                  .arg(address.toString()).arg(port);
    else
        qDebug().noquote() << QStringLiteral("ОШИБКА ЗАПУСКА сервера администрирования на %1:%2")
                                  .arg(address.toString()).arg(port);
}

void RpcController::readBindHost(QHostAddress *address, int *port) const
{
    // The command-line value wins; bindhost.txt, relative to the working directory, is read only
    // when the command line gives nothing.
    QString text = Startup::bindArgument(m_arguments);
    if (text.isEmpty()) {
        QFile file(QStringLiteral("bindhost.txt"));
        if (file.exists() && file.open(QIODevice::ReadOnly))
            text = QString::fromLocal8Bit(file.readAll()).trimmed();
    }
    // With no text, both address and port keep the values the caller passed in.
    if (text.isEmpty())
        return;
    if (!text.contains(QLatin1Char(':'))) {
        *address = QHostAddress(text);
        return;
    }
    // Only the first two pieces are used: "host:80:x" gives host and 80, and "host:" leaves the
    // port as it was, because toInt fails on the empty piece.
    const QStringList pieces = text.split(QLatin1Char(':'));
    *address = QHostAddress(pieces.at(0));
    bool ok = false;
    // For example, "host:70000" parses but is out of range, so the port stays unchanged.
    const int p = pieces.at(1).toInt(&ok);
    // Out of range counts as no number: a wrapped port would be a surprise.
    if (ok && p > 0 && p <= 65535)
        *port = p;
}

void RpcController::stop()
{
    if (!m_peer)
        return;
    qDebug() << "Остановка сервера администрирования";
    // Clients are dropped before listening stops and the peer is destroyed; the auth table is
    // cleared last so that no stale client ids survive a restart.
    m_peer->disconnectAll();
    m_peer->stopListening();
    m_peer.reset();
    if (RpcAuthManager *a = auth())
        a->clear();
}

void RpcController::rpcForwardMany(QList<quint64> ids, QString name, QVariant p1, QVariant p2,
                                   QVariant p3, QVariant p4, QVariant p5, QVariant p6,
                                   QVariant p7, QVariant p8)
{
    // Pushed calls sent while the server is stopped are silently dropped.
    if (!m_peer)
        return;
    m_peer->call(ids, name, p1, p2, p3, p4, p5, p6, p7, p8);
}

void RpcController::disconnectClient(quint64 id)
{
    // Duplicate ids are queued once; each call still starts its own timer, and any timer that
    // finds the queue already drained does nothing.
    if (!m_pendingDisconnections.contains(id))
        m_pendingDisconnections.append(id);
    // Deferred to the event loop, so the connection is not torn down inside the slot that is
    // handling the call from that same connection.
    QTimer::singleShot(1, this, &RpcController::disconnectImpl);
}

void RpcController::disconnectImpl()
{
    if (!m_peer)
        return;
    // Drains the whole queue; an id whose client already left was taken out by
    // rpcClientDisconnected.
    while (!m_pendingDisconnections.isEmpty())
        m_peer->disconnectClient(m_pendingDisconnections.takeFirst());
}

void RpcController::rpcError(QAbstractSocket::SocketError error)
{
    qWarning() << "[RpcServer] Ошибка удаленного подключения АРМ: " << error;
}

void RpcController::rpcClientConnected(quint64 id)
{
    qDebug() << "[RpcServer] Новое подключение клиентского модуля (АРМ): ID=" << id;
    RpcAuthManager *a = auth();
    if (!a)
        return;
    a->addClient(id);
    const QList<quint64> waiting = a->getClientsNotLoggedIn();
    // Drops the first entries of the not-logged-in list until at most MaxClientsNotLoggedIn
    // remain: with 70 waiting, i runs from 0 to 5 and six clients are dropped. These drops happen
    // at once, not through the deferred queue.
    for (int i = 0; i + MaxClientsNotLoggedIn < waiting.size() && m_peer; ++i) {
        qWarning() << "[RpcServer] Слишком много подключений без входа, отключен клиент ID="
                   << waiting.at(i);
        m_peer->disconnectClient(waiting.at(i));
    }
}

void RpcController::rpcClientDisconnected(quint64 id)
{
    qDebug() << "[RpcServer] Отключение клиентского модуля (АРМ): ID=" << id;
    if (RpcAuthManager *a = auth())
        a->removeClient(id);
    // Removes the id so that a pending disconnectImpl does not act on a client that is already
    // gone.
    m_pendingDisconnections.removeOne(id);
}

void RpcController::reply(quint64 id, const QString &name, const QVariantList &args)
{
    if (m_peer)
        m_peer->call(id, name, args);
}

void RpcController::refuse(quint64 id, const QString &operation)
{
    // The operation name comes from the client, so it is escaped before it is logged.
    qWarning().noquote() << "Неодостаточно прав пользователя для выполнения операции"
                         << RpcText::forLog(operation) << "; ClientID=" << id;
    disconnectClient(id);
}

// ---------------------------------------------------------------- login

void RpcController::forgetStaleLogins(quint32 now)
{
    // Pruning starts only once more than MaxRememberedLogins names are stored. The difference is
    // taken in quint32, so a wrapped tick still gives the elapsed count: last 4294967000 and now
    // 200 give 496.
    if (m_lastLoginAttempt.size() <= MaxRememberedLogins)
        return;
    // Only the last second matters to the pacing; older names go, and with
    // them their counts, so that a stream of made-up names cannot fill memory.
    for (auto it = m_lastLoginAttempt.begin(); it != m_lastLoginAttempt.end();) {
        if (quint32(now - it.value()) > 999) {
            m_failedLogins.remove(it.key());
            it = m_lastLoginAttempt.erase(it);
        } else {
            ++it;
        }
    }
}

void RpcController::rpcLogin(quint64 id, KelRpcCredentials credentials)
{
    RpcAuthManager *a = auth();
    if (!a || !a->isConnected(id)) {
        qWarning() << "[RpcServer] Попытка логина для неподключенного клиента с id = " << id;
        return;
    }
    const QString name = credentials.login;
    const QString logged = RpcText::forLog(name);
    const quint32 now = tickCount();
    // A name never tried before passes, whatever the tick: the clock's origin
    // may be only moments ago.
    const auto last = m_lastLoginAttempt.constFind(name);
    // Any attempt on a name within 999 ticks of its previous one disconnects the client without a
    // reply; this applies after a success too, not only after failures.
    if (last != m_lastLoginAttempt.constEnd() && quint32(now - last.value()) <= 999) {
        qWarning().noquote() << "Нарушен временной интервал попыток логина для клиента " << logged
                             << ", клиент будет отключен.";
        disconnectClient(id);
        return;
    }

    if (!a->login(id, credentials)) {
        // The failure count is kept per name across connections and is reset only by a success,
        // the fourth failure or pruning. Failures one to three answer LOGIN_FAILED with an empty
        // rights list; the fourth disconnects the client.
        const int failed = ++m_failedLogins[name];
        // The stamp is taken after the check, so the pacing interval counts from the end of this
        // attempt.
        m_lastLoginAttempt[name] = tickCount();
        if (failed > 3) {
            m_failedLogins.remove(name);
            qWarning().noquote() << "Превышен лимит попыток логина для клиента " << logged
                                 << ", клиент будет отключен.";
            disconnectClient(id);
        } else {
            reply(id, QStringLiteral("LOGIN_RESULT"),
                  argsOf(QStringLiteral("LOGIN_FAILED"), QVariant::fromValue(QList<quint8>())));
        }
        forgetStaleLogins(now);
        return;
    }
    m_lastLoginAttempt[name] = tickCount();
    m_failedLogins.remove(name);
    reply(id, QStringLiteral("LOGIN_RESULT"),
          argsOf(QStringLiteral("LOGIN_OK"), QVariant::fromValue(a->getPermissions(id))));
    forgetStaleLogins(now);
}

// ---------------------------------------------------------------- accounts

void RpcController::rpcGetClientList(quint64 id)
{
    RpcAuthManager *a = auth();
    // Listing the accounts needs PermClients, not just a login.
    if (!a || !a->hasPermission(id, PermClients)) {
        qWarning().noquote() << "Неодостаточно прав пользователя для выполнения операции "
                                "RPC_GET_CLIENT_LIST; ClientID="
                             << id;
        disconnectClient(id);
        return;
    }
    reply(id, QStringLiteral("RPC_CLIENTS_LIST"), argsOf(QVariant::fromValue(a->getClientsFromDb())));
}

bool RpcController::mayGrant(quint64 id, const QList<quint8> &granted) const
{
    RpcAuthManager *a = auth();
    if (!a)
        return false;
    const QList<quint8> own = a->getPermissions(id);
    // A PermAll holder may grant anything; otherwise each code must already be held. An empty list
    // always passes, and a missing auth manager always fails.
    if (own.contains(PermAll))
        return true;
    for (quint8 code : granted) {
        if (!own.contains(code))
            return false;
    }
    return true;
}

bool RpcController::isLastHolderOfAll(const QString &login) const
{
    RpcAuthManager *a = auth();
    if (!a)
        return false;
    // Logins, not rows: one login may stand in several rows.
    QSet<QString> holders;
    for (const KelRpcClient &row : a->getClientsFromDb()) {
        if (row.permissions.contains(PermAll))
            holders.insert(row.login);
    }
    // True only when exactly one distinct login holds PermAll and it is this login; false when no
    // login holds it.
    return holders.size() == 1 && holders.contains(login);
}

void RpcController::rpcClientOperation(quint64 id, QString operation, KelRpcClient account,
                                       QString password)
{
    RpcAuthManager *a = auth();
    if (!a || !m_controller || !a->hasPermission(id, PermClients)) {
        refuse(id, operation);
        return;
    }
    Controller *c = m_controller;
    const QString caller = RpcText::forLog(a->getLogin(id));
    // Picks the audit code from the rights in the request, not the stored ones: 104 or 101 for an
    // add, 106 or 103 for a delete.
    const bool remoteFirmware = account.permissions.contains(PermRemoteFirmware);
    QString result = QStringLiteral("INVALID_OPERATION");
    int audit = 0;
    const QString ok = QStringLiteral("OK");
    const QString failed = QStringLiteral("FAILED");
    const QString refusedRights = QStringLiteral("[RpcServer] Клиент ID= %1 (%2): операция %3 над учетной записью %4 отклонена: %5");
    auto refusedBy = [&](const QString &why) {
        qWarning().noquote() << refusedRights.arg(id).arg(caller, RpcText::forLog(operation),
                                                      RpcText::forLog(account.login), why);
        // The client receives only "FAILED"; the reason goes to the log alone.
        return failed;
    };

    // The codes the named account holds now (all its rows), for the rule
    // that an account changes or deletes only accounts within its own rights.
    QList<quint8> current;
    // Filled only for a delete or a modify; for an add it stays empty.
    if (operation == QLatin1String("RPC_DEL_CLIENT") || operation == QLatin1String("RPC_MODIFY_CLIENT"))
        a->accountCodes(account.login, &current);
    const QString beyondRights = QStringLiteral("учетная запись с правами, которых нет у клиента");

    // An empty login is rejected before the operation is looked at, so an unknown operation on it
    // also gives INVALID_LOGIN_NAME; with a login set, an unknown operation gives
    // INVALID_OPERATION.
    if (account.login.isEmpty()) {
        result = QStringLiteral("INVALID_LOGIN_NAME");
    } else if (operation == QLatin1String("RPC_ADD_NEW_CLIENT")) {
        if (c->rpcUserExists(account.login))
            result = QStringLiteral("USER_ALREADY_EXISTS");
        else if (password.isEmpty())
            result = QStringLiteral("INVALID_P3_SIZE");
        else if (!mayGrant(id, account.permissions))
            result = refusedBy(QStringLiteral("права, которых нет у клиента"));
        else if (c->addNewRpcUser(account.login, password, account.permissions, account.fullname))
            result = ok, audit = remoteFirmware ? 104 : 101;
        else
            result = failed;
    } else if (operation == QLatin1String("RPC_DEL_CLIENT")) {
        if (!c->rpcUserExists(account.login))
            result = QStringLiteral("USER_NOT_FOUND");
        else if (!mayGrant(id, current))
            result = refusedBy(beyondRights);
        else if (isLastHolderOfAll(account.login))
            result = refusedBy(QStringLiteral("последняя учетная запись со всеми правами"));
        else if (!c->delRpcUser(account.login))
            result = failed;
        else {
            result = ok, audit = remoteFirmware ? 106 : 103;
            // Its sessions, the caller's own among them, can do nothing more.
            a->endSessionsOf(account.login);
        }
    } else if (operation == QLatin1String("RPC_MODIFY_CLIENT")) {
        // The codes being added: current {1,2} and requested {2,5} give {5}. The caller must then
        // hold 1, 2 and 5; dropping codes needs no further check.
        QList<quint8> granted;
        for (quint8 code : account.permissions) {
            if (!current.contains(code))
                granted.append(code);
        }
        if (!c->rpcUserExists(account.login))
            result = QStringLiteral("USER_NOT_FOUND");
        else if (!mayGrant(id, current))
            result = refusedBy(beyondRights);
        else if (!mayGrant(id, granted))
            result = refusedBy(QStringLiteral("права, которых нет у клиента"));
        else if (!account.permissions.contains(PermAll) && isLastHolderOfAll(account.login))
            result = refusedBy(QStringLiteral("последняя учетная запись со всеми правами"));
        else if (c->modifyRpcUser(account.login, account.permissions))
            result = ok, audit = 102;
        else
            result = failed;
    }

    // Only successful operations reach the audit log, and every success path sets an audit code.
    if (result == ok)
        c->sendToLog(caller, account.login, audit, QString());
    reply(id, QStringLiteral("RPC_CLIENT_OPERATION_RESULT"), argsOf(result));
}

// ---------------------------------------------------------------- devices

void RpcController::rpcGetUooTrackList(quint64 id)
{
    RpcAuthManager *a = auth();
    // Reading device states needs only a login, while changing them needs PermUoo.
    if (!a || !m_controller || !a->isLoggedIn(id)) {
        refuse(id, QStringLiteral("RPC_LOAD_UOOSTATE_REQUEST"));
        return;
    }
    reply(id, QStringLiteral("RPC_LOAD_UOOSTATE_RESULT"),
          argsOf(QVariant::fromValue(m_controller->getUooDescriptors())));
}

void RpcController::rpcUooOperation(quint64 id, QString operation, UooDescriptor device)
{
    RpcAuthManager *a = auth();
    if (!a || !m_controller || !a->hasPermission(id, PermUoo)) {
        refuse(id, operation);
        return;
    }
    const quint32 code = quint32(device.code);
    // arg fills the lowest-numbered marker, which is %2 here, with the code.
    const QString remark = tr("Код УОО: %2").arg(code);
    QString result = QStringLiteral("INVALID_OPERATION");
    if (operation == QLatin1String("RPC_CHANGE_UOO_GUARD_STATE")) {
        if (!m_controller->uooExists(code)) {
            result = QStringLiteral("TESTING_UOO_NOT_FOUND");
        } else if (m_controller->changeUooGuardState(code)) {
            result = QStringLiteral("OK");
            m_controller->sendToLog(RpcText::forLog(a->getLogin(id)), QString(), 110, remark);
        } else {
            result = QStringLiteral("UOO_IS_BUSY");
        }
    }
    reply(id, QStringLiteral("RPC_KTC_UOO_OPERATION_RESULT"), argsOf(result));
}

void RpcController::rpcGetUooParamsDesc(quint64 id, quint32 code)
{
    RpcAuthManager *a = auth();
    if (!a || !m_controller || !a->isLoggedIn(id)) {
        refuse(id, QStringLiteral("RPC_LOAD_PARAMSSTATE_REQUEST"));
        return;
    }
    // The parameters are returned for any code, with no existence check.
    reply(id, QStringLiteral("RPC_LOAD_PARAMSSTATE_RESULT"),
          argsOf(QVariant::fromValue(m_controller->uooRemoteParams(code))));
}

void RpcController::rpcUooParamsOperation(quint64 id, QString operation, quint32 code,
                                          UooRParamsDesc params)
{
    RpcAuthManager *a = auth();
    if (!a || !m_controller || !a->hasPermission(id, PermUoo)) {
        refuse(id, operation);
        return;
    }
    QString result = QStringLiteral("INVALID_OPERATION");
    // Any other operation name answers INVALID_OPERATION; no outcome of this call is audited.
    const bool sendNew = operation == QLatin1String("RPC_UOO_PARAMS_OPERATION_SND_NEW");
    const bool cancel = operation == QLatin1String("RPC_UOO_PARAMS_OPERATION_SND_CANCEL");
    if (sendNew || cancel) {
        if (!m_controller->uooExists(code))
            result = QStringLiteral("TESTING_UOO_NOT_FOUND");
        else if (sendNew ? m_controller->sendNewUooParams(code, params)
                         : m_controller->cancelUooParams(code))
            result = QStringLiteral("OK");
        else
            result = QStringLiteral("UOO_IS_BUSY");
    }
    reply(id, QStringLiteral("RPC_UOO_PARAMS_OPERATION_RESULT"), argsOf(result));
}
