// Station events: device codes to ContactID events, the event switches and
// configurable codes, the sequential alarm filter, the alarm SMS, the tests,
// the timed panic restore, the delayed entry alarm and the panel events.

#include "guardcontroller.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>

#include "core/controller.h"
#include "protocols/baseprotocol.h"
#include "uoo.h"

namespace {

// Qualifier values of a station event; the loop in pcnFilterUooMessages records an event code in
// stationEventState as active when it goes out with NewEvent and inactive after Restore.
const quint8 NewEvent = 1;
const quint8 Restore = 3;

// SMS kinds raised by the filter.
enum SmsKind {
    // Values passed as `kind` to notifySms; the filter picks the key or station variant from the
    // message code and from whether the device had a key disarm requested.
    SmsArmedByStation = 3,
    SmsDisarmedByStation = 4,
    SmsArmedByKey = 5,
    SmsDisarmedByKey = 6,
    SmsAlarm = 7,
    SmsKeypadAlarm = 8,
    SmsFire = 9,
    SmsPanic = 10
};

// Fills only qualifier, code and zone (0 by default); account, group, line and receiver are set
// later by deviceEvent or by the addressing loop in pcnFilterUooMessages.
PcnMessageStruct stationEvent(quint8 qualifier, quint16 eventCode, quint16 zone = 0)
{
    PcnMessageStruct e;
    e.qualifier = qualifier;
    e.eventCode = eventCode;
    e.zone = zone;
    return e;
}

// One event per set bit of the zone mask, in ascending zone order.
void zoneEvents(QList<PcnMessageStruct> *events, quint8 qualifier, quint16 eventCode, quint8 mask)
{
    // Bit n-1 of the byte is zone n, so a mask of 0x05 yields events for zones 1 and 3 and nothing
    // else.
    for (int zone = 1; zone <= 8; ++zone) {
        if (mask & (1u << (zone - 1)))
            events->append(stationEvent(qualifier, eventCode, quint16(zone)));
    }
}

// A configurable event: sent only while its switch is on.
void switchedEvent(QList<PcnMessageStruct> *events, bool on, quint8 qualifier, quint16 eventCode,
                   quint16 zone = 0)
{
    // With the switch off nothing is appended, so the event is neither recorded in
    // stationEventState nor encoded.
    if (on)
        events->append(stationEvent(qualifier, eventCode, zone));
}

} // namespace

bool GuardController::isStationConnected() const
{
    // Without a probe the link counts as down, which makes both test senders return at once.
    return stationLinkProbe ? stationLinkProbe() : false;
}

void GuardController::setStationLinkProbe(std::function<bool()> probe)
{
    stationLinkProbe = std::move(probe);
}

// Returns false when there is no protocol, the encoder does not answer Done or it produces no
// lines; only the first encoded line is queued to the Controller.
bool GuardController::encodeAndQueue(const PcnMessageStruct &event)
{
    BaseProtocol *encoder = controller->pcnProtocol();
    QList<QByteArray> lines;
    if (!encoder || encoder->encodeEvent(event, &lines) != BaseProtocol::Done || lines.isEmpty())
        return false;
    controller->enqueuePcnMessage(lines.first());
    return true;
}

// Adds the addressing to a bare event: account from the device card, group from its place, line
// and receiver numbers from the Controller; the callers shown take the device lock first.
PcnMessageStruct GuardController::deviceEvent(UOO *device, quint8 qualifier, quint16 eventCode,
                                              quint16 zone) const
{
    PcnMessageStruct e = stationEvent(qualifier, eventCode, zone);
    e.account = device->card;
    e.group = device->devicePlace;
    e.line = controller->lineNum;
    e.receiver = controller->receiverNum;
    return e;
}

