#ifndef WARNINGGATE_H
#define WARNINGGATE_H

#include "kelclock.h"

// Lets a repeated warning through at once and then at most once per
// interval, so a fault that lasts for hours writes a line a minute rather
// than one per lost item. Time comes from KelClock, so tests move it by hand.
class WarningGate
{
public:
    // True when a warning may be written now; that moment then counts as
    // the last warning.
    bool pass(qint64 intervalMs)
    {
        const qint64 now = KelClock::current()->monotonicMs();
        if (m_lastMs >= 0 && now - m_lastMs < intervalMs)
            return false;
        m_lastMs = now;
        return true;
    }

    // The next warning passes at once.
    void reset() { m_lastMs = -1; }

private:
    qint64 m_lastMs = -1;
};

#endif // WARNINGGATE_H
