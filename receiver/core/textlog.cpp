#include "textlog.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "appdirpath.h"
#include "controller.h"
#include "kelclock.h"

namespace {

// Whether the log file is failing (cannot be opened or written); the failure
// is reported on stderr once, not for every line.
std::atomic<bool> fileFailing{false};
// Lines the file did not take since it last worked; under the log lock. The
// file gets one line with the count when it takes lines again.
qint64 linesNotWritten = 0;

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
    // The lock is held until the new log's first line is written, so no
    // other thread's line can come before it; the lock is recursive, so the
    // handler takes it again for that line.
    QMutexLocker locker(&lock());
    QFile log(logFilePath());
    if (!log.open(QIODevice::ReadWrite) || log.size() <= RotateSize)
        return false;
    log.close();
    QDir().mkpath(archiveDirPath());
    const QString target = archiveDirPath() + QStringLiteral("/kel_")
        + localNow().toString(QStringLiteral("dd_MM_yyyy_hh_mm")) + QStringLiteral(".log");
    if (!log.rename(target)) {
        qWarning() << "ERROR: Невозможно переместить системный журнал в архив:" << log.errorString();
        return false;
    }
    qWarning() << "Создан новый файл системного журнала";
    return true;
}

namespace {

// Writes all of `bytes` and flushes them; a full disk shows as a short write
// or as a failed flush.
bool writeLine(QFile &log, const QByteArray &bytes)
{
    return log.write(bytes) == bytes.size() && log.flush();
}

void reportFailureOnce(const char *what, const QFile &log)
{
    if (!fileFailing.exchange(true)) {
        std::fprintf(stderr, "ERROR: %s %s: %s\n", what, qUtf8Printable(log.fileName()),
                     qUtf8Printable(log.errorString()));
        std::fflush(stderr);
    }
}

// Queued also in the Controller's own thread: a slot on the way to the
// journal window may log or take other locks, and neither may happen inside
// the handler (Qt sends a message logged from within the handler to stderr).
// Posting runs no slot, so it is safe under the lock that keeps the
// Controller alive.
void forward(const QString &line)
{
    if (Controller *controller = Controller::instance())
        QMetaObject::invokeMethod(controller, "sendToSysLog", Qt::QueuedConnection, Q_ARG(QString, line));
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QDateTime now = localNow();
    const QString line = TextLog::formatLine(type, message, now);
    const QByteArray bytes = line.toUtf8();
    {
        QMutexLocker locker(&TextLog::lock());
        // The journal window shows every line, whether the file takes it or
        // not: a log that cannot be written must not hide what happens.
        QFile log(TextLog::logFilePath());
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
            reportFailureOnce("Невозможно открыть файл системного журнала", log);
            ++linesNotWritten;
        } else {
            bool written = true;
            if (linesNotWritten > 0) {
                const QString note = TextLog::formatLine(
                    QtWarningMsg,
                    QStringLiteral("ERROR: Не записано строк в файл системного журнала из-за ошибки записи: %1")
                        .arg(linesNotWritten),
                    now);
                written = writeLine(log, note.toUtf8());
                if (written) {
                    linesNotWritten = 0;
                    forward(note);
                }
            }
            if (written && writeLine(log, bytes)) {
                fileFailing.store(false);
            } else {
                reportFailureOnce("Ошибка записи в файл системного журнала", log);
                ++linesNotWritten;
            }
            log.close();
        }
        forward(line);
    }
    if (type == QtFatalMsg)
        std::abort();
}
