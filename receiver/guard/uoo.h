#ifndef UOO_H
#define UOO_H

#include <QBitArray>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QVector>

#include <limits>

#include "core/keltypes.h"
#include "core/uoo_checkable.h"

class GuardController;

// One object terminal device as the receiving station knows it.
//
// Threads: every field is written in the GUI thread only, always while holding
// `lock` for the whole operation. The UDP worker thread (through
// GuardController::checkMessage: isEnabled, checkExchangeId, isMessageAllowed)
// and the periodic worker (checkConnection, the UOO_Checkable queries and the
// fields it reads) take `lock` while they read, and only while they hold the
// guard controller's table mutex. Lock order: table mutex, then device lock;
// code running under a device lock never takes the table mutex. The public
// fields below are read directly only in the GUI thread or under `lock`.
class UOO : public QObject, public UOO_Checkable
{
    Q_OBJECT

public:
    explicit UOO(GuardController *parent);
    ~UOO() override;

    // Flag bits of `flags`.
    enum Flag : quint32 {
        FlagArmed = 1u << 0,
        FlagAlarm = 1u << 1,
        FlagPanic = 1u << 2,
        FlagMainsFailure = 1u << 3,
        FlagBatteryLow = 1u << 4,
        FlagCaseOpen = 1u << 5,
        FlagFire = 1u << 6,
        FlagLinkUp = 1u << 7,
        FlagSeen = 1u << 8,
        FlagReceived = 1u << 9,
        FlagWaitFirst = 1u << 10,
        FlagService = 1u << 12,
        FlagBatteryFault = 1u << 13
    };

    enum { CommandBits = 256, SensorCount = 33, ZoneCount = 8 };

    // UOO_Checkable.
    bool isEnabled() override;
    bool checkExchangeId(const UooMsgStruct &message) override;
    bool isMessageAllowed(const UooMsgStruct &message) override;
    bool checkConnection(qint64 nowMs) override;
    bool isArmed() override;
    bool isAlarm() override;
    bool isPanic() override;
    bool isPowerOk() override;
    bool isBatteryOk() override;
    quint8 place() override;
    quint32 code() override;
    quint32 ipAddress() override;
    quint16 port() override;
    bool isLinkUp() override;
    bool isOnline() override;
    void switchGuardMode() override;
    void requestUooState() override;
    QString versionString() override;
    QString uniqueNumberString() override;
    bool isGuardCommandPending() override;
    bool isStateRequestPending() override;
    int signalLevel() override;
    int linkQuality() override;
    bool isServiceMode() override;
    void toggleServiceMode() override;

    // Puts the device on or off service; off clears its run-time state.
    // Journals 601/602; the caller saves the state.
    void setEnabled(bool on);
    // False for a device behind a group device.
    bool canResetId();
    bool isCommandQueueEmpty();
    bool isArmCommandPending();
    bool isDisarmCommandPending();

    // Outgoing traffic (GUI thread, from GuardController::checkOutgoingMessages).
    bool takeNextOutgoing(QVector<UooMsgStruct> *batch);
    static int selectNextCommand(const QBitArray &commands);
    quint8 takeQueuedReply();
    void countSentCommand();
    void setLinkLevel(quint8 value);

    // Small helpers shared by the message handling.
    bool hasCommand(int command) const;         // pending or awaiting
    bool isAwaiting(int command) const { return awaitingCommands.testBit(command); }
    void setPending(int command) { pendingCommands.setBit(command); }
    bool hasFlag(quint32 flag) const { return (flags & flag) != 0; }
    void setFlag(quint32 flag, bool on = true) { if (on) flags |= flag; else flags &= ~flag; }
    // The last address as dotted text; with ":" and the port.
    QString ipString() const;
    QString addressString() const;
    static QString ipToString(quint32 ipv4);
    // Milliseconds since the last accepted message, 0 when that lies ahead.
    qint64 silenceAt(qint64 nowMs) const;
    // The link counts as lost: up and silent beyond DisconnectInterval, or
    // the level dropped to 0 (for a member: its group device reported it gone).
    bool isLinkLostAt(qint64 nowMs);

    // Intervals are measured on the monotonic clock (KelClock::monotonicMs),
    // so a wall clock set forward or back decides no alarm, link loss or
    // refusal. The stamps below serve only intervals and are all steady; the
    // times journalled and sent are read from the wall clock when the record
    // is made. NoStamp marks a stamp never set.
    static constexpr qint64 NoStamp = std::numeric_limits<qint64>::min();
    static qint64 steadyNowMs();
    // Milliseconds from `stampMs` to `nowMs`: 0 when the stamp lies ahead,
    // the largest value for NoStamp.
    static qint64 msSince(qint64 stampMs, qint64 nowMs);

