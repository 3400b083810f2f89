/*
 * Checks the Controller's remote-administration side with a real guard layer and parameters
 * server. It covers device descriptors, guard state changes, pushes to a server object reached by
 * method name, and parameter upload and cancel flows. init builds a fresh initialised Controller
 * for each test, inserts objects and uoo rows straight into its resourceDb, then builds and loads
 * a GuardController and installs it as both guard and guardCaches. PushRecorder stands in for the
 * server by offering rpcForwardMany with the name and parameters the Controller invokes.
 */
#include <QtTest>

#include <QSqlQuery>

#include <memory>

#include "controllertestsupport.h"
#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "paramdevicesimulator.h"
#include "RemoteParams/kelparamserver.h"

namespace {

// Stands in for the remote-administration server's slot reached by name.
class PushRecorder : public QObject
{
    Q_OBJECT
public:
    // One recorded forward: the target client ids, the call name and the payload.
    struct Push
    {
        QList<quint64> ids;
        QString call;
        QVariant payload;
    };
    QList<Push> pushes;
public slots:
    // The name and parameter types must stay exactly as they are, or invocation by name finds no
    // matching slot.
    void rpcForwardMany(QList<quint64> ids, QString call, QVariant payload)
    {
        pushes.append({ids, call, payload});
    }
};

} // namespace

class TestControllerRemote : public QObject
{
    Q_OBJECT

private slots:
    // One capture spans every slot of the run.
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }
    void init();
    void cleanup();

    void descriptorsOfTheGuardLayersDevices();
    void guardStateChangeNeedsAnOnlineDeviceWithoutPendingCommand();
    void pushesReachTheServerByName();
    void guardLayerReachesTheNotifySlotsByName();
    void parameterOperationsReachTheParametersServer();

private:
    // Writes straight through the Controller's resource connection, bypassing its API, to set up
    // rows.
    void exec(const QString &statement)
    {
        QSqlQuery q(c->resourceDb);
        QVERIFY2(q.exec(statement), qPrintable(statement));
    }

    // Made once QTest runs: its own handler would replace one made earlier.
    std::unique_ptr<LogCapture> quiet;
    ControllerSandbox sandbox;
    // Created in init, deleted and cleared in cleanup, and replaced partway through
    // parameterOperationsReachTheParametersServer.
    Controller *c = nullptr;
    GuardController *guard = nullptr;
};

void TestControllerRemote::init()
{
    sandbox.reset();
    ControllerSandbox::setUser(QStringLiteral("Network/ParamsPort"), 0); // any free port
    c = new Controller;
    c->dataDir = sandbox.programDir();
    c->initialize();
    QVERIFY(c->isInitialized());
    exec("INSERT INTO objects VALUES (5, 'Склад', 0)");
    exec("INSERT INTO uoo VALUES (100, 5, 1, 'true', 130, 4660, 197121)");   // version 1.2.3
    exec("INSERT INTO uoo VALUES (101, 5, 2, 'false', 0, 7, 0)");
    exec("INSERT INTO uoo VALUES (200, 9, 0, 'true', 0, 1, 0)");             // object not cached
    // The rows are inserted before the guard layer is built and loaded, which is how its devices
    // come to include them.
    guard = new GuardController(c);
    guard->initGuardControlLayer();
    guard->initObjectsMap();
    c->guard = guard;
    c->guardCaches = guard;
}

void TestControllerRemote::cleanup()
{
    delete c;
    c = nullptr;
}

void TestControllerRemote::descriptorsOfTheGuardLayersDevices()
{
    QVERIFY(c->uooExists(100));
    // Code 102 was never inserted.
    QVERIFY(!c->uooExists(102));
    const QList<UooDescriptor> all = c->getUooDescriptors();
    // All three uoo rows appear, including 200, whose card 9 has no objects row.
    QCOMPARE(all.size(), 3);
    UooDescriptor d;
    for (const UooDescriptor &each : all)
        if (each.code == 100)
            d = each;
    QCOMPARE(d.code, 100);
    QCOMPARE(d.card, 5);
    QCOMPARE(d.objectName, QStringLiteral("Склад"));
    QVERIFY(d.deviceName.isEmpty());
    QCOMPARE(d.version, 197121);
    // FlagWaitFirst is masked off, so only the stored flags, 130, are compared.
    QCOMPARE(quint32(d.status) & ~quint32(UOO::FlagWaitFirst), 130u);
    QCOMPARE(d.uniqueNum, qint16(4660));
    QCOMPARE(d.enabled, qint8(1));
    QCOMPARE(d.source, qint8(0));
    for (const UooDescriptor &each : all) {
        if (each.code == 200)
            QVERIFY(each.objectName.isEmpty());
        if (each.code == 101)
            QCOMPARE(each.enabled, qint8(0));
    }
}

void TestControllerRemote::guardStateChangeNeedsAnOnlineDeviceWithoutPendingCommand()
{
    QVERIFY(!c->changeUooGuardState(999));          // unknown
    QVERIFY(!c->changeUooGuardState(100));          // waits for its first message: offline
    UOO *device = guard->uoo(100);
    // Setting flags to exactly FlagLinkUp marks the device online and clears FlagWaitFirst. The
    // change is then accepted once and refused while the command is pending.
    device->flags = UOO::FlagLinkUp;
    QVERIFY(c->changeUooGuardState(100));
    QVERIFY(device->isGuardCommandPending());
    QVERIFY(!c->changeUooGuardState(100));          // a command is pending already
}

