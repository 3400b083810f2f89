/*
 * Exercises the administration RPC server of a fully initialized Controller from real TCP
 * workstations: logins with their pacing and lockout, account operations and the rules on rights,
 * device and parameter calls, pushes, malformed or idle connections, stopping, and the choice of
 * bind address. Each test gets a fresh sandbox, free ports, a manual clock and a Controller
 * holding two devices under object 5 and five accounts, all built in init and deleted in cleanup.
 * Helpers connect or log in a workstation, send a call and wait for its named answer, and dump the
 * account table so a refused call can be shown to have changed nothing. Login pacing follows the
 * manual clock, so tests that try one name twice advance it by a second in between.
 */
#include <QtTest>

#include <QDir>
#include <QSqlQuery>
#include <QTcpSocket>

#include <functional>
#include <memory>

#include "../core/controllertestsupport.h"
#include "RemoteServer/rpcauthmanager.h"
#include "RemoteServer/rpccontroller.h"
#include "core/controller.h"
#include "core/rpcpassworddigest.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "manualclock.h"
#include "paramdevicesimulator.h"
#include "RemoteParams/kelparamserver.h"
#include "receiverinstallation.h"
#include "rpcworkstation.h"

namespace {

using Ws = RpcWorkstation;

// Polls the condition every 5 ms while spinning the event loop, so sockets and the server keep
// working during the wait. The condition is evaluated once more after the loop, so one that
// becomes true right at the deadline still counts as met.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return condition();
}

// Builds the byte array of rights codes that accounts store and that LOGIN_OK returns. Each int
// becomes one char, so codes({3, 6}) is the two bytes 0x03 0x06 and codes({}) is empty, the form
// used for an account with no rights.
QByteArray codes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int c : list)
        b.append(char(c));
    return b;
}

} // namespace

// Test fixture holding one Controller per test function. The tests talk to it through
// RpcWorkstation clients on its RPC port and check the results both on the wire and in its
// resource database.
class TestRpcController : public QObject
{
    Q_OBJECT

private slots:
    // Captures the log for the whole run so the tests' output stays quiet. Tests that count log
    // lines make their own LogCapture on top of this one.
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }
    void init();
    void cleanup();

    void loginAnswersWithTheAccountsRights();
    void loginNamesAreText();
    void attemptWithinASecondIsRefused();
    void lockOutAfterFourFailures();
    void pacingSurvivesTheTickWrapping();
    void clearPasswordIsReplacedByItsDigest();
    void accountOperations_data();
    void accountOperations();
    void accountRules_data();
    void accountRules();
    void passwordOpensItsOwnRows_data();
    void passwordOpensItsOwnRows();
    void accountsBeyondOwnRights_data();
    void accountsBeyondOwnRights();
    void rightsFollowTheAccount_data();
    void rightsFollowTheAccount();
    void rightsMatrix_data();
    void rightsMatrix();
    void deviceCalls();
    void parameterCalls();
    void pushesReachLoggedInClientsOnly();
    void garbageClientIsDroppedWhileAnotherIsServed();
    void connectionsThatNeverLogIn();
    void stopDropsEveryClient();
    void bindAddress_data();
    void bindAddress();

private:
    void exec(const QString &statement, const QVariantList &values = QVariantList());
    QString tableDump();
    void addAccount(const QString &login, const QString &password, const QByteArray &perms);
    // A workstation logged in with `login`; the clock moves on a second first.
    std::unique_ptr<Ws> loggedIn(const QString &login, const QString &password);
    std::unique_ptr<Ws> connected();
    Ws::Call reply(Ws &ws, const QString &call, const QList<QByteArray> &args, const QString &name);
    // Returns the first argument of the named answer as text. When no answer comes, reply puts "no
    // reply" there, so a failing comparison prints that word instead of an empty value.
    QString result(Ws &ws, const QString &call, const QList<QByteArray> &args, const QString &name)
    {
        return reply(ws, call, args, name).args.value(0).toString();
    }

    // Run-wide log capture, made in initTestCase and released in cleanupTestCase.
    std::unique_ptr<LogCapture> quiet;
    // Program directory and user settings for the Controller; reset at the start of every test.
    ControllerSandbox sandbox;
    // Clock the tests advance by hand. Moving it by whole seconds is what lets a second login
    // attempt under the same name pass the pacing check.
    std::unique_ptr<ManualClock> clock;
    Controller *c = nullptr;
    GuardController *guard = nullptr;
    // RPC port the server listens on. It is read back after every start, because bindAddress
    // restarts the server on another port.
    quint16 port = 0;
};

// Builds a running Controller for one test. Order matters: ports go into the settings before
// initialize reads them, the RPC server is restarted with a neutral command line before anything
// connects, and the device rows are inserted before GuardController loads its maps from them.
void TestRpcController::init()
{
    // Wipes the previous test's files and settings, so accounts and rows never carry over between
    // tests.
    sandbox.reset();
    // Each of the three network ports gets its own free port, so the listeners neither collide
    // with one another nor with anything else on the machine.
    ControllerSandbox::setUser(QStringLiteral("Network/RpcPort"), ReceiverInstallation::freePort());
    ControllerSandbox::setUser(QStringLiteral("Network/UdpRcvPort"), ReceiverInstallation::freePort());
    ControllerSandbox::setUser(QStringLiteral("Network/ParamsPort"), ReceiverInstallation::freePort());
    // The clock is made before the Controller, and cleanup drops it only after the Controller is
    // gone, the reverse of this order.
    clock.reset(new ManualClock);
    c = new Controller;
    c->dataDir = sandbox.programDir();
    c->initialize();
    QVERIFY(c->isRunning());
    QVERIFY(c->rpcController && c->rpcAuthManager);
    // Not the test program's own arguments (a test function's name would be
    // taken for a bind address).
    c->rpcController->stop();
    c->rpcController->setCommandLine({QStringLiteral("KEL_Receiver")});
    c->rpcController->start();
    // The port is read back from the running server rather than from the settings, since start
    // decides where it actually listens.
    port = c->rpcController->serverPort();
    QVERIFY(port != 0);

    // Object 5 named "Склад" holds devices 100 and 101. deviceCalls expects device 100 to report
    // card 5, that object name, version 197121 and unique number 4660, all taken from these rows.
    exec("INSERT INTO objects VALUES (5, 'Склад', 0)");
    exec("INSERT INTO uoo VALUES (100, 5, 1, 'true', 130, 4660, 197121)");
    exec("INSERT INTO uoo VALUES (101, 5, 2, 'false', 0, 7, 0)");
    // Guard logic built on the fresh database and then handed to the Controller through both of
    // its pointers, so device calls and cache lookups both reach it.
    guard = new GuardController(c);
    guard->initGuardControlLayer();
    guard->initObjectsMap();
    c->guard = guard;
    c->guardCaches = guard;

    // Five accounts: admin holds 127, clients holds 3, uoo holds 6, c36 holds 3 and 6, and none
    // holds no codes at all. rightsMatrix shows that 3 opens the client calls, 6 opens the device
    // and parameter calls, and 127 opens all of them.
    addAccount("admin", "AdminPw", codes({127}));
    addAccount("clients", "c", codes({3}));
    addAccount("uoo", "u", codes({6}));
    addAccount("c36", "x", codes({3, 6}));
    addAccount("none", "n", QByteArray());
}

// Deletes the Controller before the clock, which closes every workstation connection the test left
// open.
void TestRpcController::cleanup()
{
    delete c;
    c = nullptr;
    clock.reset();
}

// Prepares the statement, binds the values by position and runs it. A failure to prepare or to
// execute fails the current test, with the statement text as the message.
void TestRpcController::exec(const QString &statement, const QVariantList &values)
{
    QSqlQuery q(c->resourceDb);
    QVERIFY2(q.prepare(statement), qPrintable(statement));
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    QVERIFY2(q.exec(), qPrintable(statement));
}

// Renders every account row, in rowid order, as login|pwd|fullname|hex of the permissions, one
// line per row. Comparing two dumps catches any change to passwords, names or rights, as well as
// added or removed rows.
QString TestRpcController::tableDump()
{
    QSqlQuery q(c->resourceDb);
    q.exec(QStringLiteral("SELECT login, pwd, fullname, hex(permissions) FROM rpc_users ORDER BY rowid"));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1|%2|%3|%4").arg(q.value(0).toString(), q.value(1).toString(),
                                                   q.value(2).toString(), q.value(3).toString());
    return rows.join(QLatin1Char('\n'));
}

