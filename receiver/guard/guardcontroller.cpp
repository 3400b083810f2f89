/*
 * Keeps the in-memory registry of devices, objects and keys loaded from the resource database, and
 * serves it to the device codecs, the outgoing timer and the Controller. Incoming batches go to
 * each device's parsOneMess. Every 300 ms one timer collects the devices' outgoing records into a
 * direct batch, or into one batch per group device, and emits them; a second timer hands the
 * journal records gathered by logEvent to the journal writer. Writes to uooTable and objectsMap
 * take tableMutex, and where both locks are held the table mutex is taken before a device lock.
 */
#include "guardcontroller.h"

#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <cstring>

#include "core/controller.h"
#include "core/kelclock.h"
#include "core/staffkeys.h"
#include "guard/uoo.h"

namespace {

// Period of checkOutgoingMessages, which runs one outgoing pass over all devices per tick.
const int OutgoingIntervalMs = 300;
// Period of flushDelayedLogMsg: the journal records gathered between two ticks travel to the
// journal writer as one list.
const int FlushIntervalMs = 300;
// Fifteen minutes. sendProtoMessage shows its popup at most once in this span, while every text
// still goes to the debug log.
const qint64 PopupIntervalMs = 900 * 1000;

} // namespace

// The Controller is the QObject parent. Both timers start here, before start() is called, but the
// outgoing pass does nothing until a server-valid probe is set.
GuardController::GuardController(Controller *controller)
    : QObject(controller),
      controller(controller),
      lastProtoPopupMs(UOO::NoStamp),
      lastMaintenancePopupMs(UOO::NoStamp)
{
    // These registrations let the types travel as arguments of queued signals and invokeMethod
    // calls; the names must match the Q_ARG and signal signatures used below.
    qRegisterMetaType<ObjStateMap>("ObjStateMap");
    qRegisterMetaType<GuardLayerStatistics>("GuardLayerStatistics");
    qRegisterMetaType<UooMsgStruct>("UooMsgStruct");
    qRegisterMetaType<QVector<UooMsgStruct>>("QVector<UooMsgStruct>");
    qRegisterMetaType<KelLogMessage>("KelLogMessage");
    qRegisterMetaType<QList<KelLogMessage>>("QList<KelLogMessage>");
    qRegisterMetaType<KelUooState>("KelUooState");
    qRegisterMetaType<QList<KelUooState>>("QList<KelUooState>");
    qDebug().noquote() << "Инициализация контроллера ресурсов УОО";

    outgoingTimer = new QTimer(this);
    outgoingTimer->setInterval(OutgoingIntervalMs);
    connect(outgoingTimer, &QTimer::timeout, this, &GuardController::checkOutgoingMessages);
    outgoingTimer->start();

    flushTimer = new QTimer(this);
    flushTimer->setInterval(FlushIntervalMs);
    connect(flushTimer, &QTimer::timeout, this, &GuardController::flushDelayedLogMsg);
    flushTimer->start();

    // Stamping now means the first control object test waits one full controlObjectTestInterval
    // rather than going out on the first pass.
    lastControlObjTestMs = UOO::steadyNowMs();
    directBatch.reserve(4096);
    hubBatch.reserve(128);
}

GuardController::~GuardController()
{
    // stop blocks until the periodic worker thread has finished and then deletes it; when start
    // was never called, it only flushes.
    stop();
    // Records created up to now still reach the journal.
    flushDelayedLogMsg();
    qDebug().noquote() << "Контроллер ресурсов УОО удален";
}

// ---- Loading ----

void GuardController::initGuardControlLayer()
{
    // A failed uoo query returns from loadUooTable without stopping this method, so the key caches
    // are loaded in any case.
    loadUooTable();
    loadKeyCaches();
}

void GuardController::loadUooTable()
{
    // The counters are zeroed before the query, so a load that fails on the SQL call still leaves
    // zeroed statistics.
    layerStatistics.reserved = 0;
    layerStatistics.enabledCount = 0;
    layerStatistics.averageLevel = 0;
    layerStatistics.armedCount = 0;
    layerStatistics.disarmedCount = 0;
    layerStatistics.alarmCount = 0;
    layerStatistics.disconnectedCount = 0;
    layerStatistics.powerProblemCount = 0;
    layerStatistics.batteryProblemCount = 0;
    layerStatistics.directCount = 0;
    layerStatistics.groupCount = 0;

    QSqlQuery query(controller->resourceDb);
    if (!query.exec(QStringLiteral(
            "SELECT code, card, place, enabled, flags, unique_num, version FROM uoo"))) {
        qWarning().noquote() << "SQL error in initGuardControlLayer(): " + query.lastError().text();
        return;
    }
    // Rows are merged into the table. A device already registered under the same code keeps its
    // object and only its fields are overwritten, so pointers to it stay valid across a reload.
    // Devices whose rows are gone stay in the table.
    while (query.next()) {
        bool ok = false;
        const qlonglong rawCode = query.value(0).toLongLong(&ok);
        // Values that do not convert to an integer, and codes outside 0..MaxUooCode, are skipped
        // with a warning; a row with code -5 or the text abc never enters the table.
        if (!ok || rawCode < 0 || rawCode > qlonglong(MaxUooCode)) {
            qWarning().noquote() << "Недопустимый код УОО в базе ресурсов: "
                                        + query.value(0).toString();
            continue;
        }
        const quint32 code = quint32(rawCode);
        UOO *device = uooTable.value(code, nullptr);
        if (!device) {
            // The device is built before tableMutex is taken. That lock covers only the insert and
            // is released at the end of this block, before the device lock below is taken.
            device = new UOO(this);
            QMutexLocker tableLocker(&tableMutex);
            uooTable.insert(code, device);
        }
        QMutexLocker locker(&device->lock);
        device->deviceCode = code;
        // Codes accepted by isHubCode get kind 2, all others 0; syncHubSubDevices later sets
        // enabled members to 1.
        device->kind = isHubCode(code) ? 2 : 0;
        device->card = query.value(1).toUInt();
        device->devicePlace = quint8(query.value(2).toUInt());
        device->enabled = query.value(3).toBool();
        // Going through toLongLong keeps the low 32 bits of a stored value that lies above the
        // signed 32-bit range.
        device->flags = quint32(query.value(4).toLongLong());
        device->uniqueNumber = quint16(query.value(5).toUInt());
        // A stored 0 gives an empty version; see intToVersion.
        device->version = intToVersion(query.value(6).toInt());
        // This is set after flags was overwritten from the row, so a reload never drops it.
        device->setFlag(UOO::FlagWaitFirst);
        device->powerOnSeen = (device->flags & UOO::FlagSeen) != 0;
    }
}

