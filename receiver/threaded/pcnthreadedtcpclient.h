#ifndef PCNTHREADEDTCPCLIENT_H
#define PCNTHREADEDTCPCLIENT_H

#include "pcnbaseclient.h"
#include "pcntcpclientworker.h"

class QThread;

// Station link over TCP to TcpRemoteIP:TcpRemotePort. Lives in the GUI
// thread; the socket belongs to a PcnTcpClientWorker on a thread of its own,
// made at start and ended at stop.
class PcnThreadedTcpClient : public PcnBaseClient
{
    Q_OBJECT

public:
    explicit PcnThreadedTcpClient(Controller *controller);
    ~PcnThreadedTcpClient() override;

    bool isConnected() const override;

    // Take effect at the next start.
    void setTimings(const PcnTcpClientWorker::Timings &timings) { m_timings = timings; }

protected:
    bool startImpl() override;
    bool sendImpl(const QByteArray &line) override;
    void stopImpl() override;

private:
    QThread *thread = nullptr;
    PcnTcpClientWorker *worker = nullptr;
    PcnTcpClientWorker::Timings m_timings;
};

#endif // PCNTHREADEDTCPCLIENT_H