// Inserts a row straight into rpc_users, bypassing the RPC service. It can therefore add a second
// row under an existing login, as accountRules and passwordOpensItsOwnRows require. The full name
// is "ФИО " plus the login, which accountOperations later checks is kept by a modify.
void TestRpcController::addAccount(const QString &login, const QString &password, const QByteArray &perms)
{
    // One PBKDF2 round keeps the test fast; the stored form names its rounds.
    exec(QStringLiteral("INSERT INTO rpc_users (login, pwd, fullname, permissions, writesleft, lastwrite) "
                        "VALUES (?, ?, ?, ?, 2, 3)"),
         {login, RpcPasswordDigest::make(password, QByteArray(16, 's'), 1), QStringLiteral("ФИО ") + login,
          perms});
}

// Connects a new workstation without logging in. Returns null when the connection fails, so
// callers can QVERIFY the result.
std::unique_ptr<Ws> TestRpcController::connected()
{
    auto ws = std::make_unique<Ws>();
    if (!ws->connectTo(port))
        return nullptr;
    return ws;
}

// Returns null unless the very next LOGIN_RESULT is LOGIN_OK. The clock moves first so that the
// one-second pacing never refuses this attempt, whatever the test did with the same name just
// before.
std::unique_ptr<Ws> TestRpcController::loggedIn(const QString &login, const QString &password)
{
    clock->advanceMs(1000);
    auto ws = connected();
    if (!ws)
        return nullptr;
    ws->login(login, password);
    Ws::Call call;
    if (!ws->waitForCall(QStringLiteral("LOGIN_RESULT"), &call) || call.args.value(0) != QStringLiteral("LOGIN_OK"))
        return nullptr;
    return ws;
}

// Sends one call and waits for an answer with the given name. On timeout the first argument
// becomes "no reply", so result and any comparison on args.value(0) fail with a readable value.
Ws::Call TestRpcController::reply(Ws &ws, const QString &call, const QList<QByteArray> &args,
                                  const QString &name)
{
    ws.send(call, args);
    Ws::Call r;
    if (!ws.waitForCall(name, &r))
        r.args = {QStringLiteral("no reply")};
    return r;
}

// The first connection to a fresh Controller is expected to get client id 1, which is why the auth
// manager is queried with 1.
void TestRpcController::loginAnswersWithTheAccountsRights()
{
    auto ws = connected();
    QVERIFY(ws);
    Ws::Call call;
    ws->login("c36", "x");
    QVERIFY(ws->waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("LOGIN_RESULT"));
    // A successful login answers with LOGIN_OK followed by the account's codes as one byte array.
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), codes({3, 6})}));
    QVERIFY(c->rpcAuthManager->isLoggedIn(1));
    QCOMPARE(c->rpcAuthManager->getLogin(1), QStringLiteral("c36"));

    // Wrong password, unknown name: failed, and the earlier login stands.
    clock->advanceMs(1000);
    ws->login("c36", "wrong");
    QVERIFY(ws->waitForCall(&call));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_FAILED"), QByteArray()}));
    ws->login("nobody", "x");
    QVERIFY(ws->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
    // After both failures the session still holds the c36 rights: code 3 still opens the account
    // list, which holds the five accounts made in init.
    QCOMPARE(c->rpcAuthManager->getPermissions(1), (QList<quint8>{3, 6}));
    QCOMPARE(reply(*ws, "RPC_GET_CLIENTS_FROM_DB", {}, "RPC_CLIENTS_LIST").args.value(0).toList().size(), 5);

    // A second account in the same connection replaces the rights.
    ws->login("uoo", "U");   // passwords compare without case, as stored
    QVERIFY(ws->waitForCall(&call));
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), codes({6})}));
    QCOMPARE(c->rpcAuthManager->getPermissions(1), QList<quint8>{6});
    QVERIFY(ws->isConnected());
    QVERIFY(ws->framesOk());
}

