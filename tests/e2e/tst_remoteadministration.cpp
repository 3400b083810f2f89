// The real KEL_Receiver program serving remote administration: a
// workstation written from the call format connects to the port of the
// setting RpcPort, logs in with the built-in account and lists the devices.
#include <QtTest>

#include "receiverinstallation.h"
#include "resourcefixture.h"
#include "rpcworkstation.h"

class TestRemoteAdministration : public QObject
{
    Q_OBJECT

private slots:
    void workstationLogsInAndListsDevices();
};

void TestRemoteAdministration::workstationLogsInAndListsDevices()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    QVERIFY(site.isValid());
    {
        ResourceFixture db(site.binDir());
        QVERIFY(db.isValid());
        QVERIFY(db.addObject(7, QStringLiteral("Склад")));
        QVERIFY(db.addUoo(1001, 7, 3, true, 0x100, 77, 0x030201));
        // The program makes the accounts table, and with it the built-in account.
        QVERIFY(db.exec(QStringLiteral("DROP TABLE rpc_users")));
    }
    const quint16 rpcPort = ReceiverInstallation::freePort();
    site.writeSettings({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Network/UdpRcvPort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/TcpRemotePort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/TcpLocalPort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/MeianPort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/HTTPPort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/ParamsPort"), ReceiverInstallation::freePort()},
        {QStringLiteral("Network/RpcPort"), rpcPort},
        {QStringLiteral("Network/RpcAdminPassword"), QStringLiteral("Station-Pw1")},
        {QStringLiteral("SMS/SmsPort"), ReceiverInstallation::freePort()},
    });
    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(site.waitForLog(QStringLiteral("Сервер администрирования запущен на 0.0.0.0:%1").arg(rpcPort)),
             qPrintable(site.describe()));

    RpcWorkstation ws;
    QVERIFY(ws.connectTo(rpcPort));
    ws.login(QStringLiteral("adminkel"), QStringLiteral("Station-Pw1"));
    RpcWorkstation::Call call;
    QVERIFY2(ws.waitForCall(&call, 10000), qPrintable(site.describe()));
    QCOMPARE(call.name, QStringLiteral("LOGIN_RESULT"));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), QByteArray("\x7f")}));

    ws.send(QStringLiteral("RPC_LOAD_UOOSTATE_REQUEST"));
    QVERIFY(ws.waitForCall(&call, 10000));
    QCOMPARE(call.name, QStringLiteral("RPC_LOAD_UOOSTATE_RESULT"));
    const QVariantList devices = call.args.value(0).toList();
    QCOMPARE(devices.size(), 1);
    const QVariantMap d = devices.at(0).toMap();
    QCOMPARE(d.value(QStringLiteral("code")).toInt(), 1001);
    QCOMPARE(d.value(QStringLiteral("card")).toInt(), 7);
    QCOMPARE(d.value(QStringLiteral("version")).toInt(), 0x030201);
    QCOMPARE(d.value(QStringLiteral("enabled")).toInt(), 1);
    QVERIFY(ws.framesOk());

    QVERIFY(!site.log().contains(QStringLiteral("Station-Pw1")));
    QVERIFY2(site.stop(), qPrintable(site.describe()));
    QVERIFY(site.log().contains(QStringLiteral("Остановка сервера администрирования")));
}

QTEST_GUILESS_MAIN(TestRemoteAdministration)
#include "tst_remoteadministration.moc"
