#ifndef QUEUEDCALLCOUNTER_H
#define QUEUEDCALLCOUNTER_H

#include <QEvent>
#include <QObject>

// Counts the queued calls (signals from other threads) delivered to an
// object: what another thread queued for it, as its thread takes them.
class QueuedCallCounter : public QObject
{
public:
    explicit QueuedCallCounter(QObject *target) { target->installEventFilter(this); }

    int calls = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

#endif // QUEUEDCALLCOUNTER_H
