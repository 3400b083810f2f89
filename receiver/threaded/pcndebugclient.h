#ifndef PCNDEBUGCLIENT_H
#define PCNDEBUGCLIENT_H

#include "pcnbaseclient.h"

// The debug station link: shows each line as readable text in the journal
// window's debug list and acknowledges it itself. GUI thread.
class PcnDebugClient : public PcnBaseClient
{
    Q_OBJECT

public:
    explicit PcnDebugClient(Controller *controller);
    ~PcnDebugClient() override;

    bool isConnected() const override { return true; }

    // The line with CR, LF and DC4 shown as [CR], [LF] and [DC4].
    static QString readableLine(const QByteArray &line);

signals:
    void logDebugClientMessage(QString text);

protected:
    bool startImpl() override { return true; }
    bool sendImpl(const QByteArray &line) override;
    void stopImpl() override {}
};

#endif // PCNDEBUGCLIENT_H
