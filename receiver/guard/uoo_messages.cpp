// Intake of received device messages: the frame every message passes
// through, the type-specific steps of the basic types and of the extended
// type 0x1F, acknowledgement of commands and the journal filter.

#include "uoo.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>

#include <algorithm>

#include "core/controller.h"
#include "core/kelutils.h"
#include "guardcontroller.h"

namespace {

// Compares two four-byte exchange identifiers byte by byte; both pointers must reach four readable
// bytes.
bool sameId(const quint8 *a, const quint8 *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Renders a four-byte identifier as eight lowercase hex characters for the debug line; for
// example, bytes 01 02 0a ff give "01020aff".
QByteArray idHex(const quint8 *id)
{
    return QByteArray(reinterpret_cast<const char *>(id), 4).toHex();
}

// QHostAddress takes the quint32 in host order, so 0xC0A80001 prints as 192.168.0.1.
QString dotted(quint32 ipv4)
{
    return QHostAddress(ipv4).toString();
}

QString addressRemark(quint32 ipv4, quint16 port)
{
    return QStringLiteral("%1:%2").arg(dotted(ipv4)).arg(port);
}

} // namespace

// Any acknowledgement is taken as proof of a working link. It sets FlagLinkUp and clears levelLost
// even when the command was not awaited. A command number outside the bit array leaves the array
// untouched.
void UOO::confirmCommand(int command)
{
    flags |= FlagLinkUp;
    levelLost = false;
    if (command >= 0 && command < awaitingCommands.size())
        awaitingCommands.clearBit(command);
    // Only devices not behind a group device add to answeredCount.
    if (kind != 1)
        ++answeredCount;
}

// The listed codes never make a record. Codes 29, 22/23 and 24/25 make one only when their
// once-flag was raised, and reading the flag clears it. So a second mains failure report (0x16)
// while the failure is already set finds journalMains false and makes no record.
bool UOO::needsJournalRecord(int code)
{
    switch (code) {
    case 2: case 6: case 8: case 10: case 12: case 27: case 28: case 34: case 35:
    case 37: case 38: case 42: case 47: case 49:
        return false;
    case 29: {
        const bool once = journalTestResult;
        journalTestResult = false;
        return once;
    }
    case 22: case 23: {
        const bool once = journalMains;
        journalMains = false;
        return once;
    }
    case 24: case 25: {
        const bool once = journalBattery;
        journalBattery = false;
        return once;
    }
    default:
        // Poll echo codes 64..127 never make a record. Every other code does, including the
        // receiver's own codes such as 181, 401 and 404.
        return !(code >= 64 && code <= 127);
    }
}

void UOO::parsOneMess(const UooMsgStruct &message)
{
    // The device lock is held for the whole intake. A member also takes its group device's lock
    // while it holds its own.
    QMutexLocker locker(&lock);

    // The claimed length is clamped to the buffer size, so the payload copy never reads past the
    // data bytes.
    const int length = qMin<int>(message.dataLength, UooMsgData::Size);
    const QByteArray payload(reinterpret_cast<const char *>(message.data.bytes), length);
    const quint8 type = message.type;
    const qint64 nowMs = steadyNowMs();
    // The code starts as the message type. The type step may replace it, for example with 404,
    // 401, 402, 181 or 150 plus the subtype, and the final value picks the journal record.
    int code = type;

    // 1. Receive stamp.
    kind = message.kind;
    // The stamp and FlagReceived are set before the identifier and type checks. A message rejected
    // below still counts as received for silence.
    lastRxMs = nowMs;
    flags |= FlagReceived;
    // This is the fire state before the message. Step 10 ends a fire only if it was already on, so
    // a fire report carrying no zone bits on a device without fire leaves the flag set.
    const bool fireBefore = flags & FlagFire;

    // 2. A member shares its group device's link.
    if (kind == 1) {
        // A member takes its group device's identifiers and address. It also refreshes the group
        // device's lastRxMs, so a member's traffic keeps the group device from falling silent.
        if (UOO *hub = controller->getHubUoo(deviceCode)) {
            QMutexLocker hubLocker(&hub->lock);
            hub->lastRxMs = nowMs;
            std::copy(hub->exchangeId, hub->exchangeId + 4, exchangeId);
            std::copy(hub->previousExchangeId, hub->previousExchangeId + 4, previousExchangeId);
            ipv4 = hub->ipv4;
            udpPort = hub->udpPort;
        }
        if (signalLevel() == 0)
            level = -1;
    }

    // 3. Exchange identifier; registrations and identifier requests carry any.
    const bool anyId = type == 0x2A || type == 0x2F || type == 0x25;
    if (anyId) {
        // Registrations and identifier requests skip the check. A mismatch only asks for an
        // identifier reset, and never for a member, which copies the group device's identifier.
        if (!sameId(message.exchangeId, exchangeId) && kind != 1)
            idResetRequested = true;
    } else if (!sameId(message.exchangeId, exchangeId)
               && !sameId(message.exchangeId, previousExchangeId)) {
        // Other types must match the current or the previous identifier. A mismatch drops the
        // message after the receive stamp.
        qDebug().noquote() << QStringLiteral("Ошибка ID обмена в пакете - УОО: ")
                              + QString::number(deviceCode) + QStringLiteral(" IP: ") + dotted(ipv4)
                              + QStringLiteral(" rcvfrom: ") + dotted(message.ipv4)
                              + QStringLiteral(" id: ") + QString::fromLatin1(idHex(exchangeId))
                              + QStringLiteral(" idrcv: ") + QString::fromLatin1(idHex(message.exchangeId));
        return;
    }

    // Types above 127 are not in the device vocabulary; taken as codes they
    // would collide with the receiver's own journal and station codes.
    if (type > 127) {
        qDebug().noquote() << QStringLiteral("Неизвестный тип сообщения УОО ") + QString::number(deviceCode)
                              + QStringLiteral(": ") + QString::number(type);
        return;
    }

    // 4. Address.
    if (!anyId) {
        // A new sender address is adopted for every checked type. It is journalled as 181 except
        // for poll echoes and test results (0x1D). Registrations update the address in
        // applyRegistration.
        if (message.ipv4 != ipv4) {
            if (!(type >= 64 && type <= 127) && type != 0x1D)
                controller->logEvent(card, devicePlace, 181, QByteArray(),
                                     addressRemark(message.ipv4, message.port) + QLatin1Char(' '));
            ipv4 = message.ipv4;
            udpPort = message.port;
        } else if (message.port != udpPort) {
            udpPort = message.port;
        }
    }

    // 5. Poll echo.
    if (type >= 64 && type <= 127) {
        // An echo counts only when its type equals pollType. Resetting pollType to 0 makes a
        // repeated echo fall out here, because echo types lie in 64..127 and can never equal 0.
        if (type != pollType)
            return;
        flags |= FlagSeen;
        confirmCommand(64);
        pollType = 0;
        if (kind == 2) {
            // A group device's echo carries its member bitmap as a little-endian 32-bit value in
            // the first four bytes. If the bitmap matches the controller's mask, the member data
            // is passed on; otherwise command 49 asks for the member map again.
            memberMap = Kel::readLe32(message.data.bytes);
            if (controller->hubSubDeviceMask(deviceCode) == memberMap)
                controller->updateHubSubDevices(deviceCode, message.data.bytes, UooMsgData::Size);
            else
                setPending(49);
        }
    }

    // 6. Ask for the version until it has been given.
    if (!versionReceived && !awaitingCommands.testBit(31) && type != 0x1A)
        setPending(31);

    // 7. First message after a link loss or after being put on service.
    if (flags & FlagWaitFirst) {
        // After a link loss, an armed device whose version is still unknown is sent arm command 2
        // again. This is skipped when command 2 is already awaited or when this message is its
        // acknowledgement (0x0E).
        if (!versionReceived && (flags & FlagArmed) && !awaitingCommands.testBit(2) && type != 0x0E)
            setPending(2);
        // Command 10 asks for test results, which arrive as 0x1D, so a test result message does
        // not request another.
        if (type != 0x1D)
            setPending(10);
        if (kind == 2 && type != 0x3B)
            setPending(49);
        flags &= ~FlagWaitFirst;
        // The first message is reported to the station as 416 once, because FlagWaitFirst has just
        // been cleared.
        controller->pcnFilterUooMessages(this, 416, message);
    }

    // 8. The station filter sees the state as it was before the message.
    controller->pcnFilterUooMessages(this, type, message);

    // 9. Type-specific step.
    bool forceSave = false;
    // An extended message with an unknown subtype ends here, with no reply, no save and no journal
    // record.
    if (type == 0x1F) {
        if (!applyExtendedMessage(message, &code))
            return;
    } else if (type < 64) {
        // Poll echoes (64..127) have no type step.
        applyMessage(message, payload, &code, &forceSave);
    }

    // 10. A fire report or restore that leaves no fire zone ends the fire.
    if ((code == 32 || code == 53 || code == 154) && fireBefore && fireZones == 0)
        flags &= ~FlagFire;

    // Drops the oldest replies at the front of the list and keeps the newest 32; with 35 queued,
    // the first 3 go.
    if (replies.size() > MaxQueuedReplies)
        replies.erase(replies.begin(), replies.end() - MaxQueuedReplies);

    // 11.
    deviceCounter = message.deviceCounter;

    // 12.
    if (flags != savedFlags || forceSave)
        controller->saveUooState(this);

    // 13. Journal record.
    QString remark;
    // A disarm acknowledgement (13 or 15) that follows a key disarm is journalled as 13 with the
    // key's label, and the request flag is consumed.
    if ((code == 13 || code == 15) && keyDisarmRequested) {
        keyDisarmRequested = false;
        code = 13;
        remark = keyLabel;
    } else if (code == 11 || code == 13 || code == 182 || code == 185) {
        remark = keyLabel;
    }
    if (needsJournalRecord(code)) {
        // A record without a key label carries the sender's address as its remark.
        if (remark.isNull())
            remark = addressRemark(message.ipv4, message.port);
        controller->logEvent(card, devicePlace, quint16(code), payload, remark);
    }
}

void UOO::applyMessage(const UooMsgStruct &message, const QByteArray &payload, int *code,
                       bool *forceSave)
{
    const quint8 d0 = message.data[0];
    const quint8 d1 = message.data[1];
    const quint8 d2 = message.data[2];
    const qint64 nowMs = steadyNowMs();

    switch (message.type) {
    case 0x02:
        // The power-on message 0x03 confirms command 11.
        setPending(11);
        break;
    case 0x03:
        // Power-on: a second one while already seen is a repeated power-on.
        if ((flags & FlagSeen) && powerOnSeen) {
            // A repeated power-on is reported and journalled as 404 instead of 3.
            controller->pcnFilterUooMessages(this, 404, message);
            *code = 404;
        }
        setPending(31);
        flags |= FlagSeen;
        powerOnSeen = true;
        confirmCommand(11);
        break;
    case 0x05:
        flags &= ~FlagSeen;
        setPending(12);
        break;
    case 0x06:
        setPending(4);
        break;
    case 0x07:
        confirmCommand(4);
        flags |= FlagArmed;
        break;
    case 0x08:
        setPending(8);
        break;
    case 0x09:
        confirmCommand(8);
        clearGuardState();
        break;
    case 0x0A: {
        // No arming by key within 12 seconds after a disarm.
        if (msSince(lastDisarmMs, nowMs) < 12000)
            replies.append(0x10);
        else
            answerKeyTouch(0x0A, payload, message);
        break;
    }
    case 0x0B:
        confirmCommand(3);
        flags |= FlagArmed;
        break;
    case 0x0C:
        answerKeyTouch(0x0C, payload, message);
        break;
    case 0x0D:
        confirmCommand(7);
        clearGuardState();
        break;
    case 0x0E:
        confirmCommand(2);
        flags |= FlagArmed;
        break;
    case 0x0F:
        confirmCommand(6);
        clearGuardState();
        break;
    case 0x10:
        confirmCommand(5);
        flags |= FlagArmed;
        break;
    case 0x11:
        confirmCommand(9);
        clearGuardState();
        break;
    case 0x12:
        confirmCommand(5);
        break;
    case 0x13:
        raisePanic(d0, d1, nowMs);
        replies.append(0x12);
        break;
    case 0x14:
        // The latched zone bytes announce a zone once; xor against what was
        // gathered so far, with the masks as they were before the message.
        alarmZones = quint8(d0 | ((alarmZonesA | alarmZonesB) ^ (d1 | d2)));
        // Example with A=0x01 and B=0, and the message bytes d0=0, d1=0x01, d2=0x02: 0x01 ^ 0x03 =
        // 0x02, so only zone bit 0x02 is announced. Afterwards A=0x01 and B=0x02.
        alarmZonesA |= d1;
        alarmZonesB |= d2;
        flags |= FlagAlarm;
        replies.append(0x13);
        break;
    case 0x15:
        raisePanic(0x40, 0x40, nowMs);
        replies.append(0x12);
        break;
    case 0x16:
        // journalMains is raised only when the state changes. Repeated failure or restore reports
        // therefore make no new record.
        if (!(flags & FlagMainsFailure))
            journalMains = true;
        flags |= FlagMainsFailure;
        replies.append(0x14);
        break;
    case 0x17:
        if (flags & FlagMainsFailure)
            journalMains = true;
        flags &= ~FlagMainsFailure;
        replies.append(0x15);
        break;
    case 0x18:
        if (!(flags & FlagBatteryLow))
            journalBattery = true;
        flags |= FlagBatteryLow;
        replies.append(0x16);
        break;
    case 0x19:
        // A battery restore also clears the battery fault set by 0x39 or extended subtype 8.
        flags &= ~FlagBatteryFault;
        if (flags & FlagBatteryLow)
            journalBattery = true;
        flags &= ~FlagBatteryLow;
        replies.append(0x17);
        break;
    case 0x1A:
        applyVersionReply(message, payload, forceSave);
        break;
    case 0x1B:
        confirmCommand(14);
        break;
    case 0x1C:
        // The zones that were in panic are kept as the restored zones. FlagPanic is not cleared
        // here, and the stamp restarts the timed restore interval.
        panicRestoreZonesA = panicZonesA;
        panicRestoreZonesB = panicZonesB;
        panicZonesA = 0;
        panicZonesB = 0;
        confirmCommand(15);
        lastPanicMs = nowMs;
        break;
    case 0x1D:
        applyTestResults(message, forceSave);
        break;
    case 0x20:
        // Zone bits in d1|d2 that were not yet gathered join d0. With A=0x01 and d1=0x03, d0=0,
        // the new zone mask is 0x02. The gathered masks keep growing until a disarm.
        fireZones = quint8(d0 | ((d1 | d2) & ~(fireZonesA | fireZonesB)));
        fireZonesA |= d1;
        fireZonesB |= d2;
        flags |= FlagFire;
        replies.append(0x19);
        break;
    case 0x21:
        replies.append(0x21);
        break;
    case 0x22:
        confirmCommand(30);
        // If the device reports armed while the receiver holds it disarmed, the receiver adopts
        // the armed state and journals it as 401.
        if (!(flags & FlagArmed)) {
            flags |= FlagArmed;
            *code = 401;
        }
        break;
    case 0x23:
        // The receiver owns the guard mode: a device found disarmed is armed again.
        confirmCommand(30);
        if (flags & FlagArmed) {
            setPending(2);
            *code = 402;
        }
        break;
    case 0x24:
        replies.append(0x20);
        break;
    case 0x25:
        // Members never ask for an identifier reset, matching the check in parsOneMess.
        if (kind != 1)
            idResetRequested = true;
        break;
    case 0x26:
        // The reset acknowledgement (command 34) ends both the request and the reset in flight.
        idResetRequested = false;
        idResetInFlight = false;
        confirmCommand(34);
        break;
    case 0x27:
        replies.append(0x32);
        break;
    case 0x28:
        replies.append(0x33);
        break;
    case 0x29:
        replies.append(0x34);
        break;
    case 0x2A:
    case 0x2F:
        applyRegistration(message, code);
        break;
    case 0x2B:
        replies.append(0x23);
        break;
    case 0x2C:
        replies.append(0x24);
        break;
    case 0x2D:
        replies.append(0x25);
        break;
    case 0x2E:
        replies.append(0x26);
        break;
    case 0x30:
        replies.append(0x27);
        break;
    case 0x32:
        replies.append(0x29);
        break;
    case 0x33:
        replies.append(0x2A);
        break;
    case 0x34:
        replies.append(0x2B);
        break;
    case 0x35:
        // Only the current fire zones lose the bits in d0, and the gathered A/B masks stay. With
        // fireZones 0x03 and d0 0x01, 0x02 remains and step 10 keeps the fire.
        fireZones &= quint8(~d0);
        replies.append(0x2C);
        break;
    case 0x36:
        raisePanic(d1, d2, nowMs);
        replies.append(0x2D);
        break;
    case 0x37:
        // Confirms command 7 and queues command 6, like extended subtype 6.
        setPending(6);
        confirmCommand(7);
        break;
    case 0x38:
        flags |= FlagMainsFailure;
        replies.append(0x2E);
        break;
    case 0x39:
        flags |= FlagBatteryFault;
        replies.append(0x2F);
        break;
    case 0x3A:
        replies.append(0x30);
        break;
    case 0x3B:
        // The member map reply acknowledges command 49 and has the controller align its members
        // with the bitmap.
        memberMap = Kel::readLe32(message.data.bytes);
        confirmCommand(49);
        controller->syncHubSubDevices(deviceCode);
        break;
    case 0x3C:
        replies.append(0x35);
        break;
    case 0x3D:
        replies.append(0x36);
        break;
    case 0x3E:
        replies.append(0x37);
        break;
    case 0x3F:
        confirmCommand(27);
        break;
    default:
        break;
    }
}

void UOO::raisePanic(quint8 zonesA, quint8 zonesB, qint64 nowMs)
{
    // The panic masks only grow here. They shrink through 0x1C, extended subtype 21, or a disarm
    // while the automatic restore is off.
    panicZonesA |= zonesA;
    panicZonesB |= zonesB;
    flags |= FlagPanic;
    // The timed panic restore counts its interval from this stamp.
    lastPanicMs = nowMs;
    // Command 14 is acknowledged by message 0x1B.
    if (controller->isKtcRestoreEnabled())
        setPending(14);
}

void UOO::applyVersionReply(const UooMsgStruct &message, const QByteArray &payload, bool *forceSave)
{
    // The version reply acknowledges command 31 and asks for test results, plus the member map for
    // a group device. It raises all three once-flags, so the next test result, mains and battery
    // reports are journalled.
    confirmCommand(31);
    setPending(10);
    if (kind == 2)
        setPending(49);
    flags |= FlagSeen;
    journalTestResult = true;
    journalMains = true;
    journalBattery = true;
    versionReceived = true;
    // The same version again changes nothing that needs saving.
    if (payload == version)
        return;
    // A version change is journalled as 417 only if an earlier version exists and parses to a
    // nonzero value. versionString() still reads the old version here, because the field is
    // replaced afterwards.
    if (!version.isEmpty() && GuardController::versionToInt(version) != 0) {
        // Another device of a different version took this one's place.
        controller->logEvent(card, devicePlace, 417, QByteArray(),
                             QStringLiteral("Старая версия: ") + versionString());
        controller->pcnFilterUooMessages(this, 417, message);
    }
    version = payload;
    *forceSave = true;
}

void UOO::applyTestResults(const UooMsgStruct &message, bool *forceSave)
{
    const quint8 d0 = message.data[0];
    const quint8 d1 = message.data[1];
    const quint8 d2 = message.data[2];

    confirmCommand(10);
    flags |= FlagSeen;

    // Bit 0 of d0 is the device's armed state. A device armed on its own is adopted as 401; a
    // disarmed device that the receiver holds armed is journalled as 402 and re-armed with command
    // 2.
    if ((d0 & 0x01) && !(flags & FlagArmed)) {
        flags |= FlagArmed;
        controller->logEvent(card, devicePlace, 401, QByteArray(), QStringLiteral(""));
    } else if (!(d0 & 0x01) && (flags & FlagArmed)) {
        controller->logEvent(card, devicePlace, 402, QByteArray(), QStringLiteral(""));
        setPending(2);
    }
    // Bit 2 of d0 set while no panic is known here queues command 15, which 0x1C acknowledges.
    if ((d0 & 0x04) && !(flags & FlagPanic))
        setPending(15);

    // The unique number is little-endian in d1 and d2; d1=0x34 and d2=0x12 give 0x1234.
    const quint16 unique = quint16(d1 | (d2 << 8));
    if (unique == uniqueNumber && unique != 0)
        return;
    // A change from a known nonzero number is journalled as 415, with the old number's two bytes
    // followed by the new ones. A first number after 0 is only stored.
    if (unique != uniqueNumber && uniqueNumber != 0) {
        QByteArray data;
        data.append(char(uniqueNumber & 0xFF));
        data.append(char(uniqueNumber >> 8));
        data.append(char(d1));
        data.append(char(d2));
        controller->logEvent(card, devicePlace, 415, data, QStringLiteral(""));
        controller->pcnFilterUooMessages(this, 415, message);
    }
    uniqueNumber = unique;
    *forceSave = true;
}

void UOO::applyRegistration(const UooMsgStruct &message, int *code)
{
    // A registration from a new address adopts it and journals 181. If an address was already
    // known, it also asks again for test results unless that request is pending.
    if (message.ipv4 != ipv4) {
        if (ipv4 != 0 && !isStateRequestPending())
            setPending(10);
        ipv4 = message.ipv4;
        udpPort = message.port;
        *code = 181;
    } else if (message.port != udpPort) {
        udpPort = message.port;
    }
    if (message.subAddress == 0 && kind == 2
        && controller->hubSubDeviceMask(deviceCode) != memberMap)
        setPending(49);
    // With nothing queued, a direct or group device gets poll command 64.
    if (isCommandQueueEmpty() && kind != 1)
        setPending(64);
}

bool UOO::applyExtendedMessage(const UooMsgStruct &message, int *code)
{
    const quint8 sub = message.subType;
    const quint8 d0 = message.data[0];
    const quint8 d1 = message.data[1];
    const qint64 nowMs = steadyNowMs();

    // Only subtypes 1..19, 21 and 22 are handled. For those the code is 150 plus the subtype, so
    // subtype 4 gives 154, which step 10 checks to end a fire.
    if (sub == 0 || sub == 20 || sub > 22) {
        qDebug().noquote() << QStringLiteral("Неизвестное расширенное извещение ") + QString::number(sub);
        return false;
    }
    *code = 150 + sub;

    switch (sub) {
    case 1:
        flags |= FlagCaseOpen;
        break;
    case 2:
        flags &= ~FlagCaseOpen;
        break;
    case 4:
        fireZones &= quint8(~d0);
        break;
    case 5:
        raisePanic(d0, d1, nowMs);
        break;
    case 6:
        setPending(6);
        confirmCommand(7);
        break;
    case 7:
        flags |= FlagMainsFailure;
        break;
    case 8:
        flags |= FlagBatteryFault;
        break;
    case 10:
        // The sensor index must fall within the 33 sensor slots, or the state is dropped.
        if (d0 <= SensorCount - 1)
            sensorStates[d0] = d1;
        break;
    case 11:
    case 12:
        flags |= FlagAlarm;
        break;
    case 13:
    case 17:
        // A sensor panic raises the general panic without zone bits and stamps the sensor's own
        // panic time.
        raisePanic(0, 0, nowMs);
        if (d0 <= SensorCount - 1) {
            sensorPanicMs[d0] = nowMs;
            sensorPanic[d0] = true;
        }
        break;
    case 14:
    case 18:
        if (d0 <= SensorCount - 1)
            sensorPanic[d0] = false;
        break;
    case 19:
        entryDelayActive = true;
        entryDelayStartMs = nowMs;
        break;
    case 21:
        panicZonesA &= quint8(~d0);
        panicZonesB &= quint8(~d0);
        lastPanicMs = nowMs;
        break;
    default: // 3, 9, 15, 16, 22: recorded and answered only
        break;
    }

    // Every handled subtype gets reply 0x1A, and replySubType remembers which subtype it answers.
    replies.append(0x1A);
    replySubType = sub;
    return true;
}