    // The recursive per-device lock (see the class comment).
    mutable QRecursiveMutex lock;

    GuardController *controller;

    quint32 deviceCode = 0xffffffffu;
    quint32 card = 0;
    quint8 devicePlace = 0;
    quint8 kind = 0;                    // 0 direct, 1 behind a group device, 2 group device
    bool enabled = false;
    quint32 flags = 0;
    quint32 savedFlags = 0;
    QByteArray version;
    bool versionReceived = false;
    quint16 uniqueNumber = 0;
    QBitArray pendingCommands;          // bit n: command n waits to be sent
    QBitArray awaitingCommands;         // bit n: command n sent, not yet acknowledged
    QList<quint8> replies;
    // Replies go out newest first, at most one a second to a direct device;
    // a device that reports faster would pile them up without end, and the
    // oldest would reach it long after they meant anything.
    static const int MaxQueuedReplies = 32;
    quint8 pollType = 0;
    quint8 replySubType = 0;
    quint8 exchangeId[4] = {0, 0, 0, 0};
    quint8 previousExchangeId[4] = {0, 0, 0, 0};
    bool idResetRequested = false;
    bool idResetInFlight = false;
    qint64 idResetMs = NoStamp;
    quint32 ipv4 = 0;
    quint16 udpPort = 0;
    quint16 receiverCounter = 0;
    quint16 deviceCounter = 0;
    int level = -1;
    bool levelLost = false;
    int sentCount = 0;
    int answeredCount = 0;
    qint64 lastRxMs = NoStamp;
    qint64 lastCommandMs = NoStamp;
    qint64 lastSendMs = NoStamp;        // the last message to a direct device
    qint64 lastPanicMs = NoStamp;
    qint64 lastAutoTestMs = NoStamp;
    qint64 lastDisarmMs = NoStamp;
    bool entryDelayActive = false;
    qint64 entryDelayStartMs = NoStamp;
    bool powerOnSeen = false;
    int keyUser = 0;
    QString keyLabel;
    bool keyDisarmRequested = false;
    bool journalTestResult = false;
    bool journalMains = false;
    bool journalBattery = false;
    quint32 memberMap = 0;
    quint8 alarmZones = 0;
    quint8 alarmZonesA = 0;
    quint8 alarmZonesB = 0;
    quint8 fireZones = 0;
    quint8 fireZonesA = 0;
    quint8 fireZonesB = 0;
    quint8 panicZonesA = 0;
    quint8 panicZonesB = 0;
    quint8 panicRestoreZonesA = 0;
    quint8 panicRestoreZonesB = 0;
    quint8 sensorStates[SensorCount] = {};
    bool sensorPanic[SensorCount] = {};
    qint64 sensorPanicMs[SensorCount];
    qint64 seqAlarmMs[ZoneCount];               // index z - 1 for zone z
    QHash<int, bool> stationEventState;

    // ---- Message intake, message types, key touches (begin) ----
    // All in the GUI thread; each takes `lock` for its whole run.
    // Applies one received message (from GuardController::rcvDataFromDevices).
    void parsOneMess(const UooMsgStruct &message);
    // The command has been answered: link up, the command no longer awaited.
    void confirmCommand(int command);
    // Whether a journal code is recorded; consumes the once-flags it reads.
    bool needsJournalRecord(int code);
    // A key touched to arm (0x0A) or to disarm (0x0C); `key` is the payload.
    void processKeyTouch(int type, QByteArray key);
    // The bookkeeping of a disarm.
    void clearGuardState();

    enum { MaxSensor = SensorCount - 1 };

private:
    void answerKeyTouch(int type, const QByteArray &key, const UooMsgStruct &message);
    void applyMessage(const UooMsgStruct &message, const QByteArray &payload, int *code,
                      bool *forceSave);
    // A panic report: the zones join the panic masks, and with the automatic
    // restore on, the restore command is queued.
    void raisePanic(quint8 zonesA, quint8 zonesB, qint64 nowMs);
    void applyVersionReply(const UooMsgStruct &message, const QByteArray &payload, bool *forceSave);
    void applyTestResults(const UooMsgStruct &message, bool *forceSave);
    void applyRegistration(const UooMsgStruct &message, int *code);
    // False for a sub-type without handling: the message ends there.
    bool applyExtendedMessage(const UooMsgStruct &message, int *code);

public:
    // ---- Message intake, message types, key touches (end) ----

public slots:
    // Link supervision, invoked by name from the periodic worker.
    void scheduleConnectionReset();
    void scheduleTestResultCmd();
    void scheduleRxFlagReset();
};

#endif // UOO_H
