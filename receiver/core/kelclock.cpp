/*
 * Supplies the program's time. A process-wide SystemClock reports Unix seconds and milliseconds
 * from a timer started when it is first built. current() returns it unless setCurrent installed
 * another clock through an atomic pointer.
 */
#include "kelclock.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <atomic>

namespace {

class SystemClock : public KelClock
{
public:
    SystemClock() { m_timer.start(); }
    quint32 unixTime() const override { return quint32(QDateTime::currentSecsSinceEpoch()); }
    qint64 monotonicMs() const override { return m_timer.elapsed(); }

private:
    QElapsedTimer m_timer;
};

SystemClock *systemClock()
{
    static SystemClock clock;
    return &clock;
}

std::atomic<KelClock *> installedClock{nullptr};

} // namespace

KelClock *KelClock::current()
{
    KelClock *clock = installedClock.load(std::memory_order_acquire);
    return clock ? clock : systemClock();
}

void KelClock::setCurrent(KelClock *clock)
{
    installedClock.store(clock, std::memory_order_release);
}
