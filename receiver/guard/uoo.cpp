#include "uoo.h"

#include <QHostAddress>
#include <QMutexLocker>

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

} // namespace

UOO::UOO(GuardController *parent)
    : QObject(parent),
      controller(parent),
      pendingCommands(CommandBits),
      awaitingCommands(CommandBits)
{
    const quint32 now = kelUnixTime();
    idResetTime = now;
    lastRxTime = now;
    lastPanicTime = now;
    // Devices loaded together must not all test together.
    int spread = int(parent->testMsgInterval()) - 60;
    if (spread < 60)
        spread = 60;
    lastAutoTestTime = now - KelRandom::current()->generate() % quint32(spread);
    lastDisarmTime = QDateTime::fromSecsSinceEpoch(qint64(now) - 12);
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
    flags ^= FlagService;
    controller->saveUooState(this);
}

void UOO::setEnabled(bool on)
{
    QMutexLocker locker(&lock);
    enabled = on;
    if (on) {
        setFlag(FlagWaitFirst);
    } else {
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
        lastSendMs = -1;
        alarmZones = alarmZonesA = alarmZonesB = 0;
        fireZones = fireZonesA = fireZonesB = 0;
        panicZonesA = panicZonesB = 0;
        panicRestoreZonesA = panicRestoreZonesB = 0;
        std::memset(sensorStates, 0, sizeof(sensorStates));
        std::memset(sensorPanic, 0, sizeof(sensorPanic));
        std::memset(sensorPanicTimes, 0, sizeof(sensorPanicTimes));
        std::memset(seqAlarmTimes, 0, sizeof(seqAlarmTimes));
        entryDelayActive = false;
        entryDelayStart = 0;
    }
    controller->logEvent(card, devicePlace, on ? 601 : 602, QByteArray(), QString());
}

bool UOO::canResetId()
{
    QMutexLocker locker(&lock);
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
    Q_UNUSED(batch)
    return false;
}

int UOO::selectNextCommand(const QBitArray &commands)
{
    Q_UNUSED(commands)
    return 0;
}

quint8 UOO::takeQueuedReply()
{
    return 0;
}

void UOO::countSentCommand() {}

void UOO::setLinkLevel(quint8 value)
{
    Q_UNUSED(value)
}

int UOO::linkQuality()
{
    return -1;
}

// ---- Link supervision ----

bool UOO::checkConnection(quint32 now)
{
    Q_UNUSED(now)
    return false;
}

void UOO::scheduleConnectionReset() {}
void UOO::scheduleTestResultCmd() {}
void UOO::scheduleRxFlagReset() {}
