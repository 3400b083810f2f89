#include <QtTest>

#include "core/controller.h"
#include "threaded/kelhttpserver.h"
#include "threaded/pcnbaseserver.h"

namespace {

QStringList logLines;

void captureMessages(QtMsgType, const QMessageLogContext &, const QString &text)
{
    logLines.append(text);
}

} // namespace

class TestPcnBaseServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(captureMessages); }
    void init() { logLines.clear(); }
    void baseServerFailsToStart();
    void httpStubStartsAndStops();
};

void TestPcnBaseServer::baseServerFailsToStart()
{
    Controller controller;
    auto *server = new PcnBaseServer(&controller);
    QCOMPARE(server->parent(), &controller);
    server->start();
    QVERIFY(!server->isRunning());
    QCOMPARE(logLines, (QStringList{QStringLiteral("Старт сервера ПЦН PcnBaseServer ..."),
                                    QStringLiteral("Ошибка старта сервера ПЦН")}));
    logLines.clear();
    server->stop();             // not running: nothing
    server->restart();
    QVERIFY(logLines.isEmpty());
}

void TestPcnBaseServer::httpStubStartsAndStops()
{
    Controller controller;
    auto *server = new KelHttpServer(&controller);
    server->start();
    QVERIFY(server->isRunning());
    server->start();
    server->restart();
    server->stop();
    QVERIFY(!server->isRunning());
    server->stop();
    QCOMPARE(logLines, (QStringList{QStringLiteral("Старт сервера ПЦН KelHttpServer ..."),
                                    QStringLiteral("Старт сервера произведен"),
                                    QStringLiteral("Попытка запуска уже запущенного сервера ПЦН KelHttpServer"),
                                    QStringLiteral("Остановка сервера ПЦН KelHttpServer ...")}));
}

QTEST_GUILESS_MAIN(TestPcnBaseServer)
#include "tst_pcnbaseserver.moc"
