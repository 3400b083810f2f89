/*
 * Runs the built receiver as real processes and checks from outside how it behaves:
 * single-instance refusal, launcher calls, restart delays, termination signals, logging, databases
 * and backups. Installation copies the binary and its libTokenLink libraries into a temporary
 * folder and starts every process with HOME, XDG and TMPDIR pointed at subfolders of it. It
 * reports readiness by probing the launcher socket and the shared segment, and reads the log the
 * program keeps beside its binary. The configured cases use ReceiverInstallation instead. A
 * typical case starts one instance, waits until waitRunning sees both the socket and a nonzero
 * handle, then starts further processes and compares their exit codes, stderr and log lines.
 */
#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSharedMemory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <csignal>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "app/startup.h"
#include "receiverinstallation.h"

// Runs the real program from a copy in a temporary installation: the program
// keeps its log beside its binary, and its single-instance segment and
// launcher socket in the runtime directory given here, so every case has a
// world of its own.
class Installation
{
public:
    // m_ok ends false if copying the program fails, if no library matches the pattern, or if
    // copying any matched library fails; isValid reports this together with the temporary folder's
    // own state.
    Installation()
    {
        // m_root is declared first, so its unique folder already exists when these paths are built
        // from it.
        m_bin = m_root.filePath(QStringLiteral("bin"));
        m_runtime = m_root.filePath(QStringLiteral("runtime"));
        for (const char *sub : {"bin", "runtime", "home", "config", "tmp"})
            QDir(m_root.path()).mkpath(QString::fromLatin1(sub));
        // The runtime folder is made owner-only (0700), which is what the XDG base directory rules
        // require and what Qt checks before it uses XDG_RUNTIME_DIR.
        QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // KEL_BINARY_DIR is a compile-time path to the folder holding the freshly built program.
        const QDir built(QStringLiteral(KEL_BINARY_DIR));
        m_ok = QFile::copy(built.filePath(QStringLiteral("KEL_Receiver")), program());
        // Every matching name is copied, so a versioned library file and its shorter names all
        // land beside the program copy.
        const QStringList libraries = built.entryList({QStringLiteral("libTokenLink.so*")}, QDir::Files);
        m_ok = m_ok && !libraries.isEmpty();
        for (const QString &library : libraries)
            m_ok = m_ok && QFile::copy(built.filePath(library), QDir(m_bin).filePath(library));
    }

