/*
 * Tests the system text log: its line format, the installed message handler that appends UTF-8
 * lines to the log file, size-based rotation into an archive folder, and delivery of each line to
 * Controller::newSyslogMessage from any thread. init points appDirPath at a fresh temporary
 * directory and makes a FixedClock current. Every timestamp is therefore 24.03.05-14:07:09, and
 * the archive name is fixed to kel_05_03_2024_14_07.log. cleanup restores the previous handler,
 * clears the clock and resets appDirPath before the directory is removed. installHandler is called
 * after a test prepares its files.
 */
#include <QtTest>

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "core/appdirpath.h"
#include "core/controller.h"
#include "core/kelclock.h"
#include "core/textlog.h"

namespace {

// Pins time: unixTime returns the seconds of the local time given at construction, and monotonicMs
// is always 0.
class FixedClock : public KelClock
{
public:
    explicit FixedClock(const QDateTime &local) : m_secs(quint32(local.toSecsSinceEpoch())) {}
    quint32 unixTime() const override { return m_secs; }
    qint64 monotonicMs() const override { return 0; }

private:
    quint32 m_secs;
};

// 5 March 2024, 14:07:09 local time.
QDateTime marchFifth()
{
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
}

// Splits the file on '\n' and drops the empty piece after a final newline; a file that cannot be
// opened gives an empty list.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestTextLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formatLine_data();
    void formatLine();
    void handlerStripsQuotesAndAppendsUtf8();
    void rotation_data();
    void rotation();
    void rotationCreatesMissingLog();
    void rotationReportsFailedMove();
    void rotationWhileAnotherThreadLogs();
    void linesReachControllerFromEveryThread();
    void slotThatLogsReachesTheLog();
    void linesTheFileCannotTakeStillReachTheWindow_data();
    void linesTheFileCannotTakeStillReachTheWindow();

private:
    // Keeps the handler it replaced so cleanup can reinstall it.
    void installHandler() { m_previous = qInstallMessageHandler(logMessageHandler); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FixedClock> m_clock;
    QtMessageHandler m_previous = nullptr;
};

void TestTextLog::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    appDirPath = m_dir->path();
    m_clock.reset(new FixedClock(marchFifth()));
    KelClock::setCurrent(m_clock.get());
}

void TestTextLog::cleanup()
{
    if (m_previous) {
        qInstallMessageHandler(m_previous);
        m_previous = nullptr;
    }
    KelClock::setCurrent(nullptr);
    appDirPath = QStringLiteral(".");
    m_dir.reset();
}

// The format is yy.MM.dd-hh:mm:ss >> [TYPE] message with a newline. Every double quote is removed,
// so "a" "b"c" becomes a bc.
void TestTextLog::formatLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("debug") << int(QtDebugMsg) << "text" << "24.03.05-14:07:09 >> [DEBUG] text\n";
    QTest::newRow("warning") << int(QtWarningMsg) << "text" << "24.03.05-14:07:09 >> [WARNING] text\n";
    QTest::newRow("critical") << int(QtCriticalMsg) << "text" << "24.03.05-14:07:09 >> [CRITICAL] text\n";
    QTest::newRow("fatal") << int(QtFatalMsg) << "text" << "24.03.05-14:07:09 >> [FATAL] text\n";
    QTest::newRow("quotes removed") << int(QtWarningMsg) << "\"a\" \"b\"c\"" << "24.03.05-14:07:09 >> [WARNING] a bc\n";
    QTest::newRow("empty") << int(QtDebugMsg) << "" << "24.03.05-14:07:09 >> [DEBUG] \n";
}

void TestTextLog::formatLine()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(TextLog::formatLine(QtMsgType(type), message, marchFifth()), expected);
}

// qDebug joins its items with spaces and the quotes of qWarning are stripped. The raw bytes are
// searched as well, so the file's encoding is checked, not just a decoded string.
void TestTextLog::handlerStripsQuotesAndAppendsUtf8()
{
    installHandler();
    qDebug() << "Порт" << QStringLiteral("COM1") << 10500;
    qWarning("said \"hello\"");
    const QStringList lines = readLines(TextLog::logFilePath());
    QCOMPARE(lines, QStringList({QStringLiteral("24.03.05-14:07:09 >> [DEBUG] Порт COM1 10500"),
                                 QStringLiteral("24.03.05-14:07:09 >> [WARNING] said hello")}));
    QFile raw(TextLog::logFilePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(raw.readAll().contains(QByteArray("\xd0\x9f\xd0\xbe\xd1\x80\xd1\x82")));
}

// The boundary: a log of exactly 512000 bytes stays, one byte more is archived.
void TestTextLog::rotation_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("512000 stays") << 512000 << false;
    QTest::newRow("512001 moves") << 512001 << true;
}

