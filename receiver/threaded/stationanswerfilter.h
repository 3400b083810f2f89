#ifndef STATIONANSWERFILTER_H
#define STATIONANSWERFILTER_H

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

#include "core/warninggate.h"

// Sorts what a station link reads, in the link worker's thread. The station
// answers each line with one byte, and the sender reads only a single byte as
// an acknowledgement or a repeat request; a read of any other length has no
// effect there but a warning. So only one-byte reads go on to the sender,
// which judges them; the rest is discarded where it is read and counted, with
// at most one warning a minute. One-byte reads handed on and not yet taken by
// the sender are bounded too: a station that streams junk queues nothing
// without end towards the GUI thread, whatever the size of its reads.
class StationAnswerFilter
{
public:
    // A real station leaves at most one or two answers on the way.
    static const int MaxQueuedAnswers = 8;
    static const qint64 WarningIntervalMs = 60000;
    // For the link's own read buffer: answers are single bytes, and a
    // station that streams junk must not fill an unbounded buffer faster
    // than the link's thread discards it.
    static const qint64 ReadBufferSize = 64 * 1024;

    StationAnswerFilter() : queued(std::make_shared<std::atomic<int>>(0)) {}

    // True when `data`, one read from the station, is to be handed to the
    // sender; it then counts as queued until the sender takes it.
    bool admit(const QByteArray &data);

    // Answers handed on and not yet taken; whoever delivers an answer to the
    // sender lowers it by one (any thread). Outlives the worker, as answers
    // may still be on their way when it is gone.
    std::shared_ptr<std::atomic<int>> queuedAnswers() const { return queued; }

    // Bytes discarded since the link worker started.
    quint64 discardedBytes() const { return discarded; }

    // Station bytes as hex for the log: long pieces are cut.
    static QString hexSample(const QByteArray &data);

private:
    void discard(const QByteArray &data);

    std::shared_ptr<std::atomic<int>> queued;
    WarningGate warning;
    quint64 discarded = 0;
    quint64 discardedSinceWarning = 0;
};

#endif // STATIONANSWERFILTER_H
