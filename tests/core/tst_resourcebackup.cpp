#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

#include "controllertestsupport.h"
#include "core/controller.h"
#include "core/kelclock.h"
#include "core/resourcebackup.h"

namespace {

QString integrity(const QString &file, int *rows = nullptr)
{
    const QString name = QStringLiteral("check_%1").arg(quintptr(&file));
    QString result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        if (q.exec("PRAGMA integrity_check") && q.next())
            result = q.value(0).toString();
        if (rows && q.exec("SELECT COUNT(*) FROM objects") && q.next())
            *rows = q.value(0).toInt();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

// Writes rows into the live database every few milliseconds from a thread
// of its own, as the storage workers do.
class Writer : public QThread
{
public:
    explicit Writer(const QString &file) : m_file(file) {}
    std::atomic<bool> stopFlag{false};
    std::atomic<int> written{0};

protected:
    void run() override
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "writer");
            db.setDatabaseName(m_file);
            db.open();
            QSqlQuery q(db);
            q.exec("PRAGMA journal_mode=WAL");
            int card = 1000;
            while (!stopFlag) {
                db.transaction();
                for (int i = 0; i < 20; ++i) {
                    q.prepare("INSERT INTO objects (card, name, objtype) VALUES (?, ?, 0)");
                    q.addBindValue(card++);
                    q.addBindValue(QString(200, QChar('x')));
                    q.exec();
                }
                db.commit();
                written += 20;
                QThread::msleep(2);
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("writer");
    }

private:
    QString m_file;
};

class FixedClock : public KelClock
{
public:
    quint32 now = 0;
    quint32 unixTime() const override { return now; }
    qint64 monotonicMs() const override { return 0; }
};

} // namespace

class TestResourceBackup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void weeklyName_data();
    void weeklyName();
    void backupOfADatabaseBeingWritten();
    void weeklyCopyComesFromThePreviousBackup();
    void programDirectoryIsRefused_data();
    void programDirectoryIsRefused();
    void missingFolderIsRefused();
    void rotationRunsTheBackupOffTheGuiThread();

private:
    QString live() const { return sandbox.programDir() + "/kel_resource.db"; }
    QString backupDir() const { return sandbox.path("backup"); }

    ControllerSandbox sandbox;
    Controller *c = nullptr;
};

void TestResourceBackup::init()
{
    sandbox.reset();
    QDir(backupDir()).removeRecursively();
    QDir().mkpath(backupDir());
    c = new Controller;
    c->dataDir = sandbox.programDir();
    c->initialize();
    QVERIFY(c->isInitialized());
    QVERIFY(c->addNewObject(1, "first", 0));
}

void TestResourceBackup::cleanup()
{
    delete c;
    c = nullptr;
    KelClock::setCurrent(nullptr);
}

void TestResourceBackup::weeklyName_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("name");
    QTest::newRow("wednesday") << QDate(2024, 3, 6) << "kel_resource_04_03_2024.db";
    QTest::newRow("monday") << QDate(2024, 3, 4) << "kel_resource_04_03_2024.db";
    QTest::newRow("sunday") << QDate(2024, 3, 10) << "kel_resource_04_03_2024.db";
    QTest::newRow("across a year") << QDate(2025, 1, 1) << "kel_resource_30_12_2024.db";
}

void TestResourceBackup::weeklyName()
{
    QFETCH(QDate, day);
    QFETCH(QString, name);
    QCOMPARE(ResourceBackup::weeklyName(day), name);
}

void TestResourceBackup::backupOfADatabaseBeingWritten()
{
    Writer writer(live());
    writer.start();
    QTRY_VERIFY(writer.written > 100);
    for (int round = 0; round < 5; ++round) {
        QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
        int rows = 0;
        QCOMPARE(integrity(backupDir() + "/kel_resource.db", &rows), QStringLiteral("ok"));
        QVERIFY(rows >= 1);
        QTest::qWait(20);
    }
    writer.stopFlag = true;
    writer.wait();
    // No temporary file is left behind.
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), (QStringList{"kel_resource.db", "kel_resource_04_03_2024.db"}));
    QCOMPARE(integrity(live()), QStringLiteral("ok"));
}