// Holds the device lock for the whole call; events are gathered by message code first, then
// addressed, recorded, checked for the alarm SMS and encoded in the order gathered.
void GuardController::pcnFilterUooMessages(UOO *device, quint16 code, const UooMsgStruct &message)
{
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    if (device->flags & UOO::FlagService)
        return;

    // The flags are read once; every duplicate check and SMS condition below tests this copy.
    const Controller *c = controller;
    const quint32 flags = device->flags;
    const quint8 d0 = message.data[0];
    const quint8 d1 = message.data[1];
    const quint8 d2 = message.data[2];
    const bool armed = flags & UOO::FlagArmed;
    // The key user number serves as the zone of key arm and disarm events.
    const quint16 keyZone = quint16(device->keyUser);
    QList<PcnMessageStruct> events;

    // A code with no case here produces no station event and no SMS.
    switch (code) {
    // The arming SMS goes out only while the device is not yet armed, so a repeated arming report
    // queues the event again but sends no second SMS.
    case 7:
        events.append(stationEvent(Restore, 409));
        if (!armed)
            notifySms(device, SmsArmedByKey, 0);
        break;
    case 9:
        events.append(stationEvent(NewEvent, 409));
        notifySms(device, SmsDisarmedByKey, 0);
        break;
    case 11:
        events.append(stationEvent(Restore, 401, keyZone));
        if (!armed)
            notifySms(device, SmsArmedByKey, device->keyUser);
        break;
    case 13:
        // The key user is the zone only when a key disarm was requested; otherwise zone 99 is
        // sent.
        events.append(stationEvent(NewEvent, 401, device->keyDisarmRequested ? keyZone : 99));
        notifySms(device, SmsDisarmedByKey, device->keyUser);
        break;
    case 14:
        events.append(stationEvent(Restore, 401, 99));
        if (!armed)
            notifySms(device, SmsArmedByStation, device->keyUser);
        break;
    case 15:
        events.append(stationEvent(NewEvent, 401, device->keyDisarmRequested ? keyZone : 99));
        notifySms(device, device->keyDisarmRequested ? SmsDisarmedByKey : SmsDisarmedByStation,
                  device->keyUser);
        break;
    case 20:
        alarmEvents(device, d0, d1, d2, &events);
        break;
    case 21:
        events.append(stationEvent(NewEvent, 120, 7));
        break;
    // Mains and battery events are sent only on a change of the matching flag: the new event while
    // the flag is clear, the restore while it is set, so repeats add nothing.
    case 22:
        if (!(flags & UOO::FlagMainsFailure))
            events.append(stationEvent(NewEvent, 301));
        break;
    case 23:
        if (flags & UOO::FlagMainsFailure)
            events.append(stationEvent(Restore, 301));
        break;
    case 24:
        if (!(flags & UOO::FlagBatteryLow))
            events.append(stationEvent(NewEvent, 302));
        break;
    case 25:
        if (flags & UOO::FlagBatteryLow)
            events.append(stationEvent(Restore, 302));
        if (flags & UOO::FlagBatteryFault)
            events.append(stationEvent(Restore, 311));
        break;
    case 31:
        extendedEvents(device, message, &events);
        break;
    case 32:
        // Example: fireZones 0x01, d0 0x03, d1 and d2 zero and both fireZonesA and B zero give
        // fresh 0x02, so zone 2 gets a new event and zone 1, still reported, gets none; d0 0x00
        // instead restores zone 1.
        for (int zone = 1; zone <= 8; ++zone) {
            const quint8 bit = quint8(1u << (zone - 1));
            const quint8 fresh = quint8((d0 & ~device->fireZones)
                                        | ((d1 | d2) & ~(device->fireZonesA | device->fireZonesB)));
            if (fresh & bit)
                events.append(stationEvent(NewEvent, 110, quint16(zone)));
            else if ((device->fireZones & bit) && !(d0 & bit))
                events.append(stationEvent(Restore, 110, quint16(zone)));
        }
        break;
    case 33:
        switchedEvent(&events, c->sendKvrDisconnect, Restore, c->kvrDisconnectCode);
        break;
    case 36:
        switchedEvent(&events, c->sendKvrDisconnect, NewEvent, c->kvrDisconnectCode);
        break;
    case 39:
        switchedEvent(&events, c->sendKvrValidCode, NewEvent, c->kvrValidCode);
        break;
    case 40:
        // The keypad SMS is raised even when the switch keeps the station event from being sent.
        switchedEvent(&events, c->sendKvrDuress, NewEvent, c->kvrDuressCode);
        notifySms(device, SmsKeypadAlarm, QVariant());
        break;
    case 41:
        switchedEvent(&events, c->sendKvrWrongCode, NewEvent, c->kvrWrongCode);
        notifySms(device, SmsKeypadAlarm, QVariant());
        break;
    case 50:
        events.append(stationEvent(NewEvent, 137));
        break;
    case 51:
        events.append(stationEvent(Restore, 137));
        break;
    case 52:
        zoneEvents(&events, NewEvent, 373, quint8(d1 | d2));
        break;
    case 53:
        fireRestoreEvents(device, d0, &events);
        break;
    case 54:
        zoneEvents(&events, NewEvent, 120, quint8(d1 | d2));
        break;
    case 57:
        if (!(flags & UOO::FlagBatteryFault))
            events.append(stationEvent(NewEvent, 311));
        break;
    case 60:
        switchedEvent(&events, c->sendKvrCaseOpen, NewEvent, c->kvrCaseOpenCode);
        break;
    case 61:
        switchedEvent(&events, c->sendKvrCaseOpen, Restore, c->kvrCaseOpenCode);
        break;
    case 182:
        switchedEvent(&events, c->sendGroupArrived, NewEvent, c->groupArrivedCode, keyZone);
        break;
    case 185:
        switchedEvent(&events, c->sendStuffArrived, NewEvent, c->stuffArrivedCode, keyZone);
        break;
    // Both codes map to the same configurable key-not-found event.
    case 403:
    case 410:
        switchedEvent(&events, c->sendKeyNotFound, NewEvent, c->keyNotFoundCode);
        break;
    case 404:
        switchedEvent(&events, c->sendRepeatPowerOn, NewEvent, c->repeatPowerOnCode);
        break;
    case 408:
        switchedEvent(&events, c->sendDisconnectMessage, NewEvent, c->disconnectCode);
        break;
    case 415:
        // The same replacement code goes out with zone 1 for code 415 and zone 0 for code 417.
        switchedEvent(&events, c->sendDeviceReplaced, NewEvent, c->deviceReplacedCode, 1);
        break;
    case 416:
        // The restore goes out only when the loss itself was sent.
        switchedEvent(&events,
                      c->sendDisconnectMessage
                          && device->stationEventState.value(c->disconnectCode, false),
                      Restore, c->disconnectCode);
        break;
    case 417:
        switchedEvent(&events, c->sendDeviceReplaced, NewEvent, c->deviceReplacedCode, 0);
        break;
    default:
        break;
    }

    bool alarmSmsRaised = false;
    for (PcnMessageStruct &e : events) {
        e.account = device->card;
        e.group = device->devicePlace;
        e.line = c->lineNum;
        e.receiver = c->receiverNum;
        // Recorded for every gathered event, before encoding and whether or not it encodes; case
        // 416 reads this entry for the disconnect code.
        device->stationEventState.insert(e.eventCode, e.qualifier == NewEvent);
        if (e.qualifier != NewEvent || alarmSmsRaised)
            continue;
        // One alarm SMS per call, for the first alarm that is not already known.
        if (e.eventCode == 120 && !(flags & UOO::FlagPanic)) {
            notifySms(device, SmsPanic, e.zone);
            alarmSmsRaised = true;
        } else if (e.eventCode == 130 && !(flags & UOO::FlagAlarm)) {
            notifySms(device, SmsAlarm, e.zone);
            alarmSmsRaised = true;
        } else if (e.eventCode == 110 && !(flags & UOO::FlagFire)) {
            notifySms(device, SmsFire, e.zone);
            alarmSmsRaised = true;
        }
    }

    // Each event is encoded on its own; one that fails is only warned about and the rest still go
    // out.
    for (const PcnMessageStruct &e : qAsConst(events)) {
        if (!encodeAndQueue(e))
            qWarning().noquote() << QStringLiteral("Ошибка протокола Приемник - ПЦН");
    }
}

