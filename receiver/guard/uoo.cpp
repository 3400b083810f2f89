/*
 * Holds the state of one guarded device and builds the datagrams sent to it, with each accessor
 * taking the device's own lock. takeNextOutgoing sends queued replies first, then one command at a
 * time from the pending and awaiting bit arrays. It stamps each record with the counters, exchange
 * identifier and address of the device itself, or of the hub for a device behind one. Link quality
 * is kept as a rolling share of answered sends. Link supervision runs in two steps:
 * checkConnection, given a steady time read by the caller, only decides and posts queued calls,
 * and each schedule slot tests its condition again before changing state.
 */
#include "uoo.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>

#include "core/kelclock.h"
#include "core/kelrandom.h"
#include "guard/guardcontroller.h"

namespace {

// Exchange-identifier types taken with any identifier: identifier request and
// the two registrations.
bool takesAnyExchangeId(quint8 type)
{
    return type == 0x25 || type == 0x2A || type == 0x2F;
}

// A device silent longer than this with nothing awaited is asked for its
// test results.
const qint64 TestRequestSilenceMs = 60000;

qint64 secondsMs(quint32 seconds)
{
    // The value is widened before multiplying, so large second counts cannot overflow 32 bits.
    return qint64(seconds) * 1000;
}

} // namespace

UOO::UOO(GuardController *parent)
    : QObject(parent),
      controller(parent),
      pendingCommands(CommandBits),
      awaitingCommands(CommandBits)
{
    // All stamps start at creation, so a new device is not at once silent or overdue for
    // identifier renewal or panic restore.
    const qint64 nowMs = steadyNowMs();
    idResetMs = nowMs;
    lastRxMs = nowMs;
    lastPanicMs = nowMs;
    // Devices loaded together must not all test together.
    int spread = int(parent->testMsgInterval()) - 60;
    // Example: a test interval of 600 s gives a spread of 540, so the last automatic test is
    // back-dated by 0 to 539 s; any interval under 120 s is floored to a spread of 60.
    if (spread < 60)
        spread = 60;
    const quint32 back = KelRandom::current()->generate() % quint32(spread);
    lastAutoTestMs = nowMs - qint64(back) * 1000;
    // The disarm stamp is back-dated so it already reads as 12 s old.
    lastDisarmMs = nowMs - 12000;
    // NoStamp marks a slot as never stamped, and msSince treats such a slot as endlessly old.
    std::fill(std::begin(sensorPanicMs), std::end(sensorPanicMs), NoStamp);
    std::fill(std::begin(seqAlarmMs), std::end(seqAlarmMs), NoStamp);
}

UOO::~UOO() = default;

bool UOO::isEnabled()
{
    QMutexLocker locker(&lock);
    return enabled;
}

bool UOO::checkExchangeId(const UooMsgStruct &message)
{
    QMutexLocker locker(&lock);
    // Identifier requests and registrations pass with any identifier. Other messages must carry
    // the current identifier or the one before the last renewal, so messages sent before the
    // device learned its new identifier still pass.
    if (takesAnyExchangeId(message.type))
        return true;
    return std::memcmp(message.exchangeId, exchangeId, 4) == 0
           || std::memcmp(message.exchangeId, previousExchangeId, 4) == 0;
}

bool UOO::isMessageAllowed(const UooMsgStruct &message)
{
    Q_UNUSED(message)
    return true;
}

bool UOO::isArmed()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagArmed);
}

bool UOO::isAlarm()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagAlarm);
}

bool UOO::isPanic()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagPanic);
}

bool UOO::isPowerOk()
{
    QMutexLocker locker(&lock);
    return !hasFlag(FlagMainsFailure);
}

bool UOO::isBatteryOk()
{
    QMutexLocker locker(&lock);
    return !hasFlag(FlagBatteryLow) && !hasFlag(FlagBatteryFault);
}

quint8 UOO::place()
{
    QMutexLocker locker(&lock);
    return devicePlace;
}

quint32 UOO::code()
{
    QMutexLocker locker(&lock);
    return deviceCode;
}

quint32 UOO::ipAddress()
{
    QMutexLocker locker(&lock);
    return ipv4;
}

quint16 UOO::port()
{
    QMutexLocker locker(&lock);
    return udpPort;
}

bool UOO::isLinkUp()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagLinkUp);
}

bool UOO::isOnline()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagLinkUp) && !hasFlag(FlagWaitFirst);
}