void TestResourceBackup::weeklyCopyComesFromThePreviousBackup()
{
    LogCapture log;
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(QDir(backupDir()).entryList(QDir::Files), QStringList{"kel_resource.db"});

    QVERIFY(c->addNewObject(2, "second", 0));
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 7)));
    int weeklyRows = 0, latestRows = 0;
    QCOMPARE(integrity(backupDir() + "/kel_resource_04_03_2024.db", &weeklyRows), QStringLiteral("ok"));
    QCOMPARE(integrity(backupDir() + "/kel_resource.db", &latestRows), QStringLiteral("ok"));
    QCOMPARE(weeklyRows, 1);
    QCOMPARE(latestRows, 2);
    QCOMPARE(log.count("Создана недельная копия БД ресурсов. Имя файла: "), 1);

    // Later in the same week the weekly copy stays as it was.
    QVERIFY(c->addNewObject(3, "third", 0));
    QVERIFY(ResourceBackup::run(live(), backupDir(), sandbox.programDir(), QDate(2024, 3, 10)));
    QCOMPARE(integrity(backupDir() + "/kel_resource_04_03_2024.db", &weeklyRows), QStringLiteral("ok"));
    QCOMPARE(weeklyRows, 1);
    QCOMPARE(log.count("Создана недельная копия"), 1);
}

void TestResourceBackup::programDirectoryIsRefused_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("same path") << "same";
    QTest::newRow("trailing slash") << "slash";
    QTest::newRow("symlink") << "link";
    QTest::newRow("dot segments") << "dots";
}

void TestResourceBackup::programDirectoryIsRefused()
{
    QFETCH(QString, how);
    QString target = sandbox.programDir();
    if (how == "slash")
        target += "/";
    if (how == "dots")
        target = sandbox.programDir() + "/../program/.";
    if (how == "link") {
        target = sandbox.path("link");
        QFile::remove(target);
        QVERIFY(QFile::link(sandbox.programDir(), target));
    }
    LogCapture log;
    QVERIFY(!ResourceBackup::run(live(), target, sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов"), 1);
    QVERIFY(c->objectAlreadyExists(1));
    QCOMPARE(integrity(live()), QStringLiteral("ok"));

    // The Controller's own entry checks it at every backup too.
    QVERIFY(!c->backupResourceDB(target));
    QVERIFY(c->objectAlreadyExists(1));
}

void TestResourceBackup::missingFolderIsRefused()
{
    LogCapture log;
    QVERIFY(!ResourceBackup::run(live(), sandbox.path("nowhere"), sandbox.programDir(), QDate(2024, 3, 6)));
    QCOMPARE(log.count("ERROR: Невозможно создать резервную копию БД ресурсов: указанный путь не доступен"), 1);
}

void TestResourceBackup::rotationRunsTheBackupOffTheGuiThread()
{
    FixedClock clock;
    clock.now = QDateTime(QDate(2024, 3, 6), QTime(12, 0)).toSecsSinceEpoch();
    KelClock::setCurrent(&clock);

    c->enableBackup = true;
    c->backupPath = QString();
    c->rotateLogs();
    QVERIFY(!c->isBackupRunning());
    QVERIFY(QDir(backupDir()).entryList(QDir::Files).isEmpty());

    c->backupPath = backupDir();
    c->rotateLogs();
    c->waitForBackup();
    QCOMPARE(integrity(backupDir() + "/kel_resource.db"), QStringLiteral("ok"));
    c->rotateLogs();
    // The Controller's destruction waits for a running backup.
    delete c;
    c = nullptr;
    QVERIFY(QFile::exists(backupDir() + "/kel_resource_04_03_2024.db"));
}

QTEST_MAIN(TestResourceBackup)
#include "tst_resourcebackup.moc"
