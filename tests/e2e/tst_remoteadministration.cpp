// The real KEL_Receiver program serving remote administration: a
// workstation written from the call format connects to the port of the
// setting RpcPort, logs in with the built-in account and lists the devices;
// an account deleted while its workstation is logged in can do nothing more;
// of one login's rows with different passwords, a password opens its own.
#include <QtTest>

#include "receiverinstallation.h"
#include "resourcefixture.h"
#include "rpcworkstation.h"

// Runs the real program against a prepared resource database and talks to it as one or more
// workstations over the RPC port.
class TestRemoteAdministration : public QObject
{
    Q_OBJECT

private slots:
    void workstationLogsInAndListsDevices();
    void deletedAccountsSessionCanDoNothingMore();
    void passwordOfOneRowOpensOnlyThatRow();

private:
    // Starts the program with one device and the built-in account "adminkel"
    // (password "Station-Pw1"); returns the RPC port, 0 on failure.
    // `accounts`: statements that fill the accounts table instead.
    quint16 startSite(ReceiverInstallation &site, const QStringList &accounts = QStringList());
};

// The resource database is filled inside the inner block, whose scope ends before the settings are
// written and the program is started; each failing step returns 0, so callers report
// site.describe().
quint16 TestRemoteAdministration::startSite(ReceiverInstallation &site, const QStringList &accounts)
{
    if (!site.isValid())
        return 0;
    {
        ResourceFixture db(site.binDir());
        // Device 1001 on card 7 with packed version 0x030201; the device-list test expects these
        // values back.
        if (!db.isValid() || !db.addObject(7, QStringLiteral("Склад"))
            || !db.addUoo(1001, 7, 3, true, 0x100, 77, 0x030201))
            return 0;
        // Without statements the program makes the accounts table, and with
        // it the built-in account.
        if (accounts.isEmpty() && !db.exec(QStringLiteral("DROP TABLE rpc_users")))
            return 0;
        for (const QString &statement : accounts) {
            if (!db.exec(statement))
                return 0;
        }
    }
    const quint16 rpcPort = ReceiverInstallation::freePort();
    site.writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Network/RpcPort"), rpcPort},
        {QStringLiteral("Network/RpcAdminPassword"), QStringLiteral("Station-Pw1")},
    }));
    if (!site.start() || !site.waitRunning()
        || !site.waitForLog(QStringLiteral("Сервер администрирования запущен на 0.0.0.0:%1").arg(rpcPort)))
        return 0;
    return rpcPort;
}

void TestRemoteAdministration::workstationLogsInAndListsDevices()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    const quint16 rpcPort = startSite(site);
    QVERIFY2(rpcPort, qPrintable(site.describe()));

    RpcWorkstation ws;
    QVERIFY(ws.connectTo(rpcPort));
    ws.login(QStringLiteral("adminkel"), QStringLiteral("Station-Pw1"));
    RpcWorkstation::Call call;
    QVERIFY2(ws.waitForCall(&call, 10000), qPrintable(site.describe()));
    QCOMPARE(call.name, QStringLiteral("LOGIN_RESULT"));
    // The built-in account logs in with permission byte 0x7f, the same byte later used to grant
    // every right.
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x7f")}));

    ws.send(QStringLiteral("RPC_LOAD_UOOSTATE_REQUEST"));
    QVERIFY(ws.waitForCall(&call, 10000));
    QCOMPARE(call.name, QStringLiteral("RPC_LOAD_UOOSTATE_RESULT"));
    // The first argument is a list of maps, one per device, carrying the fields of device 1001
    // written by startSite.
    const QVariantList devices = call.args.value(0).toList();
    QCOMPARE(devices.size(), 1);
    const QVariantMap d = devices.at(0).toMap();
    QCOMPARE(d.value(QStringLiteral("code")).toInt(), 1001);
    QCOMPARE(d.value(QStringLiteral("card")).toInt(), 7);
    QCOMPARE(d.value(QStringLiteral("version")).toInt(), 0x030201);
    QCOMPARE(d.value(QStringLiteral("enabled")).toInt(), 1);
    QVERIFY(ws.framesOk());

    // The password set through the settings must never reach the log.
    QVERIFY(!site.log().contains(QStringLiteral("Station-Pw1")));
    QVERIFY2(site.stop(), qPrintable(site.describe()));
    QVERIFY(site.log().contains(QStringLiteral("Остановка сервера администрирования")));
}

