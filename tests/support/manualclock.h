#ifndef MANUALCLOCK_H
#define MANUALCLOCK_H

#include <QtGlobal>

#include <atomic>

#include "core/kelclock.h"

// A clock that tests move by hand; installed for its lifetime.
class ManualClock : public KelClock
{
public:
    explicit ManualClock(quint32 unixTime = 1700000000u);
    ~ManualClock() override;

    quint32 unixTime() const override { return m_unix.load(); }
    qint64 monotonicMs() const override { return m_ms.load(); }

    // Set or step the wall clock alone, as an operator or a time sync does;
    // the monotonic clock stays.
    void setUnixTime(quint32 t) { m_unix.store(t); }
    void stepUnixTime(qint64 seconds);
    // Moves both the wall clock and the monotonic clock.
    void advanceSeconds(quint32 seconds);
    void advanceMs(qint64 ms);

private:
    std::atomic<quint32> m_unix;
    std::atomic<qint64> m_ms;
    qint64 m_msRemainder = 0;
};

#endif // MANUALCLOCK_H