// Appends alarm new events and restores for up to eight zones; with the sequential filter on, an
// event inside the window since the zone's stamp is dropped.
void GuardController::alarmEvents(UOO *device, quint8 d0, quint8 d1, quint8 d2,
                                  QList<PcnMessageStruct> *events)
{
    const bool filter = controller->useSeqAlarmFilter;
    const qint64 windowMs = qint64(controller->seqAlarmFilterTime) * 1000;
    const qint64 nowMs = UOO::steadyNowMs();
    // Latched zone bytes that differ from what was gathered announce a zone
    // (xor, as the devices report it).
    const quint8 fresh = quint8((d0 & ~device->alarmZones)
                                | ((device->alarmZonesA | device->alarmZonesB) ^ (d1 | d2)));
    for (int zone = 1; zone <= 8; ++zone) {
        const quint8 bit = quint8(1u << (zone - 1));
        qint64 &stampMs = device->seqAlarmMs[zone - 1];
        if (fresh & bit) {
            // A new alarm does not renew the stamp, so several alarms of a zone within the window
            // are all sent while no restore has stamped it.
            if (filter && UOO::msSince(stampMs, nowMs) < windowMs)
                continue;
            events->append(stationEvent(NewEvent, 130, quint16(zone)));
        } else if ((device->alarmZones & bit) && !(d0 & bit)) {
            if (filter) {
                if (UOO::msSince(stampMs, nowMs) < windowMs)
                    continue;
                // Example: with seqAlarmFilterTime 10 the window is 10000 ms; a restore stamped at
                // t suppresses a new alarm of that zone at t+4000 and lets one through at t+12000.
                stampMs = nowMs;
            }
            events->append(stationEvent(Restore, 130, quint16(zone)));
        }
    }
}

