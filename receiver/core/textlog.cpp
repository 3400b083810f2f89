#include "textlog.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "appdirpath.h"
#include "controller.h"
#include "kelclock.h"

namespace {

// Set while this thread hands a line to the Controller directly; a line
// logged on that path goes to the file only, so a slot that logs cannot
// recurse without end.
thread_local bool forwarding = false;

// Whether the last attempt to open the log failed; the failure is reported
// on stderr once, not for every dropped line.
std::atomic<bool> openFailing{false};

QDateTime localNow()
{
    return QDateTime::fromSecsSinceEpoch(qint64(KelClock::current()->unixTime()));
}

} // namespace

QString TextLog::levelWord(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return QStringLiteral("WARNING");
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL");
    case QtFatalMsg:
        return QStringLiteral("FATAL");
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    }
    return QStringLiteral("DEBUG");
}

QString TextLog::formatLine(QtMsgType type, const QString &message, const QDateTime &when)
{
    QString text = message;
    text.remove(QLatin1Char('"'));
    return when.toString(QStringLiteral("yy.MM.dd-hh:mm:ss")) + QStringLiteral(" >> [")
        + levelWord(type) + QStringLiteral("] ") + text + QLatin1Char('\n');
}

QString TextLog::logFilePath()
{
    return appDirPath + QStringLiteral("/kel_receiver.log");
}

QString TextLog::archiveDirPath()
{
    return appDirPath + QStringLiteral("/arc_sys_logs");
}

QRecursiveMutex &TextLog::lock()
{
    static QRecursiveMutex mutex;
    return mutex;
}

bool TextLog::rotate()
{
    QString failure;
    {
        QMutexLocker locker(&lock());
        QFile log(logFilePath());
        if (!log.open(QIODevice::ReadWrite) || log.size() <= RotateSize)
            return false;
        log.close();
        QDir().mkpath(archiveDirPath());
        const QString target = archiveDirPath() + QStringLiteral("/kel_")
            + localNow().toString(QStringLiteral("dd_MM_yyyy_hh_mm")) + QStringLiteral(".log");
        if (!log.rename(target))
            failure = log.errorString();
    }
    // Logged after the lock is released: the line is the first of the new log.
    if (!failure.isEmpty()) {
        qWarning() << "ERROR: Невозможно переместить системный журнал в архив:" << failure;
        return false;
    }
    qWarning() << "Создан новый файл системного журнала";
    return true;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QString line = TextLog::formatLine(type, message, localNow());
    const QByteArray bytes = line.toUtf8();
    Controller *sameThreadController = nullptr;
    {
        QMutexLocker locker(&TextLog::lock());
        QFile log(TextLog::logFilePath());
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            if (!openFailing.exchange(true)) {
                std::fprintf(stderr, "ERROR: Невозможно открыть файл системного журнала %s: %s\n",
                             qUtf8Printable(log.fileName()), qUtf8Printable(log.errorString()));
                std::fflush(stderr);
            }
        } else {
            openFailing.store(false);
            log.write(bytes);
            log.close();
            if (!forwarding) {
                if (Controller *controller = Controller::instance()) {
                    // Posting does not run any slot, so it is safe under the
                    // lock that keeps the Controller alive.
                    if (controller->thread() == QThread::currentThread())
                        sameThreadController = controller;
                    else
                        QMetaObject::invokeMethod(controller, "sendToSysLog", Qt::QueuedConnection,
                                                  Q_ARG(QString, line));
                }
            }
        }
    }
    // In the Controller's own thread it cannot be destroyed meanwhile; the
    // slot runs without the log lock, so whatever locks it takes cannot
    // deadlock with a thread that holds them and logs.
    if (sameThreadController) {
        forwarding = true;
        QMetaObject::invokeMethod(sameThreadController, "sendToSysLog", Qt::DirectConnection,
                                  Q_ARG(QString, line));
        forwarding = false;
    }
    if (type == QtFatalMsg)
        std::abort();
}