void TestControllerRemote::pushesReachTheServerByName()
{
    PushRecorder server;
    c->rpcControllerObject = &server;
    // No clients (no accounts manager yet): a state push is skipped, a removal is not.
    c->notifyUooState(100);
    c->notifyCardUooStates(5);
    QVERIFY(server.pushes.isEmpty());
    c->notifyUooRemoved(100, 5);
    QCOMPARE(server.pushes.size(), 1);
    QCOMPARE(server.pushes.first().call, QStringLiteral("RPC_UOO_REMOVED"));
    // A removal goes out with an empty id list. Its payload carries only the code and card; name
    // and status are empty.
    QVERIFY(server.pushes.first().ids.isEmpty());
    const UooDescriptor removed = server.pushes.first().payload.value<UooDescriptor>();
    QCOMPARE(removed.code, 100);
    QCOMPARE(removed.card, 5);
    QVERIFY(removed.objectName.isEmpty());
    QCOMPARE(removed.status, 0);

    // Targeted pushes keep the given ids and carry the value as payload.
    c->rpcSysLogMessage({1, 2}, QStringLiteral("строка"));
    QCOMPARE(server.pushes.last().call, QStringLiteral("RPC_SYS_LOG_MESSAGE"));
    QCOMPARE(server.pushes.last().ids, (QList<quint64>{1, 2}));
    QCOMPARE(server.pushes.last().payload.toString(), QStringLiteral("строка"));
    c->rpcNewParamsState({3}, 100);
    QCOMPARE(server.pushes.last().call, QStringLiteral("RPC_NEW_PARAMSSTATE"));
    QCOMPARE(server.pushes.last().payload.toUInt(), 100u);
    c->rpcNewUooState({3}, UooDescriptor());
    QCOMPARE(server.pushes.last().call, QStringLiteral("RPC_NEW_UOOSTATE"));
}

void TestControllerRemote::guardLayerReachesTheNotifySlotsByName()
{
    const QMetaObject *meta = c->metaObject();
    // The slots are looked up by their normalised signatures. Renaming them or changing their
    // parameter types makes calls by name fail.
    QVERIFY(meta->indexOfMethod("notifyUooState(quint32)") >= 0);
    QVERIFY(meta->indexOfMethod("notifyUooRemoved(quint32,quint32)") >= 0);
    PushRecorder server;
    c->rpcControllerObject = &server;
    // A queued invocation needs the event loop, hence QTRY_COMPARE.
    QVERIFY(QMetaObject::invokeMethod(c, "notifyUooRemoved", Qt::QueuedConnection,
                                      Q_ARG(quint32, 7), Q_ARG(quint32, 8)));
    QTRY_COMPARE(server.pushes.size(), 1);
}

void TestControllerRemote::parameterOperationsReachTheParametersServer()
{
    QVERIFY(c->paramServer);
    // ParamsPort 0, set in init, lets the server bind any free port, so a non-zero port shows that
    // it is listening.
    QVERIFY(c->paramServer->localPort() != 0);
    PushRecorder server;
    c->rpcControllerObject = &server;
    // For the unknown device 77, the record is empty (uoo 0) and cancel is refused.
    QCOMPARE(c->uooRemoteParams(77).uoo, 0u);
    QVERIFY(!c->cancelUooParams(77));

    SimParamSync sync;
    sync.uoo = 77;
    sync.deviceName = "УОО-77";
    // A simulated sync request from device 77, with local host and port 9 as its sender, is handed
    // straight to the server without a socket. It pushes one RPC_NEW_PARAMSSTATE carrying 77 and
    // records the device name.
    c->paramServer->handleParamRequest(
        ParamDeviceSimulator::packet(77, ParamDeviceSimulator::SyncRequest,
                                     ParamDeviceSimulator::syncPayload(sync)),
        QHostAddress::LocalHost, 9);
    QCOMPARE(server.pushes.size(), 1);
    QCOMPARE(server.pushes.first().call, QStringLiteral("RPC_NEW_PARAMSSTATE"));
    QCOMPARE(server.pushes.first().payload.toUInt(), 77u);
    QCOMPARE(c->uooRemoteParams(77).device, QStringLiteral("УОО-77"));
    UooRParamsDesc image;
    image.localparams = "image";
    QVERIFY(!c->sendNewUooParams(77, image)); // the device has not uploaded yet
    QVERIFY(c->cancelUooParams(77));
    // After the cancel, sending succeeds, and the stored record takes the new local params.
    QVERIFY(c->sendNewUooParams(77, image));
    QCOMPARE(c->uooRemoteParams(77).localparams, QByteArray("image"));

    c->stop();
    // stop() closes the parameters server, and its local port then reads 0.
    QCOMPARE(c->paramServer->localPort(), quint16(0));

    // Without a parameters server: an empty record and false.
    delete c;
    c = new Controller;
    QVERIFY(!c->paramServer);
    QCOMPARE(c->uooRemoteParams(77).uoo, 0u);
    QVERIFY(!c->sendNewUooParams(77, image));
    QVERIFY(!c->cancelUooParams(77));
}

QTEST_MAIN(TestControllerRemote)
#include "tst_controllerremote.moc"
