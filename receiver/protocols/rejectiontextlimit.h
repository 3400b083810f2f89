#ifndef REJECTIONTEXTLIMIT_H
#define REJECTIONTEXTLIMIT_H

#include <QString>

#include "core/warninggate.h"

class UooDataProvider;

// Bounds the texts about rejected device requests that reach the registry
// (and so the log): at most TextsPerMinute in a minute, whatever the number
// of codes; the texts beyond are counted, and their number is handed over in
// one line when the next minute begins. A flood of datagrams from made-up
// codes therefore writes a few kilobytes a minute, not megabytes.
//
// Shared by the device codecs and used, like them, in the UDP worker's
// thread only; no lock. Costs one clock read per text, nothing per rejection.
class RejectionTextLimit
{
public:
    static const int TextsPerMinute = 60;
    static const qint64 MinuteMs = 60000;

    // Hands `text` to `registry` unless this minute's texts are used up.
    void write(UooDataProvider *registry, const QString &text);
    // Hands the number of texts held back to the registry they were meant
    // for, once their minute is over; called regularly, so the number is
    // reported after a flood ends too. Touches nothing while none is held back.
    void flush();

    // Texts held back and not yet reported.
    quint64 heldBack() const { return notWritten; }

    static QString heldBackText(quint64 count);

private:
    // When a new minute has begun, reports the texts held back in the last one.
    void startMinute();

    UooDataProvider *registry = nullptr;    // of the texts held back
    WarningGate minute;
    int written = 0;
    quint64 notWritten = 0;
};

#endif // REJECTIONTEXTLIMIT_H
