/*
 * Random numbers come from the system generator unless setCurrent installed another source through
 * an atomic pointer.
 */
#include "kelrandom.h"

#include <QRandomGenerator>

#include <atomic>

namespace {

class SystemRandom : public KelRandom
{
public:
    quint32 generate() override { return QRandomGenerator::system()->generate(); }
};

std::atomic<KelRandom *> installedRandom{nullptr};

} // namespace

void KelRandom::fill(quint8 *bytes, int count)
{
    // Takes one 32-bit value per four bytes, lowest byte first. For a count of 6, generate runs
    // twice and the top two bytes of the second value are dropped. A count of zero or less writes
    // nothing.
    for (int i = 0; i < count; i += 4) {
        const quint32 value = generate();
        for (int j = 0; j < 4 && i + j < count; ++j)
            bytes[i + j] = quint8(value >> (8 * j));
    }
}

KelRandom *KelRandom::current()
{
    static SystemRandom systemRandom;
    KelRandom *random = installedRandom.load(std::memory_order_acquire);
    return random ? random : &systemRandom;
}

void KelRandom::setCurrent(KelRandom *random)
{
    installedRandom.store(random, std::memory_order_release);
}
