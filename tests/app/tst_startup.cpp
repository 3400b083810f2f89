/*
 * Tests the startup pieces in-process: the argument rules for launcher and restart calls, the
 * restart delay and its sleeper, re-launching through startAgain, loading the Qt translation,
 * exception handling in ExceptionStableApp, the launcher's message numbers and socket server, the
 * single-instance claim, and the main window's ownership of its controller. main builds an
 * ExceptionStableApp itself, so qApp is that class for the exception cases. Several cases change
 * process-wide state (appDirPath, the message handler, the current directory, XDG_RUNTIME_DIR, the
 * sleeper) and put it back before they end.
 */
#include <QtTest>

#include <QLocalSocket>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTranslator>
#include <QTemporaryDir>

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "app/exceptionstableapp.h"
#include "app/launcher.h"
#include "app/launcherserver.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/appdirpath.h"
#include "core/controller.h"
#include "core/textlog.h"
#include "kel_receiver.h"

namespace {

// Throws from its event handler when it receives a user event.
class Thrower : public QObject
{
protected:
    // A std::runtime_error comes from User and a plain int from User + 1, so both a standard
    // exception and a non-standard one can be thrown through the application's notify.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("disk on fire");
        if (e->type() == QEvent::User + 1)
            throw 42;
        return QObject::event(e);
    }
};

// Empty parts are dropped, so "prog --launch" gives two words, and an empty launcher word cannot
// be written this way.
QStringList args(const QString &joined)
{
    return joined.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

// Runs inside the ExceptionStableApp built in main, with no separate program started.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void launcherCall_data();
    void launcherCall();
    void restartDelay_data();
    void restartDelay();
    void waitUsesInstalledSleeper();
    void bindArgument_data();
    void bindArgument();
    void restartArguments_data();
    void restartArguments();
    void startAgainStartsProgramWithRestartArguments();
    void programFileComesFromTheKernel();
    void qtTranslation_data();
    void qtTranslation();
    void exceptionInEventHandlerEndsLoopWithMinusTen();
    void otherExceptionIsFatal();
    void launcherMessages_data();
    void launcherMessages();
    void launcherServerIgnoresLowAndPartialMessages();
    void secondClaimInSameUserFails();
    void windowOwnsControllerAndShowsOnConfig();
};

// A launcher call is exactly "--launch" followed by one word as the first argument; "--launch"
// alone, with two words, or after another argument is not one.
void TestStartup::launcherCall_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("launcher");
    QTest::addColumn<bool>("restart");
    QTest::newRow("none") << "prog" << false << false;
    QTest::newRow("launch config") << "prog --launch config" << true << false;
    QTest::newRow("launch no word") << "prog --launch" << false << false;
    QTest::newRow("launch two words") << "prog --launch config logs" << false << false;
    QTest::newRow("launch after other") << "prog x --launch" << false << false;
    QTest::newRow("restart") << "prog --restart" << false << true;
    QTest::newRow("restart 10") << "prog --restart 10" << false << true;
}

void TestStartup::launcherCall()
{
    QFETCH(QString, arguments);
    QFETCH(bool, launcher);
    QFETCH(bool, restart);
    QCOMPARE(Startup::isLauncherCall(args(arguments)), launcher);
    QCOMPARE(Startup::isRestartCall(args(arguments)), restart);
}

void TestStartup::restartDelay_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<bool>("valid");
    // The delay is in seconds: "10" gives 10000 ms, and a bare --restart gives 1000 ms. Words,
    // negatives and overflowing numbers give 0 and mark the delay invalid.
    QTest::newRow("alone") << "prog --restart" << qint64(1000) << true;
    QTest::newRow("10") << "prog --restart 10" << qint64(10000) << true;
    QTest::newRow("0") << "prog --restart 0" << qint64(0) << true;
    QTest::newRow("word") << "prog --restart soon" << qint64(0) << false;
    QTest::newRow("negative") << "prog --restart -5" << qint64(0) << false;
    QTest::newRow("overflowing") << "prog --restart 99999999999" << qint64(0) << false;
    QTest::newRow("with an address") << "prog --restart 5 127.0.0.1" << qint64(5000) << true;
    // Too many words fall back to the 1000 ms default, yet the delay is not marked invalid.
    QTest::newRow("three extra words") << "prog --restart 5 6 7" << qint64(1000) << true;
}

void TestStartup::restartDelay()
{
    QFETCH(QString, arguments);
    QFETCH(qint64, ms);
    QFETCH(bool, valid);
    // Starts at the opposite of the expected value, so the comparison can only pass if
    // restartDelayMs writes the flag.
    bool isValid = !valid;
    QCOMPARE(Startup::restartDelayMs(args(arguments), &isValid), ms);
    QCOMPARE(isValid, valid);
}