void UOO::switchGuardMode()
{
    QMutexLocker locker(&lock);
    setPending(hasFlag(FlagArmed) ? 6 : 2);
}

void UOO::requestUooState()
{
    QMutexLocker locker(&lock);
    if (!isAwaiting(31))
        setPending(31);
}

QString UOO::versionString()
{
    QMutexLocker locker(&lock);
    // Anything other than exactly three version bytes is shown as not available. Each byte is read
    // as signed, so 0xFF shows as -1.
    if (version.size() != 3)
        return tr("Н/Д");
    return QStringLiteral("%1.%2.%3")
        .arg(int(qint8(version[0])))
        .arg(int(qint8(version[1])))
        .arg(int(qint8(version[2])));
}

QString UOO::uniqueNumberString()
{
    QMutexLocker locker(&lock);
    if (uniqueNumber == 0)
        return tr("Н/Д");
    // Shown as four zero-padded uppercase hex digits, so 0x1a becomes 001A.
    return QString::asprintf("%04x", unsigned(uniqueNumber)).toUpper();
}

bool UOO::isGuardCommandPending()
{
    QMutexLocker locker(&lock);
    return hasCommand(2) || hasCommand(6);
}

bool UOO::isStateRequestPending()
{
    QMutexLocker locker(&lock);
    return hasCommand(10) || hasCommand(31);
}

int UOO::signalLevel()
{
    QMutexLocker locker(&lock);
    // Returns -1 for a disabled device or one never seen; otherwise returns the stored level,
    // which may itself be -1.
    if (!enabled || !hasFlag(FlagSeen))
        return -1;
    return level;
}

bool UOO::isServiceMode()
{
    QMutexLocker locker(&lock);
    return hasFlag(FlagService);
}

void UOO::toggleServiceMode()
{
    QMutexLocker locker(&lock);
    // Toggles the bit, then saves the state through the controller while still holding the device
    // lock.
    flags ^= FlagService;
    controller->saveUooState(this);
}

void UOO::setEnabled(bool on)
{
    QMutexLocker locker(&lock);
    enabled = on;
    // Enabling only sets FlagWaitFirst, so isOnline is false while that flag stays set.
    if (on) {
        setFlag(FlagWaitFirst);
    } else {
        // Disabling wipes the link, command, zone, sensor and timing state, so a later enable
        // starts with nothing known.
        uniqueNumber = 0;
        pendingCommands.fill(false);
        awaitingCommands.fill(false);
        replies.clear();
        deviceCounter = 0;
        receiverCounter = 0;
        pollType = 0;
        ipv4 = 0;
        flags = 0;
        savedFlags = 0;
        keyDisarmRequested = false;
        journalTestResult = false;
        journalMains = false;
        journalBattery = false;
        versionReceived = false;
        powerOnSeen = false;
        levelLost = false;
        idResetRequested = false;
        idResetInFlight = false;
        sentCount = 0;
        answeredCount = 0;
        level = -1;
        lastSendMs = NoStamp;
        alarmZones = alarmZonesA = alarmZonesB = 0;
        fireZones = fireZonesA = fireZonesB = 0;
        panicZonesA = panicZonesB = 0;
        panicRestoreZonesA = panicRestoreZonesB = 0;
        std::memset(sensorStates, 0, sizeof(sensorStates));
        std::memset(sensorPanic, 0, sizeof(sensorPanic));
        std::fill(std::begin(sensorPanicMs), std::end(sensorPanicMs), NoStamp);
        std::fill(std::begin(seqAlarmMs), std::end(seqAlarmMs), NoStamp);
        entryDelayActive = false;
        entryDelayStartMs = NoStamp;
    }
    // Logs event 601 on enable and 602 on disable, whatever the previous state was.
    controller->logEvent(card, devicePlace, on ? 601 : 602, QByteArray(), QString());
}

bool UOO::canResetId()
{
    QMutexLocker locker(&lock);
    // Kind 1 devices never renew their identifier.
    return kind != 1;
}

bool UOO::isCommandQueueEmpty()
{
    QMutexLocker locker(&lock);
    return pendingCommands.count(true) == 0 && awaitingCommands.count(true) == 0;
}

bool UOO::isArmCommandPending()
{
    QMutexLocker locker(&lock);
    return hasCommand(3);
}

bool UOO::isDisarmCommandPending()
{
    QMutexLocker locker(&lock);
    return hasCommand(6) || hasCommand(7);
}

