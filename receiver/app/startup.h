#ifndef STARTUP_H
#define STARTUP_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QTranslator;

// The decisions of the program's entry that do not need a running
// application: the launcher and restart arguments, the delay before a
// restarted start, the program file and the restart after a fault.
// GUI thread (or before any thread exists).
namespace Startup {

// Exactly one word after an argument containing "--launch".
bool isLauncherCall(const QStringList &arguments);

// The first argument contains "--restart".
bool isRestartCall(const QStringList &arguments);

// Milliseconds to wait for "--restart" [N [bind]]: 1000 without N, N × 1000
// with it. A word that is no non-negative number gives 0 and clears *valid.
qint64 restartDelayMs(const QStringList &arguments, bool *valid = nullptr);

// The address remote administration is to listen on, as given on the
// command line: the first argument when it is not "--restart", else the one
// after the restart delay; empty when there is none.
QString bindArgument(const QStringList &arguments);

// Waits before a restarted start; tests install their own sleeper.
using Sleeper = std::function<void(qint64 ms)>;
void setSleeper(Sleeper sleeper);
void waitBeforeStart(qint64 ms);

// Exit codes -30..-1 start the program again after |code| seconds:
// {"--restart", "|code|"}, followed by `bind` when it is not empty, so that
// the new start listens where this one did; empty for every other code.
QStringList restartArguments(int exitCode, const QString &bind = QString());

// Starts `program` detached with the restart arguments for `exitCode` and
// `bind`. True when a process was started; false when the code asks for
// none or the start failed (logged).
bool startAgain(const QString &program, int exitCode, const QString &bind = QString());

// The absolute path of the running program file, read from /proc/self/exe;
// `fallback` (argv[0]) made absolute when that link cannot be read.
QString programFilePath(const QString &fallback);

// Loads Qt's Russian translation into `translator`: "./translations/qt_ru"
// when there is one, otherwise the Qt installation's qt_ru. False when
// neither was found.
bool loadQtTranslation(QTranslator *translator);

// Shows a warning box (only on a real display: offscreen nobody could
// close it) and always writes the text to stderr. `shownText`, when given,
// replaces `text` in the box only: what is written stays as tools know it.
void warn(const QString &title, const QString &text, const QString &shownText = QString());

} // namespace Startup

#endif // STARTUP_H
