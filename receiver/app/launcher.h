#ifndef LAUNCHER_H
#define LAUNCHER_H

#include <QString>
#include <QtGlobal>

// Launcher mode: "--launch config|logs|resources" asks the running instance
// to show a window and ends. Runs before the message handler is installed
// and leaves the working directory alone.
namespace Launcher {

// 0x8001 "config", 0x8002 "logs", 0x8003 "resources" (case-sensitive);
// 0 for any other word.
quint32 messageForWord(const QString &word);

// Delivers one message to the running instance's launcher socket.
bool send(const QString &socketName, quint32 message, QString *error = nullptr);

// The whole launcher mode: 0, or -1 when no instance runs.
int run(int argc, char **argv);

} // namespace Launcher

#endif // LAUNCHER_H