    // Each process still running gets SIGTERM and up to 5 s, then SIGKILL and another 5 s.
    // m_processes is declared last, so the QProcess objects are destroyed before m_root removes
    // the folder.
    ~Installation()
    {
        // Ended in order, so no segment outlives the case.
        for (auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    bool isValid() const { return m_root.isValid() && m_ok; }
    QString program() const { return QDir(m_bin).filePath(QStringLiteral("KEL_Receiver")); }
    QString binDir() const { return m_bin; }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString socketPath() const { return QDir(m_runtime).filePath(QStringLiteral("KEL_Receiver")); }
    QString segmentKeyPath() const { return QDir(m_runtime).filePath(QStringLiteral("KEL_Receiver.shm")); }
    QString logPath() const { return QDir(m_bin).filePath(QStringLiteral("kel_receiver.log")); }

    // Each call adds a QProcess owned by m_processes; the returned pointer stays valid until the
    // Installation is destroyed. An empty program means the copied binary, and withPlatform false
    // leaves the program with no QT_QPA_PLATFORM setting at all.
    QProcess *start(const QStringList &arguments, const QString &program = QString(),
                    bool withPlatform = true)
    {
        m_processes.emplace_back(new QProcess);
        QProcess *process = m_processes.back().get();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        env.insert(QStringLiteral("TMPDIR"), m_root.filePath(QStringLiteral("tmp")));
        if (withPlatform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // LeakSanitizer would otherwise report leaks at exit and change the exit code the cases
        // compare; the setting has no effect on a build without sanitizers.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // With both display variables removed, the program cannot reach the desktop of the user
        // running the tests.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        process->setProcessEnvironment(env);
        // Home is also the working directory, so a file written relative to it shows up where the
        // cases look for strays.
        process->setWorkingDirectory(home());
        process->start(program.isEmpty() ? this->program() : program, arguments);
        // A failed start is not reported here; it shows up later as a timeout in waitRunning or
        // waitForFinished.
        process->waitForStarted(5000);
        return process;
    }

    // The instance answers on its launcher socket once it holds the claim,
    // and is fully up once its window handle is in the segment as well.
    bool waitRunning(int timeoutMs = 10000) const
    {
        // Polls in rounds of up to about 250 ms (a 200 ms connect attempt plus a 50 ms pause)
        // until both signs are present or timeoutMs runs out.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            QLocalSocket probe;
            probe.connectToServer(socketPath());
            if (probe.waitForConnected(200)) {
                // abort closes the probe without writing anything, so the instance never receives
                // a launcher message from it.
                probe.abort();
                if (handlePublished())
                    return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    // Reads the first four bytes of the segment in host byte order. Zero means the segment exists
    // but no handle has been written yet, which is the state right after a claim.
    bool handlePublished() const
    {
        QSharedMemory segment;
        segment.setNativeKey(segmentKeyPath());
        // Attaching fails when no instance holds the segment, and that counts as not published.
        if (!segment.attach(QSharedMemory::ReadOnly))
            return false;
        quint32 handle = 0;
        std::memcpy(&handle, segment.constData(), sizeof(handle));
        segment.detach();
        return handle != 0;
    }

    // An unreadable log, for example a directory at the log path, reads as an empty string.
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool waitForLog(const QString &text, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (log().contains(text))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Counts non-overlapping occurrences of text across the whole log as it stands now.
    int count(const QString &text) const { return log().count(text); }

    // What the processes said, for a failed case.
    QString describe() const
    {
        QString text = QStringLiteral("log:\n") + log();
        for (const auto &process : m_processes) {
            // The state prints as QProcess's enum value (0 NotRunning, 2 Running); the exit code
            // only means something once the process has finished.
            text += QStringLiteral("\nprocess %1 %2 state %3 code %4 stderr:\n")
                        .arg(process->program(), process->arguments().join(QLatin1Char(' ')))
                        .arg(int(process->state()))
                        .arg(process->exitCode());
            // readAllStandardError drains the buffer, so a describe() call hides that output from
            // a later stderrOf on the same process, and the reverse.
            text += QString::fromUtf8(process->readAllStandardError());
        }
        // The test framework cuts a failure message short: keep its end.
        return text.right(900);
    }

private:
    QTemporaryDir m_root;
    QString m_bin;
    QString m_runtime;
    bool m_ok = false;
    // The unique_ptrs own the processes; start() hands out only raw pointers.
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

namespace {

// The time any started process gets to finish before a case fails.
const int EndTimeoutMs = 15000;

// Drains what the process has written to stderr so far; calling it a second time returns only
// newer output.
QString stderrOf(QProcess *process)
{
    return QString::fromUtf8(process->readAllStandardError());
}

// SecondInstanceText is what a refused second start prints on stderr, NotRunningText is what a
// launcher prints with no instance present, and ReceivedText prefixes each message the instance
// logs from a launcher.
const QString SecondInstanceText = QStringLiteral("Программа Применик КЕЛ уже запущена!");
const QString NotRunningText =
    QStringLiteral("Программа Приемник КЕЛ не запущена! Запустите программу перед использованием.");
const QString ReceivedText = QStringLiteral("Получено сообщение от запускающего процесса: ");

// BackupFailedText and ProgramFolderText are the log fragments the two backup cases wait for.
const QString BackupFailedText =
    QStringLiteral("ERROR: Резервное копирование БД ресурсов не выполняется, неудачных попыток подряд:");
const QString ProgramFolderText = QStringLiteral("папка резервирования совпадает с папкой программы");

// Accounts in a resource database, opened read-only so that a missing file
// stays missing; -1 when the file or its table is not there.
int accountRows(const QString &file)
{
    if (!QFile::exists(file))
        return -1;
    // The connection name has to be unique among open Qt SQL connections; the argument's address
    // works for that because accountRows never calls itself.
    const QString name = QStringLiteral("accounts_%1").arg(quintptr(&file));
    int rows = -1;
    {
        // The inner block makes db go out of scope before removeDatabase, which Qt requires before
        // it drops the named connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        QUrl uri = QUrl::fromLocalFile(file);
        // mode=ro only takes effect because QSQLITE_OPEN_URI makes SQLite read the name as a file:
        // URI.
        uri.setQuery(QStringLiteral("mode=ro"));
        db.setDatabaseName(uri.toString(QUrl::FullyEncoded));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
        if (db.open()) {
            QSqlQuery q(db);
            // A missing rpc_users table makes exec fail and leaves rows at -1, the same answer as
            // a missing file.
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM rpc_users")) && q.next())
                rows = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// Yields 0 when stat fails. The backup case compares inodes because a file swapped in under the
// same name gets a new inode, while writes into the existing file keep it.
ino_t inodeOf(const QString &file)
{
    struct stat info;
    return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_ino : 0;
}

// A configured installation that backs up into `backupDir` every 200 ms.
void prepareBackups(ReceiverInstallation &site, const QString &backupDir)
{
    QDir().mkpath(backupDir);
    // Written to the settings before start; the admin password field is what puts the single
    // account row into the database.
    site.writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Common/EnableBackup"), true},
        {QStringLiteral("Common/BackupPath"), backupDir},
        // The accounts table then holds one row to recognise a real copy by.
        {QStringLiteral("Network/RpcAdminPassword"), QStringLiteral("backup-test-1")},
    }));
    // Set on the installation before start, so that the program reads it from its environment when
    // it starts.
    site.setEnvironment(QStringLiteral("KEL_ROTATE_INTERVAL_MS"), QStringLiteral("200"));
}

// Runs the program in a mount namespace of its own where `bindTarget`
// shows the program's folder (a user namespace makes this work without
// privileges where the system allows it).
QStringList bindMountWrapper(const QString &programDir, const QString &bindTarget)
{
    // unshare maps the current user to root in a new user namespace and makes the mounts private,
    // so the bind mount is never seen outside. Inside sh, the second "sh" becomes $0, $1 is
    // programDir and $2 is bindTarget; after the mount, shift 2 leaves only the words the caller
    // appends, and exec runs them. For example, the probe appends "true", so the script ends by
    // running true.
    return {QStringLiteral("unshare"), QStringLiteral("--user"), QStringLiteral("--map-root-user"),
            QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
            QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\""),
            QStringLiteral("sh"), programDir, bindTarget};
}

} // namespace

// Each slot builds its own installation, so no case depends on what an earlier case left behind.
class TestReceiverProcess : public QObject
{
    Q_OBJECT

private slots:
    void secondStartWarnsAndEnds_data();
    void secondStartWarnsAndEnds();
    void startAfterKilledInstanceSucceeds();
    void simultaneousStartsLeaveOne();
    void launcherReachesRunningInstance();
    void launcherWithoutInstance_data();
    void launcherWithoutInstance();
    void restartWaits_data();
    void restartWaits();
    void restartListensWhereTheFirstStartDid();
    void terminationSignalEndsCleanly_data();
    void terminationSignalEndsCleanly();
    void programDirectoryComesFromTheProgramFile();
    void unwritableLogDoesNotStopTheProgram();
    void runsWithoutDisplay();
    void headlessStartOpensDatabasesAndStopsCleanly();
    void backupWithoutLiveDatabaseKeepsTheGoodBackup();
    void backupThroughABindMountOfTheProgramFolderIsRefused();
};

void TestReceiverProcess::secondStartWarnsAndEnds_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A plain start, and two forms of --launch that are not launcher calls; each should be refused
    // as a second instance.
    QTest::newRow("plain start") << QStringList();
    // Not a launcher call: "--launch" wants exactly one word.
    QTest::newRow("--launch alone") << QStringList({"--launch"});
    QTest::newRow("--launch two words") << QStringList({"--launch", "config", "logs"});
}

// The second process must end on its own with code 0 and the warning, while the first keeps
// running and still holds both the socket and the published handle.
void TestReceiverProcess::secondStartWarnsAndEnds()
{
    QFETCH(QStringList, arguments);
    Installation site;
    QVERIFY(site.isValid());
    QProcess *first = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));

    QProcess *second = site.start(arguments);
    QVERIFY(second->waitForFinished(EndTimeoutMs));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(stderrOf(second).contains(SecondInstanceText));
    // The second process writes into the same log file as the first, because both run the same
    // binary copy.
    QVERIFY(site.waitForLog(QStringLiteral(" >> [DEBUG] Программа уже запущена!\n")));

    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(site.waitRunning(2000));
}

// SIGKILL gives the instance no chance to clean up. The next start must treat the segment and
// socket it finds as stale, and the launcher call afterwards proves that the new socket works.
void TestReceiverProcess::startAfterKilledInstanceSucceeds()
{
    Installation site;
    QVERIFY(site.isValid());
    QProcess *first = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    first->kill();
    QVERIFY(first->waitForFinished(EndTimeoutMs));
    // The killed instance left its segment and its socket file behind.
    QVERIFY(QFile::exists(site.segmentKeyPath()));
    QVERIFY(QFile::exists(site.socketPath()));

    QProcess *next = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QCOMPARE(next->state(), QProcess::Running);
    QVERIFY(!site.log().contains(QStringLiteral("Программа уже запущена!")));

    QProcess *launcher = site.start({"--launch", "config"});
    QVERIFY(launcher->waitForFinished(EndTimeoutMs));
    QCOMPARE(launcher->exitCode(), 0);
    // The instance logs the word "config" as its message number 0x8001.
    QVERIFY(site.waitForLog(ReceivedText + QStringLiteral("0x8001")));
}

// Three starts race for the claim. Exactly two must end with code 0 and the warning, and the
// survivor must still be running 200 ms later.
void TestReceiverProcess::simultaneousStartsLeaveOne()
{
    Installation site;
    QVERIFY(site.isValid());
    QList<QProcess *> processes;
    for (int i = 0; i < 3; ++i)
        processes << site.start({});
    QVERIFY(site.waitRunning());
    // Counts how many of the three have ended at the moment it is called; QTRY polls it while the
    // event loop runs.
    const auto finished = [&processes] {
        int count = 0;
        for (QProcess *process : qAsConst(processes))
            count += process->state() == QProcess::NotRunning;
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(finished(), 2, EndTimeoutMs);
    int warned = 0;
    for (QProcess *process : qAsConst(processes)) {
        if (process->state() == QProcess::NotRunning) {
            QCOMPARE(process->exitCode(), 0);
            // Adds the bool as 0 or 1.
            warned += stderrOf(process).contains(SecondInstanceText);
        }
    }
    QCOMPARE(warned, 2);
    QTest::qWait(200);
    QCOMPARE(finished(), 2);
}

void TestReceiverProcess::launcherReachesRunningInstance()
{
    Installation site;
    QVERIFY(site.isValid());
    QProcess *instance = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));

    // Each known word paired with the number the instance logs when it receives it.
    const QList<QPair<QString, QString>> known = {
        {QStringLiteral("config"), QStringLiteral("0x8001")},
        {QStringLiteral("logs"), QStringLiteral("0x8002")},
        {QStringLiteral("resources"), QStringLiteral("0x8003")},
    };
    for (const auto &entry : known) {
        QProcess *launcher = site.start({"--launch", entry.first});
        QVERIFY(launcher->waitForFinished(EndTimeoutMs));
        QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher->exitCode(), 0);
        // The log is polled because the instance writes the line some time after the launcher has
        // already ended.
        QVERIFY2(site.waitForLog(ReceivedText + entry.second), qPrintable(entry.first));
    }

    // Unknown words end with 0 and post nothing: after them one known word
    // adds exactly one received line.
    const int before = site.count(ReceivedText);
    // Matching is case-sensitive, so "Config" and "LOGS" are refused just like "bogus".
    for (const char *word : {"Config", "LOGS", "bogus"}) {
        QProcess *launcher = site.start({"--launch", word});
        QVERIFY(launcher->waitForFinished(EndTimeoutMs));
        QCOMPARE(launcher->exitCode(), 0);
        QVERIFY(stderrOf(launcher).contains(QStringLiteral("Неизвестная команда запуска")));
    }
    QProcess *launcher = site.start({"--launch", "logs"});
    QVERIFY(launcher->waitForFinished(EndTimeoutMs));
    // Exactly one more received line: the three refused words posted nothing, and "logs" posted
    // once.
    QTRY_COMPARE_WITH_TIMEOUT(site.count(ReceivedText), before + 1, 10000);
    QCOMPARE(instance->state(), QProcess::Running);
}

void TestReceiverProcess::launcherWithoutInstance_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("afterKill");
    // Rows with no instance ever started, and one where a killed instance left a stale socket and
    // segment behind.
    QTest::newRow("config, never started") << "config" << false;
    QTest::newRow("unknown word, never started") << "Config" << false;
    QTest::newRow("logs, instance killed") << "logs" << true;
}