// The map is cleared first. A failed query therefore leaves no objects, and through smsRecipients
// no SMS recipients for any card.
void GuardController::initObjectsMap()
{
    {
        QMutexLocker locker(&tableMutex);
        objectsMap.clear();
    }
    QSqlQuery query(controller->resourceDb);
    if (!query.exec(QStringLiteral("SELECT card, name, objtype FROM objects"))) {
        qWarning().noquote() << "SQL error in initObjectsMap(): " + query.lastError().text();
        return;
    }
    QList<quint32> cards;
    while (query.next()) {
        ObjRec record;
        record.card = query.value(0).toUInt();
        record.name = query.value(1).toString();
        record.objtype = query.value(2).toInt();
        {
            // The lock is held per insert rather than across the query loop, so readers of
            // objectsMap wait only for single inserts, never for the database.
            QMutexLocker locker(&tableMutex);
            objectsMap.insert(record.card, record);
        }
        cards.append(record.card);
    }
    // Recipients are loaded once all objects are in the map, because reloadSmsRecipients returns
    // at once for a card the map lacks. A card listed twice is loaded twice.
    for (quint32 card : qAsConst(cards))
        reloadSmsRecipients(card);
}

// ---- Message intake ----

void GuardController::rcvDataFromDevices(QVector<UooMsgStruct> batch)
{
    // A kind 0 record is looked up under its code, any other kind under code plus subAddress; code
    // 64 with subAddress 3 reaches the device registered as 67. A record with no device is dropped
    // with a critical line, and the rest of the batch still goes on.
    for (const UooMsgStruct &message : qAsConst(batch)) {
        const quint32 lookup = message.kind == 0 ? message.code : message.code + message.subAddress;
        UOO *device = uooTable.value(lookup, nullptr);
        if (!device) {
            qCritical().noquote() << "Код УОО не найден в памяти ресурсов";
            continue;
        }
        device->parsOneMess(message);
    }
}

// ---- UooDataProvider ----

UOO_Checkable *GuardController::findUoo(quint32 code)
{
    // Returns null for an unregistered code. findUooCheckable and findUooOnKo go through here, so
    // they take the same lock.
    QMutexLocker locker(&tableMutex);
    return uooTable.value(code, nullptr);
}

UOO_Checkable *GuardController::findUooCheckable(quint32 code)
{
    return findUoo(code);
}

// Member n of a group sits at koCode + n, the same addressing rcvDataFromDevices uses.
UOO_Checkable *GuardController::findUooOnKo(quint32 koCode, quint32 n)
{
    return findUoo(koCode + n);
}

UOO_Checkable *GuardController::findUooByPlace(quint32 card, quint32 place)
{
    // Linear scan over all devices. Each device is read under its own lock, taken inside the table
    // mutex, which is the lock order kept everywhere in this class.
    QMutexLocker locker(&tableMutex);
    // Ties (never in consistent data) go to the lowest code.
    UOO *found = nullptr;
    for (auto it = uooTable.constBegin(); it != uooTable.constEnd(); ++it) {
        UOO *device = it.value();
        QMutexLocker deviceLocker(&device->lock);
        if (device->card == card && device->devicePlace == place
            && (!found || it.key() < found->deviceCode))
            found = device;
    }
    return found;
}

UooCheckResult GuardController::checkMessage(quint32 code, const UooMsgStruct &message,
                                             bool checkExchangeId)
{
    // The table mutex stays held through all the checks, with the device lock taken inside it. The
    // checks run in a fixed order, so a disabled device reports NotServiced even when its
    // identifier is also wrong.
    QMutexLocker locker(&tableMutex);
    UOO *device = uooTable.value(code, nullptr);
    if (!device)
        return UooCheckResult::Unregistered;
    QMutexLocker deviceLocker(&device->lock);
    if (!device->isEnabled())
        return UooCheckResult::NotServiced;
    // With checkExchangeId false, a message reaches isMessageAllowed whatever identifier it
    // carries.
    if (checkExchangeId && !device->checkExchangeId(message))
        return UooCheckResult::WrongExchangeId;
    if (!device->isMessageAllowed(message))
        return UooCheckResult::Refused;
    return UooCheckResult::Accepted;
}

