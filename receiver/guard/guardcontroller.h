#ifndef GUARDCONTROLLER_H
#define GUARDCONTROLLER_H

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>

#include "core/guardcaches.h"
#include "core/keltypes.h"
#include "core/uoodataprovider.h"
#include "guard/guardrecords.h"
#include "guard/periodicaltasksworker.h"
#include "threaded/meianobjectregistry.h"

class Controller;
class PeriodicalTasksWorker;
class QThread;
class QTimer;
class UOO;

// The device table of the receiving station: one UOO per device code, the
// objects and key caches, the delayed journal list and the outgoing batches.
//
// Threads: lives in the GUI thread, where everything runs unless said
// otherwise. `tableMutex` guards the membership of the device table and of the
// objects cache; the GUI thread takes it only to add or remove a device and
// around changes of the objects cache, and reads the table without it (no
// other thread changes the table). The UDP worker thread comes in through
// checkMessage/findUoo*/sendProtoMessage, the panel worker through
// isPanelObject, the periodic worker through tableLock() with uooCodes()/uoo(). A
// removed device is taken out under the mutex and deleted later in the GUI
// thread, so a thread that reached it under the mutex is done with it first.
class GuardController : public QObject, public UooDataProvider, public GuardCaches,
                        public MeianObjectRegistry
{
    Q_OBJECT

public:
    explicit GuardController(Controller *controller);
    ~GuardController() override;

    // Loading (GUI thread, during Controller::initialize).
    void initGuardControlLayer();
    void initObjectsMap();

    // The journal writer ("putLogMessageList") and the device-state writer
    // ("saveUooState"), both invoked by name; null drops the calls.
    void setJournalWriter(QObject *writer) { journalWriter = writer; }
    void setStateWriter(QObject *writer) { stateWriter = writer; }
    // Whether the UDP device server can send now (KelUdpServerWorker::
    // isServerValid at assembly); without a probe the outgoing pass idles.
    bool isServerValid() const;
    void setServerValidProbe(std::function<bool()> probe);

    // UooDataProvider. findUoo* are meant for the GUI thread: another thread
    // must not use the returned pointer once the call is over (use checkMessage).
    UOO_Checkable *findUoo(quint32 code) override;
    UOO_Checkable *findUooCheckable(quint32 code) override;
    UOO_Checkable *findUooOnKo(quint32 koCode, quint32 n) override;
    UOO_Checkable *findUooByPlace(quint32 card, quint32 place) override;
    void sendProtoMessage(QString text) override;
    UooCheckResult checkMessage(quint32 code, const UooMsgStruct &message,
                                bool checkExchangeId) override;

    // GUI-thread access to the device objects; another thread holds
    // tableLock() while it calls these and while it uses the device.
    UOO *uoo(quint32 code) const { return uooTable.value(code, nullptr); }
    int uooCount() const { return uooTable.size(); }
    QList<quint32> uooCodes() const { return uooTable.keys(); }
    // For the periodic worker: hold tableLock() while using the copy.
    QMutex *tableLock() { return &tableMutex; }
    QHash<quint32, UOO *> uooTableCopy() const { return uooTable; }

    // Services for the device objects.
    UOO *getHubUoo(quint32 code) const;
    bool isKtcRestoreEnabled() const;
    quint16 disconnectInterval() const;
    quint16 testMsgInterval() const;
    Controller *mainController() const { return controller; }
    static bool isHubCode(quint32 code) { return code >= 32000 && code % 32 == 0; }
    // Codes travel as 32-bit values and as qint32 to the remote clients; a
    // larger stored code is skipped when the devices are loaded.
    static constexpr quint32 MaxUooCode = 2147483647;

    // Journal records.
    void logEvent(quint32 card, quint8 place, quint16 code, const QByteArray &data,
                  const QString &remark);
    const QList<KelLogMessage> &pendingLogMessages() const { return delayedLogMessages; }

    // Device state persistence. Saves and removals are announced to the
    // Controller through its slots notifyUooState(quint32) and
    // notifyUooRemoved(quint32,quint32), queued, when it has them.
    void saveUooState(UOO *device);
    static qint32 versionToInt(const QByteArray &version);
    static QByteArray intToVersion(qint32 value);

    // SMS notifications.
    void notifySms(UOO *device, int kind, const QVariant &argument);
    QStringList smsRecipients(quint32 card, int kind) const;
    void reloadSmsRecipients(quint32 card);
    static QString smsText(int kind, quint32 card, const QString &name, const QVariant &argument);
    // A stored recipient number as the SMS service takes it (digits, an
    // optional leading "+"), or an empty string when it is no phone number.
    static QString smsNumber(const QString &stored);
    ObjRec objectRecord(quint32 card) const { return objectsMap.value(card); }
    QList<quint32> objectCards() const { return objectsMap.keys(); }

    // Key caches.
    int findKey(UOO *device, QByteArray &key, int &user);
    void addNewKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map,
                       quint8 groupid) override;
    void updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key, QByteArray map,
                       quint8 groupid) override;
    void updateKeyMap(qint32 id, QByteArray map) override;
    void removeKeyUser(qint32 id) override;
    void updateKeysCard(quint32 oldCard, quint32 newCard) override;
    void removeObject(quint32 card) override;
    int keyCount() const { return keysById.size(); }
    KeyRec keyRecord(int id) const { return keysById.value(id); }

    // Devices and group devices.
    void updateUooCard(quint32 oldCard, quint32 newCard) override;
    bool isUooCodeFree(quint32 code) const;
    bool isPanelObject(quint32 card) override;
    quint32 hubSubDeviceMask(quint32 hubCode) const;
    void syncHubSubDevices(quint32 hubCode);
    void resetHubSubDeviceIds(UOO *hub);
    void updateHubSubDevices(quint32 hubCode, const quint8 *report, int reportLength = -1);

    // Statistics and object state sets (for the resource window).
    GuardLayerStatistics statistics() const { return layerStatistics; }
    bool isObjectInAlarm(quint32 card) const { return objectsInAlarm.contains(card); }
    bool isObjectOnGuard(quint32 card) const { return objectsOnGuard.contains(card); }
    bool isObjectWithDisconnects(quint32 card) const { return objectsWithDisconnects.contains(card); }
    bool isObjectWithPowerProblems(quint32 card) const { return objectsWithPowerProblems.contains(card); }
    bool isObjectWithBatteryProblems(quint32 card) const { return objectsWithBatteryProblems.contains(card); }
    bool isObjectWithMaintenanceModeDevices(quint32 card) const
    {
        return objectsWithMaintenanceModeDevices.contains(card);
    }

    // ---- Station events, message intake (begin) ----
    // GUI thread. Turns a device's message code into station events, filtered
    // by the event switches and codes, with the alarm SMS; `message` is the
    // received record (an empty one for the receiver's own codes).
    void pcnFilterUooMessages(UOO *device, quint16 code, const UooMsgStruct &message);
    // The periodic tests; queued only while the station link is up.
    void sendAutoTest(UOO *device);
    void sendControlObjectTest();
    // Whether the current station client is connected, as the probe installed
    // at assembly answers (PcnBaseClient::isConnected); false without one.
    bool isStationConnected() const;
    void setStationLinkProbe(std::function<bool()> probe);