// Creates account "0123" through RPC_ADD_NEW_CLIENT, checks that SQLite stored the login as text,
// and then shows that "123" does not match it while "0123" does.
void TestRpcController::loginNamesAreText()
{
    // Added through the service: digits stay text, "0123" and "123" differ.
    auto admin = loggedIn("admin", "AdminPw");
    QVERIFY(admin);
    // The add carries the operation name, a KelRpcClient record with codes 6 and login "0123", and
    // the password as a third argument.
    QCOMPARE(result(*admin, "RPC_CLIENT_OPERATION",
                    {Ws::argString("RPC_ADD_NEW_CLIENT"), Ws::argRecord("KelRpcClient", Ws::account(codes({6}), "0123")),
                     Ws::argString("pw")},
                    "RPC_CLIENT_OPERATION_RESULT"),
             QStringLiteral("OK"));
    QSqlQuery q(c->resourceDb);
    QVERIFY(q.exec("SELECT typeof(login), login FROM rpc_users WHERE login='0123'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("text"));
    // The three logins that follow run on one fresh connection without clock advances. Each is
    // expected to be answered, and they use the names "123", "0123" and a quoted text, each a
    // different name, so pacing does not refuse any of them.
    auto a = connected();
    a->login("123", "pw");
    Ws::Call call;
    QVERIFY(a->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
    a->login("0123", "pw");
    QVERIFY(a->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_OK"));
    // SQL text is a name like any other.
    a->login("x' OR '1'='1", "x' OR '1'='1");
    QVERIFY(a->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
}

// Shows that pacing is kept per login name across connections. A second attempt under "admin" from
// another workstation 999 ms after the first is dropped without any reply and logged once. At 1000
// ms an attempt is tested again, and a different name is never delayed.
void TestRpcController::attemptWithinASecondIsRefused()
{
    LogCapture log;
    auto a = connected();
    auto b = connected();
    Ws::Call call;
    a->login("admin", "wrong");
    QVERIFY(a->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));

    // The same name from another workstation 999 ms later: dropped, no reply.
    clock->advanceMs(999);
    b->login("admin", "AdminPw");
    QVERIFY(b->waitDisconnected());
    // An empty pending list proves the dropped workstation received no LOGIN_RESULT before the
    // disconnect.
    QVERIFY(b->pending().isEmpty());
    QCOMPARE(log.count("Нарушен временной интервал попыток логина для клиента  admin , клиент будет отключен."), 1);

    // At 1000 ms it is tested; the refused attempt did not move the time.
    clock->advanceMs(1);
    a->login("admin", "AdminPw");
    QVERIFY(a->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_OK"));

    // Other names are not held back.
    auto d = connected();
    d->login("uoo", "u");
    QVERIFY(d->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_OK"));
}

// Each failure is spaced a second apart so pacing never interferes. Three wrong passwords are each
// answered with LOGIN_FAILED, and the fourth closes the connection without a reply and writes one
// lockout line to the log.
void TestRpcController::lockOutAfterFourFailures()
{
    LogCapture log;
    auto a = connected();
    Ws::Call call;
    for (int i = 0; i < 3; ++i) {
        clock->advanceMs(1000);
        a->login("clients", "bad");
        QVERIFY(a->waitForCall(&call));
        QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
    }
    clock->advanceMs(1000);
    a->login("clients", "bad");
    QVERIFY(a->waitDisconnected());
    QVERIFY(a->pending().isEmpty());
    QCOMPARE(log.count("Превышен лимит попыток логина для клиента  clients , клиент будет отключен."), 1);
    // After the lockout the auth manager no longer knows client 1 as connected.
    QCOMPARE(c->rpcAuthManager->isConnected(1), false);

    // Reconnected, the count starts again: three more failures are answered.
    auto b = connected();
    for (int i = 0; i < 2; ++i) {
        clock->advanceMs(1000);
        b->login("clients", "bad");
        QVERIFY(b->waitForCall(&call));
        QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
    }
    // A success resets the count.
    clock->advanceMs(1000);
    b->login("clients", "c");
    QVERIFY(b->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_OK"));
    for (int i = 0; i < 3; ++i) {
        clock->advanceMs(1000);
        b->login("clients", "bad");
        QVERIFY(b->waitForCall(&call));
        QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_FAILED"));
    }
    // Control characters of a name reach the log escaped.
    auto e = connected();
    for (int i = 0; i < 4; ++i) {
        clock->advanceMs(1000);
        e->login("evil\n00.00.00-00:00:00 >> [DEBUG] forged", "bad");
        if (i < 3)
            QVERIFY(e->waitForCall(&call));
    }
    QVERIFY(e->waitDisconnected());
    QCOMPARE(log.count("evil\\n00.00.00-00:00:00 >> [DEBUG] forged"), 1);
    // No captured log line may contain a raw newline, so the name cannot start a line of its own
    // in the log.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1Char('\n')), qPrintable(line));
}

// Checks pacing across the point where the tick passes 2^32, as a 32-bit millisecond counter would
// wrap. First the clock is set to tick 10, and a first attempt must still pass even though fewer
// than 1000 ms have gone by since zero.
void TestRpcController::pacingSurvivesTheTickWrapping()
{
    // A first attempt passes even while the tick is still below 1000.
    clock->advanceMs(-clock->monotonicMs() + 10);
    auto first = connected();
    Ws::Call first_;
    first->login("c36", "x");
    QVERIFY(first->waitForCall(&first_));
    QCOMPARE(first_.args.value(0).toString(), QStringLiteral("LOGIN_OK"));

    // Worked numbers: the failed attempt under "admin" lands at 2^32 - 400. Adding 500 gives 2^32
    // + 100, tick 100 after the wrap, only 500 ms later, so the attempt there is dropped. Another
    // 500 gives 1000 ms after the tested attempt, and it passes.
    clock->advanceMs((qint64(1) << 32) - clock->monotonicMs() - 400);   // tick 2^32 - 400
    auto a = connected();
    Ws::Call call;
    a->login("admin", "bad");
    QVERIFY(a->waitForCall(&call));
    // If the wrapped tick were compared as a plain number, 100 minus (2^32 - 400) would not read
    // as 500 ms.
    clock->advanceMs(500);   // tick 100: 500 ms later
    a->login("admin", "AdminPw");
    QVERIFY(a->waitDisconnected());
    // A new workstation is needed because the previous one was dropped by the refused attempt.
    auto b = connected();
    clock->advanceMs(500);   // 1000 ms after the tested attempt
    b->login("admin", "AdminPw");
    QVERIFY(b->waitForCall(&call));
    QCOMPARE(call.args.value(0).toString(), QStringLiteral("LOGIN_OK"));
}

// An account row that holds a clear password accepts a login that differs only in letter case.
// After that login the row holds a digest that matches the lower-case password.
void TestRpcController::clearPasswordIsReplacedByItsDigest()
{
    // A row written in the older clear form (lower case) logs in and then holds a digest.
    exec("INSERT INTO rpc_users (login, pwd, permissions) VALUES ('old', 'secret', x'06')");
    auto a = loggedIn("old", "Secret");
    QVERIFY(a);
    QSqlQuery q(c->resourceDb);
    QVERIFY(q.exec("SELECT pwd FROM rpc_users WHERE login='old'"));
    QVERIFY(q.next());
    QVERIFY(RpcPasswordDigest::isDigest(q.value(0).toString()));
    QVERIFY(RpcPasswordDigest::matches(q.value(0).toString(), "secret"));
}

// Each row runs one RPC_CLIENT_OPERATION as admin. It gives the result expected and the number
// that must follow "[RPC] [admin] " in exactly one log line, or 0 when no such audit line may
// appear at all.
void TestRpcController::accountOperations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QByteArray>("perms");
    // An invalid QVariant means the password argument is not sent at all, which is distinct from
    // sending an empty string; both are expected to give INVALID_P3_SIZE.
    QTest::addColumn<QVariant>("password");   // invalid: argument left out
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("audit");

    QTest::newRow("add") << "RPC_ADD_NEW_CLIENT" << "new" << codes({6}) << QVariant("Pw") << "OK" << 101;
    // With code 5 in the list, both add and delete are expected to log a different audit number
    // than without it.
    QTest::newRow("add with 5") << "RPC_ADD_NEW_CLIENT" << "new" << codes({5, 6}) << QVariant("Pw") << "OK" << 104;
    // "uoo" already exists, so USER_ALREADY_EXISTS comes back even though the password is empty.
    // The existence check therefore comes before the password size check.
    QTest::newRow("add existing, no password") << "RPC_ADD_NEW_CLIENT" << "uoo" << codes({6}) << QVariant("")
                                               << "USER_ALREADY_EXISTS" << 0;
    QTest::newRow("add, empty password") << "RPC_ADD_NEW_CLIENT" << "new" << codes({6}) << QVariant("")
                                         << "INVALID_P3_SIZE" << 0;
    QTest::newRow("add, password left out") << "RPC_ADD_NEW_CLIENT" << "new" << codes({6}) << QVariant()
                                            << "INVALID_P3_SIZE" << 0;
    QTest::newRow("add, empty login") << "RPC_ADD_NEW_CLIENT" << "" << codes({6}) << QVariant("Pw")
                                      << "INVALID_LOGIN_NAME" << 0;
    QTest::newRow("delete") << "RPC_DEL_CLIENT" << "none" << QByteArray() << QVariant() << "OK" << 103;
    QTest::newRow("delete, list with 5") << "RPC_DEL_CLIENT" << "none" << codes({5}) << QVariant() << "OK" << 106;
    QTest::newRow("delete unknown") << "RPC_DEL_CLIENT" << "ghost" << QByteArray() << QVariant()
                                    << "USER_NOT_FOUND" << 0;
    QTest::newRow("delete, empty login") << "RPC_DEL_CLIENT" << "" << QByteArray() << QVariant()
                                         << "INVALID_LOGIN_NAME" << 0;
    QTest::newRow("modify") << "RPC_MODIFY_CLIENT" << "uoo" << codes({3, 5}) << QVariant() << "OK" << 102;
    QTest::newRow("modify unknown") << "RPC_MODIFY_CLIENT" << "ghost" << codes({3}) << QVariant()
                                    << "USER_NOT_FOUND" << 0;
    // Operation names are matched with case: a lower-case name is INVALID_OPERATION.
    QTest::newRow("letter case differs") << "rpc_add_new_client" << "new" << codes({6}) << QVariant("Pw")
                                         << "INVALID_OPERATION" << 0;
    // With an unknown operation and an empty login, the login is reported first as
    // INVALID_LOGIN_NAME, so the login check comes before the operation name check.
    QTest::newRow("unknown, empty login") << "SOMETHING" << "" << codes({6}) << QVariant("Pw")
                                          << "INVALID_LOGIN_NAME" << 0;
    // A trigger that raises on every UPDATE of rpc_users makes this modify fail inside the
    // database. The result is FAILED and the table must remain unchanged.
    QTest::newRow("database failure") << "RPC_MODIFY_CLIENT" << "uoo" << codes({3}) << QVariant() << "FAILED" << 0;
}

void TestRpcController::accountOperations()
{
    QFETCH(QString, operation);
    QFETCH(QString, login);
    QFETCH(QByteArray, perms);
    QFETCH(QVariant, password);
    QFETCH(QString, expected);
    QFETCH(int, audit);

    auto admin = loggedIn("admin", "AdminPw");
    QVERIFY(admin);
    // The trigger is created before the dump, so it is already in place when the operation runs.
    if (expected == QLatin1String("FAILED"))
        exec("CREATE TRIGGER no_update BEFORE UPDATE ON rpc_users BEGIN SELECT RAISE(FAIL, 'read-only'); END");
    LogCapture log;
    const QString before = tableDump();
    // The record carries codes, login, the full name "Новый" and two further values; after a
    // modify, the test checks that the full name is left alone.
    QList<QByteArray> args{Ws::argString(operation),
                           Ws::argRecord("KelRpcClient", Ws::account(perms, login, "Новый", 9, 10))};
    if (password.isValid())
        args << Ws::argString(password.toString());
    QCOMPARE(result(*admin, "RPC_CLIENT_OPERATION", args, "RPC_CLIENT_OPERATION_RESULT"), expected);
    // A rejected or failed account operation is answered and leaves the admin connected; none of
    // these rows drops it.
    QVERIFY(admin->isConnected());

    if (audit)
        QCOMPARE(log.count(QStringLiteral("[RPC] [admin] %1 ").arg(audit)), 1);
    else
        QCOMPARE(log.count("[RPC] [admin]"), 0);
    // On any result but OK, the table dump must match the one taken before the call.
    if (expected != QLatin1String("OK")) {
        QCOMPARE(tableDump(), before);
        return;
    }
    if (operation == QLatin1String("RPC_ADD_NEW_CLIENT")) {
        QSqlQuery q(c->resourceDb);
        // A new account stores a digest rather than the password, the given full name, the codes
        // in upper-case hex, and NULL in writesleft.
        QVERIFY(q.exec("SELECT pwd, fullname, hex(permissions), writesleft FROM rpc_users WHERE login='new'"));
        QVERIFY(q.next());
        QVERIFY(RpcPasswordDigest::isDigest(q.value(0).toString()));
        QCOMPARE(q.value(1).toString(), QStringLiteral("Новый"));
        QCOMPARE(q.value(2).toByteArray(), perms.toHex().toUpper());
        QVERIFY(q.value(3).isNull());
        // The added account takes a login with "pW" although it was created with "Pw", since
        // passwords compare without case.
        QVERIFY(loggedIn("new", "pW"));
    } else if (operation == QLatin1String("RPC_DEL_CLIENT")) {
        // A delete removes the login completely, and rpcUserExists reports it gone.
        QVERIFY(!c->rpcUserExists(login));
    } else {
        // A modify changes the codes only; the full name remains the one addAccount wrote.
        QSqlQuery q(c->resourceDb);
        QVERIFY(q.exec("SELECT hex(permissions), fullname FROM rpc_users WHERE login='uoo'"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toByteArray(), perms.toHex().toUpper());
        QCOMPARE(q.value(1).toString(), QStringLiteral("ФИО uoo"));
    }
}

// Rows check which account changes a caller may make given its own codes, and the rule that the
// last holder of 127 can neither delete itself nor lose 127.
void TestRpcController::accountRules_data()
{
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QByteArray>("perms");
    QTest::addColumn<QString>("expected");
    // Rows added before the call, each "login=code,code" with the password
    // "t": an upgraded older table can hold one login in several rows, which
    // are one account with the codes of them all.
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("grant what is held") << "c36" << "x" << "RPC_ADD_NEW_CLIENT" << "new" << codes({3, 6}) << "OK"
                                        << QStringList();
    // "clients" holds only 3, so it may not grant 6 to a new account.
    QTest::newRow("grant what is not held") << "clients" << "c" << "RPC_ADD_NEW_CLIENT" << "new" << codes({3, 6})
                                            << "FAILED" << QStringList();
    QTest::newRow("grant 127 without it") << "c36" << "x" << "RPC_ADD_NEW_CLIENT" << "new" << codes({127}) << "FAILED"
                                          << QStringList();
    QTest::newRow("grant 127 with it") << "admin" << "AdminPw" << "RPC_ADD_NEW_CLIENT" << "new" << codes({127}) << "OK"
                                       << QStringList();
    QTest::newRow("raise to what is not held") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "none" << codes({6})
                                               << "FAILED" << QStringList();
    // A caller may not change an account that holds codes the caller lacks: c36 holds 6, which
    // "clients" does not.
    QTest::newRow("change an account holding more") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "c36"
                                                    << codes({6}) << "FAILED" << QStringList();
    QTest::newRow("delete the last 127") << "admin" << "AdminPw" << "RPC_DEL_CLIENT" << "admin" << QByteArray()
                                         << "FAILED" << QStringList();
    QTest::newRow("strip the last 127") << "admin" << "AdminPw" << "RPC_MODIFY_CLIENT" << "admin" << codes({3})
                                        << "FAILED" << QStringList();
    QTest::newRow("keep the last 127") << "admin" << "AdminPw" << "RPC_MODIFY_CLIENT" << "admin" << codes({3, 127})
                                       << "OK" << QStringList();

    // Login "twin" in two rows, one with 3 and one with 127, counts as one account holding both. A
    // caller with only 3 may neither delete nor demote it.
    const QStringList twin{"twin=3", "twin=127"};
    QTest::newRow("3 deletes a login with a 127 row") << "clients" << "c" << "RPC_DEL_CLIENT" << "twin"
                                                      << QByteArray() << "FAILED" << twin;
    QTest::newRow("3 demotes a login with a 127 row") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "twin"
                                                      << codes({3}) << "FAILED" << twin;
    // "twin" logs in with the password "t" common to both rows and so holds 127 from the second
    // row, which lets it grant 127.
    QTest::newRow("127 in the caller's second row") << "twin" << "t" << "RPC_ADD_NEW_CLIENT" << "new"
                                                    << codes({127}) << "OK" << twin;
    // The extra row gives "admin" a second 127 row under the same login, but it is still one
    // holder, so the last-holder rule still refuses the delete and the strip.
    QTest::newRow("last 127 holder in two rows deletes itself") << "admin" << "AdminPw" << "RPC_DEL_CLIENT"
                                                                << "admin" << QByteArray() << "FAILED"
                                                                << QStringList{"admin=127"};
    QTest::newRow("last 127 holder in two rows strips itself") << "admin" << "AdminPw" << "RPC_MODIFY_CLIENT"
                                                               << "admin" << codes({3}) << "FAILED"
                                                               << QStringList{"admin=127"};
    QTest::newRow("127 deletes a login in two rows") << "admin" << "AdminPw" << "RPC_DEL_CLIENT" << "twin"
                                                     << QByteArray() << "OK" << QStringList{"twin=127", "twin=127"};
    QTest::newRow("3 deletes a login whose rows hold 3") << "clients" << "c" << "RPC_DEL_CLIENT" << "twin"
                                                         << QByteArray() << "OK" << QStringList{"twin=3", "twin=3"};
}

void TestRpcController::accountRules()
{
    QFETCH(QString, caller);
    QFETCH(QString, password);
    QFETCH(QString, operation);
    QFETCH(QString, login);
    QFETCH(QByteArray, perms);
    QFETCH(QString, expected);
    QFETCH(QStringList, rows);
    // Each entry "login=code,code" becomes one row with password "t". For example "twin=3" gives a
    // row for twin with the single byte 3.
    for (const QString &row : rows) {
        QByteArray held;
        for (const QString &code : row.section('=', 1).split(','))
            held.append(char(code.toInt()));
        addAccount(row.section('=', 0, 0), "t", held);
    }
    auto ws = loggedIn(caller, password);
    QVERIFY(ws);
    const QString before = tableDump();
    QCOMPARE(result(*ws, "RPC_CLIENT_OPERATION",
                    {Ws::argString(operation), Ws::argRecord("KelRpcClient", Ws::account(perms, login)),
                     Ws::argString("Pw")},
                    "RPC_CLIENT_OPERATION_RESULT"),
             expected);
    // A refusal leaves the table unchanged; a delete must remove every row of the login; any other
    // success must change the table.
    if (expected != QLatin1String("OK"))
        QCOMPARE(tableDump(), before);
    else if (operation == QLatin1String("RPC_DEL_CLIENT"))
        QVERIFY(!c->rpcUserExists(login));   // every row of the login
    else
        QVERIFY(tableDump() != before);
    // With a second holder of 127 the first may go.
    if (QByteArray(QTest::currentDataTag()) == "delete the last 127") {
        addAccount("admin2", "p", codes({127}));
        QCOMPARE(result(*ws, "RPC_CLIENT_OPERATION",
                        {Ws::argString(operation), Ws::argRecord("KelRpcClient", Ws::account(perms, login)),
                         Ws::argString("Pw")},
                        "RPC_CLIENT_OPERATION_RESULT"),
                 QStringLiteral("OK"));
    }
}

// The login "duty" exists in two rows with separate passwords. Only the rows whose password
// matches the given one supply the session's codes, while the rules on deleting treat all of
// duty's rows as one account.
void TestRpcController::passwordOpensItsOwnRows_data()
{
    // Login "duty" in two rows, as an upgraded older table can leave it: one
    // with codes 3 and the password `first`, one with 127 and `second`.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QString>("deleteAdmin");   // the result of deleting "admin"
    QTest::addColumn<QString>("deleteDuty");    // and then of deleting "duty" itself

    // With "weak" the session holds only 3: it may not delete admin, which holds 127, nor duty
    // itself, whose 127 row is beyond it.
    QTest::newRow("weaker password") << "weak" << "strong" << "weak" << codes({3}) << "FAILED" << "FAILED";
    QTest::newRow("stronger password") << "weak" << "strong" << "strong" << codes({127}) << "OK" << "OK";
    // When both rows share a password, the login matches both and the session holds 3 and 127.
    QTest::newRow("shared password") << "same" << "same" << "same" << codes({3, 127}) << "OK" << "OK";
}

void TestRpcController::passwordOpensItsOwnRows()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, given);
    QFETCH(QByteArray, held);
    QFETCH(QString, deleteAdmin);
    QFETCH(QString, deleteDuty);
    addAccount("duty", first, codes({3}));
    addAccount("duty", second, codes({127}));
    // The second 127 holder keeps the last-holder rule out of these results, so only the session's
    // own codes decide.
    addAccount("admin2", "p", codes({127}));   // the last-holder rule never decides

    clock->advanceMs(1000);
    auto ws = connected();
    QVERIFY(ws);
    ws->login("duty", given);
    Ws::Call call;
    QVERIFY(ws->waitForCall(QStringLiteral("LOGIN_RESULT"), &call));
    // No loggedIn helper here: it returns only the socket, while this test checks the exact codes
    // the login returned.
    QCOMPARE(call.args, (QVariantList{QStringLiteral("LOGIN_OK"), held}));

    // Sends RPC_DEL_CLIENT with no password argument; deleting needs none.
    auto del = [&](const QString &login) {
        return result(*ws, "RPC_CLIENT_OPERATION",
                      {Ws::argString("RPC_DEL_CLIENT"), Ws::argRecord("KelRpcClient", Ws::account(QByteArray(), login))},
                      "RPC_CLIENT_OPERATION_RESULT");
    };
    QCOMPARE(del("admin"), deleteAdmin);
    // The account must be gone exactly when the delete returned OK.
    QCOMPARE(c->rpcUserExists("admin"), deleteAdmin != QLatin1String("OK"));
    // The login is one account for the rules: its 127 row is beyond the weaker session.
    QCOMPARE(del("duty"), deleteDuty);
    QCOMPARE(c->rpcUserExists("duty"), deleteDuty != QLatin1String("OK"));
}

// Rows check that a caller may delete or change only accounts whose codes are all among its own,
// and that a change may not leave the target with codes the caller lacks.
void TestRpcController::accountsBeyondOwnRights_data()
{
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QByteArray>("perms");
    QTest::addColumn<QString>("expected");

    // admin2 (127) and clients2 (3) are there besides the usual accounts, so
    // the last-holder rule never decides.
    QTest::newRow("3 deletes 127") << "clients" << "c" << "RPC_DEL_CLIENT" << "admin2" << QByteArray() << "FAILED";
    QTest::newRow("3 takes 127 away") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "admin2" << codes({3})
                                      << "FAILED";
    // Adding 3 alongside 127 still leaves admin2 with 127, which "clients" does not hold.
    QTest::newRow("3 adds 3 beside 127") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "admin2" << codes({3, 127})
                                         << "FAILED";
    QTest::newRow("3 deletes 3 and 6") << "clients" << "c" << "RPC_DEL_CLIENT" << "c36" << QByteArray() << "FAILED";
    QTest::newRow("3 deletes 3") << "clients" << "c" << "RPC_DEL_CLIENT" << "clients2" << QByteArray() << "OK";
    QTest::newRow("3 takes 3 away") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "clients2" << QByteArray() << "OK";
    // An account with no codes is within anyone's rights, so "clients" may give it 3.
    QTest::newRow("3 changes one without codes") << "clients" << "c" << "RPC_MODIFY_CLIENT" << "none" << codes({3})
                                                 << "OK";
    QTest::newRow("3 and 6 delete 6") << "c36" << "x" << "RPC_DEL_CLIENT" << "uoo" << QByteArray() << "OK";
    QTest::newRow("127 deletes 127") << "admin" << "AdminPw" << "RPC_DEL_CLIENT" << "admin2" << QByteArray() << "OK";
    QTest::newRow("127 takes 127 away") << "admin" << "AdminPw" << "RPC_MODIFY_CLIENT" << "admin2" << codes({3})
                                        << "OK";
}

// A refusal writes one log line about an account with rights the client lacks and leaves the table
// unchanged. A success logs no "отклонена" line. In both cases the caller stays connected.
void TestRpcController::accountsBeyondOwnRights()
{
    QFETCH(QString, caller);
    QFETCH(QString, password);
    QFETCH(QString, operation);
    QFETCH(QString, login);
    QFETCH(QByteArray, perms);
    QFETCH(QString, expected);
    // admin2 and clients2 are added beside the usual accounts so that the last-holder rule never
    // decides these rows.
    addAccount("admin2", "p", codes({127}));
    addAccount("clients2", "q", codes({3}));
    auto ws = loggedIn(caller, password);
    QVERIFY(ws);
    LogCapture log;
    const QString before = tableDump();
    QCOMPARE(result(*ws, "RPC_CLIENT_OPERATION",
                    {Ws::argString(operation), Ws::argRecord("KelRpcClient", Ws::account(perms, login))},
                    "RPC_CLIENT_OPERATION_RESULT"),
             expected);
    if (expected == QLatin1String("OK")) {
        QVERIFY(tableDump() != before);
        QCOMPARE(log.count(QStringLiteral("отклонена")), 0);
    } else {
        QCOMPARE(tableDump(), before);
        QCOMPARE(log.count(QStringLiteral("учетная запись с правами, которых нет у клиента")), 1);
    }
    QVERIFY(ws->isConnected());
}

// Rows check that an open session follows later changes to its account. After a deletion the
// session is dropped at its next call, whatever that call is. After a change it works with the new
// codes, so an account call without 3 is dropped and a refused change comes back as FAILED.
void TestRpcController::rightsFollowTheAccount_data()
{
    QTest::addColumn<QByteArray>("held");      // the codes of account "boss" at its login
    QTest::addColumn<QString>("change");       // what the administrator then does to "boss"
    QTest::addColumn<QByteArray>("changed");   // the codes a change gives
    QTest::addColumn<QString>("call");         // what boss's open session then asks
    QTest::addColumn<QString>("expected");     // the result, "answered", or "dropped" (no reply)

    const QByteArray all = codes({127});
    // "dropped" means the connection closes with nothing pending and no change to the table.
    QTest::newRow("deleted adds a 127 account") << all << "RPC_DEL_CLIENT" << QByteArray() << "add 127" << "dropped";
    QTest::newRow("deleted deletes the administrator") << all << "RPC_DEL_CLIENT" << QByteArray() << "delete admin"
                                                       << "dropped";
    QTest::newRow("deleted lists the devices") << all << "RPC_DEL_CLIENT" << QByteArray() << "list devices"
                                               << "dropped";
    // The row is removed with SQL straight from the table, not through the service, and the
    // session is dropped all the same, so the check goes by what the table holds.
    QTest::newRow("deleted from the table adds a 127 account") << all << "DELETE" << QByteArray() << "add 127"
                                                               << "dropped";
    QTest::newRow("demoted gives itself 127") << all << "RPC_MODIFY_CLIENT" << codes({3}) << "give itself 127"
                                              << "FAILED";
    QTest::newRow("demoted deletes the administrator") << all << "RPC_MODIFY_CLIENT" << codes({3}) << "delete admin"
                                                       << "FAILED";
    QTest::newRow("demoted to 6 lists the accounts") << all << "RPC_MODIFY_CLIENT" << codes({6}) << "list accounts"
                                                     << "dropped";
    // Boss starts with 6 only, and after it is given 3 the account list call is answered.
    QTest::newRow("raised to 3 lists the accounts") << codes({6}) << "RPC_MODIFY_CLIENT" << codes({3, 6})
                                                    << "list accounts" << "answered";
    QTest::newRow("unchanged adds a 127 account") << all << "RPC_MODIFY_CLIENT" << all << "add 127" << "OK";
}

// Sets up "boss", applies the change from the admin session, pushes a device state, and then makes
// boss send one call and compares what happens with the expected outcome.
void TestRpcController::rightsFollowTheAccount()
{
    QFETCH(QByteArray, held);
    QFETCH(QString, change);
    QFETCH(QByteArray, changed);
    QFETCH(QString, call);
    QFETCH(QString, expected);
    // A second holder of 127, so that the last-holder rule never decides.
    addAccount("admin2", "p", codes({127}));
    addAccount("boss", "b", held);
    auto boss = loggedIn("boss", "b");
    // Both logins go through loggedIn, which moves the clock a second before each attempt.
    auto admin = loggedIn("admin", "AdminPw");
    QVERIFY(boss && admin);

    if (change == QLatin1String("DELETE")) {
        exec("DELETE FROM rpc_users WHERE login='boss'");
    } else {
        QCOMPARE(result(*admin, "RPC_CLIENT_OPERATION",
                        {Ws::argString(change), Ws::argRecord("KelRpcClient", Ws::account(changed, "boss"))},
                        "RPC_CLIENT_OPERATION_RESULT"),
                 QStringLiteral("OK"));
    }
    // A deleted account's session gets no more pushes (checked below: it
    // holds no call when it is dropped).
    c->notifyUooState(100);
    Ws::Call pushed;
    QVERIFY(admin->waitForCall("RPC_NEW_UOOSTATE", &pushed));
    if (change == QLatin1String("RPC_MODIFY_CLIENT"))
        QVERIFY(boss->waitForCall("RPC_NEW_UOOSTATE", &pushed));
    // An account made again under the name gives the old session nothing.
    if (change == QLatin1String("RPC_DEL_CLIENT"))
        addAccount("boss", "other", codes({127}));

    // Each call name from the data maps to the call and arguments boss sends: adding boss2 with
    // 127, deleting admin, giving itself 3 and 127, listing the accounts, or loading the device
    // states.
    const QHash<QString, QPair<QString, QList<QByteArray>>> calls = {
        {"add 127", {"RPC_CLIENT_OPERATION", {Ws::argString("RPC_ADD_NEW_CLIENT"),
                                              Ws::argRecord("KelRpcClient", Ws::account(codes({127}), "boss2")),
                                              Ws::argString("Pw")}}},
        {"delete admin", {"RPC_CLIENT_OPERATION", {Ws::argString("RPC_DEL_CLIENT"),
                                                   Ws::argRecord("KelRpcClient", Ws::account(QByteArray(), "admin"))}}},
        {"give itself 127", {"RPC_CLIENT_OPERATION", {Ws::argString("RPC_MODIFY_CLIENT"),
                                                      Ws::argRecord("KelRpcClient", Ws::account(codes({3, 127}), "boss"))}}},
        {"list accounts", {"RPC_GET_CLIENTS_FROM_DB", {}}},
        {"list devices", {"RPC_LOAD_UOOSTATE_REQUEST", {}}},
    };
    const QString before = tableDump();
    boss->send(calls.value(call).first, calls.value(call).second);
    Ws::Call answer;
    if (expected == QLatin1String("dropped")) {
        QVERIFY(boss->waitDisconnected());
        QVERIFY(boss->pending().isEmpty());
        QCOMPARE(tableDump(), before);
    } else if (expected == QLatin1String("answered")) {
        QVERIFY(boss->waitForCall(&answer));
        QVERIFY(answer.name.startsWith(QLatin1String("RPC_")));
        QVERIFY(answer.name.endsWith(QLatin1String("LIST")) || answer.name.endsWith(QLatin1String("RESULT")));
    } else {
        QVERIFY(boss->waitForCall(&answer));
        QCOMPARE(answer.name, QStringLiteral("RPC_CLIENT_OPERATION_RESULT"));
        QCOMPARE(answer.args.value(0).toString(), expected);
        // A refused change, such as FAILED, leaves the table unchanged.
        if (expected != QLatin1String("OK"))
            QCOMPARE(tableDump(), before);
    }
    QVERIFY(admin->isConnected());
}

// Builds every pairing of five sessions and six calls. Admin is answered for each. The two
// load-state calls are answered for any logged-in account, including "none" with no codes. Calls
// containing CLIENT are answered only for "clients", and the rest only for "uoo". Everything else
// is expected to be dropped.
void TestRpcController::rightsMatrix_data()
{
    QTest::addColumn<QString>("account");   // empty: connected, not logged in
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("answered");

    const QList<QPair<QString, QString>> accounts = {
        {"", ""}, {"none", "n"}, {"clients", "c"}, {"uoo", "u"}, {"admin", "AdminPw"}};
    const QStringList calls = {"RPC_GET_CLIENTS_FROM_DB", "RPC_CLIENT_OPERATION", "RPC_LOAD_UOOSTATE_REQUEST",
                               "RPC_KTC_UOO_OPERATION", "RPC_LOAD_PARAMSSTATE_REQUEST", "RPC_UOO_PARAMS_OPERATION"};
    for (const auto &a : accounts) {
        for (const QString &call : calls) {
            bool answered = false;
            if (a.first == QLatin1String("admin"))
                answered = true;
            else if (call == QLatin1String("RPC_LOAD_UOOSTATE_REQUEST") || call == QLatin1String("RPC_LOAD_PARAMSSTATE_REQUEST"))
                answered = !a.first.isEmpty();
            else if (call.contains(QLatin1String("CLIENT")))
                answered = a.first == QLatin1String("clients");
            else
                answered = a.first == QLatin1String("uoo");
            // Tags read like "uoo RPC_CLIENT_OPERATION", and "not logged in" stands for the empty
            // account.
            const QString tag = (a.first.isEmpty() ? QStringLiteral("not logged in") : a.first) + QLatin1Char(' ') + call;
            QTest::newRow(qPrintable(tag)) << a.first << call << answered;
        }
    }
}

void TestRpcController::rightsMatrix()
{
    QFETCH(QString, account);
    QFETCH(QString, call);
    QFETCH(bool, answered);
    static const QHash<QString, QString> passwords = {
        {"none", "n"}, {"clients", "c"}, {"uoo", "u"}, {"admin", "AdminPw"}};
    // The empty account name means connected only, with no login.
    std::unique_ptr<Ws> ws = account.isEmpty() ? connected() : loggedIn(account, passwords.value(account));
    QVERIFY(ws);
    // Arguments chosen so that an answered call is well-formed: the client operation modifies
    // "clients" to code 3, the device calls name device 100, and the parameter call asks to
    // cancel.
    const QHash<QString, QList<QByteArray>> args = {
        {"RPC_GET_CLIENTS_FROM_DB", {}},
        {"RPC_CLIENT_OPERATION", {Ws::argString("RPC_MODIFY_CLIENT"),
                                  Ws::argRecord("KelRpcClient", Ws::account(codes({3}), "clients"))}},
        {"RPC_LOAD_UOOSTATE_REQUEST", {}},
        {"RPC_KTC_UOO_OPERATION", {Ws::argString("RPC_CHANGE_UOO_GUARD_STATE"),
                                   Ws::argRecord("UooDescriptor", Ws::device(100))}},
        {"RPC_LOAD_PARAMSSTATE_REQUEST", {Ws::argUInt(100)}},
        {"RPC_UOO_PARAMS_OPERATION", {Ws::argString("RPC_UOO_PARAMS_OPERATION_SND_CANCEL"), Ws::argUInt(100),
                                      Ws::argRecord("UooRParamsDesc", Ws::paramsDesc(100, QByteArray(), QDateTime()))}},
    };
    LogCapture log;
    const QString before = tableDump();
    ws->send(call, args.value(call));
    Ws::Call reply;
    // When the call is allowed, any RPC_ answer will do and the connection must stay open.
    if (answered) {
        QVERIFY(ws->waitForCall(&reply));
        QVERIFY(reply.name.startsWith(QLatin1String("RPC_")));
        QVERIFY(ws->isConnected());
        return;
    }
    QVERIFY(ws->waitDisconnected());
    QVERIFY(ws->pending().isEmpty());
    QCOMPARE(tableDump(), before);
    // The refusal line names the inner operation for calls that carry one, and the call itself
    // otherwise. For the account list that name is RPC_GET_CLIENT_LIST rather than the call's own
    // name.
    const QString named = call == QLatin1String("RPC_GET_CLIENTS_FROM_DB") ? QStringLiteral("RPC_GET_CLIENT_LIST")
                          : call == QLatin1String("RPC_CLIENT_OPERATION") ? QStringLiteral("RPC_MODIFY_CLIENT")
                          : call == QLatin1String("RPC_KTC_UOO_OPERATION") ? QStringLiteral("RPC_CHANGE_UOO_GUARD_STATE")
                          : call == QLatin1String("RPC_UOO_PARAMS_OPERATION") ? QStringLiteral("RPC_UOO_PARAMS_OPERATION_SND_CANCEL")
                          : call;
    QCOMPARE(log.count(QStringLiteral("Неодостаточно прав пользователя для выполнения операции ") + named), 1);
}

// Loads the device list and then switches guard state on device 100. The replies are checked in
// order: an unknown code, busy while the link is down, a wrong-case operation, success with one
// audit line, and busy while the command is pending.
void TestRpcController::deviceCalls()
{
    LogCapture log;
    auto ws = loggedIn("uoo", "u");
    QVERIFY(ws);
    ws->send("RPC_LOAD_UOOSTATE_REQUEST");
    Ws::Call call;
    QVERIFY(ws->waitForCall("RPC_LOAD_UOOSTATE_RESULT", &call));
    QVERIFY(ws->framesOk());
    // Both uoo rows from init come back; device 100 is found by its code, not by its position in
    // the list.
    const QVariantList list = call.args.value(0).toList();
    QCOMPARE(list.size(), 2);
    QVariantMap d100;
    for (const QVariant &v : list)
        if (v.toMap().value("code").toInt() == 100)
            d100 = v.toMap();
    QCOMPARE(d100.value("card").toInt(), 5);
    QCOMPARE(d100.value("objectName").toString(), QStringLiteral("Склад"));
    QCOMPARE(d100.value("version").toInt(), 197121);
    QCOMPARE(d100.value("uniqueNum").toInt(), 4660);

    auto guardSwitch = [&](int code, const QString &operation = "RPC_CHANGE_UOO_GUARD_STATE") {
        return result(*ws, "RPC_KTC_UOO_OPERATION",
                      {Ws::argString(operation), Ws::argRecord("UooDescriptor", Ws::device(code))},
                      "RPC_KTC_UOO_OPERATION_RESULT");
    };
    QCOMPARE(guardSwitch(999), QStringLiteral("TESTING_UOO_NOT_FOUND"));
    QCOMPARE(guardSwitch(100), QStringLiteral("UOO_IS_BUSY"));   // offline
    // Marking the link as up is what takes the device out of busy for a guard command.
    guard->uoo(100)->flags = UOO::FlagLinkUp;
    QCOMPARE(guardSwitch(100, "rpc_change_uoo_guard_state"), QStringLiteral("INVALID_OPERATION"));
    // The wrong-case operation was refused without an audit line.
    QCOMPARE(log.count("[RPC] [uoo]"), 0);
    QCOMPARE(guardSwitch(100), QStringLiteral("OK"));
    QVERIFY(guard->uoo(100)->isGuardCommandPending());
    QCOMPARE(log.count("[RPC] [uoo] 110 Код УОО: 100"), 1);
    // A second switch while the first command is pending is busy and adds no audit line, so the
    // count of 110 lines stays at one.
    QCOMPARE(guardSwitch(100), QStringLiteral("UOO_IS_BUSY"));   // command pending
    QCOMPARE(log.count("[RPC] [uoo] 110"), 1);
}

// Drives parameter images through the RPC calls and a simulated device on the parameter server.
// The order matters: a device that has not synced is busy, a synced device accepts a new image, a
// download marks it busy for further images until cancel, and a database write failure is reported
// as busy.
void TestRpcController::parameterCalls()
{
    QVERIFY(c->paramServer);
    auto ws = loggedIn("uoo", "u");
    // The watcher holds only 3, yet is expected to receive the parameter state push.
    auto watcher = loggedIn("clients", "c");
    QVERIFY(ws && watcher);
    // Returns the descriptor map of the first answer argument for one device code.
    auto load = [&](quint32 code) {
        return reply(*ws, "RPC_LOAD_PARAMSSTATE_REQUEST", {Ws::argUInt(code)}, "RPC_LOAD_PARAMSSTATE_RESULT")
            .args.value(0).toMap();
    };
    // Sends one parameter operation for a code with a fixed image "new image" and time, and
    // returns the result text.
    auto op = [&](const QString &operation, quint32 code) {
        return result(*ws, "RPC_UOO_PARAMS_OPERATION",
                      {Ws::argString(operation), Ws::argUInt(code),
                       Ws::argRecord("UooRParamsDesc",
                                     Ws::paramsDesc(code, "new image", QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC)))},
                      "RPC_UOO_PARAMS_OPERATION_RESULT");
    };
    // Nothing heard from the device yet: an empty record, and busy.
    QCOMPARE(load(100).value("uoo").toInt(), 0);
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 100), QStringLiteral("UOO_IS_BUSY"));
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_CANCEL", 100), QStringLiteral("UOO_IS_BUSY"));
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 999), QStringLiteral("TESTING_UOO_NOT_FOUND"));

    // The device uploads its image and is in step.
    ParamDeviceSimulator device(100);
    QVERIFY(device.open());
    device.setServerPort(c->paramServer->localPort());
    // The image text is padded with twenty bytes of value 1.
    device.image = QByteArray("device image") + QByteArray(20, '\1');
    SimParamSync sync;
    QVERIFY(device.sync(&sync));
    QVERIFY(device.upload());
    QVariantMap desc = load(100);
    QCOMPARE(desc.value("uoo").toInt(), 100);
    QCOMPARE(desc.value("state").toInt(), int(PAR_STATE_SYNCED));
    QCOMPARE(desc.value("uooparams").toByteArray(), device.image);
    QCOMPARE(desc.value("device").toString(), QStringLiteral("SIM"));

    // A parameter server that knows a code the guard logic does not hold.
    ParamDeviceSimulator stranger(300);
    QVERIFY(stranger.open());
    stranger.setServerPort(c->paramServer->localPort());
    QVERIFY(stranger.sync(&sync));
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_CANCEL", 300), QStringLiteral("TESTING_UOO_NOT_FOUND"));

    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_snd_new", 100), QStringLiteral("INVALID_OPERATION"));
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 100), QStringLiteral("OK"));
    desc = load(100);
    // The accepted image and its time are kept as the local parameters until the device takes
    // them.
    QCOMPARE(desc.value("localparams").toByteArray(), QByteArray("new image"));
    QCOMPARE(desc.value("localtime").toDateTime(), QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC));

    // The device takes it: the parameter state changes and every logged-in
    // workstation hears of it; a new image now finds the device busy.
    QByteArray got;
    QVERIFY(device.download(&got));
    QCOMPARE(got, QByteArray("new image"));
    Ws::Call call;
    // The download changes the parameter state, and the push carries only the device code as an
    // unsigned 32-bit value.
    QVERIFY(watcher->waitForCall("RPC_NEW_PARAMSSTATE", &call));
    QCOMPARE(call.args, QVariantList{quint32(100)});
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 100), QStringLiteral("UOO_IS_BUSY"));
    // Cancel succeeds after the download, returns the state to synced, and empties the local
    // image.
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_CANCEL", 100), QStringLiteral("OK"));
    QCOMPARE(load(100).value("state").toInt(), int(PAR_STATE_SYNCED));
    QVERIFY(load(100).value("localparams").toByteArray().isEmpty());

    // An image the parameters database does not take is not "OK".
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("params"));
        db.setDatabaseName(KelParamServer::databaseFile());
        QVERIFY(db.open());
        QSqlQuery q(db);
        // A trigger blocks every insert into the parameter descriptor table, so storing the new
        // image fails; the call answers UOO_IS_BUSY and no local image is kept.
        QVERIFY(q.exec(QStringLiteral("CREATE TRIGGER no_write BEFORE INSERT ON desc "
                                      "BEGIN SELECT RAISE(FAIL, 'read-only'); END")));
        QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 100), QStringLiteral("UOO_IS_BUSY"));
        QVERIFY(load(100).value("localparams").toByteArray().isEmpty());
        QVERIFY(q.exec(QStringLiteral("DROP TRIGGER no_write")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("params"));
    // Once the trigger is dropped the same operation succeeds again.
    QCOMPARE(op("RPC_UOO_PARAMS_OPERATION_SND_NEW", 100), QStringLiteral("OK"));
}