void TestTextLog::rotation()
{
    QFETCH(int, size);
    QFETCH(bool, rotated);
    const QByteArray content(size, 'x');
    {
        QFile log(TextLog::logFilePath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(content);
    }
    installHandler();
    QCOMPARE(TextLog::rotate(), rotated);

    // The archive name comes from the clock's day, month, year, hour and minute.
    const QString archive = appDirPath + QStringLiteral("/arc_sys_logs/kel_05_03_2024_14_07.log");
    QCOMPARE(QFile::exists(archive), rotated);
    if (!rotated) {
        QCOMPARE(QFileInfo(TextLog::logFilePath()).size(), qint64(size));
        return;
    }
    QFile moved(archive);
    QVERIFY(moved.open(QIODevice::ReadOnly));
    // The archive holds the old content byte for byte, and the new log starts with a single
    // WARNING line.
    QCOMPARE(moved.readAll(), content);
    QCOMPARE(readLines(TextLog::logFilePath()),
             QStringList(QStringLiteral("24.03.05-14:07:09 >> [WARNING] Создан новый файл системного журнала")));
}

// With no log file there is nothing to move: rotate returns false and leaves an empty log behind.
void TestTextLog::rotationCreatesMissingLog()
{
    QVERIFY(!TextLog::rotate());
    QVERIFY(QFile::exists(TextLog::logFilePath()));
    QCOMPARE(QFileInfo(TextLog::logFilePath()).size(), qint64(0));
}

// A log of RotateSize+1 bytes must rotate, but the archive name is already taken. rotate returns
// false, the earlier file is untouched, and an error line is appended to the current log instead
// of the creation notice.
void TestTextLog::rotationReportsFailedMove()
{
    // A second rotation in the same minute finds the archive name taken.
    QVERIFY(QDir().mkpath(TextLog::archiveDirPath()));
    QFile taken(TextLog::archiveDirPath() + QStringLiteral("/kel_05_03_2024_14_07.log"));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.write("earlier");
    taken.close();
    {
        QFile log(TextLog::logFilePath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(QByteArray(TextLog::RotateSize, 'x') + '\n');
    }
    installHandler();
    QVERIFY(!TextLog::rotate());
    QVERIFY(taken.open(QIODevice::ReadOnly));
    QCOMPARE(taken.readAll(), QByteArray("earlier"));
    const QStringList lines = readLines(TextLog::logFilePath());
    QVERIFY(lines.last().startsWith(
        QStringLiteral("24.03.05-14:07:09 >> [WARNING] ERROR: Невозможно переместить системный журнал в архив:")));
    QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("Создан новый файл")));
}

// Another thread logs 400-character lines without pause. Twenty times the test waits until the log
// passes RotateSize, frees the archive name and rotates. Every new log must begin with the
// creation notice, so no line from the other thread may land before it.
void TestTextLog::rotationWhileAnotherThreadLogs()
{
    installHandler();
    QAtomicInt stop(0);
    const QString filler(400, QLatin1Char('y'));
    QThread *logger = QThread::create([&stop, filler] {
        while (!stop.loadAcquire())
            qDebug().noquote() << filler;
    });
    logger->start();
    const QString archive = TextLog::archiveDirPath() + QStringLiteral("/kel_05_03_2024_14_07.log");
    const QString first = QStringLiteral("24.03.05-14:07:09 >> [WARNING] Создан новый файл системного журнала");
    QStringList wrongFirstLines;
    for (int round = 0; round < 20; ++round) {
        QDeadlineTimer deadline(20000);
        while (QFileInfo(TextLog::logFilePath()).size() <= TextLog::RotateSize && !deadline.hasExpired())
            QThread::msleep(1);
        // The clock stands still: each rotation needs the archive name free.
        QFile::remove(archive);
        QVERIFY(TextLog::rotate());
        QFile log(TextLog::logFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString line = QString::fromUtf8(log.readLine()).trimmed();
        // Keeps the first 60 characters of each wrong first line for the failure message.
        if (line != first)
            wrongFirstLines << line.left(60);
    }
    stop.storeRelease(1);
    QVERIFY(logger->wait(20000));
    delete logger;
    QVERIFY2(wrongFirstLines.isEmpty(), qPrintable(wrongFirstLines.join(QLatin1Char('\n'))));
}

// A line logged from the GUI thread is not delivered at once. It arrives once events run, with its
// trailing newline. Then 6 threads × 200 lines plus the first give 1201 lines, both in the signal
// and in the file, and each worker line must be whole.
void TestTextLog::linesReachControllerFromEveryThread()
{
    Controller controller;
    QStringList received;
    connect(&controller, &Controller::newSyslogMessage, this, [&received](QString line) { received << line; });
    installHandler();

    qDebug() << "from the GUI thread";
    QVERIFY(received.isEmpty());
    QTRY_COMPARE(received, QStringList(QStringLiteral("24.03.05-14:07:09 >> [DEBUG] from the GUI thread\n")));

    const int threads = 6;
    const int perThread = 200;
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qWarning("worker %d line %d", t, i);
        });
        workers.last()->start();
    }
    for (QThread *worker : qAsConst(workers)) {
        QVERIFY(worker->wait(20000));
        delete worker;
    }
    QTRY_COMPARE(received.size(), 1 + threads * perThread);

    const QStringList lines = readLines(TextLog::logFilePath());
    QCOMPARE(lines.size(), 1 + threads * perThread);
    QRegularExpression shape(QStringLiteral("^24\\.03\\.05-14:07:09 >> \\[WARNING\\] worker \\d line \\d+$"));
    for (int i = 1; i < lines.size(); ++i)
        QVERIFY2(shape.match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
}

