#ifndef STEPPEDCLOCK_H
#define STEPPEDCLOCK_H

#include <atomic>

#include "core/kelclock.h"

// A clock that moves only when told, installed for the life of the object.
class SteppedClock : public KelClock
{
public:
    explicit SteppedClock(qint64 startMs = 1000000, quint32 startUnix = 1700000000)
        : ms(startMs), unixSeconds(startUnix)
    {
        KelClock::setCurrent(this);
    }
    ~SteppedClock() override { KelClock::setCurrent(nullptr); }

    quint32 unixTime() const override { return unixSeconds.load(); }
    qint64 monotonicMs() const override { return ms.load(); }

    void advanceMs(qint64 step)
    {
        ms += step;
        unixSeconds += quint32((ms.load() / 1000) - ((ms.load() - step) / 1000));
    }

private:
    std::atomic<qint64> ms;
    std::atomic<quint32> unixSeconds;
};

#endif // STEPPEDCLOCK_H
