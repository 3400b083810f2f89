#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QTranslator>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <csignal>
#include <memory>

#include "app/exceptionstableapp.h"
#include "app/launcher.h"
#include "app/launcherserver.h"
#include "app/signalwatcher.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/appdirpath.h"
#include "core/textlog.h"
#include "kel_receiver.h"
#include "tokenlink.h"

namespace {

void quitQueued()
{
    QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
}

} // namespace

int main(int argc, char **argv)
{
    // Without a display the program still runs (the launcher reaches it);
    // Qt would otherwise refuse to start.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    if (Startup::isLauncherCall(arguments))
        return Launcher::run(argc, argv);

    bool delayValid = true;
    if (Startup::isRestartCall(arguments))
        Startup::waitBeforeStart(Startup::restartDelayMs(arguments, &delayValid));

    // From the kernel, not argv[0]: the restart must find the program after
    // the working directory has changed, whatever the caller typed.
    const QString programFile = Startup::programFilePath(arguments.value(0));
    appDirPath = QFileInfo(programFile).absolutePath();
    QDir::setCurrent(appDirPath);

    qInstallMessageHandler(logMessageHandler);
    if (!delayValid)
        qWarning() << "ERROR: Неверная задержка перезапуска, программа запускается без ожидания:"
                   << arguments.value(2);

    // The key reader is bound at load time; this keeps the link.
    TokenLinkSetReceiver(nullptr);

    int exitCode = 0;
    {
        std::unique_ptr<ExceptionStableApp> app(new ExceptionStableApp(argc, argv));
        // The program lives in the tray: closing a window does not end it.
        app->setQuitOnLastWindowClosed(false);

        std::unique_ptr<QTranslator> translator(new QTranslator);
        if (Startup::loadQtTranslation(translator.get()))
            app->installTranslator(translator.get());

        // The session's end, by signal or by the session manager, takes the
        // same orderly way out as the tray's exit.
        SignalWatcher signalWatcher({SIGTERM, SIGINT, SIGHUP});
        QObject::connect(&signalWatcher, &SignalWatcher::signalReceived, [](int signalNumber) {
            qDebug() << "signalWatcher" << SignalWatcher::signalName(signalNumber)
                     << "calling QApplication::quit()";
            quitQueued();
        });
#if QT_CONFIG(sessionmanager)
        QObject::connect(app.get(), &QGuiApplication::commitDataRequest, [](QSessionManager &manager) {
            qDebug() << "commitDataRequest" << "session end for" << manager.sessionId()
                     << "calling QApplication::quit()";
            quitQueued();
        });
#endif

        std::unique_ptr<SingleInstance> instance(new SingleInstance);
        const SingleInstance::Result claim = instance->claim();
        if (claim == SingleInstance::AlreadyRunning) {
            Startup::warn(QStringLiteral("Внимание !"), QStringLiteral("Программа Применик КЕЛ уже запущена!"),
                          QStringLiteral("Программа Приемник КЕЛ уже запущена!"));
            qDebug() << "Программа уже запущена!";
            return 0;
        }
        if (claim == SingleInstance::Failed) {
            qCritical() << "ERROR: Невозможно проверить запуск второй копии программы:" << instance->errorString();
            Startup::warn(QStringLiteral("Внимание !"),
                          QStringLiteral("Невозможно проверить, запущена ли программа Приемник КЕЛ: ")
                              + instance->errorString());
            return 1;
        }

        std::unique_ptr<KEL_Receiver> window(new KEL_Receiver(nullptr));

        // Listening before the handle is published: a launcher that finds the
        // handle finds the socket too.
        std::unique_ptr<LauncherServer> launcherServer(new LauncherServer);
        if (!launcherServer->listen(SingleInstance::socketName()))
            qWarning() << "ERROR: Невозможно открыть канал команд запуска" << SingleInstance::socketName()
                       << launcherServer->errorString();
        QObject::connect(launcherServer.get(), &LauncherServer::messageReceived, window.get(),
                         [&window](quint32 message) {
                             if (const char *slot = LauncherServer::slotFor(message))
                                 QMetaObject::invokeMethod(window.get(), slot);
                         });
        instance->publishHandle(quint32(window->winId()));

        exitCode = app->exec();

        // The socket goes before the segment: once the segment is released a
        // new instance may take the socket name, and closing ours would then
        // remove its socket file.
        launcherServer.reset();
        window.reset();
        instance.reset();
        app->removeTranslator(translator.get());
        translator.reset();
    }

    Startup::startAgain(programFile, exitCode, Startup::bindArgument(arguments));
    return exitCode;
}