void TestStartup::waitUsesInstalledSleeper()
{
    QList<qint64> waits;
    // The installed sleeper records the waits instead of sleeping. A 0 ms wait never reaches it,
    // so only 10000 is recorded.
    Startup::setSleeper([&waits](qint64 ms) { waits << ms; });
    Startup::waitBeforeStart(10000);
    Startup::waitBeforeStart(0);
    // nullptr restores real sleeping, which the 300 ms timing below checks.
    Startup::setSleeper(nullptr);
    QCOMPARE(waits, QList<qint64>{10000});

    QElapsedTimer timer;
    timer.start();
    Startup::waitBeforeStart(300);
    QVERIFY(timer.elapsed() >= 300);
}

void TestStartup::bindArgument_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("bind");
    // Without --restart the address is the second word; after "--restart N" it is the fourth; with
    // one more word no address is taken.
    QTest::newRow("none") << "prog" << "";
    QTest::newRow("address") << "prog 127.0.0.1" << "127.0.0.1";
    QTest::newRow("address and port") << "prog 10.0.0.2:6000" << "10.0.0.2:6000";
    QTest::newRow("restart") << "prog --restart" << "";
    QTest::newRow("restart 10") << "prog --restart 10" << "";
    QTest::newRow("restart 10 with an address") << "prog --restart 10 127.0.0.1" << "127.0.0.1";
    QTest::newRow("restart with three words") << "prog --restart 10 127.0.0.1 x" << "";
}

void TestStartup::bindArgument()
{
    QFETCH(QString, arguments);
    QFETCH(QString, bind);
    QCOMPARE(Startup::bindArgument(args(arguments)), bind);
    // What a restart passes on is found again by the restarted program.
    const QStringList restart = QStringList{QStringLiteral("prog")} + Startup::restartArguments(-10, bind);
    QCOMPARE(Startup::bindArgument(restart), bind);
    QCOMPARE(Startup::restartDelayMs(restart), qint64(10000));
}

void TestStartup::restartArguments_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QStringList>("expected");
    // Exit codes -1 to -30 become "--restart N" with N equal to the code's magnitude, plus the
    // address when one is given; -31, 0 and 1 give no restart, even with an address.
    QTest::newRow("-10 exception") << -10 << QString() << QStringList({"--restart", "10"});
    QTest::newRow("-10 with an address") << -10 << "127.0.0.1" << QStringList({"--restart", "10", "127.0.0.1"});
    QTest::newRow("-31 with an address") << -31 << "127.0.0.1" << QStringList();
    QTest::newRow("-1") << -1 << QString() << QStringList({"--restart", "1"});
    QTest::newRow("-30") << -30 << QString() << QStringList({"--restart", "30"});
    QTest::newRow("-31") << -31 << QString() << QStringList();
    QTest::newRow("0") << 0 << QString() << QStringList();
    QTest::newRow("1") << 1 << QString() << QStringList();
}

void TestStartup::restartArguments()
{
    QFETCH(int, exitCode);
    QFETCH(QString, bind);
    QFETCH(QStringList, expected);
    QCOMPARE(Startup::restartArguments(exitCode, bind), expected);
}

// The script writes its arguments to a temporary file and renames it, so the record only appears
// once it is complete. startAgain returns false for codes that give no restart arguments, and true
// once it has started the program.
void TestStartup::startAgainStartsProgramWithRestartArguments()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("fake_receiver"));
    const QString record = dir.filePath(QStringLiteral("arguments"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record).toUtf8());
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));

    QVERIFY(!Startup::startAgain(program, 0));
    QVERIFY(!Startup::startAgain(program, -31));
    QVERIFY(Startup::startAgain(program, -10));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
    QFile result(record);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("--restart 10\n"));
    result.close();
    // Removing the record lets the second run's file be waited for the same way.
    QVERIFY(result.remove());
    QVERIFY(Startup::startAgain(program, -10, QStringLiteral("127.0.0.1")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 5000);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("--restart 10 127.0.0.1\n"));
}

void TestStartup::qtTranslation_data()
{
    QTest::addColumn<bool>("localCopy");
    QTest::newRow("from the Qt installation") << false;
    QTest::newRow("program's own copy first") << true;
}

