#ifndef MEIANTHREADEDSERVER_H
#define MEIANTHREADEDSERVER_H

#include <QPointer>

#include "meianserverworker.h"
#include "pcnbaseserver.h"
#include "workerthread.h"

class MeianObjectRegistry;

// The panel server: runs a MeianServerWorker on a thread of its own while
// started and publishes it as the Controller's meianWorker. GUI thread.
class MeianThreadedServer : public PcnBaseServer
{
    Q_OBJECT

public:
    explicit MeianThreadedServer(Controller *controller);
    ~MeianThreadedServer() override;

    // The guard logic's side, taken at the next start: the registry answers
    // which objects are panel objects (from the worker's thread); the target
    // receives "forwardMeianMessage"(PcnMessageStruct) and may send commands
    // through its signal sendMeianCommand(quint32,quint32).
    void setPanelRegistry(MeianObjectRegistry *registry) { m_registry = registry; }
    void setEventTarget(QObject *target) { m_eventTarget = target; }
    void setTimings(const MeianServerWorker::Timings &timings) { m_timings = timings; }

    // The running worker, or null.
    MeianServerWorker *currentWorker() const { return link.current(); }

protected:
    bool startImpl() override;
    void stopImpl() override;
    void restartImpl() override;

private:
    WorkerThread<MeianServerWorker> link;
    MeianObjectRegistry *m_registry = nullptr;
    QPointer<QObject> m_eventTarget;
    MeianServerWorker::Timings m_timings;
};

#endif // MEIANTHREADEDSERVER_H