// A connected but not logged-in workstation gets no device pushes; once logged in, it receives
// them along with the session that was already in.
void TestRpcController::pushesReachLoggedInClientsOnly()
{
    auto in = loggedIn("uoo", "u");
    auto waiting = connected();
    QVERIFY(in && waiting);
    // Waits until the server has registered the second connection as client 2, so the pushes go
    // out with both connections present.
    QVERIFY(waitFor([&] { return c->rpcAuthManager->isConnected(2); }));

    c->notifyUooState(100);
    c->notifyUooRemoved(101, 5);
    Ws::Call call;
    // The pushes arrive in the order they were raised: the state of 100, then the removal of 101
    // from card 5.
    QVERIFY(in->waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("RPC_NEW_UOOSTATE"));
    QCOMPARE(call.args.value(0).toMap().value("code").toInt(), 100);
    QVERIFY(in->waitForCall(&call));
    QCOMPARE(call.name, QStringLiteral("RPC_UOO_REMOVED"));
    QCOMPARE(call.args.value(0).toMap().value("code").toInt(), 101);
    QCOMPARE(call.args.value(0).toMap().value("card").toInt(), 5);
    // Nothing may reach the waiting workstation during 100 ms.
    QVERIFY(waiting->quietFor(100));

    // Once it logs in, it receives them too.
    clock->advanceMs(1000);
    waiting->login("clients", "c");
    QVERIFY(waiting->waitForCall("LOGIN_RESULT", &call));
    c->notifyUooState(100);
    QVERIFY(waiting->waitForCall("RPC_NEW_UOOSTATE", &call));
    QVERIFY(in->waitForCall("RPC_NEW_UOOSTATE", &call));
}