void TestReceiverProcess::launcherWithoutInstance()
{
    QFETCH(QString, word);
    QFETCH(bool, afterKill);
    Installation site;
    QVERIFY(site.isValid());
    if (afterKill) {
        QProcess *gone = site.start({});
        QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
        gone->kill();
        QVERIFY(gone->waitForFinished(EndTimeoutMs));
    }
    QProcess *launcher = site.start({"--launch", word});
    QVERIFY(launcher->waitForFinished(EndTimeoutMs));
    QCOMPARE(launcher->exitStatus(), QProcess::NormalExit);
    // A process exit status keeps only its low 8 bits, so -1 arrives as 255.
    QCOMPARE(launcher->exitCode(), 255); // -1
    QVERIFY(stderrOf(launcher).contains(NotRunningText));
    // The launcher writes no log of its own.
    QVERIFY(!site.log().contains(ReceivedText));
}

void TestReceiverProcess::restartWaits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<QString>("logLine");
    // A bare --restart and --restart 1 both wait one second before meeting the running instance.
    QTest::newRow("--restart") << QStringList({"--restart"}) << 1000 << EndTimeoutMs << QString();
    QTest::newRow("--restart 1") << QStringList({"--restart", "1"}) << 1000 << EndTimeoutMs << QString();
    // That a bad delay means no wait is tst_startup's to show; a bound here
    // would time the start of a sanitized process on a loaded machine.
    QTest::newRow("--restart soon") << QStringList({"--restart", "soon"}) << 0 << EndTimeoutMs
                                    << "[WARNING] ERROR: Неверная задержка перезапуска, программа "
                                       "запускается без ожидания: soon";
}

