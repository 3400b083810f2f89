// Key touches at the device's reader and the bookkeeping of a disarm.

#include "uoo.h"

#include <QHostAddress>
#include <QMutexLocker>

#include "core/controller.h"
#include "guardcontroller.h"

namespace {

// Classes of a touched key as the key caches give them.
enum KeyClass { KeyNotAllowed = 1, KeySubscriber = 2, KeyResponseGroup = 3, KeyStaff = 4 };

const quint8 ReplyInvalidKey = 16;

} // namespace

void UOO::processKeyTouch(int type, QByteArray key)
{
    UooMsgStruct message;
    message.type = quint8(type);
    message.kind = kind;
    answerKeyTouch(type, key, message);
}

void UOO::answerKeyTouch(int type, const QByteArray &keyBytes, const UooMsgStruct &message)
{
    QMutexLocker locker(&lock);

    QByteArray key = keyBytes;
    keyUser = 0;
    keyLabel = QStringLiteral("");
    const int keyClass = controller->findKey(this, key, keyUser);

    switch (keyClass) {
    case KeyResponseGroup:
    case KeyStaff: {
        // The guard mode is not touched: the arrival is only reported.
        const bool group = keyClass == KeyResponseGroup;
        keyLabel = (group ? tr("ГБР-") : tr("Техник-")) + QString::number(keyUser);
        const quint16 code = group ? 182 : 185;
        replies.append(ReplyInvalidKey);
        controller->pcnFilterUooMessages(this, code, message);
        controller->logEvent(card, devicePlace, code, key, keyLabel);
        break;
    }
    case KeySubscriber:
        keyLabel = tr("Абонент ") + QString::number(keyUser);
        // The journal record and the station event come with the device's
        // acknowledgement, which carries this label and user.
        if (type == 0x0A) {
            if (!isDisarmCommandPending())
                pendingCommands.setBit(3);
        } else if (!isArmCommandPending()) {
            if (flags & FlagAlarm) {
                pendingCommands.setBit(6);
                replies.append(ReplyInvalidKey);
            } else {
                pendingCommands.setBit(7);
            }
            keyDisarmRequested = true;
        }
        break;
    default: {
        const quint16 code = type == 0x0A ? 403 : 410;
        replies.append(ReplyInvalidKey);
        controller->pcnFilterUooMessages(this, code, message);
        controller->logEvent(card, devicePlace, code, key, QHostAddress(ipv4).toString());
        break;
    }
    }
}

void UOO::clearGuardState()
{
    QMutexLocker locker(&lock);

    lastDisarmMs = steadyNowMs();
    flags &= ~(FlagArmed | FlagAlarm | FlagFire);
    alarmZones = alarmZonesA = alarmZonesB = 0;
    fireZones = fireZonesA = fireZonesB = 0;
    for (qint64 &stamp : seqAlarmMs)
        stamp = NoStamp;
    // With the automatic panic restore on, the panic lasts until the timed
    // restore ends it.
    if (!controller->isKtcRestoreEnabled()) {
        flags &= ~FlagPanic;
        panicZonesA = panicZonesB = 0;
    }
    entryDelayActive = false;
    entryDelayStartMs = NoStamp;
}