void GuardController::sendProtoMessage(QString text)
{
    qDebug().noquote() << "Сообщение протокола: " + text;
    const qint64 nowMs = UOO::steadyNowMs();
    bool show = false;
    {
        // The stamp is read and updated under tableMutex, so two threads reporting at once show
        // one popup. After a popup at time t, a report at t+600 s shows none and one at t+901 s
        // shows the next; at exactly t+900 s none is shown, because the test is strictly greater.
        QMutexLocker locker(&tableMutex);
        if (UOO::msSince(lastProtoPopupMs, nowMs) > PopupIntervalMs) {
            lastProtoPopupMs = nowMs;
            show = true;
        }
    }
    if (show)
        emit showPopupWarning(tr("Обнаружены важные сообщения. Откройте системный журнал"));
}

// ---- Services for the device objects ----

UOO *GuardController::getHubUoo(quint32 code) const
{
    // Clearing the low five bits maps a member code to its group device's code, so 70 gives 64.
    // Members sit at the group code plus 1..31, and the result is null when no device is
    // registered there.
    return uooTable.value(code & ~quint32(31), nullptr);
}

bool GuardController::isKtcRestoreEnabled() const
{
    return controller->enablePanicRestore;
}

quint16 GuardController::disconnectInterval() const
{
    return controller->disconnectInterval;
}

quint16 GuardController::testMsgInterval() const
{
    return controller->testMsgInterval;
}

// ---- Journal ----

void GuardController::logEvent(quint32 card, quint8 place, quint16 code, const QByteArray &data,
                               const QString &remark)
{
    // Records are only queued here; the flush timer or stop sends them, so a record reaches the
    // journal up to one flush interval later. delayedLogMessages is used without a lock here and
    // in flushDelayedLogMsg, so calls belong to the thread that runs the flush timer.
    KelLogMessage record;
    record.card = card;
    record.uoo = place;
    record.time = kelUnixTime();
    record.message = code;
    record.mesdata = data;
    record.remark = remark;
    delayedLogMessages.append(record);
}

void GuardController::flushDelayedLogMsg()
{
    if (delayedLogMessages.isEmpty())
        return;
    // Without a journal writer the records are dropped, since the list is cleared either way. The
    // list travels by value, and AutoConnection queues the call when the writer lives in another
    // thread.
    if (journalWriter) {
        QMetaObject::invokeMethod(journalWriter, "putLogMessageList", Qt::AutoConnection,
                                  Q_ARG(QList<KelLogMessage>, delayedLogMessages));
    }
    delayedLogMessages.clear();
}

// ---- Device state persistence ----

void GuardController::saveUooState(UOO *device)
{
    // The snapshot is taken under the device lock, and that lock is released before the writer and
    // the Controller are called, so neither call runs inside a device lock.
    KelUooState state;
    {
        QMutexLocker locker(&device->lock);
        state.enabled = device->enabled;
        state.flags = device->flags;
        state.uniqueNumber = device->uniqueNumber;
        state.code = device->deviceCode;
        state.version = versionToInt(device->version);
    }
    if (stateWriter) {
        QMetaObject::invokeMethod(stateWriter, "saveUooState", Qt::AutoConnection,
                                  Q_ARG(KelUooState, state));
    }
    // A queued notification; it is skipped when the Controller has no notifyUooState(quint32).
    notifyController("notifyUooState(quint32)", state.code, 0, false);
}

void GuardController::updateUooState(QList<KelUooState> states)
{
    // Only savedFlags is taken from each stored state, and codes not in the table are ignored.
    for (const KelUooState &state : qAsConst(states)) {
        UOO *device = uooTable.value(state.code, nullptr);
        if (!device)
            continue;
        QMutexLocker locker(&device->lock);
        device->savedFlags = state.flags;
    }
}

qint32 GuardController::versionToInt(const QByteArray &version)
{
    // Packs three bytes little-endian, so bytes 1, 2, 3 give 0x030201 = 197121. Any other size
    // gives 0, which intToVersion turns back into an empty array.
    if (version.size() != 3)
        return 0;
    return qint32(quint8(version[0])) | (qint32(quint8(version[1])) << 8)
           | (qint32(quint8(version[2])) << 16);
}

QByteArray GuardController::intToVersion(qint32 value)
{
    // The inverse of versionToInt: 197121 gives bytes 1, 2, 3. Bits above the third byte are
    // dropped.
    if (value == 0)
        return QByteArray();
    QByteArray version(3, '\0');
    version[0] = char(value & 0xff);
    version[1] = char((value >> 8) & 0xff);
    version[2] = char((value >> 16) & 0xff);
    return version;
}

// Calls a notification of the Controller by name when it has one. Queued:
// the caller may hold a device lock, and the Controller may look devices up
// under the table mutex, which must never be taken inside a device lock.
void GuardController::notifyController(const char *method, quint32 code, quint32 card,
                                       bool withCard)
{
    // Looking the method up first turns a missing notification into a silent no-op. indexOfMethod
    // compares the signature literally, so callers must pass the normalized form, such as
    // "notifyUooRemoved(quint32,quint32)" without spaces.
    const QMetaObject *meta = controller->metaObject();
    if (meta->indexOfMethod(method) < 0)
        return;
    const QByteArray signature(method);
    // invokeMethod wants the bare name, so everything from the opening parenthesis on is cut:
    // "notifyUooState(quint32)" becomes "notifyUooState".
    const QByteArray name = signature.left(signature.indexOf('('));
    if (withCard) {
        QMetaObject::invokeMethod(controller, name.constData(), Qt::QueuedConnection,
                                  Q_ARG(quint32, code), Q_ARG(quint32, card));
    } else {
        QMetaObject::invokeMethod(controller, name.constData(), Qt::QueuedConnection,
                                  Q_ARG(quint32, code));
    }
}

