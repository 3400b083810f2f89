#ifndef UOODATAPROVIDER_H
#define UOODATAPROVIDER_H

#include <QString>

#include "keltypes.h"

class UOO_Checkable;

// Result of judging one incoming record against the registry.
enum class UooCheckResult
{
    Accepted,
    Unregistered,       // no device under the code
    NotServiced,        // registered but not enabled
    Refused,            // the device refuses the message
    WrongExchangeId     // neither the current nor the previous identifier
};

// The guard layer's device registry as the device codecs reach it from the
// UDP worker's thread. Look-ups are made under the guard layer's table lock.
class UooDataProvider
{
public:
    virtual UOO_Checkable *findUoo(quint32 code) = 0;
    virtual UOO_Checkable *findUooCheckable(quint32 code) = 0;
    virtual UOO_Checkable *findUooOnKo(quint32 koCode, quint32 n) = 0;
    virtual UOO_Checkable *findUooByPlace(quint32 card, quint32 place) = 0;
    virtual void sendProtoMessage(QString text) { Q_UNUSED(text) }

    // Finds the device registered under `code` and runs its enabled,
    // exchange-identifier and message checks in one call under the table
    // lock, so that no device pointer outlives the lock that found it.
    // `checkExchangeId` false skips the identifier check.
    virtual UooCheckResult checkMessage(quint32 code, const UooMsgStruct &message,
                                        bool checkExchangeId) = 0;

protected:
    ~UooDataProvider() = default;
};

#endif // UOODATAPROVIDER_H
