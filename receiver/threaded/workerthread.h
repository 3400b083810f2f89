#ifndef WORKERTHREAD_H
#define WORKERTHREAD_H

#include <QObject>
#include <QThread>

// A worker on a thread of its own, as the threaded servers and station links
// run theirs: the worker is made without parent, moved to a fresh thread
// (a child of the owner) and initialised there once the thread runs; stop()
// ends the thread and the worker is deleted on the thread's finished.
//
// Called only from the owner's thread (the GUI thread). Worker needs an
// initialize() slot.
template <class Worker>
class WorkerThread
{
public:
    explicit WorkerThread(QObject *owner) : owner(owner) {}
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Takes the parentless worker; the worker must not be touched directly
    // after this, only through queued calls or its thread-safe readers.
    void start(Worker *newWorker)
    {
        thread = new QThread(owner);
        worker = newWorker;
        QObject::connect(thread, &QThread::started, worker, &Worker::initialize);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        worker->moveToThread(thread);
        thread->start();
    }

    // Waits for the worker's thread to end. Harmless when not started.
    void stop()
    {
        if (!thread)
            return;
        if (thread->isRunning()) {
            thread->quit();
            thread->wait();
        }
        thread->deleteLater();
        thread = nullptr;
        worker = nullptr;
    }

    // The running worker (lives in the worker's thread), or null.
    Worker *current() const { return worker; }

private:
    QObject *owner;
    QThread *thread = nullptr;
    Worker *worker = nullptr;
};

#endif // WORKERTHREAD_H
