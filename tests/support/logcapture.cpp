/*
 * Collects Qt log messages into the innermost live LogCapture. Constructing one pushes it onto a
 * chain linked through m_outer and installs handler(); destruction restores the previous handler
 * and the outer capture, so captures must be destroyed in reverse order of creation. handler()
 * records each message under the shared mutex and, in PassOn mode, forwards the original text to
 * the handler installed before. The queries all work on a copy from messages().
 */
#include "logcapture.h"

#include <QMutex>

namespace {

// Never destroyed, so a thread that logs while the process exits still finds it.
QBasicMutex captureMutex;
// Only this innermost capture records; outer ones receive nothing while an inner one lives.
LogCapture *currentCapture = nullptr;

} // namespace

LogCapture::LogCapture(Mode mode)
    : m_mode(mode)
{
    QMutexLocker lock(&captureMutex);
    m_outer = currentCapture;
    currentCapture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&captureMutex);
    qInstallMessageHandler(m_previous);
    currentCapture = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QString line = text;
    // Every double quote is stripped from the stored text, so queries must leave them out; text
    // passed on keeps them.
    line.remove(QLatin1Char('"'));
    QtMessageHandler passOn = nullptr;
    {
        QMutexLocker lock(&captureMutex);
        LogCapture *capture = currentCapture;
        // With no capture, the message is dropped without being passed on.
        if (!capture)
            return;
        capture->m_messages.append(LogLine{type, line});
        if (capture->m_mode == PassOn)
            passOn = capture->m_previous;
    }
    // Outside the lock: the next handler may block or log in turn.
    if (passOn)
        passOn(type, context, text);
}

QList<LogLine> LogCapture::messages() const
{
    QMutexLocker lock(&captureMutex);
    return m_messages;
}

QStringList LogCapture::lines() const
{
    QStringList all;
    for (const LogLine &line : messages())
        all.append(line.text);
    return all;
}

int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const LogLine &line : messages())
        n += line.text.contains(text) ? 1 : 0;
    return n;
}

int LogCapture::countEqual(const QString &text) const
{
    int n = 0;
    for (const LogLine &line : messages())
        n += line.text == text ? 1 : 0;
    return n;
}

int LogCapture::countStarting(const QString &prefix) const
{
    int n = 0;
    for (const LogLine &line : messages())
        n += line.text.startsWith(prefix) ? 1 : 0;
    return n;
}

int LogCapture::countStarting(QtMsgType type, const QString &prefix) const
{
    int n = 0;
    for (const LogLine &line : messages())
        n += line.type == type && line.text.startsWith(prefix) ? 1 : 0;
    return n;
}

int LogCapture::indexOf(const QString &text) const
{
    // Returns the index of the first line containing `text` in the copy, or -1 when none does.
    const QList<LogLine> all = messages();
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).text.contains(text))
            return i;
    }
    return -1;
}

void LogCapture::clear()
{
    QMutexLocker lock(&captureMutex);
    m_messages.clear();
}
