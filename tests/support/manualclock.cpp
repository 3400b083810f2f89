/*
 * A hand-driven KelClock that makes itself the current clock when built and, on destruction,
 * clears the current clock only if it is still this one; tests move wall and monotonic time
 * through it.
 */
#include "manualclock.h"

ManualClock::ManualClock(quint32 unixTime)
    : m_unix(unixTime), m_ms(1000000)
{
    KelClock::setCurrent(this);
}

ManualClock::~ManualClock()
{
    if (KelClock::current() == this)
        KelClock::setCurrent(nullptr);
}

void ManualClock::stepUnixTime(qint64 seconds)
{
    // The sum is taken in 64 bits and then cut to 32, so a negative step moves the wall clock
    // back.
    m_unix.store(quint32(qint64(m_unix.load()) + seconds));
}

void ManualClock::advanceSeconds(quint32 seconds)
{
    m_unix.store(m_unix.load() + seconds);
    m_ms.store(m_ms.load() + qint64(seconds) * 1000);
}

void ManualClock::advanceMs(qint64 ms)
{
    m_ms.store(m_ms.load() + ms);
    m_msRemainder += ms;
    // Whole seconds carry over from the collected milliseconds: advanceMs(1500) adds one second
    // and keeps 500, and a later advanceMs(600) adds another second and keeps 100.
    while (m_msRemainder >= 1000) {
        m_unix.store(m_unix.load() + 1);
        m_msRemainder -= 1000;
    }
}