public slots:
    void restoreKtcOnPcn(UOO *device, int zone);
    void delayedEntryAlarmOnPcn(UOO *device);
    // Invoked by name from the panel worker's thread (queued).
    void forwardMeianMessage(PcnMessageStruct event);

private:
    bool encodeAndQueue(const PcnMessageStruct &event);
    PcnMessageStruct deviceEvent(UOO *device, quint8 qualifier, quint16 eventCode,
                                 quint16 zone) const;
    void alarmEvents(UOO *device, quint8 d0, quint8 d1, quint8 d2, QList<PcnMessageStruct> *events);
    void fireRestoreEvents(UOO *device, quint8 zones, QList<PcnMessageStruct> *events);
    void extendedEvents(UOO *device, const UooMsgStruct &message, QList<PcnMessageStruct> *events);
    void sensorEvents(UOO *device, quint8 sensor, quint8 state, QList<PcnMessageStruct> *events);

    std::function<bool()> stationLinkProbe;

public:
    // ---- Station events, message intake (end) ----

    // ---- Periodic tasks and statistics (begin) ----
    // Whether the Controller runs: the installed probe's answer, else
    // Controller::isRunning. Any thread; install the probe before start().
    bool isControllerRunning() const;
    void setRunningProbe(std::function<bool()> probe);
    // The setting PanicRestoreInterval in seconds.
    quint32 panicRestoreInterval() const;
    // Timer intervals of the periodic worker; taken by the next start().
    void setPeriodicIntervals(const PeriodicIntervals &intervals) { periodicIntervals = intervals; }
    bool isPeriodicWorkerRunning() const { return workerThread != nullptr; }

