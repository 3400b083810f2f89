#ifndef LOGMESS_H
#define LOGMESS_H

#include <QHash>
#include <QObject>
#include <QString>

// The journal's vocabulary: the text shown for each message code. Filled once
// by the constructor from one fixed table and read-only afterwards, so the
// owning journal model may read it without a lock (GUI thread only).
class LogMess : public QObject
{
public:
    LogMess();

    // The text of `code`, or a null string when the code has no entry.
    QString text(int code) const { return messages.value(code); }
    bool contains(int code) const { return messages.contains(code); }
    int count() const { return messages.size(); }

private:
    void fillMessages();

    QHash<int, QString> messages;
};

#endif // LOGMESS_H