// The restarted process must wait at least minMs, then find the instance and end with the
// second-instance warning; an empty logLine skips the log check.
void TestReceiverProcess::restartWaits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(QString, logLine);
    Installation site;
    QVERIFY(site.isValid());
    site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));

    // The restarted process waits first and meets the running instance after.
    QElapsedTimer timer;
    // The timer starts before the process does, so elapsed includes process start-up; only the
    // lower bound says anything about the wait.
    timer.start();
    QProcess *restarted = site.start(arguments);
    QVERIFY(restarted->waitForFinished(EndTimeoutMs));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(restarted->exitCode(), 0);
    QVERIFY(stderrOf(restarted).contains(SecondInstanceText));
    QVERIFY2(elapsed >= minMs && elapsed < maxMs, qPrintable(QString::number(elapsed)));
    if (!logLine.isEmpty())
        QVERIFY(site.waitForLog(logLine));
}

void TestReceiverProcess::restartListensWhereTheFirstStartDid()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    QVERIFY(site.isValid());
    // The port is picked free before start and written into the settings.
    const quint16 rpcPort = ReceiverInstallation::freePort();
    site.writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Network/RpcPort"), rpcPort},
    }));
    // The arguments a program started with 127.0.0.1 gives its restart.
    const QStringList first{site.binDir() + QStringLiteral("/KEL_Receiver"), QStringLiteral("127.0.0.1")};
    const QStringList arguments = Startup::restartArguments(-1, Startup::bindArgument(first));
    QVERIFY(arguments.contains(QStringLiteral("127.0.0.1")));
    QVERIFY(site.start(arguments));
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(site.waitForLog(QStringLiteral("Сервер администрирования запущен на 127.0.0.1:%1").arg(rpcPort)),
             qPrintable(site.describe()));

    // 127.0.0.2 is the same machine, but not the address it listens on.
    QTcpSocket there;
    there.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), rpcPort);
    QVERIFY(there.waitForConnected(5000));
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), rpcPort);
    QVERIFY(!elsewhere.waitForConnected(5000));
    QCOMPARE(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
    there.abort();
    QVERIFY2(site.stop(), qPrintable(site.describe()));
}