bool UOO::hasCommand(int command) const
{
    return pendingCommands.testBit(command) || awaitingCommands.testBit(command);
}

QString UOO::ipToString(quint32 address)
{
    return QHostAddress(address).toString();
}

QString UOO::ipString() const
{
    return ipToString(ipv4);
}

QString UOO::addressString() const
{
    return ipToString(ipv4) + QLatin1Char(':') + QString::number(udpPort);
}

// ---- Outgoing traffic ----

bool UOO::takeNextOutgoing(QVector<UooMsgStruct> *batch)
{
    QMutexLocker locker(&lock);
    // Nothing to send: no command is pending or awaiting, no renewal is requested and no reply is
    // queued.
    if (pendingCommands.count(true) == 0 && awaitingCommands.count(true) == 0
        && !idResetRequested && replies.isEmpty())
        return false;
    // Messages to a direct device are at least a second apart.
    const qint64 nowMs = steadyNowMs();
    // Example: a direct device last sent to 400 ms ago returns false. After a reset lastSendMs is
    // NoStamp, which counts as endlessly long ago.
    if (kind == 0 && msSince(lastSendMs, nowMs) < 1000)
        return false;

    UooMsgStruct record;
    record.kind = kind;

    if (idResetRequested) {
        // The new identifier is drawn once per renewal, and idResetInFlight keeps a resend from
        // drawing again. The old identifier moves to previousExchangeId, so checkExchangeId still
        // accepts it.
        if (!idResetInFlight && kind != 1) {
            std::memcpy(previousExchangeId, exchangeId, 4);
            for (quint8 &byte : exchangeId)
                byte = quint8(KelRandom::current()->generate());
            idResetInFlight = true;
            idResetMs = nowMs;
            // For a hub, resetHubSubDeviceIds is called so that its sub-devices follow the
            // renewal.
            if (kind == 2)
                controller->resetHubSubDeviceIds(this);
        }
        if (kind == 0) {
            // A direct device learns its new identifier from the header of
            // the command 34 datagram.
            if (!isAwaiting(34))
                setPending(34);
            else
                record.newExchangeId = 1;
        } else {
            // Other kinds announce the new identifier through the record flag straight away.
            record.newExchangeId = 1;
        }
    }

    // Replies go out before any command, and they neither take a command slot nor count as a send.
    const quint8 reply = takeQueuedReply();
    if (reply != 0) {
        record.type = reply;
        if (kind == 0)
            record.subType = replySubType;
    } else {
        // An unacknowledged command holds the next one back for 8 seconds.
        if (awaitingCommands.count(true) > 0 && msSince(lastCommandMs, nowMs) < 8000)
            return false;
        // Unacknowledged commands rejoin the pending set, so they are sent again once the 8 s hold
        // has passed.
        pendingCommands |= awaitingCommands;
        const int command = selectNextCommand(pendingCommands);
        if (command == 0)
            return false;
        // Command 49 carries the hub's sub-device mask as four bytes, least significant first:
        // mask 0x00000105 gives 05 01 00 00.
        if (command == 49) {
            const quint32 mask = controller->hubSubDeviceMask(deviceCode);
            record.type = 49;
            for (int i = 0; i < 4; ++i)
                record.data[i] = quint8(mask >> (8 * i));
            record.dataLength = 4;
        } else if (command == 64) {
            // A poll sent again keeps its type until the echo arrives.
            if (pollType == 0)
                pollType = quint8(KelRandom::current()->generate() % 63 + 64);
            // pollType lies in 64..126. Disabling the device or resetting its connection clears
            // it, so the next poll draws a new one.
            record.type = pollType;
        } else {
            record.type = quint8(command);
        }
        // The command moves from pending to awaiting, and lastCommandMs starts the 8 s hold on the
        // next command.
        pendingCommands.clearBit(command);
        awaitingCommands.setBit(command);
        countSentCommand();
        lastCommandMs = nowMs;
    }

    // For a device behind a hub, code 1000 is sent as code 992 with sub-address 8, using the hub's
    // counters, identifier and address.
    if (kind != 0) {
        idResetInFlight = false;
        idResetRequested = false;
        replySubType = 0;
        record.code = deviceCode & ~quint32(31);
        record.subAddress = quint8(deviceCode % 32);
        UOO *hub = controller->getHubUoo(deviceCode);
        // If no hub is found for the code, nothing is appended this round.
        if (!hub)
            return false;
        // The hub's lock is taken while this device's lock is still held.
        QMutexLocker hubLocker(&hub->lock);
        record.receiverCounter = quint16(hub->receiverCounter + 1);
        record.deviceCounter = hub->deviceCounter;
        std::memcpy(record.exchangeId, hub->exchangeId, 4);
        record.ipv4 = hub->ipv4;
        record.port = hub->udpPort;
    } else {
        idResetRequested = false;
        replySubType = 0;
        record.code = deviceCode;
        record.subAddress = 0;
        record.receiverCounter = quint16(receiverCounter + 1);
        record.deviceCounter = deviceCounter;
        std::memcpy(record.exchangeId, exchangeId, 4);
        record.ipv4 = ipv4;
        record.port = udpPort;
    }
    batch->append(record);
    // Only direct devices record the send time that spaces out their messages.
    if (kind == 0)
        lastSendMs = nowMs;
    return true;
}

