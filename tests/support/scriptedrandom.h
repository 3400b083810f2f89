#ifndef SCRIPTEDRANDOM_H
#define SCRIPTEDRANDOM_H

#include <QList>
#include <QMutex>

#include "core/kelrandom.h"

// Randomness that returns the queued values in order, then `fallback`;
// installed for its lifetime.
class ScriptedRandom : public KelRandom
{
public:
    explicit ScriptedRandom(quint32 fallback = 0);
    ~ScriptedRandom() override;

    quint32 generate() override;
    void push(quint32 value);
    void setFallback(quint32 value);

private:
    QMutex m_mutex;
    QList<quint32> m_values;
    quint32 m_fallback;
};

#endif // SCRIPTEDRANDOM_H