void TestReceiverProcess::terminationSignalEndsCleanly_data()
{
    // Each of SIGTERM, SIGINT and SIGHUP must lead to the same orderly quit.
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
}

void TestReceiverProcess::terminationSignalEndsCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    Installation site;
    QVERIFY(site.isValid());
    QProcess *instance = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));

    // ::kill sends the exact signal from the row; QProcess::terminate could only send SIGTERM.
    QCOMPARE(::kill(pid_t(instance->processId()), signalNumber), 0);
    QVERIFY(instance->waitForFinished(EndTimeoutMs));
    QCOMPARE(instance->exitStatus(), QProcess::NormalExit);
    QCOMPARE(instance->exitCode(), 0);
    // The log names the signal that was received, which ties the clean exit to this row's signal.
    QVERIFY(site.log().contains(QStringLiteral(" >> [DEBUG] signalWatcher %1 calling QApplication::quit()\n").arg(name)));
    // The orderly way out released the claim and the socket.
    QVERIFY(!QFile::exists(site.segmentKeyPath()));
    QVERIFY(!QFile::exists(site.socketPath()));

    // Nothing was left behind, so a fresh start claims without finding stale files.
    QProcess *next = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QCOMPARE(next->state(), QProcess::Running);
}

void TestReceiverProcess::programDirectoryComesFromTheProgramFile()
{
    // Started through a link from another directory, the program still
    // keeps its files beside the real binary.
    Installation site;
    QVERIFY(site.isValid());
    const QString link = QDir(site.home()).filePath(QStringLiteral("receiver-link"));
    // QFile::link makes a symbolic link in home, so the program is started by a path in another
    // folder.
    QVERIFY(QFile::link(site.program(), link));
    QProcess *instance = site.start({}, link);
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    // Waiting for the end of initialisation makes sure the log has been written before the check
    // for a stray one.
    QVERIFY(site.waitForLog(QStringLiteral("Инициализация ресурсов завершена")));
    // Home is both the link's folder and the working directory, so a log here would mean one of
    // them was taken as the program folder.
    QVERIFY(!QFile::exists(QDir(site.home()).filePath(QStringLiteral("kel_receiver.log"))));
    ::kill(pid_t(instance->processId()), SIGTERM);
    QVERIFY(instance->waitForFinished(EndTimeoutMs));
    QCOMPARE(instance->exitCode(), 0);
}

