#ifndef KELHTTPSERVER_H
#define KELHTTPSERVER_H

#include "pcnbaseserver.h"

// Placeholder server started when UseHTTP is set: it opens no socket, reads
// no setting and serves nothing. GUI thread.
class KelHttpServer : public PcnBaseServer
{
    Q_OBJECT

public:
    explicit KelHttpServer(Controller *controller);

protected:
    bool startImpl() override;
    void stopImpl() override;
};

#endif // KELHTTPSERVER_H