// ---- SMS notifications ----

QString GuardController::smsText(int kind, quint32 card, const QString &name,
                                 const QVariant &argument)
{
    QString text;
    // Kinds 1 to 10 each pick a template; any other kind gives an empty string.
    switch (kind) {
    case 1: text = tr("Объект %1 \"%2\" взят на охрану оператором ПЦН"); break;
    case 2: text = tr("Объект %1 \"%2\" снят с охраны оператором ПЦН"); break;
    case 3: text = tr("Объект %1 \"%2\" взят на охрану с ПЦН"); break;
    case 4: text = tr("Объект %1 \"%2\" снят с охраны с ПЦН"); break;
    case 5: text = tr("Объект %1 \"%2\" взят на охрану (ключ %3)"); break;
    case 6: text = tr("Объект %1 \"%2\" снят с охраны (ключ %3)"); break;
    case 7: text = tr("ТРЕВОГА! Объект %1 \"%2\", зона %3"); break;
    case 8: text = tr("ТРЕВОГА! Объект %1 \"%2\", 2й рубеж (клавиатура)"); break;
    case 9: text = tr("ПОЖАР! Объект %1 \"%2\", зона %3"); break;
    case 10: text = tr("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект %1 \"%2\", зона %3"); break;
    default: return QString();
    }
    // One pass: a name holding "%1" or "%" must not take the argument's place.
    const QString number = QString::number(card);
    // Names longer than 16 characters are cut to their first 16.
    const QString shortName = name.left(16);
    // These kinds take a third argument, the integer value of `argument`; kinds 1 to 4 and 8 use
    // only the number and the name.
    if (kind == 5 || kind == 6 || kind == 7 || kind == 9 || kind == 10)
        text = text.arg(number, shortName, QString::number(argument.toInt()));
    else
        text = text.arg(number, shortName);
    // With an empty name, kinds 1 to 6 would show an empty quoted pair followed by a blank, and
    // that pair is removed: kind 1 for card 12 reads "Объект 12 взят на охрану оператором ПЦН". In
    // kinds 7 to 10 the pair is followed by a comma, so it stays.
    if (name.isEmpty())
        text.remove(QStringLiteral("\"\" "));
    return text;
}

void GuardController::notifySms(UOO *device, int kind, const QVariant &argument)
{
    // Nothing is built or sent while the Controller's switch is off.
    if (!controller->enableSmsNotifications)
        return;
    const quint32 card = device->card;
    // objectsMap is read here without tableMutex. An unknown card gives an empty name and no
    // recipients.
    const QString text = smsText(kind, card, objectsMap.value(card).name, argument);
    const QStringList numbers = smsRecipients(card, kind);
    for (const QString &number : numbers)
        emit sendNewSms(text, number, QStringLiteral("UTF-8"));
}

QStringList GuardController::smsRecipients(quint32 card, int kind) const
{
    // The array is indexed by kind: kinds 1 to 6 select recipients with bit 0x1, kinds 7 and 8 bit
    // 0x2, kind 9 bit 0x4 and kind 10 bit 0x8. Entry 0 is never used, because kind 0 is rejected
    // below.
    static const quint32 masks[11] = {0, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x2, 0x2, 0x4, 0x8};
    QStringList numbers;
    if (kind < 1 || kind > 10)
        return numbers;
    const auto it = objectsMap.constFind(card);
    if (it == objectsMap.constEnd())
        return numbers;
    for (const SmsRecipient &recipient : it->smsRecipients) {
        // A recipient with several bits set gets every matching kind; flags 0x5 receive kinds 1 to
        // 6 and kind 9.
        if (recipient.flags & masks[kind])
            numbers.append(recipient.number);
    }
    return numbers;
}

QString GuardController::smsNumber(const QString &stored)
{
    // The SMS service takes digits with an optional leading plus; the
    // blanks, dashes and parentheses people write numbers with are dropped.
    static const QRegularExpression separators(QStringLiteral("[\\s()-]"));
    static const QRegularExpression validNumber(QStringLiteral("^\\+?[0-9]{1,20}$"));
    QString number = stored;
    number.remove(separators);
    // "+1 (23) 4-5" becomes "+12345". A number with letters, with a plus that is not leading, or
    // with more than 20 digits gives an empty string, which reloadSmsRecipients treats as invalid.
    return validNumber.match(number).hasMatch() ? number : QString();
}

void GuardController::reloadSmsRecipients(quint32 card)
{
    // Unknown cards are skipped, so recipients exist only for objects that initObjectsMap has
    // loaded.
    if (!objectsMap.contains(card))
        return;
    {
        QMutexLocker locker(&tableMutex);
        // The old recipients are cleared before the query, so a failed query leaves the object
        // with none rather than with the old list.
        objectsMap[card].smsRecipients.clear();
    }
    QSqlQuery query(controller->resourceDb);
    query.prepare(QStringLiteral("SELECT fio, number, flags FROM sms WHERE card = ?"));
    query.addBindValue(card);
    if (!query.exec())
        return;
    // The new list is built without the lock and put in place in one step, so a reader under
    // tableMutex sees either an empty list or the full new one.
    QList<SmsRecipient> recipients;
    while (query.next()) {
        SmsRecipient recipient;
        recipient.fio = query.value(0).toString();
        const QString stored = query.value(1).toString();
        recipient.number = smsNumber(stored);
        recipient.flags = quint32(query.value(2).toLongLong());
        if (recipient.number.isEmpty()) {
            qWarning().noquote() << QStringLiteral("Неверный номер SMS получателя объекта %1: %2")
                                        .arg(card)
                                        .arg(stored);
            continue;
        }
        recipients.append(recipient);
    }
    QMutexLocker locker(&tableMutex);
    const auto it = objectsMap.find(card);
    if (it != objectsMap.end())
        it->smsRecipients = recipients;
}

