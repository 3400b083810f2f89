#ifndef JOURNALFIXTURE_H
#define JOURNALFIXTURE_H

#include <QList>
#include <QObject>
#include <QScopedPointer>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include "core/kelclock.h"
#include "core/keltypes.h"

class Controller;
class QTemporaryDir;
class QThread;

// Databases for the storage-worker tests and benchmarks: the journal and
// resource tables with the program's CREATE statements, bulk rows, reads.
namespace JournalFixture {

extern const char *const JournalTables[2];   // system, operation
extern const char *const ResourceTables[5];  // objects, uoo, keys, sms, rpc_users

// Adds an SQLite connection on `path` and opens it. `wal` switches the
// write-ahead journal on; `options` are the driver's connect options
// (for example "QSQLITE_BUSY_TIMEOUT=50").
QSqlDatabase openDatabase(const QString &connection, const QString &path, bool wal = true,
                          const QString &options = QString());
void closeDatabase(const QString &connection);

bool createJournalTables(QSqlDatabase db);
bool createResourceTables(QSqlDatabase db);

// Inserts the records into `operation` in one transaction; ids given by the
// database unless `keepIds`.
bool insertJournalRows(QSqlDatabase db, const QList<KelLogMessage> &records, bool keepIds = false);
// Every row of `operation` in id order.
QList<KelLogMessage> readJournal(QSqlDatabase db);
int countRows(QSqlDatabase db, const QString &table, const QString &where = QString());

// `count` records with times from `firstTime` on, step `step`, codes and
// data varied so that each field is checked.
QList<KelLogMessage> makeRecords(int count, quint32 firstTime, int step = 1, quint32 card = 1);

// Overwrites the page in the middle of the SQLite file `path`, which no
// connection holds open, with junk, as a failing disk would; false when the
// file has fewer than three pages.
bool damageMiddlePage(const QString &path);

// Runs `worker` on a new thread the way the Controller does: started()
// runs initialize(), finished() deletes the worker.
QThread *startWorker(QObject *worker);
void stopWorker(QThread *thread);

} // namespace JournalFixture

// A clock the test sets by hand.
class JournalTestClock : public KelClock
{
public:
    quint32 unixTime() const override { return now; }
    qint64 monotonicMs() const override { return monotonic; }

    quint32 now = 1700000000;
    qint64 monotonic = 0;
};

// Base of the storage-worker test classes: what each case holds, and the
// order in which a case ends.
class StorageWorkerCase : public QObject
{
protected:
    StorageWorkerCase();
    ~StorageWorkerCase() override;

    // A fresh folder and the clock at 1700000000 s, installed; false when
    // the folder could not be made.
    bool beginCase();
    // The worker's thread first (it owns the worker's queries), then the
    // Controller (it holds copies of the connections), then the connections,
    // the clock and the folder.
    void endCase(const QStringList &connections);

    QScopedPointer<QTemporaryDir> dir;
    QScopedPointer<Controller> controller;
    QThread *thread = nullptr;
    JournalTestClock clock;
};

// Stands in for the guard logic as the receiver of saved-state confirmations.
class UooStateRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QList<KelUooState>> batches;

public slots:
    void updateUooState(QList<KelUooState> states) { batches.append(states); }
};

#endif // JOURNALFIXTURE_H