int UOO::selectNextCommand(const QBitArray &commands)
{
    // Commands 11 and 34 come before all others; when both are set, each is chosen with even odds.
    const bool answer = commands.testBit(11);
    const bool setId = commands.testBit(34);
    if (answer && setId)
        return KelRandom::current()->generate() % 10 < 5 ? 11 : 34;
    if (answer)
        return 11;
    if (setId)
        return 34;
    // Otherwise the lowest set bit wins, and a result of 0 means there is nothing to send.
    for (int i = 0; i < commands.size(); ++i) {
        if (commands.testBit(i))
            return i;
    }
    return 0;
}

quint8 UOO::takeQueuedReply()
{
    QMutexLocker locker(&lock);
    // Replies wait until a direct device has confirmed its new identifier.
    if (kind == 0 && idResetInFlight)
        return 0;
    if (replies.isEmpty())
        return 0;
    // Replies are taken newest first.
    return replies.takeLast();
}

// The quality window: w = DisconnectInterval / 8 sends, never fewer than one,
// so that a short interval cannot empty it.
static int qualityWindow(quint16 disconnectInterval)
{
    // Example: an interval of 60 gives a window of 7, and any interval under 16 gives 1.
    return qMax(1, int(disconnectInterval) / 8);
}

void UOO::countSentCommand()
{
    QMutexLocker locker(&lock);
    // Kind 1 devices are not scored by their sends.
    if (kind == 1)
        return;
    ++sentCount;
    const int window = qualityWindow(controller->disconnectInterval());
    if (sentCount > window) {
        // When the count passes the window, the level becomes the answered share of the sends
        // before this one. For example, with window 7, the 8th send with 6 answers gives 100*6/7 =
        // 85. Both counts then restart.
        setLinkLevel(quint8(qMin(100, 100 * answeredCount / (sentCount - 1))));
        sentCount = 0;
        answeredCount = 0;
    }
}

void UOO::setLinkLevel(quint8 value)
{
    QMutexLocker locker(&lock);
    const int old = level;
    level = qMin(int(value), 100);
    // Event 184 is logged the first time the level drops to 0, which also sets levelLost, or when
    // the level moves by 26 or more: 90 to 70 is silent, while 90 to 60 is logged.
    if (level == 0) {
        if (old == 0)
            return;
        levelLost = true;
    } else if (qAbs(level - old) < 26) {
        return;
    }
    controller->logEvent(card, devicePlace, 184, QByteArray(1, char(level)), QString());
}

int UOO::linkQuality()
{
    QMutexLocker locker(&lock);
    if (!enabled || !hasFlag(FlagSeen))
        return -1;
    // Kind 1 devices report the stored level as it is.
    if (kind == 1)
        return level;
    if (level == -1) {
        // Before any window closes, the quality is the raw answered share, or -1 when nothing has
        // been sent yet.
        if (sentCount == 0)
            return -1;
        return qMin(100, 100 * answeredCount / sentCount);
    }
    // The last level counts as a full window of sends.
    const int window = qualityWindow(controller->disconnectInterval());
    // Example: level 80 with window 7 weighs as 5 answers out of 7; with 3 sends and 2 answers
    // since, the result is 100*(5+2)/(7+3) = 70.
    const int weighed = level * window / 100;
    return qMin(100, 100 * (weighed + answeredCount) / (window + sentCount));
}

// ---- Steady time ----

qint64 UOO::steadyNowMs()
{
    return KelClock::current()->monotonicMs();
}

