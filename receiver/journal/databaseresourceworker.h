#ifndef DATABASERESOURCEWORKER_H
#define DATABASERESOURCEWORKER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include "core/keltypes.h"
#include "core/warninggate.h"

class Controller;
class QTimer;

// The device-state writer: collects device states and writes them into the
// table `uoo` of the resource database in one transaction per flush; after
// a committed batch it hands the batch back to the guard logic
// ("updateUooState") as the confirmation of what is now stored.
//
// Threads: created in the GUI thread without a parent, then moved to a
// thread of its own; every slot, the flush timer and the destructor run in
// that thread. States arrive by queued invocation as copies; the
// confirmation leaves by queued invocation. The setters below are called
// before the thread starts.
//
// While the database takes writes, a queue of flushBatch states is written
// at once, without waiting for the timer, so a burst loses nothing. While it
// refuses writes (locked, busy, full) the batch stays queued and is tried
// again at the next timer flush only; then the queue keeps at most
// maxPending states, the oldest beyond it are dropped, and once a batch is
// stored again the journal gets one record with the number lost.
class DataBaseResourceWorker : public QObject
{
    Q_OBJECT

public:
    static const int DefaultFlushIntervalMs = 10;
    static const int DropWarningIntervalMs = 60000;
    // States kept while the database refuses writes; beyond it the oldest go.
    static const int DefaultMaxPending = 100000;
    // States that are written at once, before the timer is due.
    static const int DefaultFlushBatch = 20000;

    explicit DataBaseResourceWorker(Controller *controller, QObject *parent = nullptr);
    ~DataBaseResourceWorker() override;

    void setFlushInterval(int ms) { flushIntervalMs = ms; }
    void setMaxPending(int states) { maxPending = states; }
    void setFlushBatch(int states) { flushBatch = states; }
    // The receiver of the confirmations: an object with the slot
    // updateUooState(QList<KelUooState>), the guard logic in the program.
    void setConfirmationTarget(QObject *target) { confirmationTarget = target; }

    // Worker thread.
    bool isConnected() const { return db.isOpen(); }

public slots:
    void initialize();
    void saveUooState(KelUooState state);
    void flushDelayed();

private:
    void warnDropped();
    void warnRetained(const QString &error);
    void retain(const QString &error);
    void trimPending();
    void reportLost();

    QSqlDatabase db;
    Controller *controller;
    QList<KelUooState> pendingStates;
    QSqlQuery updateQuery;
    bool updatePrepared = false;
    QString connectionName;
    QPointer<QObject> confirmationTarget;
    QTimer *flushTimer = nullptr;
    int flushIntervalMs = DefaultFlushIntervalMs;
    WarningGate dropWarning;
    int droppedSinceWarning = 0;
    int maxPending = DefaultMaxPending;
    int flushBatch = DefaultFlushBatch;
    bool writesFailing = false;   // the last flush kept its batch back
    WarningGate retainWarning;
    WarningGate overflowWarning;
    int overflowSinceWarning = 0;
    qint64 lostSinceStored = 0;   // states dropped from a full queue, not yet journalled
};

#endif // DATABASERESOURCEWORKER_H
