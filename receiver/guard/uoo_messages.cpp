#include "uoo.h"

#include <QMutexLocker>

#include "core/kelclock.h"

void UOO::parsOneMess(const UooMsgStruct &message)
{
    QMutexLocker locker(&lock);
    kind = message.kind;
    lastRxTime = kelUnixTime();
    setFlag(FlagReceived);
}
