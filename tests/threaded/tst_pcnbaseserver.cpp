/*
 * Checks the station server base class and the HTTP server subclass by the log lines they write
 * while starting, restarting and stopping. One LogCapture lives for the whole test case and is
 * cleared before each test function, so each test compares only its own lines.
 */
#include <QtTest>

#include <memory>

#include "core/controller.h"
#include "logcapture.h"
#include "threaded/kelhttpserver.h"
#include "threaded/pcnbaseserver.h"

class TestPcnBaseServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { log.reset(new LogCapture); }
    void cleanupTestCase() { log.reset(); }
    void init() { log->clear(); }
    void baseServerFailsToStart();
    void httpStubStartsAndStops();

private:
    std::unique_ptr<LogCapture> log;
};

void TestPcnBaseServer::baseServerFailsToStart()
{
    Controller controller;
    // The Controller is the parent and deletes the server at the end of the test, so the test
    // never deletes it itself.
    auto *server = new PcnBaseServer(&controller);
    QCOMPARE(server->parent(), &controller);
    server->start();
    QVERIFY(!server->isRunning());
    QCOMPARE(log->lines(), (QStringList{QStringLiteral("Старт сервера ПЦН PcnBaseServer ..."),
                                        QStringLiteral("Ошибка старта сервера ПЦН")}));
    // Cleared so that the next check sees only what stop and restart write on a server that never
    // started.
    log->clear();
    server->stop();             // not running: nothing
    server->restart();
    QVERIFY(log->lines().isEmpty());
}

void TestPcnBaseServer::httpStubStartsAndStops()
{
    Controller controller;
    auto *server = new KelHttpServer(&controller);
    server->start();
    QVERIFY(server->isRunning());
    // A second start only warns; restart and the two stops leave no lines of their own beyond the
    // stop line checked below.
    server->start();
    server->restart();
    server->stop();
    QVERIFY(!server->isRunning());
    server->stop();
    QCOMPARE(log->lines(), (QStringList{QStringLiteral("Старт сервера ПЦН KelHttpServer ..."),
                                        QStringLiteral("Старт сервера произведен"),
                                        QStringLiteral("Попытка запуска уже запущенного сервера ПЦН KelHttpServer"),
                                        QStringLiteral("Остановка сервера ПЦН KelHttpServer ...")}));
}

QTEST_GUILESS_MAIN(TestPcnBaseServer)
#include "tst_pcnbaseserver.moc"