qint64 UOO::msSince(qint64 stampMs, qint64 nowMs)
{
    if (stampMs == NoStamp)
        return std::numeric_limits<qint64>::max();
    // A stamp later than nowMs gives 0, so a time read before the stamp never produces a negative
    // age.
    return stampMs > nowMs ? 0 : nowMs - stampMs;
}

// ---- Link supervision ----

qint64 UOO::silenceAt(qint64 nowMs) const
{
    // A message taken after the caller read the clock is no silence.
    return msSince(lastRxMs, nowMs);
}

bool UOO::isLinkLostAt(qint64 nowMs)
{
    // Kind 1 devices are judged only by their level. Other kinds need a received message first,
    // and their silence is only tested while the link is up.
    if (kind != 1) {
        if (!hasFlag(FlagReceived))
            return false;
        if (hasFlag(FlagLinkUp) && silenceAt(nowMs) > secondsMs(controller->disconnectInterval()))
            return true;
    }
    // A level of 0 counts as a lost link only once setLinkLevel has marked the drop.
    return signalLevel() == 0 && levelLost;
}

bool UOO::checkConnection(qint64 nowMs)
{
    QMutexLocker locker(&lock);
    // A device of another kind with no received message is left alone and reports false.
    if (kind != 1 && !hasFlag(FlagReceived))
        return false;
    const qint64 silence = silenceAt(nowMs);
    // A lost link is only posted to scheduleConnectionReset, and false is returned; the reset
    // itself runs later in the queued slot.
    if (isLinkLostAt(nowMs)) {
        QMetaObject::invokeMethod(this, "scheduleConnectionReset", Qt::QueuedConnection);
        return false;
    }
    // Silence longer than the disconnect interval also clears FlagReceived, through a queued call.
    if (hasFlag(FlagReceived) && silence > secondsMs(controller->disconnectInterval()))
        QMetaObject::invokeMethod(this, "scheduleRxFlagReset", Qt::QueuedConnection);
    // A test-result request goes only to a device of kind other than 1 with a known address,
    // silent for more than 60 s, with no command awaiting an answer.
    if (ipv4 == 0 || kind == 1 || silence <= TestRequestSilenceMs)
        return true;
    if (awaitingCommands.count(true) > 0)
        return true;
    QMetaObject::invokeMethod(this, "scheduleTestResultCmd", Qt::QueuedConnection);
    return true;
}

void UOO::scheduleConnectionReset()
{
    QMutexLocker locker(&lock);
    // Decided on another thread: a message that came in since then keeps
    // the link.
    if (!isLinkLostAt(steadyNowMs()))
        return;
    // The reset clears link, command and quality state but keeps the armed flag, which chooses
    // event 407 (armed) or 408.
    setFlag(FlagLinkUp, false);
    setFlag(FlagReceived, false);
    setFlag(FlagWaitFirst);
    pendingCommands.fill(false);
    awaitingCommands.fill(false);
    replies.clear();
    ipv4 = 0;
    pollType = 0;
    level = 0;
    levelLost = false;
    sentCount = 0;
    answeredCount = 0;
    keyDisarmRequested = false;
    journalTestResult = false;
    journalMains = false;
    journalBattery = false;
    idResetRequested = false;
    idResetInFlight = false;
    lastSendMs = NoStamp;
    controller->logEvent(card, devicePlace, hasFlag(FlagArmed) ? 407 : 408, QByteArray(), QString());
    // The filter is given code 408 and an empty message, whatever the armed state.
    controller->pcnFilterUooMessages(this, 408, UooMsgStruct());
    controller->saveUooState(this);
    // For a hub, updateHubSubDevices is called for its code with a null device.
    if (kind == 2)
        controller->updateHubSubDevices(deviceCode, nullptr);
}

void UOO::scheduleTestResultCmd()
{
    QMutexLocker locker(&lock);
    // Tests the same condition as checkConnection again at the current time, and does not queue
    // command 10 twice while it awaits an answer.
    if (ipv4 == 0 || kind == 1 || silenceAt(steadyNowMs()) <= TestRequestSilenceMs)
        return;
    if (!isAwaiting(10))
        setPending(10);
}

void UOO::scheduleRxFlagReset()
{
    QMutexLocker locker(&lock);
    // Tested again now: a message received since the decision keeps the flag set.
    if (silenceAt(steadyNowMs()) > secondsMs(controller->disconnectInterval()))
        setFlag(FlagReceived, false);
}