// Each malformed input makes the server drop that connection while the logged-in workstation keeps
// getting its device list. In the end no account has changed and client 1 is the only client left.
void TestRpcController::garbageClientIsDroppedWhileAnotherIsServed()
{
    auto good = loggedIn("uoo", "u");
    QVERIFY(good);
    const QString before = tableDump();
    // Raw bytes, a LOGIN frame with a bad record body, a LOGIN naming an unknown record type, and
    // a frame whose body is 64 bytes of filler.
    const QList<QByteArray> garbage = {
        QByteArray::fromHex("ffffffff"),
        Ws::frame("LOGIN", {Ws::argRecord("KelRpcClient", QByteArray::fromHex("80000000" "01"))}),
        Ws::frame("LOGIN", {Ws::argRecord("NoSuchType", QByteArray(4, '\0'))}),
        Ws::frameOfBody(QByteArray(64, '\xee')),
    };
    for (const QByteArray &bytes : garbage) {
        auto bad = connected();
        bad->sendRaw(bytes);
        QVERIFY(bad->waitDisconnected());
        // The good workstation is served after each drop, not only at the end.
        QCOMPARE(reply(*good, "RPC_LOAD_UOOSTATE_REQUEST", {}, "RPC_LOAD_UOOSTATE_RESULT").args.value(0).toList().size(), 2);
    }
    QVERIFY(good->isConnected());
    QCOMPARE(tableDump(), before);
    QCOMPARE(c->rpcAuthManager->getClients(), QList<quint64>{1});
}

