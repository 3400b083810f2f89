/*
 * Sorts each read from the station: a one-byte read is admitted while fewer than MaxQueuedAnswers
 * are outstanding; anything else is counted and reported through a rate-limited warning.
 */
#include "stationanswerfilter.h"

#include <QDebug>

bool StationAnswerFilter::admit(const QByteArray &data)
{
    // Only the worker's thread increments and other threads only decrement, so this check followed
    // by the increment cannot push the count past 8.
    if (data.size() == 1 && queued->load(std::memory_order_relaxed) < MaxQueuedAnswers) {
        queued->fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    discard(data);
    return false;
}

void StationAnswerFilter::discard(const QByteArray &data)
{
    discarded += quint64(data.size());
    discardedSinceWarning += quint64(data.size());
    // Suppressed reads still add to discardedSinceWarning, so the next warning reports every byte
    // dropped since the last one.
    if (!warning.pass(WarningIntervalMs))
        return;
    qWarning().noquote() << "Получены неожиданные данные от ПЦН:" << hexSample(data)
                         << QStringLiteral("(отброшено байт: %1)").arg(discardedSinceWarning);
    discardedSinceWarning = 0;
}

QString StationAnswerFilter::hexSample(const QByteArray &data)
{
    const int shown = 32;
    if (data.size() <= shown)
        return QString::fromLatin1(data.toHex());
    // For a 100-byte read, this gives 64 hex digits followed by "... (100 байт)".
    return QString::fromLatin1(data.left(shown).toHex()) + QStringLiteral("... (%1 байт)").arg(data.size());
}