// ---- Key caches ----

void GuardController::loadKeyCaches()
{
    // All four caches are cleared first, so a failed query leaves no keys at all, and findKey then
    // returns 1 for every key.
    keysById.clear();
    subscriberKeyIds.clear();
    groupKeyIds.clear();
    staffKeyIds.clear();
    QSqlQuery query(controller->resourceDb);
    if (!query.exec(QStringLiteral("SELECT id, card, uoo, key, uid, groupid FROM keys")))
        return;
    while (query.next()) {
        KeyRec key;
        key.id = query.value(0).toInt();
        key.card = query.value(1).toUInt();
        key.map = query.value(2).toByteArray();
        key.serial = query.value(3).toULongLong();
        key.uid = query.value(4).toInt();
        key.groupid = query.value(5).toInt();
        // Keys outside groups 10 and 20 need a 100-byte place map. Keys without one are still
        // cached and indexed, and the size check in findKey keeps them from matching.
        if (key.groupid != 10 && key.groupid != 20 && key.map.size() != 100) {
            qWarning().noquote()
                << QStringLiteral("Ключ %1 объекта %2: карта мест из %3 байт, ключ не действует")
                       .arg(key.id)
                       .arg(key.card)
                       .arg(key.map.size());
        }
        keysById.insert(key.id, key);
        indexKey(key);
    }
}

void GuardController::indexKey(const KeyRec &key)
{
    // The caches for groups 10 and 20 hold one id per serial, so a later key with the same serial
    // replaces the earlier one there. Subscriber serials keep every id in a list.
    if (key.groupid == 10)
        groupKeyIds.insert(key.serial, key.id);
    else if (key.groupid == 20)
        staffKeyIds.insert(key.serial, key.id);
    else
        subscriberKeyIds[key.serial].append(key.id);
}

void GuardController::unindexSubscriberKey(quint64 serial, int id)
{
    // Removes one id, and the whole serial entry once no ids remain, so the lookup in findKey
    // fails for a serial that has no keys left.
    const auto it = subscriberKeyIds.find(serial);
    if (it == subscriberKeyIds.end())
        return;
    it->removeAll(id);
    if (it->isEmpty())
        subscriberKeyIds.erase(it);
}

int GuardController::findKey(UOO *device, QByteArray &key, int &user)
{
    // Every key from the device whose code equals the Controller's keyUooCode is passed
    // synchronously to newKeyFromUooReceived, before any matching and whatever its outcome.
    if (device->deviceCode == controller->keyUooCode) {
        QMetaObject::invokeMethod(controller, "newKeyFromUooReceived", Qt::DirectConnection,
                                  Q_ARG(QByteArray, key));
    }
    // The identity is the first six bytes; a shorter key cannot match.
    if (key.size() < 6)
        return 1;
    // The serial is the first six bytes read little-endian, so bytes 01 02 03 04 05 06 give
    // 0x060504030201; bytes after the sixth are ignored.
    quint64 serial = 0;
    for (int i = 0; i < 6; ++i)
        serial |= quint64(quint8(key[i])) << (8 * i);

    // Subscriber keys are tried first, then group 10, then group 20. A serial known as a
    // subscriber key returns 1 when no record matches this device, and the other two caches are
    // not tried. `user` is written only when the result is 2, 3 or 4.
    const auto subscribers = subscriberKeyIds.constFind(serial);
    if (subscribers != subscriberKeyIds.constEnd()) {
        const int place = device->devicePlace;
        for (int id : *subscribers) {
            const KeyRec record = keysById.value(id);
            // A record matches only for the device's own card and when its place map holds 'E' at
            // the device's place; a device at place 5 needs map[5] == 'E'.
            if (record.card == device->card && record.map.size() == 100 && place < 100
                && record.map.at(place) == 'E') {
                user = record.uid;
                return 2;
            }
        }
        return 1;
    }
    const auto group = groupKeyIds.constFind(serial);
    if (group != groupKeyIds.constEnd()) {
        user = keysById.value(*group).uid;
        return 3;
    }
    const auto staff = staffKeyIds.constFind(serial);
    if (staff != staffKeyIds.constEnd()) {
        user = keysById.value(*staff).uid;
        return 4;
    }
    return 1;
}

void GuardController::addNewKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key,
                                    QByteArray map, quint8 groupid)
{
    // Builds the record from the arguments and stores and indexes it by group, as loadKeyCaches
    // does for database rows.
    KeyRec record;
    record.id = id;
    record.card = card;
    record.uid = int(uid);
    record.serial = key;
    record.map = map;
    record.groupid = groupid;
    keysById.insert(id, record);
    indexKey(record);
}

void GuardController::updateKeyUser(qint32 id, quint32 card, quint32 uid, qulonglong key,
                                    QByteArray map, quint8 groupid)
{
    const auto it = keysById.find(id);
    // An unknown id falls back to adding the key.
    if (it == keysById.end()) {
        addNewKeyUser(id, card, uid, key, map, groupid);
        return;
    }
    // Only subscriber keys are edited in place, so only their index follows.
    if (it->serial != key) {
        // The id moves from the old serial's list to the new serial's list, with no duplicate. The
        // caches for groups 10 and 20 are left as they are.
        unindexSubscriberKey(it->serial, id);
        QList<int> &ids = subscriberKeyIds[key];
        if (!ids.contains(id))
            ids.append(id);
    }
    it->card = card;
    it->uid = int(uid);
    it->serial = key;
    it->map = map;
    it->groupid = groupid;
}

