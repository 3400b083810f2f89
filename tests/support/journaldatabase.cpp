/*
 * Starts the program's journal writer on a worker thread over a fresh SQLite file. The test
 * flushes the writer through a queued call and reads the stored rows back on its own connection.
 * stop() ends the thread; the destructor stops it, then drops the controller's copy of the
 * connection and the connection itself.
 */
#include "journaldatabase.h"

#include <QAtomicInt>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QThread>
#include <QtDebug>

#include <memory>

#include "core/controller.h"
#include "journal/databaseworker.h"
#include "journalfixture.h"

namespace {
QAtomicInt databaseCounter;
}

JournalDatabase::JournalDatabase(Controller *controller)
    : m_controller(controller)
{
    // A process-wide counter keeps each object's connection name distinct.
    m_connection = QStringLiteral("journal_database_%1").arg(databaseCounter.fetchAndAddOrdered(1));
    // Each early return leaves m_worker null, so isValid() is false.
    if (!m_dir.isValid())
        return;
    QSqlDatabase db = JournalFixture::openDatabase(m_connection, m_dir.filePath(QStringLiteral("kel_log.db")));
    if (!db.isOpen() || !JournalFixture::createJournalTables(db))
        return;
    // The writer clones this connection on its thread, and only for an
    // initialised controller.
    m_controller->logDb = db;
    m_controller->setLifecycleFlags(true, m_controller->isRunning());
    m_worker = new DataBaseWorker(m_controller);
    m_thread = JournalFixture::startWorker(m_worker);
}

JournalDatabase::~JournalDatabase()
{
    if (!stop())
        qWarning("journal writer thread did not end in time");
    // The controller's copy goes before removal, so no handle to the connection remains.
    m_controller->logDb = QSqlDatabase();
    JournalFixture::closeDatabase(m_connection);
}

QObject *JournalDatabase::writer() const
{
    return m_worker;
}

bool JournalDatabase::sync(int timeoutMs)
{
    if (!m_worker || !m_thread)
        return false;
    // Queued behind the records already posted to the writer, so the flush
    // sees them all. The semaphore is shared: a late answer finds it alive.
    auto done = std::make_shared<QSemaphore>();
    DataBaseWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, done] {
            worker->flushDelayed();
            done->release();
        },
        Qt::QueuedConnection);
    // On timeout the queued lambda may still run later; it then releases the shared semaphore.
    return done->tryAcquire(1, timeoutMs);
}

QList<KelLogMessage> JournalDatabase::rows() const
{
    return JournalFixture::readJournal(QSqlDatabase::database(m_connection, false));
}

bool JournalDatabase::stop(int timeoutMs)
{
    if (!m_thread)
        return true;
    m_thread->quit();
    if (!m_thread->wait(timeoutMs))
        return false;
    delete m_thread;
    m_thread = nullptr;
    // The worker is not deleted here; the thread's finished() deletes it. A thread that timed out
    // stays recorded, so a later stop() waits for it again.
    m_worker = nullptr;
    return true;
}