void TestRemoteAdministration::deletedAccountsSessionCanDoNothingMore()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    const quint16 rpcPort = startSite(site);
    QVERIFY2(rpcPort, qPrintable(site.describe()));
    using Ws = RpcWorkstation;
    // Sends one account operation: the operation name, a KelRpcClient record built from the
    // permission bytes and login, and the password "Boss-Pw1".
    auto operation = [](Ws &ws, const QString &op, const QByteArray &codes, const QString &login) {
        ws.send(QStringLiteral("RPC_CLIENT_OPERATION"),
                {Ws::argString(op), Ws::argRecord("KelRpcClient", Ws::account(codes, login)),
                 Ws::argString(QStringLiteral("Boss-Pw1"))});
    };
    Ws::Call call;

    Ws admin;
    QVERIFY(admin.connectTo(rpcPort));
    admin.login(QStringLiteral("adminkel"), QStringLiteral("Station-Pw1"));
    QVERIFY2(admin.waitForCall(QStringLiteral("LOGIN_RESULT"), &call), qPrintable(site.describe()));
    // The administrator creates "boss" with every right, then logs in as it from a second
    // workstation.
    operation(admin, QStringLiteral("RPC_ADD_NEW_CLIENT"), QByteArray("\x7f"), QStringLiteral("boss"));
    QVERIFY(admin.waitForCall(QStringLiteral("RPC_CLIENT_OPERATION_RESULT"), &call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("OK"));

    Ws boss;
    QVERIFY(boss.connectTo(rpcPort));
    boss.login(QStringLiteral("boss"), QStringLiteral("Boss-Pw1"));
    QVERIFY(boss.waitForCall(QStringLiteral("LOGIN_RESULT"), &call));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x7f")}));

    // Deleting needs only the login; the permission bytes are left empty.
    operation(admin, QStringLiteral("RPC_DEL_CLIENT"), QByteArray(), QStringLiteral("boss"));
    QVERIFY(admin.waitForCall(QStringLiteral("RPC_CLIENT_OPERATION_RESULT"), &call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("OK"));

    // The deleted account's session asks for a new account with every right:
    // refused without a reply, and no account is made.
    operation(boss, QStringLiteral("RPC_ADD_NEW_CLIENT"), QByteArray("\x7f"), QStringLiteral("boss2"));
    // The refused request gets no reply: the connection is dropped and nothing is left pending.
    QVERIFY(boss.waitDisconnected(10000));
    QVERIFY(boss.pending().isEmpty());
    admin.send(QStringLiteral("RPC_GET_CLIENTS_FROM_DB"));
    QVERIFY(admin.waitForCall(QStringLiteral("RPC_CLIENTS_LIST"), &call));
    const QVariantList accounts = call.args.value(0).toList();
    // Only "adminkel" remains: "boss" was deleted and "boss2" was never made.
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts.at(0).toMap().value(QStringLiteral("login")).toString(), QStringLiteral("adminkel"));
    QVERIFY(site.log().contains(QStringLiteral("Неодостаточно прав пользователя для выполнения операции")));
    QVERIFY2(site.stop(), qPrintable(site.describe()));
}

void TestRemoteAdministration::passwordOfOneRowOpensOnlyThatRow()
{
    // An older table, passwords in clear: "duty" stands in two rows.
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    // Non-empty statements replace the built-in account: three rows in all, "duty" twice with
    // different passwords and rights.
    const quint16 rpcPort = startSite(site, {
        QStringLiteral("INSERT INTO rpc_users (login, pwd, permissions) VALUES ('adminkel', 'station-pw1', x'7f')"),
        QStringLiteral("INSERT INTO rpc_users (login, pwd, permissions) VALUES ('duty', 'weak', x'03')"),
        QStringLiteral("INSERT INTO rpc_users (login, pwd, permissions) VALUES ('duty', 'strong', x'7f')"),
    });
    QVERIFY2(rpcPort, qPrintable(site.describe()));
    using Ws = RpcWorkstation;
    Ws::Call call;

    Ws weak;
    QVERIFY(weak.connectTo(rpcPort));
    weak.login(QStringLiteral("duty"), QStringLiteral("weak"));
    QVERIFY2(weak.waitForCall(QStringLiteral("LOGIN_RESULT"), &call), qPrintable(site.describe()));
    // Timed from the first login of "duty", so the second login of the same name can be spaced at
    // least 1.1 s after it.
    QElapsedTimer sinceLogin;
    sinceLogin.start();
    // The password "weak" opens the row with rights 0x03, not the row with 0x7f.
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x03")}));
    weak.send(QStringLiteral("RPC_CLIENT_OPERATION"),
              {Ws::argString(QStringLiteral("RPC_DEL_CLIENT")),
               Ws::argRecord("KelRpcClient", Ws::account(QByteArray(), QStringLiteral("adminkel")))});
    // With rights 0x03 deleting an account is refused with FAILED, yet the account list can still
    // be read and still holds all three rows.
    QVERIFY(weak.waitForCall(QStringLiteral("RPC_CLIENT_OPERATION_RESULT"), &call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("FAILED"));
    weak.send(QStringLiteral("RPC_GET_CLIENTS_FROM_DB"));
    QVERIFY(weak.waitForCall(QStringLiteral("RPC_CLIENTS_LIST"), &call));
    QCOMPARE(call.args.value(0).toList().size(), 3);

    // Attempts for one name are a second apart at least.
    QTest::qWait(int(qMax<qint64>(0, 1100 - sinceLogin.elapsed())));
    Ws strong;
    QVERIFY(strong.connectTo(rpcPort));
    strong.login(QStringLiteral("duty"), QStringLiteral("strong"));
    QVERIFY2(strong.waitForCall(QStringLiteral("LOGIN_RESULT"), &call), qPrintable(site.describe()));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x7f")}));
    // The second login under the same name leaves the first session connected.
    QVERIFY(weak.isConnected());
    QVERIFY2(site.stop(), qPrintable(site.describe()));
}

QTEST_GUILESS_MAIN(TestRemoteAdministration)
#include "tst_remoteadministration.moc"
