#ifndef KELRANDOM_H
#define KELRANDOM_H

#include <QtGlobal>

// Source of unpredictable numbers (exchange identifiers, nonces, salts).
// The default draws from the operating system; tests may install their own.
class KelRandom
{
public:
    virtual ~KelRandom() = default;
    virtual quint32 generate() = 0;
    void fill(quint8 *bytes, int count);

    static KelRandom *current();
    // Installs `random` (not owned); null restores the system source.
    static void setCurrent(KelRandom *random);
};

#endif // KELRANDOM_H