// With the current directory switched to a temporary folder, a translations/qt_ru.qm there must be
// preferred over the installed qtbase_ru.qm; without one, the installed catalogue is used.
void TestStartup::qtTranslation()
{
    QFETCH(bool, localCopy);
    const QString installed = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (localCopy) {
        // Qt's base catalogue under the program's file name.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("translations")));
        QVERIFY(QFile::copy(installed + QStringLiteral("/qtbase_ru.qm"), dir.filePath(QStringLiteral("translations/qt_ru.qm"))));
    }
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QTranslator translator;
    const bool loaded = Startup::loadQtTranslation(&translator);
    const QString folder = QFileInfo(translator.filePath()).canonicalPath();
    // The current directory is restored before any check, so a failing check cannot leave it
    // changed for later cases.
    QDir::setCurrent(previous);
    QVERIFY(loaded);
    QCOMPARE(folder, QFileInfo(localCopy ? dir.filePath(QStringLiteral("translations")) : installed).canonicalFilePath());

    QVERIFY(QCoreApplication::installTranslator(&translator));
    QStringList buttons;
    QTimer answer;
    // Every 10 ms the timer looks for the modal message box. Once it finds one, it records the
    // button texts without their & accelerator marks and clicks No, which ends the blocking
    // question call.
    connect(&answer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        answer.stop();
        for (QAbstractButton *button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::No)->click();
    });
    answer.start(10);
    QMessageBox::question(nullptr, QStringLiteral("Внимание!"), QStringLiteral("Удалить?"),
                          QMessageBox::Yes | QMessageBox::No);
    QCoreApplication::removeTranslator(&translator);
    // Sorting makes the comparison independent of the order the style lays out the buttons.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
}

void TestStartup::programFileComesFromTheKernel()
{
    const QString expected = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    // The name passed in has no effect: a relative name still yields the running binary's
    // canonical path.
    QCOMPARE(Startup::programFilePath(QStringLiteral("relative/name")), expected);
}

void TestStartup::exceptionInEventHandlerEndsLoopWithMinusTen()
{
    QVERIFY(qobject_cast<ExceptionStableApp *>(qApp));
    QTemporaryDir dir;
    // appDirPath sends the log into the temporary folder, and logMessageHandler writes messages
    // there, until both are restored below.
    appDirPath = dir.path();
    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);

    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    // A watchdog so a broken notify cannot hang the test.
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(1); });
    const int code = QCoreApplication::exec();

    qInstallMessageHandler(previous);
    appDirPath = QStringLiteral(".");
    QCOMPARE(code, -10);
    // Code -10 is the one that asks for "--restart 10".
    QCOMPARE(Startup::restartArguments(code), QStringList({"--restart", "10"}));

    QFile log(dir.filePath(QStringLiteral("kel_receiver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(log.readAll());
    // A dd.dd.dd-hh:mm:ss timestamp, the critical line with the exception's text, and nothing else
    // in the file.
    QRegularExpression expected(QStringLiteral(
        "^\\d\\d\\.\\d\\d\\.\\d\\d-\\d\\d:\\d\\d:\\d\\d >> \\[CRITICAL\\] ERROR: Обнаружено исключение времени "
        "выполнения: +disk on fire +\\. Попытка перезапуска\\.\\.\\.\\n$"));
    QVERIFY2(expected.match(line).hasMatch(), qPrintable(line));
}

void TestStartup::otherExceptionIsFatal()
{
    QTemporaryDir dir;
    // The fatal path aborts the whole process, so it runs in a forked child. The temporary folder,
    // created before the fork, is where the child's log lands for the parent to read.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        appDirPath = dir.path();
        qInstallMessageHandler(logMessageHandler);
        Thrower thrower;
        QEvent event(QEvent::Type(QEvent::User + 1));
        // notify is called directly, without an event loop.
        qApp->notify(&thrower, &event);
        ::_exit(0); // not reached: the fatal line aborts
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Had notify returned, _exit(0) would give a normal exit and this check would fail.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);

    QFile log(dir.filePath(QStringLiteral("kel_receiver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString line = QString::fromUtf8(log.readAll());
    QVERIFY2(line.endsWith(QStringLiteral(" >> [FATAL] UNKNOWN EXCEPTION OCCURED. Application will terminate. "
                                          "Consider contacting developpers to resolve this issue.\n")),
             qPrintable(line));
}

void TestStartup::launcherMessages_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<uint>("message");
    QTest::addColumn<QByteArray>("slot");
    // Known words map to 0x8001 to 0x8003 and name a window slot. Matching is case-sensitive, and
    // both an unknown and an empty word give 0 with no slot.
    QTest::newRow("config") << "config" << 0x8001u << QByteArray("showConfig");
    QTest::newRow("logs") << "logs" << 0x8002u << QByteArray("showJournal");
    QTest::newRow("resources") << "resources" << 0x8003u << QByteArray("showResources");
    QTest::newRow("Config") << "Config" << 0u << QByteArray();
    QTest::newRow("empty") << "" << 0u << QByteArray();
}

void TestStartup::launcherMessages()
{
    QFETCH(QString, word);
    QFETCH(uint, message);
    QFETCH(QByteArray, slot);
    QCOMPARE(Launcher::messageForWord(word), quint32(message));
    // A null slot name becomes an empty QByteArray, which matches the empty expected value.
    QCOMPARE(QByteArray(LauncherServer::slotFor(message)), slot);
    if (message == 0)
        return;

    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KEL_Receiver"));
    LauncherServer server;
    // The server listens on a socket path inside the temporary folder.
    QVERIFY(server.listen(name));
    QSignalSpy spy(&server, &LauncherServer::messageReceived);
    // The launcher blocks while it writes; the server answers from this loop.
    QString error;
    QVERIFY2(Launcher::send(name, message, &error), qPrintable(error));
    // QTRY runs the event loop, which is what lets the server read the message and emit its
    // signal.
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint32>(), quint32(message));
}

void TestStartup::launcherServerIgnoresLowAndPartialMessages()
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("KEL_Receiver"));
    // A socket file left by a killed instance does not stop the new one.
    QFile stale(name);
    // A regular file at the socket path stands in for what a killed instance leaves; listen must
    // still succeed.
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    LauncherServer server;
    QVERIFY(server.listen(name));
    QSignalSpy spy(&server, &LauncherServer::messageReceived);

    // 0x8000 is below the handled range and emits nothing.
    QVERIFY(Launcher::send(name, 0x8000));
    QLocalSocket partial;
    partial.connectToServer(name);
    QVERIFY(partial.waitForConnected(2000));
    // Only two bytes, fewer than a whole message, are written on this connection.
    partial.write("\x01\x80", 2);
    QVERIFY(partial.waitForBytesWritten(2000));
    QVERIFY(Launcher::send(name, 0x8004));
    // Unknown numbers from 0x8001 upwards count as handled but name no slot.
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<quint32>(), quint32(0x8004));
    QVERIFY(!LauncherServer::slotFor(0x8004));
    // The half-sent message is dropped when the launcher goes away.
    partial.disconnectFromServer();
    // After the partial sender disconnects and 100 ms pass, the count is still the single 0x8004.
    QTest::qWait(100);
    QCOMPARE(spy.count(), 1);
}

