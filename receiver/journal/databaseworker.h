#ifndef DATABASEWORKER_H
#define DATABASEWORKER_H

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include "core/keltypes.h"
#include "core/warninggate.h"

class Controller;
class QTimer;

// The journal writer: collects journal records, writes them into the table
// `operation` in one transaction per flush, passes the stored records that
// the live journal model accepts to that model, and loads the live window
// into it.
//
// Threads: created in the GUI thread without a parent, then moved to a
// thread of its own; every slot, the flush timer and the destructor run in
// that thread. Records arrive by queued invocation as copies; results go to
// the live model by queued invocation. The setters below are called before
// the thread starts.
//
// While the database takes writes, a queue of flushBatch records is written
// at once, without waiting for the timer, so a burst loses nothing. While it
// refuses writes (locked, busy, full) the records stay queued and are tried
// again at the next timer flush only; then the queue keeps at most
// maxPending records, the oldest beyond it are dropped, and the first batch
// stored afterwards begins with a record of how many were lost.
class DataBaseWorker : public QObject
{
    Q_OBJECT

public:
    static const int DefaultFlushIntervalMs = 500;
    // Minimum spacing of the warnings about records dropped while the
    // journal connection is not open, and about batches kept back while
    // the database refuses writes.
    static const int DropWarningIntervalMs = 60000;
    // Records kept while the database refuses writes; beyond it the oldest go.
    static const int DefaultMaxPending = 100000;
    // Records that are written at once, before the timer is due.
    static const int DefaultFlushBatch = 20000;

    explicit DataBaseWorker(Controller *controller, QObject *parent = nullptr);
    ~DataBaseWorker() override;

    void setFlushInterval(int ms) { flushIntervalMs = ms; }
    void setMaxPending(int records) { maxPending = records; }
    void setFlushBatch(int records) { flushBatch = records; }

    // Worker thread.
    bool isConnected() const { return db.isOpen(); }
    int pendingCount() const { return pendingMessages.size(); }

signals:
    void mainLogLoadingProgress(int percent);

public slots:
    void initialize();
    void putLogMessage(KelLogMessage record);
    void putLogMessageList(QList<KelLogMessage> records);
    void loadMainLog();
    void flushDelayed();

private:
    void warnDropped(int count);
    void warnRetained(const QString &error);
    void retain(const QString &error);
    void queued();
    void trimPending();
    KelLogMessage lossRecord() const;
    void bindRecord(const KelLogMessage &record);

    QSqlDatabase db;
    Controller *controller;
    QList<KelLogMessage> pendingMessages;
    QSqlQuery insertQuery;
    bool insertPrepared = false;
    QString connectionName;
    QTimer *flushTimer = nullptr;
    int flushIntervalMs = DefaultFlushIntervalMs;
    WarningGate dropWarning;
    int droppedSinceWarning = 0;
    WarningGate retainWarning;
    int maxPending = DefaultMaxPending;
    int flushBatch = DefaultFlushBatch;
    bool writesFailing = false;   // the last flush gave its batch back
    WarningGate overflowWarning;
    int overflowSinceWarning = 0;
    qint64 lostSinceStored = 0;   // records dropped from a full queue, not yet journalled
};

#endif // DATABASEWORKER_H