// Opens 600 raw sockets that never log in. The server must bring the not-logged-in count down to
// at most MaxClientsNotLoggedIn, while a new workstation can still log in and the earlier
// logged-in one stays connected.
void TestRpcController::connectionsThatNeverLogIn()
{
    // Many idle connections (a bounded stand-in for ten thousand): the server
    // keeps only the newest of them, and a workstation still gets in.
    const QString before = tableDump();
    auto early = loggedIn("admin", "AdminPw");
    QVERIFY(early);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 600; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        idle.push_back(std::move(s));
        // After every 50 sockets the loop pauses 20 ms for the server to accept or drop them.
        if (i % 50 == 49) {
            QTest::qWait(20);
            // Sockets the server dropped are closed here too, as a real client would.
            for (auto &each : idle)
                if (each->state() == QAbstractSocket::UnconnectedState)
                    each->close();
        }
    }
    // The limit is checked by waiting, because the server sheds idle connections as they arrive
    // rather than all at once.
    QVERIFY(waitFor([&] {
        return c->rpcAuthManager->getClientsNotLoggedIn().size() <= RpcController::MaxClientsNotLoggedIn;
    }));
    auto late = loggedIn("uoo", "u");
    QVERIFY(late);
    QCOMPARE(reply(*late, "RPC_LOAD_UOOSTATE_REQUEST", {}, "RPC_LOAD_UOOSTATE_RESULT").args.value(0).toList().size(), 2);
    // The logged-in workstation was never counted among the idle ones.
    QVERIFY(early->isConnected());
    QCOMPARE(tableDump(), before);
}

