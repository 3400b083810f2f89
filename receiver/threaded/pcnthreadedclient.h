#ifndef PCNTHREADEDCLIENT_H
#define PCNTHREADEDCLIENT_H

#include <QByteArray>

#include <atomic>
#include <memory>

#include "pcnbaseclient.h"
#include "workerthread.h"

// What the threaded station links share: the transport is a Worker (with
// initialize(), onSend(QByteArray), received(QByteArray) with the count of
// queuedAnswers(), a thread-safe isConnected() and a Timings record) on a
// thread of its own, made by the link's startImpl() and ended at stop. GUI
// thread.
template <class Worker>
class PcnThreadedClient : public PcnBaseClient
{
public:
    bool isConnected() const override
    {
        const Worker *worker = link.current();
        return worker && worker->isConnected();
    }

    // Takes effect at the next start.
    void setTimings(const typename Worker::Timings &timings) { m_timings = timings; }

protected:
    explicit PcnThreadedClient(Controller *controller)
        : PcnBaseClient(controller)
        , link(this)
    {
    }

    const typename Worker::Timings &timings() const { return m_timings; }

    // Runs the new worker; its answers reach receivedData() queued, and each
    // one taken here frees its place in the worker's bounded count.
    void startWorker(Worker *worker)
    {
        const std::shared_ptr<std::atomic<int>> queued = worker->queuedAnswers();
        QObject::connect(worker, &Worker::received, this, [this, queued](QByteArray data) {
            queued->fetch_sub(1, std::memory_order_relaxed);
            receivedData(data);
        });
        link.start(worker);
    }

    bool sendImpl(const QByteArray &line) override
    {
        Worker *worker = link.current();
        if (!isRunning() || !worker || !worker->isConnected())
            return false;
        QMetaObject::invokeMethod(worker, "onSend", Qt::AutoConnection, Q_ARG(QByteArray, line));
        return true;
    }

    void stopImpl() override { link.stop(); }

private:
    WorkerThread<Worker> link;
    typename Worker::Timings m_timings;
};

#endif // PCNTHREADEDCLIENT_H
