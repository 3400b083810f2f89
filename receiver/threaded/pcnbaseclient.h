#ifndef PCNBASECLIENT_H
#define PCNBASECLIENT_H

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "core/controller.h"
#include "core/warninggate.h"

// The station sender: delivers the lines of the Controller's station queue
// one at a time, re-sends the line in flight until the station acknowledges
// it, re-sends at once on a repeat request, and sends the current encoder's
// link test after a quiet spell. Subclasses carry the bytes.
//
// Everything here runs in the GUI thread; threaded transports reach
// receivedData() only through queued signals.
class PcnBaseClient : public QObject
{
    Q_OBJECT

public:
    struct Intervals
    {
        int tickMs = 20;            // queue poll
        int resendMs = 3000;        // re-send of an unanswered line
        int linkTestMs = 30000;     // quiet spell before a link test
    };

    explicit PcnBaseClient(Controller *controller);
    ~PcnBaseClient() override;

    // Whether the transport is up (read by the guard logic).
    virtual bool isConnected() const;

    bool isRunning() const { return running; }
    // The line in flight; empty when none.
    QByteArray pendingLine() const { return pending; }

    // Takes effect at the next start().
    void setIntervals(const Intervals &intervals) { m_intervals = intervals; }
    const Intervals &intervals() const { return m_intervals; }

public slots:
    void start();
    void stop();
    void receivedData(QByteArray data);
    void pollPcnQueue();

protected:
    virtual bool startImpl();
    // Hands the line to the transport; false when it cannot take it now.
    virtual bool sendImpl(const QByteArray &line);
    virtual void stopImpl();

    QString linkName() const;

    // Guarded: a link destroyed among the Controller's children must not
    // reach back into it.
    QPointer<Controller> controller;

private:
    void resendPending();
    void sendHeartbeat();
    // Answers that move nothing: one warning a minute, with the number held back.
    void warnAnswer(const char *text, const QByteArray &data);

    static const qint64 AnswerWarningIntervalMs = 60000;

    // "Never sent": makes the first idle tick after a start eligible for a link test.
    static const qint64 NeverSent = -(qint64(1) << 62);

    bool running = false;
    QTimer pollTimer;
    QByteArray pending;
    bool pendingIsLinkTest = false;
    qint64 lastSendMs = NeverSent;
    Intervals m_intervals;
    WarningGate answerWarning;
    quint64 answerWarningsHeld = 0;
};

#endif // PCNBASECLIENT_H
