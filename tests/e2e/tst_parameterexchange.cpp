// The real KEL_Receiver program keeping a device's parameter image: a device
// written from the datagram format syncs on the port of the setting
// ParamsPort and uploads its image; the program is killed without a chance
// to save, and after a normal stop, and each time starts with the device
// still in step.
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>

#include "paramdevicesimulator.h"
#include "receiverinstallation.h"

namespace {

// The log keeps the lines of earlier runs: waits for the n-th start line.
bool waitForStarts(const ReceiverInstallation &site, const QString &line, int n)
{
    QDeadlineTimer deadline(15000);
    while (site.log().count(line) < n) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

} // namespace

class TestParameterExchange : public QObject
{
    Q_OBJECT

private slots:
    void imageKeptAcrossKillAndRestart();
};

void TestParameterExchange::imageKeptAcrossKillAndRestart()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    QVERIFY(site.isValid());
    const quint16 paramsPort = ReceiverInstallation::freePort();
    site.writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Network/ParamsPort"), paramsPort},
    }));
    const QString started = QStringLiteral("Сервер параметров запущен на порту %1").arg(paramsPort);
    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(waitForStarts(site, started, 1), qPrintable(site.describe()));

    ParamDeviceSimulator device(4242);
    QVERIFY(device.open());
    device.setServerPort(paramsPort);
    device.paramsVersion = "1.10";
    device.image = QByteArray(1300, 'p');
    SimParamSync reply;
    QVERIFY2(device.sync(&reply, 5000), qPrintable(site.describe()));
    QCOMPARE(reply.command, quint32(ParamDeviceSimulator::SendParams));
    QVERIFY(device.upload(5000));

    // Killed: only what was written as it happened survives.
    site.process()->kill();
    QVERIFY(site.process()->waitForFinished(10000));
    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(waitForStarts(site, started, 2), qPrintable(site.describe()));
    QVERIFY2(device.sync(&reply, 5000), qPrintable(site.describe()));
    QCOMPARE(reply.command, quint32(ParamDeviceSimulator::InSync));

    QVERIFY2(site.stop(), qPrintable(site.describe()));
    QVERIFY(site.log().contains(QStringLiteral("Остановка сервера параметров...")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("params"));
        db.setDatabaseName(site.binDir() + QStringLiteral("/params_upd.db"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT state, length(uooparams) FROM desc WHERE uoo = 4242")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
        QCOMPARE(q.value(1).toInt(), 1300);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM log WHERE uoo = 4242 AND message = 1")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("params"));

    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(waitForStarts(site, started, 3), qPrintable(site.describe()));
    QVERIFY2(device.sync(&reply, 5000), qPrintable(site.describe()));
    QCOMPARE(reply.command, quint32(ParamDeviceSimulator::InSync));
    QVERIFY2(site.stop(), qPrintable(site.describe()));
}

QTEST_GUILESS_MAIN(TestParameterExchange)
#include "tst_parameterexchange.moc"