// Stopping the Controller closes a logged-in and a merely connected workstation alike, clears the
// auth manager and leaves the port at 0. A second stop has nothing to do, and a fresh start
// accepts logins again.
void TestRpcController::stopDropsEveryClient()
{
    auto a = loggedIn("uoo", "u");
    auto b = connected();
    QVERIFY(a && b);
    // Waits for the second connection to be registered, so stop finds two clients.
    QVERIFY(waitFor([&] { return c->rpcAuthManager->isConnected(2); }));
    c->stop();
    QVERIFY(a->waitDisconnected());
    QVERIFY(b->waitDisconnected());
    QVERIFY(!c->rpcAuthManager->hasClients());
    QCOMPARE(c->rpcController->serverPort(), quint16(0));
    c->rpcController->stop();   // stopped already: nothing
    c->start();
    QVERIFY(loggedIn("clients", "c"));
}

// The listen address comes from the command line, then from bindhost.txt in the current directory,
// and then from the default. Ports that are empty, zero or above 65535 fall back to RpcPort; a
// host name is refused.
void TestRpcController::bindAddress_data()
{
    QTest::addColumn<QString>("argument");    // the words after the program's name
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("listening");   // %1: a free port, %2: RpcPort; empty: refused

    QTest::newRow("nothing given") << "" << "" << "0.0.0.0:%2";
    // The file content is trimmed of spaces and the trailing CR LF before use.
    QTest::newRow("file with port") << "" << "  127.0.0.1:%1 \r\n" << "127.0.0.1:%1";
    QTest::newRow("file, address only") << "" << "127.0.0.1" << "127.0.0.1:%2";
    QTest::newRow("empty port") << "127.0.0.1:" << "" << "127.0.0.1:%2";
    QTest::newRow("port 0") << "127.0.0.1:0" << "" << "127.0.0.1:%2";
    QTest::newRow("port out of range") << "127.0.0.1:70000" << "" << "127.0.0.1:%2";
    QTest::newRow("argument wins") << "127.0.0.1:%1" << "127.0.0.2:1" << "127.0.0.1:%1";
    // "--restart 3" and its value are not read as an address, so the file decides; an address
    // given after them still wins over the file.
    QTest::newRow("restart option") << "--restart 3" << "127.0.0.1:%1" << "127.0.0.1:%1";
    QTest::newRow("restart of a start with an address") << "--restart 3 127.0.0.1:%1" << "127.0.0.2:1"
                                                        << "127.0.0.1:%1";
    // A host name does not start the server: the port stays 0 and the error line shows an empty
    // address before the port.
    QTest::newRow("host name") << "localhost:%1" << "" << "";
}