public slots:
    // Invoked by name (queued) from the periodic worker's thread; each looks
    // at the device again before it acts, since a message may have come in
    // since the decision. A code no longer in the table is ignored.
    void scheduleIdResetForUoo(quint32 code);
    void scheduleKtcRestore(quint32 code);
    void scheduleEntryDelayedAlarm(quint32 code);
    void scheduleMaintenanceTrayPopup(int count);

private:
    // Creates the worker thread with its six timers (from start()).
    void startPeriodicWorker();

    std::function<bool()> runningProbe;
    PeriodicIntervals periodicIntervals;

public:
    // ---- Periodic tasks and statistics (end) ----

public slots:
    void rcvDataFromDevices(QVector<UooMsgStruct> batch);
    void checkOutgoingMessages();
    void setUooEnabled(quint32 code, quint32 card, quint32 place, bool enabled);
    void addNewUoo(quint32 code, quint32 card, quint32 place);
    bool addNewUooLoaded(quint32 code, quint32 card, quint32 place, bool armed);
    void removeUoo(quint32 code) override;
    void updateUooState(QList<KelUooState> states);
    void flushDelayedLogMsg();
    void updateStatistics(GuardLayerStatistics statistics);
    void updateObjectStateMap(QString name, ObjStateMap set);
    void stop();
    void start();

signals:
    void sendUooMessages(QVector<UooMsgStruct> batch, int kind);
    void uooEnableTriggered(uint code);
    void uooRemoved(uint code, uint card, uint place);
    void showPopupWarning(QString text);
    void sendMeianCommand(uint card, uint command);
    void sendNewSms(QString text, QString number, QString codec);

private:
    void loadUooTable();
    void loadKeyCaches();
    void indexKey(const KeyRec &key);
    void unindexSubscriberKey(quint64 serial, int id);
    bool insertUooRow(quint32 code, quint32 card, quint32 place, bool enabled, quint32 flags,
                      QString *error);
    UOO *createUoo(quint32 code, quint32 card, quint32 place);
    void notifyController(const char *method, quint32 code, quint32 card, bool withCard);
    void outgoingPass();

    // Records taken from one member in one pass at most.
    static const int MaxRecordsPerDevice = 256;

    // Steady stamps (UOO::steadyNowMs) of the control-object test and of
    // the two popups' rate limits.
    qint64 lastControlObjTestMs = 0;
    QMutex tableMutex;
    Controller *controller;
    qint64 lastProtoPopupMs;
    qint64 lastMaintenancePopupMs;
    QHash<quint32, ObjRec> objectsMap;
    QHash<quint32, UOO *> uooTable;
    ObjStateMap objectsInAlarm;
    ObjStateMap objectsOnGuard;
    ObjStateMap objectsWithDisconnects;
    ObjStateMap objectsWithPowerProblems;
    ObjStateMap objectsWithBatteryProblems;
    ObjStateMap objectsWithMaintenanceModeDevices;
    QHash<int, KeyRec> keysById;
    QHash<quint64, QList<int>> subscriberKeyIds;
    QHash<quint64, int> groupKeyIds;
    QHash<quint64, int> staffKeyIds;
    QList<KelLogMessage> delayedLogMessages;
    GuardLayerStatistics layerStatistics;
    QThread *workerThread = nullptr;
    PeriodicalTasksWorker *periodicWorker = nullptr;
    QVector<UooMsgStruct> directBatch;
    QVector<UooMsgStruct> hubBatch;

    // The writers live on threads of their own and may end before this
    // object does (the Controller stops them first).
    QPointer<QObject> journalWriter;
    QPointer<QObject> stateWriter;
    QTimer *outgoingTimer = nullptr;
    QTimer *flushTimer = nullptr;
    std::function<bool()> serverValidProbe;
};

#endif // GUARDCONTROLLER_H
