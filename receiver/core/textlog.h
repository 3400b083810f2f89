#ifndef TEXTLOG_H
#define TEXTLOG_H

#include <QDateTime>
#include <QRecursiveMutex>
#include <QString>
#include <QtGlobal>

// The text log "kel_receiver.log" in the program directory and its rotation
// into "arc_sys_logs".
//
// logMessageHandler is installed once at start-up and runs in whatever
// thread logs. The file write, the hand-over of the line to the Controller
// and the rotation's size check and rename are serialised by the log lock;
// the Controller clears its process-wide access under the same lock, so a
// line is never handed to a Controller being destroyed. Lines reach the
// Controller's sendToSysLog queued, from every thread, also when the file
// cannot take them (cannot be opened, full disk); the file then gets one line
// with the count of lines it missed as soon as it takes lines again.
class TextLog
{
public:
    // A log above this many bytes is moved to the archive folder.
    static const qint64 RotateSize = 512000;

    // "yy.MM.dd-hh:mm:ss >> [LEVEL] text\n", double quotes removed.
    static QString formatLine(QtMsgType type, const QString &message, const QDateTime &when);
    static QString levelWord(QtMsgType type);

    static QString logFilePath();
    static QString archiveDirPath();

    // The log lock. Recursive, so that code which holds it may log.
    static QRecursiveMutex &lock();

    // GUI thread, from Controller::rotateLogs: moves a log larger than
    // RotateSize to "arc_sys_logs/kel_dd_MM_yyyy_hh_mm.log" and starts the
    // new log with a warning line. True when the log was moved.
    static bool rotate();
};

// The message handler of the program (any thread). Fatal messages abort
// after they are written.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

#endif // TEXTLOG_H