void TestReceiverProcess::unwritableLogDoesNotStopTheProgram()
{
    Installation site;
    QVERIFY(site.isValid());
    // A directory in place of the log cannot be opened for appending, even by root.
    QVERIFY(QDir().mkpath(site.logPath()));
    QProcess *instance = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));

    // The instance still answers a launcher call while it cannot log.
    QProcess *launcher = site.start({"--launch", "logs"});
    QVERIFY(launcher->waitForFinished(EndTimeoutMs));
    QCOMPARE(launcher->exitCode(), 0);
    QCOMPARE(instance->state(), QProcess::Running);

    ::kill(pid_t(instance->processId()), SIGTERM);
    QVERIFY(instance->waitForFinished(EndTimeoutMs));
    QCOMPARE(instance->exitCode(), 0);
    const QString errors = stderrOf(instance);
    // The failure to open the log appears on stderr exactly once, although the instance logged at
    // start, on the launcher message and at shutdown.
    QCOMPARE(errors.count(QStringLiteral("Невозможно открыть файл системного журнала")), 1);
}

void TestReceiverProcess::runsWithoutDisplay()
{
    Installation site;
    QVERIFY(site.isValid());
    // No platform variable and no display variables, for both the instance and the launcher.
    QProcess *instance = site.start({}, QString(), false);
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QProcess *launcher = site.start({"--launch", "config"}, QString(), false);
    QVERIFY(launcher->waitForFinished(EndTimeoutMs));
    QCOMPARE(launcher->exitCode(), 0);
    QVERIFY(site.waitForLog(ReceivedText + QStringLiteral("0x8001")));
    ::kill(pid_t(instance->processId()), SIGTERM);
    QVERIFY(instance->waitForFinished(EndTimeoutMs));
    QCOMPARE(instance->exitCode(), 0);
}

