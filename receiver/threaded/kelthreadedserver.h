#ifndef KELTHREADEDSERVER_H
#define KELTHREADEDSERVER_H

#include <QPointer>

#include "keludpserverworker.h"
#include "pcnbaseserver.h"
#include "workerthread.h"

// The UDP device server: lives in the GUI thread and runs its worker, which
// owns the socket, in a thread of its own from start() to stop().
class KelThreadedServer : public PcnBaseServer
{
    Q_OBJECT

public:
    // Registers the record types that cross to and from the worker (the
    // panel server relies on this registration too).
    explicit KelThreadedServer(Controller *controller);
    ~KelThreadedServer() override;

    // Timer periods of the workers made by later starts.
    void setIntervals(const KelUdpServerWorker::Intervals &value) { intervals = value; }

    // The guard logic the workers connect to (see KelUdpServerWorker); by
    // default the Controller's GuardController child.
    void setGuardLayer(QObject *layer) { guardLayer = layer; }

    // The running worker (lives in the worker's thread), or null.
    KelUdpServerWorker *udpWorker() const { return link.current(); }

protected:
    bool startImpl() override;
    void stopImpl() override;
    void restartImpl() override;

private:
    WorkerThread<KelUdpServerWorker> link;
    KelUdpServerWorker::Intervals intervals;
    QPointer<QObject> guardLayer;
};

#endif // KELTHREADEDSERVER_H
