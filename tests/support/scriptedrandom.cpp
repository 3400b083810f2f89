/*
 * generate() pops the oldest pushed value or, once the queue is empty, returns the fallback; the
 * constructor installs this object as KelRandom's current source.
 */
#include "scriptedrandom.h"

#include <QMutexLocker>

ScriptedRandom::ScriptedRandom(quint32 fallback)
    : m_fallback(fallback)
{
    KelRandom::setCurrent(this);
}

ScriptedRandom::~ScriptedRandom()
{
    // Clears the source only while it is still this one, so a source installed later stays in
    // place.
    if (KelRandom::current() == this)
        KelRandom::setCurrent(nullptr);
}

quint32 ScriptedRandom::generate()
{
    QMutexLocker locker(&m_mutex);
    return m_values.isEmpty() ? m_fallback : m_values.takeFirst();
}

void ScriptedRandom::push(quint32 value)
{
    QMutexLocker locker(&m_mutex);
    m_values.append(value);
}

void ScriptedRandom::setFallback(quint32 value)
{
    QMutexLocker locker(&m_mutex);
    m_fallback = value;
}
