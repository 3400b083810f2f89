#ifndef UOO_CHECKABLE_H
#define UOO_CHECKABLE_H

#include "keltypes.h"

// One registered device as the codecs, the periodic worker and the windows
// see it. The order of the operations is fixed.
class UOO_Checkable
{
public:
    virtual bool isEnabled() = 0;
    virtual bool checkExchangeId(const UooMsgStruct &message) = 0;
    virtual bool isMessageAllowed(const UooMsgStruct &message) = 0;
    // `nowMs`: steady time, KelClock::monotonicMs.
    virtual bool checkConnection(qint64 nowMs) = 0;
    virtual bool isArmed() = 0;
    virtual bool isAlarm() = 0;
    virtual bool isPanic() = 0;
    virtual bool isPowerOk() = 0;
    virtual bool isBatteryOk() = 0;
    virtual quint8 place() = 0;
    virtual quint32 code() = 0;
    virtual quint32 ipAddress() = 0;
    virtual quint16 port() = 0;
    virtual int signalLevel() = 0;
    virtual bool isLinkUp() = 0;
    virtual bool isOnline() = 0;
    virtual void switchGuardMode() = 0;
    virtual void requestUooState() = 0;
    virtual QString versionString() = 0;
    virtual QString uniqueNumberString() = 0;
    virtual bool isGuardCommandPending() = 0;
    virtual bool isStateRequestPending() = 0;
    virtual int linkQuality() = 0;
    virtual bool isServiceMode() = 0;
    virtual void toggleServiceMode() = 0;

protected:
    ~UOO_Checkable() = default;
};

#endif // UOO_CHECKABLE_H
