#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One captured message: its level and its text with the double quotes that
// QDebug puts around strings removed, as the program's text log writes it.
struct LogLine
{
    QtMsgType type = QtDebugMsg;
    QString text;
};

// Collects every log message of the process while it lives.
//
// Worker threads log at any moment, also while a capture goes away, so the
// current capture and its lines are reached only under one process-wide
// lock; the destructor takes that lock before the capture stops being
// current. Create and destroy it on the test's thread, after QTest has
// started (in a test function or initTestCase, not as a member of the test
// object, or Qt Test's own handler replaces it). Captures nest: an inner one
// collects until it ends, then the outer one collects again.
// Every other member may be called from any thread.
class LogCapture
{
public:
    enum Mode {
        Swallow,    // messages are only collected
        PassOn,     // also handed to the handler that was installed before
    };

    explicit LogCapture(Mode mode = Swallow);
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<LogLine> messages() const;
    QStringList lines() const;

    // Lines that contain `text`.
    int count(const QString &text) const;
    // Lines that are exactly `text`.
    int countEqual(const QString &text) const;
    // Lines that begin with `prefix`; the second form only those of `type`.
    int countStarting(const QString &prefix) const;
    int countStarting(QtMsgType type, const QString &prefix) const;
    // Position of the first line that contains `text`, or -1.
    int indexOf(const QString &text) const;

    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    QList<LogLine> m_messages;          // under the process-wide lock
    const Mode m_mode;
    QtMessageHandler m_previous = nullptr;
    LogCapture *m_outer = nullptr;
};

#endif // LOGCAPTURE_H