// A plain first start must create both databases beside the binary, switch the resource database
// to WAL, and log its shutdown steps in order after SIGTERM.
void TestReceiverProcess::headlessStartOpensDatabasesAndStopsCleanly()
{
    Installation site;
    QVERIFY(site.isValid());
    QProcess *instance = site.start({});
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    QVERIFY2(site.waitForLog(QStringLiteral("Старт главного контроллера...")), qPrintable(site.describe()));
    // The start banner with its version must be in the log.
    QVERIFY(site.log().contains(QStringLiteral(" >> [DEBUG] ====== Запуск программы Приемник КЕЛ версия 2.08 - Qt ")));
    // A first run without a display goes on with the defaults.
    QVERIFY(site.log().contains(QStringLiteral("первичная настройка пропущена")));
    const QDir bin = QFileInfo(site.logPath()).absoluteDir();
    QVERIFY(QFile::exists(bin.filePath(QStringLiteral("kel_log.db"))));
    QVERIFY(QFile::exists(bin.filePath(QStringLiteral("kel_resource.db"))));
    // Home is the working directory, so this checks that the database path does not depend on the
    // working directory.
    QVERIFY(!QFile::exists(QDir(site.home()).filePath(QStringLiteral("kel_resource.db"))));
    QVERIFY(site.log().contains(QStringLiteral("Режим журналирования БД ресурсов выставлен в  wal")));

    ::kill(pid_t(instance->processId()), SIGTERM);
    QVERIFY(instance->waitForFinished(EndTimeoutMs));
    QCOMPARE(instance->exitStatus(), QProcess::NormalExit);
    QCOMPARE(instance->exitCode(), 0);
    const QString log = site.log();
    // Release of the application's resources is logged before the receiver stops.
    QVERIFY(log.indexOf(QStringLiteral("Освобождение ресурсов приложения...")) < log.indexOf(QStringLiteral("Остановка приемника...")));
    QVERIFY(log.contains(QStringLiteral("Остановка приемника...")));
}

