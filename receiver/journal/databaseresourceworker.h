#ifndef DATABASERESOURCEWORKER_H
#define DATABASERESOURCEWORKER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include "core/keltypes.h"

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
class DataBaseResourceWorker : public QObject
{
    Q_OBJECT

public:
    static const int DefaultFlushIntervalMs = 10;
    static const int DropWarningIntervalMs = 60000;

    explicit DataBaseResourceWorker(Controller *controller, QObject *parent = nullptr);
    ~DataBaseResourceWorker() override;

    void setFlushInterval(int ms) { flushIntervalMs = ms; }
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

    QSqlDatabase db;
    Controller *controller;
    QList<KelUooState> pendingStates;
    QSqlQuery updateQuery;
    QString connectionName;
    QPointer<QObject> confirmationTarget;
    QTimer *flushTimer = nullptr;
    int flushIntervalMs = DefaultFlushIntervalMs;
    qint64 lastDropWarningMs = -1;
    int droppedSinceWarning = 0;
};

#endif // DATABASERESOURCEWORKER_H