// Example: zones 0x06 with fireZones 0x02 restore zone 2 with code 110 and zone 3 with code 373.
void GuardController::fireRestoreEvents(UOO *device, quint8 zones, QList<PcnMessageStruct> *events)
{
    for (int zone = 1; zone <= 8; ++zone) {
        const quint8 bit = quint8(1u << (zone - 1));
        if (zones & bit)
            events->append(stationEvent(Restore, (device->fireZones & bit) ? 110 : 373, quint16(zone)));
    }
}

// Reads the extended subtype: subtypes 1 to 5 act like message codes 50 to 54 but take the zone
// mask from d0|d1, while 11 to 18 and 22 take d0 as a single zone number; other subtypes give
// nothing.
void GuardController::extendedEvents(UOO *device, const UooMsgStruct &message,
                                     QList<PcnMessageStruct> *events)
{
    const quint8 d0 = message.data[0];
    const quint8 d1 = message.data[1];
    switch (message.subType) {
    case 1:
        events->append(stationEvent(NewEvent, 137));
        break;
    case 2:
        events->append(stationEvent(Restore, 137));
        break;
    case 3:
        zoneEvents(events, NewEvent, 373, quint8(d0 | d1));
        break;
    case 4:
        fireRestoreEvents(device, d0, events);
        break;
    case 5:
        zoneEvents(events, NewEvent, 120, quint8(d0 | d1));
        break;
    case 8:
        if (!(device->flags & UOO::FlagBatteryFault))
            events->append(stationEvent(NewEvent, 311));
        break;
    case 10:
        sensorEvents(device, d0, d1, events);
        break;
    case 11:
        events->append(stationEvent(NewEvent, 130, d0));
        break;
    case 12:
        events->append(stationEvent(Restore, 130, d0));
        break;
    case 13:
    case 17:
        events->append(stationEvent(NewEvent, 120, d0));
        break;
    case 14:
    case 18:
        events->append(stationEvent(Restore, 120, d0));
        break;
    case 15:
        events->append(stationEvent(NewEvent, 110, d0));
        break;
    case 16:
        events->append(stationEvent(Restore, 110, d0));
        break;
    case 19:
        events->append(stationEvent(NewEvent, 426));
        break;
    case 21:
        zoneEvents(events, Restore, 120, quint8(d0 | d1));
        break;
    case 22:
        events->append(stationEvent(NewEvent, 373, d0));
        break;
    default:
        break;
    }
}

