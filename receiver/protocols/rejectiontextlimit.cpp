#include "rejectiontextlimit.h"

#include "core/uoodataprovider.h"

QString RejectionTextLimit::heldBackText(quint64 count)
{
    return QStringLiteral("Не записано сообщений об отклоненных запросах устройств за минуту: %1").arg(count);
}

bool RejectionTextLimit::startMinute(UooDataProvider *registry)
{
    if (!minute.pass(MinuteMs))
        return false;
    if (notWritten > 0 && registry)
        registry->sendProtoMessage(heldBackText(notWritten));
    notWritten = 0;
    written = 0;
    return true;
}

void RejectionTextLimit::write(UooDataProvider *registry, const QString &text)
{
    startMinute(registry);
    if (written >= TextsPerMinute) {
        ++notWritten;
        return;
    }
    ++written;
    if (registry)
        registry->sendProtoMessage(text);
}

void RejectionTextLimit::flush(UooDataProvider *registry)
{
    if (notWritten > 0)
        startMinute(registry);
}
