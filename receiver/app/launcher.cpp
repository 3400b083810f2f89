/*
 * Runs the launcher mode, which asks the running receiver to open a window. run() first reads the
 * running instance's handle: if it cannot be read, it warns that the receiver is not running, and
 * a zero handle gets a different warning. It then maps the command word, the third argument, to a
 * message number. That number is sent as four little-endian bytes over the local socket named by
 * SingleInstance. A failed send is taken to mean the instance is gone, and the user is warned as
 * if nothing were running.
 */
#include "launcher.h"

#include <QApplication>
#include <QDebug>
#include <QLocalSocket>

#include "app/launcherserver.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/kelutils.h"

namespace Launcher {

namespace {

const int ConnectTimeoutMs = 3000;

void warnNotRunning()
{
    Startup::warn(QStringLiteral("Внимание!"),
                  QStringLiteral("Программа Приемник КЕЛ не запущена! Запустите программу перед использованием."));
}

} // namespace

quint32 messageForWord(const QString &word)
{
    if (word == QLatin1String("resources"))
        return LauncherServer::ShowResources;
    if (word == QLatin1String("config"))
        return LauncherServer::ShowConfig;
    if (word == QLatin1String("logs"))
        return LauncherServer::ShowJournal;
    // 0 marks an unknown word; run() rejects it before anything is sent.
    return 0;
}

bool send(const QString &socketName, quint32 message, QString *error)
{
    QLocalSocket socket;
    socket.connectToServer(socketName, QIODevice::WriteOnly);
    // The wait is bounded, so a socket that exists but is never served fails after
    // ConnectTimeoutMs.
    if (!socket.waitForConnected(ConnectTimeoutMs)) {
        if (error)
            *error = socket.errorString();
        return false;
    }
    uchar bytes[4];
    // A fixed little-endian layout makes the four bytes independent of the host's byte order.
    Kel::writeLe32(bytes, message);
    socket.write(reinterpret_cast<const char *>(bytes), sizeof(bytes));
    const bool written = socket.waitForBytesWritten(ConnectTimeoutMs);
    if (!written && error)
        *error = socket.errorString();
    // Disconnects only after the write is confirmed or has timed out, so the message is not cut
    // off.
    socket.disconnectFromServer();
    return written;
}

int run(int argc, char **argv)
{
    QApplication app(argc, argv);
    quint32 handle = 0;
    if (!SingleInstance::readHandle(&handle)) {
        warnNotRunning();
        return -1;
    }
    // A zero handle exits with 0, not -1, after its own warning.
    if (handle == 0) {
        Startup::warn(QStringLiteral("Внимание!"),
                      QStringLiteral("Не найдена программа Приемник КЕЛ или запущена старая версия"));
        return 0;
    }
    const quint32 message = messageForWord(QString::fromLocal8Bit(argv[2]));
    if (message == 0) {
        qWarning().noquote() << "Неизвестная команда запуска:" << QString::fromLocal8Bit(argv[2])
                             << "(допустимы config, logs, resources)";
        return 0;
    }
    QString error;
    if (!send(SingleInstance::socketName(), message, &error)) {
        // The segment was there but nobody answers: the instance is gone.
        qWarning().noquote() << "Нет связи с запущенной программой:" << error;
        warnNotRunning();
        return -1;
    }
    return 0;
}

} // namespace Launcher