void TestTextLog::slotThatLogsReachesTheLog()
{
    // A journal-window slot that logs (and may hold its own lock meanwhile)
    // runs outside the handler, so its line is written like any other.
    Controller controller;
    // The slot takes this lock and logs "echo" on its first call; both lines must reach the file
    // in order.
    QMutex viewLock;
    QStringList received;
    connect(&controller, &Controller::newSyslogMessage, this, [&](QString line) {
        QMutexLocker locker(&viewLock);
        received << line;
        if (received.size() == 1)
            qDebug() << "echo";
    });
    installHandler();
    qDebug() << "first";
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(readLines(TextLog::logFilePath()),
             QStringList({QStringLiteral("24.03.05-14:07:09 >> [DEBUG] first"),
                          QStringLiteral("24.03.05-14:07:09 >> [DEBUG] echo")}));
}

void TestTextLog::linesTheFileCannotTakeStillReachTheWindow_data()
{
    QTest::addColumn<QString>("fault");
    // A folder in place of the file cannot be opened for appending, even by root.
    QTest::newRow("log cannot be opened") << "folder";
    // Opens, but every write fails as on a full disk.
    QTest::newRow("full disk") << "full";
}

// The log path is made unusable, either as a directory or as a symlink to /dev/full. Lines from
// the main and a worker thread still reach the signal.
void TestTextLog::linesTheFileCannotTakeStillReachTheWindow()
{
    QFETCH(QString, fault);
    if (fault == "folder")
        QVERIFY(QDir().mkpath(TextLog::logFilePath()));
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), TextLog::logFilePath()));
    Controller controller;
    QStringList received;
    connect(&controller, &Controller::newSyslogMessage, this, [&received](QString line) { received << line; });
    installHandler();
    qWarning() << "nowhere to go";
    QThread *worker = QThread::create([] { qWarning() << "nor from here"; });
    worker->start();
    QVERIFY(worker->wait(5000));
    delete worker;
    qDebug() << "third";
    QTRY_COMPARE(received.size(), 3);
    QCOMPARE(received.first(), QStringLiteral("24.03.05-14:07:09 >> [WARNING] nowhere to go\n"));

    // Once the file takes lines again, it tells how many it missed first.
    if (fault == "folder")
        QVERIFY(QDir().rmdir(TextLog::logFilePath()));
    else
        QVERIFY(QFile::remove(TextLog::logFilePath()));
    qDebug() << "back";
    qDebug() << "and on";
    const QString note = QStringLiteral(
        "24.03.05-14:07:09 >> [WARNING] ERROR: Не записано строк в файл системного журнала из-за ошибки записи: 3");
    QCOMPARE(readLines(TextLog::logFilePath()),
             QStringList({note, QStringLiteral("24.03.05-14:07:09 >> [DEBUG] back"),
                          QStringLiteral("24.03.05-14:07:09 >> [DEBUG] and on")}));
    // 3 lines during the fault, plus the note, "back" and "and on"; the note is the fourth signal.
    QTRY_COMPARE(received.size(), 6);
    QCOMPARE(received.at(3), note + QLatin1Char('\n'));
}

QTEST_GUILESS_MAIN(TestTextLog)
#include "tst_textlog.moc"
