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

Sleeper &installedSleeper()
{
    static Sleeper sleeper;
    return sleeper;
}

} // namespace

bool isLauncherCall(const QStringList &arguments)
{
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
    if (arguments.size() != 3)
        return 1000;
    bool ok = false;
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

void setSleeper(Sleeper sleeper)
{
    installedSleeper() = std::move(sleeper);
}

void waitBeforeStart(qint64 ms)
{
    if (ms <= 0)
        return;
    if (installedSleeper())
        installedSleeper()(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
}

QStringList restartArguments(int exitCode)
{
    if (exitCode < -30 || exitCode > -1)
        return QStringList();
    return QStringList{QStringLiteral("--restart"), QString::number(-exitCode)};
}

bool startAgain(const QString &program, int exitCode)
{
    const QStringList arguments = restartArguments(exitCode);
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
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!target.isEmpty())
        return target;
    return QFileInfo(fallback).absoluteFilePath();
}

bool loadQtTranslation(QTranslator *translator)
{
    if (translator->load(QStringLiteral("./translations/qt_ru")))
        return true;
    // The distribution's copy; qt_ru pulls in qtbase_ru beside it.
    return translator->load(QStringLiteral("qt_ru"), QLibraryInfo::location(QLibraryInfo::TranslationsPath));
}

void warn(const QString &title, const QString &text, const QString &shownText)
{
    std::fprintf(stderr, "%s %s\n", qUtf8Printable(title), qUtf8Printable(text));
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox::warning(nullptr, title, shownText.isEmpty() ? text : shownText, QMessageBox::Ok);
}

} // namespace Startup
