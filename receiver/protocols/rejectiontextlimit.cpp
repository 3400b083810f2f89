/*
 * Counts the texts written per minute. The first call in a new minute reports the held-back count
 * to the last registry that missed out, then resets both counts.
 */
#include "rejectiontextlimit.h"

#include "core/uoodataprovider.h"

QString RejectionTextLimit::heldBackText(quint64 count)
{
    return QStringLiteral("Не записано сообщений об отклоненных запросах устройств за минуту: %1").arg(count);
}

void RejectionTextLimit::startMinute()
{
    if (!minute.pass(MinuteMs))
        return;
    if (notWritten > 0 && registry)
        registry->sendProtoMessage(heldBackText(notWritten));
    notWritten = 0;
    written = 0;
}

void RejectionTextLimit::write(UooDataProvider *target, const QString &text)
{
    startMinute();
    if (written >= TextsPerMinute) {
        // Only the latest target is kept, and it receives the one report line.
        registry = target;
        ++notWritten;
        return;
    }
    ++written;
    if (target)
        target->sendProtoMessage(text);
}

void RejectionTextLimit::flush()
{
    // The check lets a held-back count be reported even when no further text arrives.
    if (notWritten > 0)
        startMinute();
}