void GuardController::updateKeyMap(qint32 id, QByteArray map)
{
    const auto it = keysById.find(id);
    if (it != keysById.end())
        it->map = map;
}

void GuardController::removeKeyUser(qint32 id)
{
    const auto it = keysById.find(id);
    if (it == keysById.end())
        return;
    // For groups 20 and 10, the serial entry is removed only while it still holds this id.
    // Removing a key that a later key replaced under the same serial leaves the later key in
    // place.
    if (it->groupid == 20) {
        if (staffKeyIds.value(it->serial, -1) == id)
            staffKeyIds.remove(it->serial);
    } else if (it->groupid == 10) {
        if (groupKeyIds.value(it->serial, -1) == id)
            groupKeyIds.remove(it->serial);
    } else {
        unindexSubscriberKey(it->serial, id);
    }
    keysById.erase(it);
}

// The staff keys stay with their pseudo object number whatever object
// carries it, as their rows do.
void GuardController::updateKeysCard(quint32 oldCard, quint32 newCard)
{
    for (auto it = keysById.begin(); it != keysById.end(); ++it) {
        if (it->card == oldCard && !StaffKeys::isStaffGroup(it->groupid))
            it->card = newCard;
    }
}

void GuardController::removeObject(quint32 card)
{
    // Keys are gathered first and removed in a second loop, so keysById does not change during its
    // own iteration. Keys whose group StaffKeys::isStaffGroup accepts stay.
    QList<KeyRec> keys;
    for (const KeyRec &record : qAsConst(keysById)) {
        if (record.card == card && !StaffKeys::isStaffGroup(record.groupid))
            keys.append(record);
    }
    for (const KeyRec &record : qAsConst(keys)) {
        keysById.remove(record.id);
        unindexSubscriberKey(record.serial, record.id);
    }
}

// ---- Devices and group devices ----

