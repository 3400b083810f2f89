#ifndef PCNTHREADEDSERIALCLIENT_H
#define PCNTHREADEDSERIALCLIENT_H

#include "pcnserialclientworker.h"
#include "pcnthreadedclient.h"

// Station link over a serial port. Lives in the GUI thread; the port belongs
// to a PcnSerialClientWorker on a thread of its own, made at start and ended
// at stop.
class PcnThreadedSerialClient : public PcnThreadedClient<PcnSerialClientWorker>
{
    Q_OBJECT

public:
    explicit PcnThreadedSerialClient(Controller *controller);
    ~PcnThreadedSerialClient() override;

protected:
    bool startImpl() override;
};

#endif // PCNTHREADEDSERIALCLIENT_H