// Out-of-range sensor indexes are ignored; the sensor index itself becomes the event zone.
void GuardController::sensorEvents(UOO *device, quint8 sensor, quint8 state,
                                   QList<PcnMessageStruct> *events)
{
    if (sensor > UOO::SensorCount - 1)
        return;
    const Controller *c = controller;
    const quint8 old = device->sensorStates[sensor];
    // A multi-bit mask counts as one state, any bit set or none: old 0x00 and state 0x04 change
    // mask 0x0C to set, and a later 0x08 leaves it set and sends nothing.
    auto changed = [&](quint8 mask) { return bool(old & mask) != bool(state & mask); };
    auto qualifier = [&](quint8 mask) { return (state & mask) ? NewEvent : Restore; };

    if (changed(0x40) && c->sendRieltaCaseOpen)
        events->append(stationEvent(qualifier(0x40), c->rieltaCaseOpenCode, sensor));
    if (changed(0x0C) && c->sendRieltaFail)
        events->append(stationEvent(qualifier(0x0C), c->rieltaFailCode, sensor));
    if (changed(0x30) && c->sendRieltaBattery)
        events->append(stationEvent(qualifier(0x30), c->rieltaBatteryCode, sensor));
    if (changed(0x80) && c->sendRieltaDisconnect)
        events->append(stationEvent(qualifier(0x80), c->rieltaDisconnectCode, sensor));
}

// Sent only while the station link is up, so a test while it is down is skipped, not queued for
// later.
void GuardController::sendAutoTest(UOO *device)
{
    if (!device || !isStationConnected())
        return;
    QMutexLocker locker(&device->lock);
    encodeAndQueue(deviceEvent(device, NewEvent, 602, 0));
}

void GuardController::sendControlObjectTest()
{
    if (!isStationConnected())
        return;
    // The test goes out on the control object's account with no device group.
    PcnMessageStruct e = stationEvent(NewEvent, 602, 0);
    e.account = quint32(controller->controlObjectNumber);
    e.line = controller->lineNum;
    e.receiver = controller->receiverNum;
    encodeAndQueue(e);
}

// The zone is a panel zone or, for sensor panics, the sensor index passed from scheduleKtcRestore;
// service-mode devices send nothing.
void GuardController::restoreKtcOnPcn(UOO *device, int zone)
{
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    if (device->flags & UOO::FlagService)
        return;
    if (!encodeAndQueue(deviceEvent(device, Restore, 120, quint16(zone))))
        qWarning().noquote() << QStringLiteral("Ошибка протокола Приемник - ПЦН (restoreKtcOnPcn)");
}

void GuardController::delayedEntryAlarmOnPcn(UOO *device)
{
    if (!device)
        return;
    QMutexLocker locker(&device->lock);
    if (device->flags & UOO::FlagService)
        return;
    // The alarm goes out on zone 1; the journal record below is written even when encoding fails.
    if (!encodeAndQueue(deviceEvent(device, NewEvent, 130, 1)))
        qWarning().noquote() << QStringLiteral("Ошибка протокола Приемник - ПЦН");
    logEvent(device->card, device->devicePlace, 20, QByteArray(1, char(1)),
             QStringLiteral("%1:%2").arg(QHostAddress(device->ipv4).toString()).arg(device->udpPort));
}

// The panel event keeps its own account and zone; group is forced to 0 and line and receiver come
// from the Controller.
void GuardController::forwardMeianMessage(PcnMessageStruct event)
{
    event.group = 0;
    event.line = controller->lineNum;
    event.receiver = controller->receiverNum;
    if (!encodeAndQueue(event)) {
        qWarning().noquote() << QStringLiteral("Ошибка протокола Приемник - ПЦН");
        return;
    }
    // Nothing is journaled when encoding failed; the journal code packs qualifier and event code,
    // e.g. qualifier 1 with code 130 gives 1130, and the data byte is the zone's low byte.
    logEvent(event.account, 0, quint16(event.qualifier * 1000 + event.eventCode),
             QByteArray(1, char(event.zone & 0xFF)), QString());
}