void TestReceiverProcess::backupWithoutLiveDatabaseKeepsTheGoodBackup()
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    QVERIFY(site.isValid());
    // The backup folder sits inside the installation.
    const QString backup = site.path(QStringLiteral("backup"));
    prepareBackups(site, backup);
    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    const QString copy = backup + QStringLiteral("/kel_resource.db");
    // The copy counts as a real backup once it holds the single account row; -1 means it does not
    // exist yet.
    QTRY_VERIFY2_WITH_TIMEOUT(accountRows(copy) == 1, qPrintable(site.describe()), 15000);

    // Gone while the program runs: deleted by hand or its folder replaced.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(site.resourceDbPath() + QLatin1String(suffix));
    // Removing the database together with its -wal and -shm files leaves nothing of it on disk.
    const bool reported = site.waitForLog(BackupFailedText, 10000);
    // The good copy still has its one row, so the failed backups did not overwrite it.
    QCOMPARE(accountRows(copy), 1);
    QVERIFY2(reported, qPrintable(site.describe()));
    QVERIFY(site.log().contains(QStringLiteral("ERROR: Невозможно создать резервную копию БД ресурсов: ")));
    // The program did not recreate an empty live database in its place.
    QVERIFY(!QFile::exists(site.resourceDbPath()));
    // A lasting failure is one error, not one per backup.
    QTest::qWait(1000);
    // Five backup periods pass in that second, yet the failure is still logged only once.
    QCOMPARE(site.log().count(BackupFailedText), 1);
    QVERIFY(site.stop());
}

void TestReceiverProcess::backupThroughABindMountOfTheProgramFolderIsRefused()
{
    {
        // Tries the wrapper on two scratch folders, running true; any nonzero result means this
        // system allows no such namespace, and the case is skipped.
        QTemporaryDir probe;
        QDir(probe.path()).mkpath(QStringLiteral("a"));
        QDir(probe.path()).mkpath(QStringLiteral("b"));
        QStringList command =
            bindMountWrapper(probe.filePath(QStringLiteral("a")), probe.filePath(QStringLiteral("b")));
        const QString program = command.takeFirst();
        // operator<< appends to command and returns it, so the call runs the wrapper with "true"
        // as the program to exec.
        if (QProcess::execute(program, command << QStringLiteral("true")) != 0)
            QSKIP("no mount namespace here");
    }
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    QVERIFY(site.isValid());
    // Outside the program's namespace an empty folder; inside, its own.
    const QString backup = site.path(QStringLiteral("share"));
    prepareBackups(site, backup);
    // Inside the namespace the backup path shows the program folder, so the backup folder the
    // program is given is its own folder seen under another path.
    site.setWrapper(bindMountWrapper(site.binDir(), backup));
    QVERIFY(site.start());
    QVERIFY2(site.waitRunning(), qPrintable(site.describe()));
    // The live database holds the account row before any backup attempt is judged.
    QTRY_VERIFY_WITH_TIMEOUT(accountRows(site.resourceDbPath()) == 1, 15000);
    // Recorded now, so that a replaced live file would show up as a different inode.
    const ino_t live = inodeOf(site.resourceDbPath());

    const bool refused = site.waitForLog(ProgramFolderText, 10000);
    QTest::qWait(500);
    // An unchanged inode after the refusal and a further 500 ms shows the live file was not
    // replaced by a file written through the mounted path.
    QCOMPARE(inodeOf(site.resourceDbPath()), live);
    QVERIFY2(refused, qPrintable(site.describe()));
    QVERIFY(site.stop());
    // Still the same file with its one row after an orderly stop.
    QCOMPARE(inodeOf(site.resourceDbPath()), live);
    QCOMPARE(accountRows(site.resourceDbPath()), 1);
}

// QTEST_GUILESS_MAIN creates only a QCoreApplication; the program under test always runs in
// separate processes.
QTEST_GUILESS_MAIN(TestReceiverProcess)
#include "tst_receiverprocess.moc"
