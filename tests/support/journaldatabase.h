#ifndef JOURNALDATABASE_H
#define JOURNALDATABASE_H

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "core/keltypes.h"

class Controller;
class DataBaseWorker;
class QObject;
class QThread;

// The real journal writer (DataBaseWorker) on a thread of its own, writing
// into "kel_log.db" in a temporary directory as the program runs it. The
// controller gets the journal connection and is marked initialised; it must
// outlive this object. Every call comes from the test's thread, and every
// wait is bounded.
class JournalDatabase
{
public:
    explicit JournalDatabase(Controller *controller);
    // Stops the writer; its last flush stores what is still queued.
    ~JournalDatabase();

    bool isValid() const { return m_worker != nullptr; }
    // Where the guard logic posts its records ("putLogMessageList").
    QObject *writer() const;

    // Lets the writer take in and store every record posted to it so far;
    // false when it did not finish within `timeoutMs`.
    bool sync(int timeoutMs = 5000);
    // Every row of the journal table in id order.
    QList<KelLogMessage> rows() const;
    // Ends the writer's thread; false when it did not end within `timeoutMs`.
    bool stop(int timeoutMs = 5000);

private:
    Controller *m_controller;
    QTemporaryDir m_dir;
    QString m_connection;
    DataBaseWorker *m_worker = nullptr;   // deleted on its thread's finished()
    QThread *m_thread = nullptr;
};

#endif // JOURNALDATABASE_H