bool GuardController::insertUooRow(quint32 code, quint32 card, quint32 place, bool enabled,
                                   quint32 flags, QString *error)
{
    QSqlQuery query(controller->resourceDb);
    query.prepare(QStringLiteral(
        "INSERT INTO uoo (code, card, place, enabled, flags, unique_num) "
        "VALUES (:code, :card, :place, :enabled, :flags, :unum)"));
    query.bindValue(QStringLiteral(":code"), code);
    query.bindValue(QStringLiteral(":card"), card);
    query.bindValue(QStringLiteral(":place"), place);
    // enabled is bound as the text true or false, and unique_num as 0. On failure the database
    // error text is written to *error, so `error` must not be null.
    query.bindValue(QStringLiteral(":enabled"), enabled ? QStringLiteral("true") : QStringLiteral("false"));
    query.bindValue(QStringLiteral(":flags"), flags);
    query.bindValue(QStringLiteral(":unum"), 0);
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

UOO *GuardController::createUoo(quint32 code, quint32 card, quint32 place)
{
    // Sets only the identity fields and kind; everything else keeps the values UOO's constructor
    // gives.
    UOO *device = new UOO(this);
    device->deviceCode = code;
    device->card = card;
    device->devicePlace = quint8(place);
    device->kind = isHubCode(code) ? 2 : 0;
    return device;
}

void GuardController::addNewUoo(quint32 code, quint32 card, quint32 place)
{
    // The database row is written first, and the device enters the table only when the insert
    // succeeded, so a failed insert leaves the table unchanged. A new device starts disabled, with
    // flags 0.
    if (uooTable.contains(code)) {
        qWarning().noquote() << "Запрос на создание существующего УОО с кодом " + QString::number(code);
        return;
    }
    QString error;
    if (!insertUooRow(code, card, place, false, 0, &error)) {
        qWarning().noquote() << "SQL error in addNewUoo: " + error;
        return;
    }
    UOO *device = createUoo(code, card, place);
    QMutexLocker locker(&tableMutex);
    uooTable.insert(code, device);
}

bool GuardController::addNewUooLoaded(quint32 code, quint32 card, quint32 place, bool armed)
{
    // Codes above MaxUooCode, or codes already present, give false before any database access.
    if (code > MaxUooCode || uooTable.contains(code))
        return false;
    // The device starts enabled, seen and waiting for its first message, and armed when asked; the
    // same flags go to the row and to the object.
    const quint32 flags = UOO::FlagSeen | UOO::FlagWaitFirst | (armed ? UOO::FlagArmed : 0u);
    QString error;
    if (!insertUooRow(code, card, place, true, flags, &error))
        return false;
    UOO *device = createUoo(code, card, place);
    device->enabled = true;
    device->flags = flags;
    QMutexLocker locker(&tableMutex);
    uooTable.insert(code, device);
    return true;
}

void GuardController::setUooEnabled(quint32 code, quint32 card, quint32 place, bool enabled)
{
    // An unknown code is first registered as a disabled device and then set below. When its insert
    // fails, the table still lacks the code and the call ends with a warning.
    if (!uooTable.contains(code)) {
        addNewUoo(code, card, place);
        if (!uooTable.contains(code)) {
            qWarning().noquote() << "ERROR: Ошибка добавления нового УОО с кодом " + QString::number(code);
            return;
        }
    }
    UOO *device = uooTable.value(code);
    device->setEnabled(enabled);
    // saveUooState persists the new state and notifies the Controller before the signal goes out.
    saveUooState(device);
    emit uooEnableTriggered(code);
}

void GuardController::removeUoo(quint32 code)
{
    UOO *device = uooTable.value(code, nullptr);
    if (!device) {
        qWarning().noquote() << "Запрос на удаление несуществующего УОО с кодом " + QString::number(code);
        return;
    }
    QSqlQuery query(controller->resourceDb);
    query.prepare(QStringLiteral("DELETE FROM uoo WHERE code=:code"));
    query.bindValue(QStringLiteral(":code"), code);
    // A failed DELETE is only logged; the device is still taken out of the table.
    if (!query.exec()) {
        qWarning().noquote() << "SQL Error при удалении УОО - Code: " + QString::number(code)
                                    + " error: " + query.lastError().text();
    }
    {
        QMutexLocker locker(&tableMutex);
        uooTable.remove(code);
    }
    // card and place are read after the device left the table. The object stays alive until the
    // event loop processes deleteLater.
    const quint32 card = device->card;
    const quint32 place = device->devicePlace;
    emit uooRemoved(code, card, place);
    notifyController("notifyUooRemoved(quint32,quint32)", code, card, true);
    // Other threads reach devices only under the table mutex, so none can
    // still hold this one; the deferred deletion spares the GUI thread's own
    // callers up the stack.
    device->deleteLater();
}

void GuardController::updateUooCard(quint32 oldCard, quint32 newCard)
{
    for (UOO *device : qAsConst(uooTable)) {
        // Each device's card is changed under its own lock. The table mutex is not taken, since
        // the table itself does not change.
        QMutexLocker locker(&device->lock);
        if (device->card == oldCard)
            device->card = newCard;
    }
}

bool GuardController::isUooCodeFree(quint32 code) const
{
    return !uooTable.contains(code);
}

bool GuardController::isPanelObject(quint32 card)
{
    // Reads objtype under tableMutex; an unknown card gives a default-constructed ObjRec.
    QMutexLocker locker(&tableMutex);
    return objectsMap.value(card).objtype == 1;
}

quint32 GuardController::hubSubDeviceMask(quint32 hubCode) const
{
    if (!isHubCode(hubCode))
        return 0;
    // Bit 0 is always set. Bit i is set for an enabled member at hubCode + i, so enabled members
    // at +1 and +3 give 0b1011 = 11. A code rejected by isHubCode gives 0.
    quint32 mask = 1;
    for (quint32 i = 1; i <= 31; ++i) {
        UOO *member = uooTable.value(hubCode + i, nullptr);
        if (member && member->enabled)
            mask |= 1u << i;
    }
    return mask;
}

void GuardController::syncHubSubDevices(quint32 hubCode)
{
    if (!isHubCode(hubCode))
        return;
    // Enabled members become kind 1, which outgoingPass serves through the group device's batch;
    // disabled members keep their kind.
    for (quint32 i = 1; i <= 31; ++i) {
        UOO *member = uooTable.value(hubCode + i, nullptr);
        if (!member)
            continue;
        QMutexLocker locker(&member->lock);
        if (member->enabled)
            member->kind = 1;
    }
}

void GuardController::resetHubSubDeviceIds(UOO *hub)
{
    const quint32 hubCode = hub->deviceCode;
    if (!isHubCode(hubCode))
        return;
    // Copies the group device's current and previous four-byte exchange identifiers to each
    // enabled member, so the members' identifiers equal the group device's.
    for (quint32 i = 1; i <= 31; ++i) {
        UOO *member = uooTable.value(hubCode + i, nullptr);
        if (!member)
            continue;
        QMutexLocker locker(&member->lock);
        if (!member->enabled)
            continue;
        std::memcpy(member->exchangeId, hub->exchangeId, 4);
        std::memcpy(member->previousExchangeId, hub->previousExchangeId, 4);
    }
}

void GuardController::updateHubSubDevices(quint32 hubCode, const quint8 *report, int reportLength)
{
    // A null report sets the link level of every enabled member to 0, which makes outgoingPass
    // skip kind 1 members.
    if (!report) {
        for (quint32 i = 1; i <= 31; ++i) {
            UOO *member = uooTable.value(hubCode + i, nullptr);
            if (member && member->enabled)
                member->setLinkLevel(0);
        }
        return;
    }
    // Mask and up to 31 level bytes.
    const int length = reportLength < 0 ? 4 + 31 : reportLength;
    if (length < 4)
        return;
    // The mask is little-endian. Each set bit i with a member at hubCode + i takes the next level
    // byte in order, and set bits with no registered member use no byte: with mask bits 1 and 5
    // set, member +1 gets byte 4 and member +5 gets byte 5.
    const quint32 mask = quint32(report[0]) | (quint32(report[1]) << 8)
                         | (quint32(report[2]) << 16) | (quint32(report[3]) << 24);
    UOO *hub = uooTable.value(hubCode, nullptr);
    int next = 4;
    for (quint32 i = 1; i <= 31; ++i) {
        UOO *member = uooTable.value(hubCode + i, nullptr);
        if (!member || !(mask & (1u << i)))
            continue;
        // A report that ends early leaves the remaining members unchanged.
        if (next >= length)
            break;
        const quint8 value = report[next++];
        QMutexLocker locker(&member->lock);
        // A member whose level was 0 or unknown and now gets a non-zero value takes the group
        // device's address and port, and setPending(10) is called on it.
        if (member->level <= 0 && value != 0) {
            if (hub) {
                member->ipv4 = hub->ipv4;
                member->udpPort = hub->udpPort;
            }
            member->setPending(10);
        }
        member->setLinkLevel(value);
    }
}

// ---- Statistics ----

void GuardController::updateStatistics(GuardLayerStatistics statistics)
{
    layerStatistics = statistics;
}

void GuardController::updateObjectStateMap(QString name, ObjStateMap set)
{
    // Names are compared with the fixed set names; an unknown name changes nothing.
    if (name == QLatin1String("objectsInAlarm"))
        objectsInAlarm = set;
    else if (name == QLatin1String("objectsOnGuard"))
        objectsOnGuard = set;
    else if (name == QLatin1String("objectsWithDisconnects"))
        objectsWithDisconnects = set;
    else if (name == QLatin1String("objectsWithPowerProblems"))
        objectsWithPowerProblems = set;
    else if (name == QLatin1String("objectsWithBatteryProblems"))
        objectsWithBatteryProblems = set;
    else if (name == QLatin1String("objectsWithMaintenanceModeDevices"))
        objectsWithMaintenanceModeDevices = set;
}

// ---- Outgoing traffic ----

bool GuardController::isServerValid() const
{
    // Without a probe the server counts as invalid, so outgoingPass sends nothing until
    // setServerValidProbe is called.
    return serverValidProbe ? serverValidProbe() : false;
}

void GuardController::setServerValidProbe(std::function<bool()> probe)
{
    serverValidProbe = std::move(probe);
}

void GuardController::checkOutgoingMessages()
{
    // Any exception from the pass ends the program through qFatal, which the message handler
    // writes before it aborts, instead of letting the exception escape into the event loop.
    try {
        outgoingPass();
    } catch (const std::exception &e) {
        qFatal("(!) EXCEPTION IN void GuardController::checkOutgoingMessages(): %s", e.what());
    } catch (...) {
        qFatal("(!) EXCEPTION IN void GuardController::checkOutgoingMessages()");
    }
}

void GuardController::outgoingPass()
{
    if (!isServerValid())
        return;
    const qint64 nowMs = UOO::steadyNowMs();

    // A control object test goes out when tests are switched on, an object number is set and more
    // than controlObjectTestInterval seconds have passed since the last one. With an interval of
    // 60 and the last test at 0 ms, it goes at the first pass after 60000 ms.
    if (controller->sendControlObjTests && controller->controlObjectNumber != 0
        && UOO::msSince(lastControlObjTestMs, nowMs)
               > qint64(controller->controlObjectTestInterval) * 1000) {
        lastControlObjTestMs = nowMs;
        sendControlObjectTest();
    }

    // The walk is over a copy: tests and sends may change the table.
    const QHash<quint32, UOO *> table = uooTable;
    directBatch.clear();
    for (UOO *device : table) {
        // A device with no known address (ipv4 0) is skipped entirely, including its auto test.
        if (device->ipv4 == 0)
            continue;
        // Auto tests follow testMsgInterval seconds per device, and the device is stamped after
        // sendAutoTest returns.
        if (controller->sendAutoTest
            && UOO::msSince(device->lastAutoTestMs, nowMs)
                   > qint64(controller->testMsgInterval) * 1000) {
            sendAutoTest(device);
            device->lastAutoTestMs = nowMs;
        }
        // takeNextOutgoing is called once per pass for a kind 0 device, into the shared direct
        // batch; receiverCounter grows when the call returns true.
        if (device->kind == 0) {
            if (device->takeNextOutgoing(&directBatch))
                ++device->receiverCounter;
        } else if (device->kind == 2) {
            // The group device itself and the members from hubCode to hubCode + 31 are gathered
            // into one batch. Kind 0 entries in that range are skipped, because they are served as
            // direct devices.
            hubBatch.clear();
            const quint32 hubCode = device->deviceCode;
            for (quint32 code = hubCode; code <= hubCode + 31; ++code) {
                UOO *member = uooTable.value(code, nullptr);
                if (!member || member->ipv4 == 0 || member->kind == 0)
                    continue;
                // A member whose group device reported it gone waits; an
                // unknown level (-1) is served.
                if (member->kind == 1 && member->level == 0)
                    continue;
                // Each call takes one reply or one command; a command
                // in flight stops the run, so the loop ends.
                for (int i = 0; i < MaxRecordsPerDevice && member->takeNextOutgoing(&hubBatch); ++i) {
                }
            }
            // Each group device's batch is emitted at once, with 2 as the second argument; direct
            // records wait until the walk ends and go out as one batch with 1.
            if (!hubBatch.isEmpty()) {
                ++device->receiverCounter;
                emit sendUooMessages(hubBatch, 2);
            }
        }
    }
    if (!directBatch.isEmpty())
        emit sendUooMessages(directBatch, 1);
}

// ---- Lifecycle ----

void GuardController::start()
{
    qDebug().noquote() << "Запуск задач контроллера ресурсов УОО...";
    // The timers already run from the constructor; start only adds the periodic worker.
    startPeriodicWorker();
}

void GuardController::stop()
{
    // Records held back so far go to the journal writer while it still runs:
    // the Controller stops its writers right after this.
    flushDelayedLogMsg();
    // Without a worker thread stop returns after the flush, so a second call only flushes.
    if (!workerThread)
        return;
    qDebug().noquote() << "Остановка задач контроллера ресурсов УОО...";
    // quit followed by wait blocks until the worker's event loop has ended. Then the thread is
    // deleted and periodicWorker is cleared without being deleted here.
    workerThread->quit();
    workerThread->wait();
    delete workerThread;
    workerThread = nullptr;
    periodicWorker = nullptr;
}