void TestRpcController::bindAddress()
{
    QFETCH(QString, argument);
    QFETCH(QString, file);
    QFETCH(QString, listening);
    const QString free = QString::number(ReceiverInstallation::freePort());
    // The port from the settings, which the fallback rows expect under %2.
    const QString rpcPort = QString::number(c->rpcPort);
    auto fill = [&](QString s) { return s.replace("%1", free).replace("%2", rpcPort); };

    QTemporaryDir dir;
    const QString old = QDir::currentPath();
    // bindhost.txt is read from the current directory, so the test moves into a temporary one and
    // writes the file there.
    QVERIFY(QDir::setCurrent(dir.path()));
    if (!file.isEmpty()) {
        QFile f("bindhost.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(fill(file).toLocal8Bit());
    }
    LogCapture log;
    c->rpcController->stop();
    QStringList arguments{"KEL_Receiver"};
    // The argument text is split on spaces into separate command-line words after the program
    // name.
    if (!argument.isEmpty())
        arguments << fill(argument).split(QLatin1Char(' '));
    c->rpcController->setCommandLine(arguments);
    c->rpcController->start();
    // The working directory is restored before any check, because a failing QCOMPARE returns early
    // and would otherwise leave it in the temporary directory.
    QDir::setCurrent(old);
    if (listening.isEmpty()) {
        QCOMPARE(c->rpcController->serverPort(), quint16(0));
        QCOMPARE(log.countStarting(QStringLiteral("ОШИБКА ЗАПУСКА сервера администрирования на :") + free), 1);
        return;
    }
    // Exactly one start line must name the expected address and port.
    QCOMPARE(log.countEqual(QStringLiteral("Сервер администрирования запущен на ") + fill(listening)), 1);
    // The new port is kept in the fixture, and must equal the part after the colon in the expected
    // address.
    port = c->rpcController->serverPort();
    QCOMPARE(QString::number(port), fill(listening).section(':', 1));
}

// QTEST_MAIN provides main for the fixture, and the moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_MAIN(TestRpcController)
#include "tst_rpccontroller.moc"