void TestStartup::secondClaimInSameUserFails()
{
    QTemporaryDir runtime;
    // The runtime folder is made owner-only and exported, so the claim's segment key lives in a
    // folder of this case's own.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());

    // Starting at 1 makes the later zero prove that readHandle wrote the value.
    quint32 handle = 1;
    // Before any claim there is no segment to read.
    QVERIFY(!SingleInstance::readHandle(&handle));
    {
        SingleInstance first;
        QCOMPARE(first.claim(), SingleInstance::Claimed);
        QVERIFY(SingleInstance::readHandle(&handle));
        // A fresh claim holds handle 0 until publishHandle writes one.
        QCOMPARE(handle, quint32(0));
        QVERIFY(first.publishHandle(0x01020304));
        QVERIFY(SingleInstance::readHandle(&handle));
        QCOMPARE(handle, quint32(0x01020304));

        SingleInstance second;
        // A second claim in the same process is refused just as one from another process would be.
        QCOMPARE(second.claim(), SingleInstance::AlreadyRunning);
        // The failed claim left the running instance's segment alone.
        QVERIFY(SingleInstance::readHandle(&handle));
        QCOMPARE(handle, quint32(0x01020304));
    }
    // Released with the last detach.
    QVERIFY(!SingleInstance::readHandle(&handle));
    // With the segment gone, a new claim succeeds; it is released and the environment is restored,
    // so later cases start clean.
    SingleInstance next;
    QCOMPARE(next.claim(), SingleInstance::Claimed);
    next.release();
    qunsetenv("XDG_RUNTIME_DIR");
}

void TestStartup::windowOwnsControllerAndShowsOnConfig()
{
    KEL_Receiver window;
    // The window creates its controller as a child, and Controller::instance points at that same
    // object.
    QVERIFY(window.controller());
    QCOMPARE(window.controller()->parent(), &window);
    QCOMPARE(Controller::instance(), window.controller());
    QVERIFY(!window.isVisible());
    // slotFor gives the method name that invokeMethod calls. The window stays hidden until the
    // 0x8001 slot shows it.
    QVERIFY(QMetaObject::invokeMethod(&window, LauncherServer::slotFor(0x8001)));
    QVERIFY(window.isVisible());
    // No event loop here: the scheduled initialisation dies with the window
    // (the process tests run it).
    QVERIFY(QMetaObject::invokeMethod(&window, LauncherServer::slotFor(0x8002)));
    QVERIFY(QMetaObject::invokeMethod(&window, LauncherServer::slotFor(0x8003)));
}

int main(int argc, char **argv)
{
    // ExceptionStableApp is created before the tests run, so qApp is that class for the exception
    // cases and a widget application for the message box and the window.
    ExceptionStableApp app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
