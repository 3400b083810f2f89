/*
 * Parses the launcher and restart command lines, waits out the restart delay, builds the arguments
 * for a restart after exit codes -30..-1 and starts it detached, and finds the program file, the
 * Qt translation and where warnings go. restartArguments and restartDelayMs mirror each other:
 * exit code -5 yields "--restart 5", which the new start reads back as a 5000 ms wait.
 */
#include "startup.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QProcess>
#include <QThread>
#include <QTranslator>

#include <cstdio>

namespace Startup {

namespace {

const QString RestartOption = QStringLiteral("--restart");

// Built on first use and empty until setSleeper installs one.
Sleeper &installedSleeper()
{
    static Sleeper sleeper;
    return sleeper;
}

} // namespace

bool isLauncherCall(const QStringList &arguments)
{
    // The program, the "--launch" argument and the word: exactly three entries.
    return arguments.size() == 3 && arguments.at(1).contains(QLatin1String("--launch"));
}

bool isRestartCall(const QStringList &arguments)
{
    return arguments.size() >= 2 && arguments.at(1).contains(QLatin1String("--restart"));
}

qint64 restartDelayMs(const QStringList &arguments, bool *valid)
{
    if (valid)
        *valid = true;
    // "--restart" alone gives two entries and the default second; three or four mean N is present.
    if (arguments.size() != 3 && arguments.size() != 4)
        return 1000;
    bool ok = false;
    // Example: "5" gives 5000; "-2" or "abc" give 0 with *valid cleared.
    const qint64 seconds = arguments.at(2).toLongLong(&ok, 10);
    // The program itself only asks for 1..30 s; a day is far beyond any
    // sensible delay and keeps the product from overflowing.
    if (!ok || seconds < 0 || seconds > 86400) {
        if (valid)
            *valid = false;
        return 0;
    }
    return seconds * 1000;
}

QString bindArgument(const QStringList &arguments)
{
    if (arguments.size() < 2)
        return QString();
    // Only the exact "--restart" option shifts the address; any other first argument is returned
    // as it is.
    if (arguments.at(1) != RestartOption)
        return arguments.at(1);
    // A restart of a program started with an address: "--restart" N address.
    return arguments.size() == 4 ? arguments.at(3) : QString();
}

void setSleeper(Sleeper sleeper)
{
    installedSleeper() = std::move(sleeper);
}

void waitBeforeStart(qint64 ms)
{
    if (ms <= 0)
        return;
    // An empty std::function tests false, so without a test sleeper the thread really sleeps.
    if (installedSleeper())
        installedSleeper()(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
}

QStringList restartArguments(int exitCode, const QString &bind)
{
    // Example: -5 gives {"--restart", "5"}; 0, positive codes and -31 give an empty list and no
    // restart.
    if (exitCode < -30 || exitCode > -1)
        return QStringList();
    QStringList arguments{RestartOption, QString::number(-exitCode)};
    if (!bind.isEmpty())
        arguments.append(bind);
    return arguments;
}

bool startAgain(const QString &program, int exitCode, const QString &bind)
{
    const QStringList arguments = restartArguments(exitCode, bind);
    if (arguments.isEmpty())
        return false;
    if (!QProcess::startDetached(program, arguments)) {
        qCritical() << "ERROR: Невозможно перезапустить программу" << program;
        return false;
    }
    return true;
}

QString programFilePath(const QString &fallback)
{
    // Empty when the link cannot be read, as on systems without /proc.
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!target.isEmpty())
        return target;
    return QFileInfo(fallback).absoluteFilePath();
}

bool loadQtTranslation(QTranslator *translator)
{
    // Relative to the working directory, which main has already set to the program's directory.
    if (translator->load(QStringLiteral("./translations/qt_ru")))
        return true;
    // The distribution's copy; qt_ru pulls in qtbase_ru beside it.
    return translator->load(QStringLiteral("qt_ru"), QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

void warn(const QString &title, const QString &text, const QString &shownText)
{
    // Written and flushed before any box, so the text reaches stderr even while the box waits.
    std::fprintf(stderr, "%s %s\n", qUtf8Printable(title), qUtf8Printable(text));
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    // These platforms have no screen on which to close a modal box.
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox::warning(nullptr, title, shownText.isEmpty() ? text : shownText, QMessageBox::Ok);
}

} // namespace Startup
