#ifndef KELCLOCK_H
#define KELCLOCK_H

#include <QtGlobal>

// Source of time for the whole program. Components read time only through
// here so that tests can install a clock they move by hand.
class KelClock
{
public:
    virtual ~KelClock() = default;

    // Current time in Unix seconds.
    virtual quint32 unixTime() const = 0;
    // Monotonic milliseconds from an arbitrary origin.
    virtual qint64 monotonicMs() const = 0;

    // The clock in use: the system clock unless a test installed another.
    static KelClock *current();
    // Installs `clock` (not owned); null restores the system clock.
    static void setCurrent(KelClock *clock);
};

// The current time in Unix seconds through the current clock.
inline quint32 kelUnixTime() { return KelClock::current()->unixTime(); }

#endif // KELCLOCK_H
