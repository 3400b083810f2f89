#ifndef PCNTHREADEDSERIALCLIENT_H
#define PCNTHREADEDSERIALCLIENT_H

#include "pcnbaseclient.h"
#include "pcnserialclientworker.h"

class QThread;

// Station link over a serial port. Lives in the GUI thread; the port belongs
// to a PcnSerialClientWorker on a thread of its own, made at start and ended
// at stop.
class PcnThreadedSerialClient : public PcnBaseClient
{
    Q_OBJECT

public:
    explicit PcnThreadedSerialClient(Controller *controller);
    ~PcnThreadedSerialClient() override;

    bool isConnected() const override;

    // Takes effect at the next start.
    void setTimings(const PcnSerialClientWorker::Timings &timings) { m_timings = timings; }

protected:
    bool startImpl() override;
    bool sendImpl(const QByteArray &line) override;
    void stopImpl() override;

private:
    QThread *thread = nullptr;
    PcnSerialClientWorker *worker = nullptr;
    PcnSerialClientWorker::Timings m_timings;
};

#endif // PCNTHREADEDSERIALCLIENT_H
