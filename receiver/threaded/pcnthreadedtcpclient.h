#ifndef PCNTHREADEDTCPCLIENT_H
#define PCNTHREADEDTCPCLIENT_H

#include "pcnthreadedclient.h"
#include "pcntcpclientworker.h"

// Station link over TCP to TcpRemoteIP:TcpRemotePort. Lives in the GUI
// thread; the socket belongs to a PcnTcpClientWorker on a thread of its own,
// made at start and ended at stop.
class PcnThreadedTcpClient : public PcnThreadedClient<PcnTcpClientWorker>
{
    Q_OBJECT

public:
    explicit PcnThreadedTcpClient(Controller *controller);
    ~PcnThreadedTcpClient() override;

protected:
    bool startImpl() override;
};

#endif // PCNTHREADEDTCPCLIENT_H
