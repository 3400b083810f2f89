// Device messages through the guard layer: each row starts from a device in
// a given state, delivers messages through GuardController::rcvDataFromDevices
// and compares the device's flags and queues, the journal records as stored by
// the journal writer in its database, the station lines and the SMS texts that
// result. Every test runs once with the ContactID encoder and once with a
// Surgard encoder; station lines are compared as exact bytes.

#include <QtTest>

#include <QHostAddress>
#include <QSignalSpy>

#include <memory>

#include "guardtestbed.h"
#include "stationeventrecorder.h"

namespace {

// Builds a fresh GuardTestBed for every row of every test, seeds its database with one object, one
// SMS contact, three keys and three devices, and then drives the guard controller with messages
// written as short key=value specs. The helpers form one path: applySettings and applyState set
// controller switches and device fields, message and deliver turn a spec into UooMsgStruct
// batches, and journal, stationLines and smsTexts read back only what appeared since the last
// clearOutputs. Any set-up that itself produces output must be followed by clearOutputs, because
// the checks look only past journalMark and at queues it emptied. The constants below feed both
// the seeding in init and the expected strings, and T0 is the Unix time the bed's clock must
// report when init runs.
const quint32 T0 = 1700000000;
// Device most tests drive; message() gives it kind 0 unless the spec says kind=, and deliver() and
// message() address it when no code is passed.
const quint32 DirectCode = 1001;
// Code of the group device; message() gives kind 2 only when the code equals HubCode, and HubCode
// + 1 is seeded as its member at place 11 with kind 1.
const quint32 HubCode = 32000;
// Object number of all three devices; it shows as the account field 0007 in ContactID lines and
// 000007 in Surgard lines, and every journal row must carry it as card.
const quint32 Card = 7;
// Place of DirectCode; the expected station lines carry it as the group field "03", while events
// attributed to the member carry its place 11 instead.
const quint8 Place = 3;

// Returns the address in host byte order as QHostAddress gives it, so it can be compared directly
// with the ipv4 fields; text that is not an IPv4 address yields 0.
quint32 ipOf(const QString &text)
{
    return QHostAddress(text).toIPv4Address();
}

// Fills exactly four identifier bytes from hex text: shorter input is padded with zeros and longer
// input is cut, so "0102" gives 01 02 00 00 and "0a0b0c0d0e" gives 0a 0b 0c 0d.
void setId(quint8 *id, const QString &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    for (int i = 0; i < 4; ++i)
        id[i] = i < bytes.size() ? quint8(bytes[i]) : 0;
}

// Renders the indices of set bits in ascending order, comma separated, which is the format of the
// "pending" columns; bits 2, 10 and 31 give "2,10,31" and an empty or all-clear array gives "".
QString commandList(const QBitArray &bits)
{
    QStringList out;
    for (int i = 0; i < bits.size(); ++i) {
        if (bits.testBit(i))
            out << QString::number(i);
    }
    return out.join(QLatin1Char(','));
}

// Clears every bit before setting the listed ones, keeping the array size, so "pending=" in a
// state string empties the queue and "5,9" leaves exactly bits 5 and 9 set.
void setCommands(QBitArray *bits, const QString &list)
{
    bits->fill(false);
    for (const QString &n : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        bits->setBit(n.toInt());
}

} // namespace

// Qt Test object whose test functions each run once per global row of initTestCase_data, with init
// building a new bed before every row and cleanup tearing it down afterwards; the private helpers
// parse the spec strings the rows are written in and collect the outputs they compare.
class TestUooMessages : public QObject
{
    Q_OBJECT

private slots:
    // Runs once for the whole process, before the first bed exists, unlike init which runs for
    // every row.
    void initTestCase();
    void initTestCase_data();
    void init();
    void cleanup();

    void messages_data();
    void messages();
    void wrongExchangeIdKeepsOnlyTheReceiveStamp();
    void registrationWithForeignIdFromMemberKeepsId();
    void memberTakesLinkFromItsGroupDevice();
    void pollEchoOfGroupDeviceUpdatesMembers();
    void firstMessageOfGroupDeviceAsksForMemberMap();
    void twelveSecondRule_data();
    void twelveSecondRule();
    void keyDisarmDuringAlarmIsJournalledAsKeyDisarm();
    void subscriberKeyIgnoredWhileDisarmAwaited();
    void everyPanicReportStampsPanicTime();
    void disarmKeepsPanicWhileRestoreIsOn();
    void entryDelayExpiryRaisesDelayedAlarm();
    void unknownExtendedSubTypeOnlyLogs();
    void sequentialAlarmFilter_data();
    void sequentialAlarmFilter();
    void radioSensorEvents_data();
    void radioSensorEvents();
    void onlyFirstAlarmRaisesSms();
    void refusedEventIsDroppedOthersStillQueued();
    void disconnectRestoreOnlyAfterSentLoss();
    void testsNeedConnectedStation();
    void panicRestoreAndPanelEvents();
    void typesAbove127AreDropped();
    void repliesOfAFastDeviceStayBounded();
    void keyTouchAnswers_data();
    void keyTouchAnswers();

private:
    // Looks the device up through the guard, so it is valid only between init and cleanup while
    // guard points into the live bed.
    UOO *device(quint32 code) const { return guard->uoo(code); }
    void applySettings(const QString &settings);
    void applyState(UOO *uoo, const QString &state);
    // Builds one message as seen by the guard; the defaults match the address and identifier init
    // gave every device, so a spec need only name what differs.
    UooMsgStruct message(const QString &spec, quint32 code = DirectCode) const;
    // Each spec between semicolons becomes its own rcvDataFromDevices call, so the guard handles
    // the messages in the order written and finishes one before the next arrives.
    void deliver(const QString &messages, quint32 code = DirectCode);
    // Not const because it reads the journal back from the bed on every call; it may be called
    // several times per test and always starts at journalMark.
    QString journal();
    // Compares as exact bytes: control characters such as the leading newline, the carriage return
    // and the 0x14 terminator are part of each line.
    QString stationLines() const;
    // The expected lines of the format under test.
    QString inFormat(const QString &contactId, const QString &surgard) const;
    // Puts a recorder that refuses `codes` in front of the current encoder.
    StationEventRecorder *refuseCodes(const QSet<quint16> &codes);
    // Only the text argument of each sendNewSms emission is returned; tests that need the number
    // or encoding read the spy directly.
    QString smsTexts() const;
    // Marks rather than deletes journal rows and leaves pending and awaiting commands as they are,
    // so tests that need those empty reset them with applyState.
    void clearOutputs();

    // Wall-clock time; stepUnixTime moves it without moving the monotonic clock, which is how the
    // rows show that timing rules follow nowMs and not this value.
    quint32 now() const { return bed->clock.unixTime(); }
    // Monotonic time in milliseconds; device stamps such as lastDisarmMs, lastRxMs, lastPanicMs
    // and seqAlarmMs are compared against it.
    qint64 nowMs() const { return bed->clock.monotonicMs(); }

    // Owns the database, journal writer, clock and controller; replaced in init and destroyed in
    // cleanup, so no row sees another row's devices or journal.
    std::unique_ptr<GuardTestBed> bed;
    // Raw pointers into the bed, valid only while bed holds it; cleanup clears them before the bed
    // is destroyed.
    Controller *controller = nullptr;
    GuardController *guard = nullptr;
    // Chooses which of the two expected columns inFormat returns; set from the same global row
    // that picks the encoder.
    bool usesContactId = true;
    int journalMark = 0;   // journal rows stored before the outputs were cleared
    // Watches GuardController::sendNewSms; argument 0 is the text, 1 the phone number and 2 the
    // encoding, as onlyFirstAlarmRaisesSms checks.
    std::unique_ptr<QSignalSpy> smsSpy;
};

void TestUooMessages::initTestCase()
{
    registerProtocolTypes();
}

// PCNProtocol values: 1 selects type 4 (Ademco 685 ContactID), 2 type 5
// (Surgard 6, a longer account than ContactID's).
void TestUooMessages::initTestCase_data()
{
    QTest::addColumn<int>("pcnProtocol");
    // The value goes to controller->pcnProtocolType, and the encoder in use is the map entry at
    // that value plus 3, the same sum refuseCodes computes.
    QTest::newRow("ContactID") << 1;
    QTest::newRow("Surgard 6") << 2;
}

void TestUooMessages::init()
{
    // Global data is fetched here, so the encoder is chosen before any row-specific data is
    // applied.
    QFETCH_GLOBAL(int, pcnProtocol);
    bed.reset(new GuardTestBed);
    // The checks below fail the row early if the database or the journal database cannot be used,
    // before anything is seeded.
    QVERIFY(bed->db.isValid());
    QVERIFY(bed->useJournalDatabase());
    // Every journal row is later compared with now(), and rows written without moving the clock
    // must carry exactly this start time.
    QCOMPARE(bed->clock.unixTime(), T0);
    // The object name appears quoted in every expected SMS text, and object number 7 is the Card
    // all three devices belong to.
    QVERIFY(bed->db.addObject(Card, QStringLiteral("Склад")));
    // This phone number is the one the SMS spy must report; the last argument is passed as is.
    QVERIFY(bed->db.addSms(Card, QStringLiteral("Иванов"), QStringLiteral("+79990000001"), 15));
    // A subscriber allowed at place 3 of object 7, a response-group key and a
    // technician key.
    QVERIFY(bed->db.addKey(Card, ResourceFixture::placeMap({Place}), Q_UINT64_C(0x665544332211), 5, 0) > 0);
    // Delivered as data=ffeeddccbbaa, this key is the one the rows expect journalled as "ГБР-12",
    // with 12 also ending up in the station zone field C012.
    QVERIFY(bed->db.addKey(65536, QByteArray(), Q_UINT64_C(0xAABBCCDDEEFF), 12, 10) > 0);
    // Delivered as data=010203040506, this key is journalled as "Техник-4", and its number 4 fills
    // the zone field C004 when the configured code is sent.
    QVERIFY(bed->db.addKey(65536, QByteArray(), Q_UINT64_C(0x060504030201), 4, 20) > 0);
    // DirectCode sits at Place; the last two arguments are the same for all three devices.
    QVERIFY(bed->db.addUoo(DirectCode, Card, Place, true, 0x100));
    // The group device is at place 10 and its member at 11, so a station line with group 11 shows
    // that an event was attributed to the member rather than to the group device.
    QVERIFY(bed->db.addUoo(HubCode, Card, 10, true, 0x100));
    QVERIFY(bed->db.addUoo(HubCode + 1, Card, 11, true, 0x100));
    // Loads the seeded devices into the guard; device() lookups work only after this.
    bed->load();

    controller = bed->controller.get();
    guard = bed->guard;
    // Rows that must not raise SMS turn it off again with the sms=0 setting.
    controller->enableSmsNotifications = true;
    // All five station encoders, as the controller holds them; the setting
    // picks one.
    for (int type = 3; type <= 7; ++type)
        controller->protocols.insert(type, createProtocol(type, controller));
    controller->pcnProtocolType = quint8(pcnProtocol);
    usesContactId = pcnProtocol == 1;
    // A new spy is made for every row, since the old one went with the previous bed's guard.
    smsSpy.reset(new QSignalSpy(guard, &GuardController::sendNewSms));

    // A device in steady operation: seen, link up, version known.
    for (quint32 code : {DirectCode, HubCode, HubCode + 1})
        applyState(device(code), QStringLiteral("flags=0x180 versionReceived=1 powerOnSeen=1 "
                                                "ip=10.0.0.5 port=5000 id=01020304 level=80"));
    // Marks HubCode + 1 as a member; message() addresses it only through HubCode with kind=1 and
    // an addr.
    device(HubCode + 1)->kind = 1;
    // Moves journalMark past anything the set-up produced and empties the queues, so each row's
    // checks start from nothing.
    clearOutputs();
}

// Tears down in reverse order: the spy goes first because it watches the guard, then the raw
// pointers are cleared, and only then is the bed destroyed with everything it owns.
void TestUooMessages::cleanup()
{
    smsSpy.reset();
    guard = nullptr;
    controller = nullptr;
    bed.reset();
}

// Items are separated by single spaces and values are read as decimal only, unlike applyState, so
// a hex value here would read as 0; an item without "=" also gives 0 and so turns a switch off.
void TestUooMessages::applySettings(const QString &settings)
{
    Controller *c = controller;
    for (const QString &item : settings.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const int value = item.section(QLatin1Char('='), 1).toInt();
        // Integer values go straight into the controller's fields; code settings are cut to 16
        // bits by the quint16 casts.
        if (key == QLatin1String("panicRestore")) c->enablePanicRestore = value;
        else if (key == QLatin1String("seqFilter")) c->useSeqAlarmFilter = value;
        else if (key == QLatin1String("seqTime")) c->seqAlarmFilterTime = quint16(value);
        else if (key == QLatin1String("sendDisconnect")) c->sendDisconnectMessage = value;
        else if (key == QLatin1String("disconnectCode")) c->disconnectCode = quint16(value);
        else if (key == QLatin1String("sendGroup")) c->sendGroupArrived = value;
        else if (key == QLatin1String("groupCode")) c->groupArrivedCode = quint16(value);
        else if (key == QLatin1String("sendStuff")) c->sendStuffArrived = value;
        else if (key == QLatin1String("stuffCode")) c->stuffArrivedCode = quint16(value);
        else if (key == QLatin1String("sendKvrDisconnect")) c->sendKvrDisconnect = value;
        else if (key == QLatin1String("kvrDisconnectCode")) c->kvrDisconnectCode = quint16(value);
        else if (key == QLatin1String("sendKvrCase")) c->sendKvrCaseOpen = value;
        else if (key == QLatin1String("kvrCaseCode")) c->kvrCaseOpenCode = quint16(value);
        else if (key == QLatin1String("sendKvrWrong")) c->sendKvrWrongCode = value;
        else if (key == QLatin1String("sendKvrValid")) c->sendKvrValidCode = value;
        else if (key == QLatin1String("kvrValidCode")) c->kvrValidCode = quint16(value);
        else if (key == QLatin1String("sendKvrDuress")) c->sendKvrDuress = value;
        else if (key == QLatin1String("kvrDuressCode")) c->kvrDuressCode = quint16(value);
        else if (key == QLatin1String("sendReplaced")) c->sendDeviceReplaced = value;
        else if (key == QLatin1String("replacedCode")) c->deviceReplacedCode = quint16(value);
        else if (key == QLatin1String("sendKeyNotFound")) c->sendKeyNotFound = value;
        else if (key == QLatin1String("keyNotFoundCode")) c->keyNotFoundCode = quint16(value);
        else if (key == QLatin1String("sendPowerOn")) c->sendRepeatPowerOn = value;
        else if (key == QLatin1String("powerOnCode")) c->repeatPowerOnCode = quint16(value);
        else if (key == QLatin1String("sms")) c->enableSmsNotifications = value;
        else QFAIL(qPrintable(QStringLiteral("unknown setting ") + key));
    }
}

// Same "key=value" format as the settings, but numbers go through base 0, so "0x180" reads as hex,
// a leading zero as octal and anything else as decimal; ip, id, previd, version, pending and
// awaiting are passed as text instead.
void TestUooMessages::applyState(UOO *uoo, const QString &state)
{
    for (const QString &item : state.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QString text = item.section(QLatin1Char('='), 1);
        bool ok = false;
        // Keys that take text use the raw string and ignore this number, so a value that does not
        // parse just leaves it 0.
        const uint value = text.toUInt(&ok, 0);
        if (key == QLatin1String("flags")) uoo->flags = value;
        else if (key == QLatin1String("ip")) uoo->ipv4 = ipOf(text);
        else if (key == QLatin1String("port")) uoo->udpPort = quint16(value);
        else if (key == QLatin1String("id")) setId(uoo->exchangeId, text);
        else if (key == QLatin1String("previd")) setId(uoo->previousExchangeId, text);
        else if (key == QLatin1String("level")) uoo->level = int(value);
        else if (key == QLatin1String("versionReceived")) uoo->versionReceived = value;
        else if (key == QLatin1String("powerOnSeen")) uoo->powerOnSeen = value;
        else if (key == QLatin1String("version")) uoo->version = QByteArray::fromHex(text.toLatin1());
        else if (key == QLatin1String("unique")) uoo->uniqueNumber = quint16(value);
        else if (key == QLatin1String("alarm")) uoo->alarmZones = quint8(value);
        else if (key == QLatin1String("alarmA")) uoo->alarmZonesA = quint8(value);
        else if (key == QLatin1String("alarmB")) uoo->alarmZonesB = quint8(value);
        else if (key == QLatin1String("fire")) uoo->fireZones = quint8(value);
        else if (key == QLatin1String("fireA")) uoo->fireZonesA = quint8(value);
        else if (key == QLatin1String("panicA")) uoo->panicZonesA = quint8(value);
        else if (key == QLatin1String("panicB")) uoo->panicZonesB = quint8(value);
        else if (key == QLatin1String("pending")) setCommands(&uoo->pendingCommands, text);
        else if (key == QLatin1String("awaiting")) setCommands(&uoo->awaitingCommands, text);
        else if (key == QLatin1String("pollType")) uoo->pollType = quint8(value);
        else if (key == QLatin1String("journalTest")) uoo->journalTestResult = value;
        else if (key == QLatin1String("keyDisarm")) uoo->keyDisarmRequested = value;
        else if (key == QLatin1String("disarmedAgo")) {
            // Puts the last disarm the given number of seconds back on the monotonic clock;
            // disarmedAgo=12 with nowMs() at 500000 stores 488000.
            uoo->lastDisarmMs = nowMs() - qint64(value) * 1000;
        }
        else if (key == QLatin1String("sensor5")) uoo->sensorStates[5] = quint8(value);
        else if (key == QLatin1String("service")) uoo->setFlag(UOO::FlagService, value);
        else QFAIL(qPrintable(QStringLiteral("unknown state ") + key));
    }
}

// "type=14 data=0102 sub=1 kind=0 sub=0 id=01020304 ip=10.0.0.5 port=5000"; the
// type is hexadecimal, the data length is that of `data` unless len= says.
UooMsgStruct TestUooMessages::message(const QString &spec, quint32 code) const
{
    // Starts from a default-constructed message, so type, sub-type, sub-address and counter stay
    // at their defaults unless the spec sets them.
    UooMsgStruct m;
    m.code = code;
    // Only a message from HubCode gets kind 2 by default; a kind= key in the spec overrides this
    // afterwards.
    m.kind = code == HubCode ? 2 : 0;
    // Address, port and identifier default to the values init gave every device, so a bare spec
    // passes the guard's identifier check; a test changes them only to exercise address or
    // identifier handling.
    m.ipv4 = ipOf(QStringLiteral("10.0.0.5"));
    m.port = 5000;
    setId(m.exchangeId, QStringLiteral("01020304"));
    // -1 means no length given yet, which lets the first data= set it while an explicit len= wins
    // in either order.
    int length = -1;
    for (const QString &item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QString text = item.section(QLatin1Char('='), 1);
        if (key == QLatin1String("type")) {
            // Read as hex, so "type=14" is 0x14, that is 20, which is the code its journal rows
            // start with ("20/…"); type=36 gives 54 in the same way.
            m.type = quint8(text.toUInt(nullptr, 16));
        } else if (key == QLatin1String("data")) {
            const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
            // Bytes beyond UooMsgData::Size are not copied, but the length still counts them.
            for (int i = 0; i < bytes.size() && i < UooMsgData::Size; ++i)
                m.data[i] = quint8(bytes[i]);
            // When len= came first the data keeps that length; when it comes later it overwrites
            // this one, so len= always decides.
            if (length < 0)
                length = bytes.size();
        } else if (key == QLatin1String("len")) {
            length = text.toInt();
        } else if (key == QLatin1String("sub")) {
            // Read as decimal, unlike the type, so "sub=10" is ten; the extended rows journal
            // codes 150 plus the sub-type, for example sub=19 as 169.
            m.subType = quint8(text.toUInt());
        } else if (key == QLatin1String("kind")) {
            m.kind = quint8(text.toUInt());
        } else if (key == QLatin1String("addr")) {
            // Sub-address of a message arriving through the group device; with kind=1 and addr=1
            // through HubCode, the message is handled for the member.
            m.subAddress = quint8(text.toUInt());
        } else if (key == QLatin1String("id")) {
            setId(m.exchangeId, text);
        } else if (key == QLatin1String("ip")) {
            m.ipv4 = ipOf(text);
        } else if (key == QLatin1String("port")) {
            m.port = quint16(text.toUInt());
        } else if (key == QLatin1String("counter")) {
            // deviceCounter lets the tests check whether the guard took the counter from an
            // accepted message or ignored it.
            m.deviceCounter = quint16(text.toUInt());
        }
    }
    // Negative (no data and no len) becomes 0; an explicit length above 255 is cut by the 8-bit
    // cast.
    m.dataLength = quint8(qMax(length, 0));
    return m;
}

// Messages separated by ";", delivered one batch each.
void TestUooMessages::deliver(const QString &messages, quint32 code)
{
    // Empty parts are skipped, so a trailing ";" or an empty string delivers nothing.
    for (const QString &spec : messages.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        guard->rcvDataFromDevices(QVector<UooMsgStruct>{message(spec, code)});
}

// "code/data/remark" per row stored since the last clearOutputs(), " | "
// between rows.
QString TestUooMessages::journal()
{
    // Reads from journalMark onward, so rows stored before the last clearOutputs never appear even
    // though they remain in the database.
    QStringList out;
    for (const KelLogMessage &m : bed->journal().mid(journalMark)) {
        // The data field is lowercase hex, so stored bytes 05 02 00 print as "050200", and an
        // empty remark leaves two slashes together as in "21//…".
        out << QStringLiteral("%1/%2/%3").arg(m.message).arg(QString::fromLatin1(m.mesdata.toHex()), m.remark);
    }
    return out.join(QStringLiteral(" | "));
}

QString TestUooMessages::stationLines() const
{
    // An empty queue yields "", which is what rows without station events expect.
    QStringList out;
    // Each queued line is taken as Latin-1 bytes, so the encoders' control characters survive the
    // comparison unchanged.
    for (const QByteArray &line : qAsConst(controller->pcnQueue))
        out << QString::fromLatin1(line);
    return out.join(QStringLiteral(" | "));
}

QString TestUooMessages::inFormat(const QString &contactId, const QString &surgard) const
{
    // Both columns are always filled in the rows, even when only one encoder runs per pass.
    return usesContactId ? contactId : surgard;
}

StationEventRecorder *TestUooMessages::refuseCodes(const QSet<quint16> &codes)
{
    // The same sum the encoder selection uses, so the recorder lands exactly on the encoder in
    // use; a second call wraps the first recorder in turn.
    const int type = controller->pcnProtocolType + 3;
    auto *recorder = new StationEventRecorder(controller);
    // The recorder forwards to the encoder it replaces, so codes not refused still produce the
    // usual lines.
    recorder->encoder = controller->protocol(type);
    recorder->refusedCodes = codes;
    // Replaces the map entry; the controller parents the recorder, so it is destroyed with the
    // bed.
    controller->protocols.insert(type, recorder);
    return recorder;
}

QString TestUooMessages::smsTexts() const
{
    QStringList out;
    // Each call holds the arguments of one emission, in emission order, so "A | B" means A was
    // raised before B.
    for (const QList<QVariant> &call : qAsConst(*smsSpy))
        out << call.at(0).toString();
    return out.join(QStringLiteral(" | "));
}

void TestUooMessages::clearOutputs()
{
    // Journal rows already written are kept, only the mark moves forward, so later checks still
    // see rows from the same bed but none from before this point.
    journalMark = bed->journal().size();
    // Clears what the journal writer holds besides the stored rows; unknownExtendedSubTypeOnlyLogs
    // checks it stays empty afterwards.
    bed->writer.states.clear();
    controller->pcnQueue.clear();
    smsSpy->clear();
    // Replies are cleared on all three seeded devices, since a message through HubCode may reply
    // on either the group device or its member.
    for (quint32 code : {DirectCode, HubCode, HubCode + 1})
        device(code)->replies.clear();
}

void TestUooMessages::messages_data()
{
    // Each row gives the settings and device state to start from, the messages, and then the full
    // flags word, reply bytes, pending commands, journal rows, the expected lines of both encoders
    // and the SMS texts.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<uint>("flags");
    // Reply type bytes concatenated as lowercase hex, one byte per reply, so "1313" means two
    // replies of 0x13.
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QString>("pending");
    QTest::addColumn<QString>("journal");
    QTest::addColumn<QString>("contactId");
    QTest::addColumn<QString>("surgard");
    QTest::addColumn<QString>("sms");

    // The default remark of journal rows for messages from the seeded address.
    const QString addr = QStringLiteral("10.0.0.5:5000");
    // SMS for burglary in zone 1; several rows share it.
    const QString alarmSms1 = QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", зона 1");

    // Alarms, panic, fire.
    QTest::newRow("burglary alarm zones 1 and 3")
        << "" << "alarmA=2" << "type=14 data=050200"
        << 0x382u << "13" << "" << "20/050200/" + addr
        << "\n11 0007 18 E130 03 C001\r | \n11 0007 18 E130 03 C003\r"
        << "5011 18000007E13003001\x14 | 5011 18000007E13003003\x14"
        << alarmSms1;
    // Only the first data byte and the stored alarmA differ from the row above, and the announced
    // zones become 1 and 2 instead of 1 and 3.
    QTest::newRow("burglary alarm: latched byte announces zone (xor rule)")
        << "" << "" << "type=14 data=010200"
        << 0x382u << "13" << "" << "20/010200/" + addr
        << "\n11 0007 18 E130 03 C001\r | \n11 0007 18 E130 03 C002\r"
        << "5011 18000007E13003001\x14 | 5011 18000007E13003002\x14"
        << alarmSms1;
    // A repeat of the same report answers again (two 0x13 replies) and journals again, but the
    // only new station line is a restore of zone 2, and no second SMS is raised.
    QTest::newRow("burglary alarm: same latched byte again announces nothing, restores zone 2")
        << "" << "" << "type=14 data=010200;type=14 data=010200"
        << 0x382u << "1313" << "" << "20/010200/" + addr + " | 20/010200/" + addr
        << "\n11 0007 18 E130 03 C001\r | \n11 0007 18 E130 03 C002\r | \n11 0007 18 R130 03 C002\r"
        << "5011 18000007E13003001\x14 | 5011 18000007E13003002\x14 | 5011 18000007R13003002\x14"
        << alarmSms1;
    // With zone 1 stored in alarm, an all-zero report gives one restore line for zone 1 and no
    // SMS, while the flags still end at 0x382.
    QTest::newRow("burglary alarm: zone leaves the report, restore")
        << "" << "flags=0x182 alarm=0x01" << "type=14 data=000000"
        << 0x382u << "13" << "" << "20/000000/" + addr
        << "\n11 0007 18 R130 03 C001\r"
        << "5011 18000007R13003001\x14"
        << "";
    // With auto-restore on, the device also gets command 14 queued; the next row shows that
    // without it nothing is queued.
    QTest::newRow("panic button, auto-restore on")
        << "panicRestore=1" << "" << "type=15"
        << 0x384u << "12" << "14" << "21//" + addr
        << "\n11 0007 18 E120 03 C007\r"
        << "5011 18000007E12003007\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 7");
    QTest::newRow("panic button, auto-restore off")
        << "panicRestore=0" << "" << "type=15"
        << 0x384u << "12" << "" << "21//" + addr
        << "\n11 0007 18 E120 03 C007\r"
        << "5011 18000007E12003007\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 7");
    // The loop panic report is journalled under 54 (0x36) and yields one event for each of two
    // zones, but the SMS names only the first.
    QTest::newRow("panic on a loop (0x36)")
        << "panicRestore=1" << "" << "type=36 data=000500"
        << 0x384u << "2d" << "14" << "54/000500/" + addr
        << "\n11 0007 18 E120 03 C001\r | \n11 0007 18 E120 03 C003\r"
        << "5011 18000007E12003001\x14 | 5011 18000007E12003003\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 1");
    // Journalled and flagged like the other panic reports, but nothing reaches the station and no
    // SMS is raised.
    QTest::newRow("panic without zones (0x13) reaches no station event")
        << "panicRestore=0" << "" << "type=13 data=0102"
        << 0x384u << "12" << "" << "19/0102/" + addr << "" << "" << "";
    // The fire report's zone 3 appears in the station line and SMS, and the flags end at 0x3c0.
    QTest::newRow("fire alarm from latched byte")
        << "" << "" << "type=20 data=000400"
        << 0x3c0u << "19" << "" << "32/000400/" + addr
        << "\n11 0007 18 E110 03 C003\r"
        << "5011 18000007E11003003\x14"
        << QStringLiteral("ПОЖАР! Объект 7 \"Склад\", зона 3");
    // The second identical report turns into a restore of zone 3 and the flags fall back to 0x380.
    QTest::newRow("fire alarm repeated: zone restored, fire flag cleared")
        << "" << "" << "type=20 data=000400;type=20 data=000400"
        << 0x380u << "1919" << "" << "32/000400/" + addr + " | 32/000400/" + addr
        << "\n11 0007 18 E110 03 C003\r | \n11 0007 18 R110 03 C003\r"
        << "5011 18000007E11003003\x14 | 5011 18000007R11003003\x14"
        << QStringLiteral("ПОЖАР! Объект 7 \"Склад\", зона 3");
    // One restore report yields two lines with different codes: 110 for the zone stored in fire
    // and 373 for the other one.
    QTest::newRow("fire loop restored")
        << "" << "flags=0x1c0 fire=0x01" << "type=35 data=03"
        << 0x380u << "2c" << "" << "53/03/" + addr
        << "\n11 0007 18 R110 03 C001\r | \n11 0007 18 R373 03 C002\r"
        << "5011 18000007R11003001\x14 | 5011 18000007R37303002\x14"
        << "";
    QTest::newRow("fire loop fault")
        << "" << "" << "type=34 data=000102"
        << 0x380u << "2b" << "" << "52/000102/" + addr
        << "\n11 0007 18 E373 03 C001\r | \n11 0007 18 E373 03 C002\r"
        << "5011 18000007E37303001\x14 | 5011 18000007E37303002\x14"
        << "";

    // Mains and battery: the once-flags keep repeats out of the journal.
    QTest::newRow("mains lost twice, then back")
        << "" << "" << "type=16;type=16;type=17"
        << 0x380u << "141415" << "" << "22//" + addr + " | 23//" + addr
        << "\n11 0007 18 E301 03 C000\r | \n11 0007 18 R301 03 C000\r"
        << "5011 18000007E30103000\x14 | 5011 18000007R30103000\x14"
        << "";
    // Four messages but three journal rows: the repeated 0x18 is answered (0x16 twice in the
    // replies) but not journalled again and gives no second station line.
    QTest::newRow("battery low twice, then normal with battery fault")
        << "" << "" << "type=39;type=18;type=18;type=19"
        << 0x380u << "2f161617" << "" << "57//" + addr + " | 24//" + addr + " | 25//" + addr
        << "\n11 0007 18 E311 03 C000\r | \n11 0007 18 E302 03 C000\r | \n11 0007 18 R302 03 C000\r"
           " | \n11 0007 18 R311 03 C000\r"
        << "5011 18000007E31103000\x14 | 5011 18000007E30203000\x14 | 5011 18000007R30203000\x14"
           " | 5011 18000007R31103000\x14"
        << "";
    // Only the flags change; no station line, journal row besides the message itself, or SMS.
    QTest::newRow("mains unstable")
        << "" << "" << "type=38" << 0x388u << "2e" << "" << "56//" + addr << "" << "" << "";

    // Case, keypad and switches.
    QTest::newRow("device lid opened and closed")
        << "" << "" << "type=32;type=33"
        << 0x380u << "292a" << "" << "50//" + addr + " | 51//" + addr
        << "\n11 0007 18 E137 03 C000\r | \n11 0007 18 R137 03 C000\r"
        << "5011 18000007E13703000\x14 | 5011 18000007R13703000\x14"
        << "";
    // Without any keypad setting the station code is 341, for both the event and its restore.
    QTest::newRow("keypad case, default switch and code")
        << "" << "" << "type=3c;type=3d"
        << 0x380u << "3536" << "" << "60//" + addr + " | 61//" + addr
        << "\n11 0007 18 E341 03 C000\r | \n11 0007 18 R341 03 C000\r"
        << "5011 18000007E34103000\x14 | 5011 18000007R34103000\x14"
        << "";
    // The switch only stops the station line; the message is still journalled and answered.
    QTest::newRow("keypad case, switch off")
        << "sendKvrCase=0" << "" << "type=3c" << 0x380u << "35" << "" << "60//" + addr << "" << "" << "";
    // A configured code replaces 341 in the line.
    QTest::newRow("keypad case, configured code")
        << "kvrCaseCode=345" << "" << "type=3c" << 0x380u << "35" << "" << "60//" + addr
        << "\n11 0007 18 E345 03 C000\r"
        << "5011 18000007E34503000\x14"
        << "";
    // The link loss (0x24, journalled 36) and its return (0x21, journalled 33) both use the
    // configured code, as event and as restore.
    QTest::newRow("keypad link lost and back")
        << "kvrDisconnectCode=354" << "" << "type=24;type=21"
        << 0x380u << "2021" << "" << "36//" + addr + " | 33//" + addr
        << "\n11 0007 18 E354 03 C000\r | \n11 0007 18 R354 03 C000\r"
        << "5011 18000007E35403000\x14 | 5011 18000007R35403000\x14"
        << "";
    // The SMS is raised although the station line is switched off.
    QTest::newRow("keypad duress, switch off: SMS all the same")
        << "sendKvrDuress=0" << "" << "type=28" << 0x380u << "33" << "" << "40//" + addr << "" << ""
        << QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", 2й рубеж (клавиатура)");
    QTest::newRow("keypad duress, configured code")
        << "kvrDuressCode=122" << "" << "type=28" << 0x380u << "33" << "" << "40//" + addr
        << "\n11 0007 18 E122 03 C000\r"
        << "5011 18000007E12203000\x14"
        << QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", 2й рубеж (клавиатура)");
    QTest::newRow("keypad valid code")
        << "kvrValidCode=463" << "" << "type=27" << 0x380u << "32" << "" << "39//" + addr
        << "\n11 0007 18 E463 03 C000\r"
        << "5011 18000007E46303000\x14"
        << "";
    // With no settings this keypad event still goes to the station with code 461 and raises the
    // same SMS as duress.
    QTest::newRow("keypad wrong code")
        << "" << "" << "type=29" << 0x380u << "34" << "" << "41//" + addr
        << "\n11 0007 18 E461 03 C000\r"
        << "5011 18000007E46103000\x14"
        << QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", 2й рубеж (клавиатура)");
    // Seven reports, seven journal rows and seven replies, but no station line and no SMS.
    QTest::newRow("ethernet and gprs link reports")
        << "" << "" << "type=2b;type=2c;type=2d;type=2e;type=30;type=3a;type=3e"
        << 0x380u << "23242526273037" << "" << "43//" + addr + " | 44//" + addr + " | 45//" + addr
               + " | 46//" + addr + " | 48//" + addr + " | 58//" + addr + " | 62//" + addr
        << "" << "" << "";

    // Guard mode.
    QTest::newRow("arm request and button arming")
        << "" << "" << "type=06;type=07" << 0x381u << "" << "4" << "7//" + addr
        << "\n11 0007 18 R409 03 C000\r"
        << "5011 18000007R40903000\x14"
        << QStringLiteral("Объект 7 \"Склад\" взят на охрану (ключ 0)");
    // The station line is still sent, but no SMS because the stored state was already armed.
    QTest::newRow("button arming on a device already armed: no SMS")
        << "" << "flags=0x181" << "type=07" << 0x381u << "" << "" << "7//" + addr
        << "\n11 0007 18 R409 03 C000\r"
        << "5011 18000007R40903000\x14"
        << "";
    // Two messages, yet only one station line and one SMS; the flags end at 0x380.
    QTest::newRow("disarm request and button disarming")
        << "" << "flags=0x183 alarm=1 alarmA=1" << "type=08;type=09" << 0x380u << "" << "8" << "9//" + addr
        << "\n11 0007 18 E409 03 C000\r"
        << "5011 18000007E40903000\x14"
        << QStringLiteral("Объект 7 \"Склад\" снят с охраны (ключ 0)");
    // The user field is U099 here, where key arming puts the key number, such as U005; pending
    // command 2 set by the state is still queued afterwards.
    QTest::newRow("forced arm acknowledged")
        << "" << "pending=2 awaiting=2" << "type=0e" << 0x381u << "" << "2" << "14//" + addr
        << "\n11 0007 18 R401 03 U099\r"
        << "5011 18000007R40103099\x14"
        << QStringLiteral("Объект 7 \"Склад\" взят на охрану с ПЦН");
    // Unlike keyDisarmDuringAlarmIsJournalledAsKeyDisarm, no key disarm was requested, so this
    // acknowledgement is journalled under 15 and the SMS names the station.
    QTest::newRow("forced disarm acknowledged without key")
        << "" << "flags=0x181 awaiting=6" << "type=0f" << 0x380u << "" << "" << "15//" + addr
        << "\n11 0007 18 E401 03 U099\r"
        << "5011 18000007E40103099\x14"
        << QStringLiteral("Объект 7 \"Склад\" снят с охраны с ПЦН");
    // Each of the three messages is journalled under its own type, and none sends or queues
    // anything.
    QTest::newRow("operator arm, refusal and disarm")
        << "" << "awaiting=5,9" << "type=12;type=10;type=11" << 0x380u << "" << ""
        << "18//" + addr + " | 16//" + addr + " | 17//" + addr << "" << "" << "";
    // A disagreement is journalled as 401, and the stored state follows the device; the agreeing
    // case in the next row journals nothing.
    QTest::newRow("device says armed while stored disarmed")
        << "" << "" << "type=22" << 0x381u << "" << "" << "401//" + addr << "" << "" << "";
    QTest::newRow("device says armed while stored armed")
        << "" << "flags=0x181" << "type=22" << 0x381u << "" << "" << "" << "" << "" << "";
    // Here the stored armed state wins: the flags stay armed and command 2 is queued.
    QTest::newRow("device says disarmed while stored armed: armed again")
        << "" << "flags=0x181" << "type=23" << 0x381u << "" << "2" << "402//" + addr << "" << "" << "";
    QTest::newRow("device says disarmed while stored disarmed")
        << "" << "" << "type=23" << 0x380u << "" << "" << "" << "" << "" << "";
    // The two bytes after the first are the unique number lowest byte first, so 34 12 matches
    // unique=0x1234; these journal rows have no remark.
    QTest::newRow("test results: device armed, stored disarmed")
        << "" << "unique=0x1234" << "type=1d data=013412" << 0x381u << "" << "" << "401//" << "" << "" << "";
    QTest::newRow("test results: device disarmed, stored armed")
        << "" << "flags=0x181 unique=0x1234" << "type=1d data=003412"
        << 0x381u << "" << "2" << "402//" << "" << "" << "";
    // Command 15 is queued and nothing is journalled.
    QTest::newRow("test results: panic indication without stored panic")
        << "" << "unique=0x1234" << "type=1d data=043412" << 0x380u << "" << "15" << "" << "" << "" << "";

    // Test results, version, power.
    QTest::newRow("test results: unique number changed")
        << "sendReplaced=1" << "unique=0x1111 journalTest=1" << "type=1d data=003412"
        << 0x380u << "" << "" << "415/11113412/ | 29/003412/" + addr
        << "\n11 0007 18 E950 03 C001\r"
        << "5011 18000007E95003001\x14"
        << "";
    // With the switch off the configured code is not used and no line is sent, but the change is
    // still journalled under 415.
    QTest::newRow("test results: unique number changed, switch off, configured code unused")
        << "replacedCode=951" << "unique=0x1111" << "type=1d data=003412"
        << 0x380u << "" << "" << "415/11113412/" << "" << "" << "";
    // With no unique number stored, the first reported one is taken without any journal row or
    // line.
    QTest::newRow("test results: first unique number stored silently")
        << "sendReplaced=1" << "" << "type=1d data=003412" << 0x380u << "" << "" << "" << "" << "" << "";
    // The stored version 02 00 09 differs from the reply's 02 01 00, so a 417 row with the old
    // version in dotted form precedes the reply's own journal row.
    QTest::newRow("version reply from a replaced device")
        << "sendReplaced=1 replacedCode=951" << "version=020009" << "type=1a data=020100"
        << 0x380u << "" << "10" << QStringLiteral("417//Старая версия: 2.0.9 | 26/020100/") + addr
        << "\n11 0007 18 E951 03 C000\r"
        << "5011 18000007E95103000\x14"
        << "";
    // Same version, so only the reply itself is journalled.
    QTest::newRow("version reply, same version")
        << "sendReplaced=1" << "version=020100 awaiting=31" << "type=1a data=020100"
        << 0x380u << "" << "10" << "26/020100/" + addr << "" << "" << "";
    // The first test result after the version reply is journalled and the second identical one is
    // not.
    QTest::newRow("version reply arms the once-flags")
        << "" << "version=020100 unique=0x1234" << "type=1a data=020100;type=1d data=003412;type=1d data=003412"
        << 0x380u << "" << "10" << "26/020100/" + addr + " | 29/003412/" + addr << "" << "" << "";
    // The first power-on is journalled under its type, 3; later ones are journalled as 404 and,
    // with the switch on, sent with the configured code.
    QTest::newRow("first power-on")
        << "sendPowerOn=1" << "flags=0x80 powerOnSeen=0" << "type=03"
        << 0x380u << "" << "31" << "3//" + addr << "" << "" << "";
    QTest::newRow("repeated power-on")
        << "sendPowerOn=1 powerOnCode=722" << "" << "type=03"
        << 0x380u << "" << "31" << "404//" + addr
        << "\n11 0007 18 E722 03 C000\r"
        << "5011 18000007E72203000\x14"
        << "";
    QTest::newRow("repeated power-on, switch off")
        << "" << "" << "type=03" << 0x380u << "" << "31" << "404//" + addr << "" << "" << "";
    // The flags word changes from 0x180 to 0x280 and command 12 is queued.
    QTest::newRow("switched off")
        << "" << "" << "type=05" << 0x280u << "" << "12" << "5//" + addr << "" << "" << "";
    QTest::newRow("type 2 asks for command 11")
        << "" << "" << "type=02" << 0x380u << "" << "11" << "" << "" << "" << "";

    // Registration and exchange identifiers.
    QTest::newRow("registration with a foreign identifier")
        << "" << "" << "type=2a id=0a0b0c0d" << 0x380u << "" << "64" << "" << "" << "" << "";
    // Journalled as 181 with the new address and port as remark and the reply's data byte as data.
    QTest::newRow("registration from a new address")
        << "" << "" << "type=2a ip=10.0.0.6 port=5001 data=01"
        << 0x380u << "" << "10" << "181/01/10.0.0.6:5001" << "" << "" << "";
    // While command 31 is awaited, the registration journals only the address change.
    QTest::newRow("registration from a new address while a state request is awaited")
        << "" << "awaiting=31" << "type=2f ip=10.0.0.6 port=5001"
        << 0x380u << "" << "" << "181//10.0.0.6:5001" << "" << "" << "";
    QTest::newRow("identifier request and identifier set")
        << "" << "awaiting=34" << "type=25;type=26" << 0x380u << "" << "" << "" << "" << "" << "";
    // An identifier matching previousExchangeId is accepted like the current one.
    QTest::newRow("message with the previous identifier is taken")
        << "" << "previd=05060708" << "type=14 id=05060708 data=01"
        << 0x382u << "13" << "" << "20/01/" + addr
        << "\n11 0007 18 E130 03 C001\r"
        << "5011 18000007E13003001\x14"
        << alarmSms1;
    // A third identifier drops the message: no reply, journal row, line or SMS.
    QTest::newRow("message with a third identifier is dropped")
        << "" << "previd=05060708" << "type=14 id=0a0b0c0d data=01"
        << 0x380u << "" << "" << "" << "" << "" << "";
    // The address change remark ends with a blank after the port, which shows as two spaces before
    // the " | " join.
    QTest::newRow("address change journalled with a blank after the port")
        << "" << "" << "type=14 ip=10.0.0.6 port=5001 data=00"
        << 0x382u << "13" << "" << "181//10.0.0.6:5001  | 20/00/10.0.0.6:5001" << "" << "" << "";
    // Test results from a new address give no 181 row.
    QTest::newRow("address change with test results is not journalled")
        << "" << "unique=0x1234" << "type=1d ip=10.0.0.6 data=003412"
        << 0x380u << "" << "" << "" << "" << "" << "";
    QTest::newRow("poll echo awaited")
        << "" << "pollType=77 awaiting=64" << "type=4d" << 0x380u << "" << "" << "" << "" << "" << "";
    // Without the awaited poll the echo is dropped, and the flags end at 0x300.
    QTest::newRow("poll echo not awaited is dropped")
        << "" << "flags=0x100" << "type=4d" << 0x300u << "" << "" << "" << "" << "" << "";

    // First message after a link loss.
    QTest::newRow("first message after loss, version known, stored armed")
        << "sendDisconnect=1" << "flags=0x501" << "type=00"
        << 0x301u << "" << "10" << "0//" + addr << "" << "" << "";
    // With sendDisconnect on but no loss sent earlier, no restore line follows, as
    // disconnectRestoreOnlyAfterSentLoss checks in full.
    QTest::newRow("first message after loss, version unknown, stored armed")
        << "" << "flags=0x501 versionReceived=0" << "type=00"
        << 0x301u << "" << "2,10,31" << "0//" + addr << "" << "" << "";
    // Even when the first message is the acknowledgement, commands 10 and 31 are still queued.
    QTest::newRow("first message after loss is a forced-arm acknowledgement")
        << "" << "flags=0x501 versionReceived=0" << "type=0e"
        << 0x381u << "" << "10,31" << "14//" + addr
        << "\n11 0007 18 R401 03 U099\r"
        << "5011 18000007R40103099\x14"
        << "";
    // The first message here is the test result, and nothing is journalled or queued.
    QTest::newRow("first message after loss is the test result")
        << "" << "flags=0x500 unique=0x1234" << "type=1d data=003412"
        << 0x380u << "" << "" << "" << "" << "" << "";

    // Extended messages.
    QTest::newRow("ext 1/2 case opened and closed")
        << "" << "" << "type=1f sub=1;type=1f sub=2"
        << 0x380u << "1a1a" << "" << "151//" + addr + " | 152//" + addr
        << "\n11 0007 18 E137 03 C000\r | \n11 0007 18 R137 03 C000\r"
        << "5011 18000007E13703000\x14 | 5011 18000007R13703000\x14"
        << "";
    // A single case open leaves the flags at 0x3a0; the close in the row above returns them to
    // 0x380.
    QTest::newRow("ext 1 case opened")
        << "" << "" << "type=1f sub=1" << 0x3a0u << "1a" << "" << "151//" + addr
        << "\n11 0007 18 E137 03 C000\r"
        << "5011 18000007E13703000\x14"
        << "";
    QTest::newRow("ext 3 fire loop fault")
        << "" << "" << "type=1f sub=3 data=0102" << 0x380u << "1a" << "" << "153/0102/" + addr
        << "\n11 0007 18 E373 03 C001\r | \n11 0007 18 E373 03 C002\r"
        << "5011 18000007E37303001\x14 | 5011 18000007E37303002\x14"
        << "";
    // Restoring the only zone stored in fire (fire=0x02, data 02) also clears the fire state in
    // the flags.
    QTest::newRow("ext 4 fire loop restored ends the fire")
        << "" << "flags=0x1c0 fire=0x02" << "type=1f sub=4 data=02" << 0x380u << "1a" << ""
        << "154/02/" + addr
        << "\n11 0007 18 R110 03 C002\r"
        << "5011 18000007R11003002\x14"
        << "";
    QTest::newRow("ext 5 panic on loops")
        << "panicRestore=1" << "" << "type=1f sub=5 data=0100" << 0x384u << "1a" << "14"
        << "155/0100/" + addr
        << "\n11 0007 18 E120 03 C001\r"
        << "5011 18000007E12003001\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 1");
    // The refusal queues command 6 again, and the flags keep their alarm state.
    QTest::newRow("ext 6 key disarm refused in alarm")
        << "" << "flags=0x183 awaiting=7" << "type=1f sub=6" << 0x383u << "1a" << "6"
        << "156//" + addr << "" << "" << "";
    QTest::newRow("ext 7 mains unstable, 9 modem restarted")
        << "" << "" << "type=1f sub=7;type=1f sub=9" << 0x388u << "1a1a" << ""
        << "157//" + addr + " | 159//" + addr << "" << "" << "";
    // Each report is journalled, but only the first gives a station line.
    QTest::newRow("ext 8 battery fault")
        << "" << "" << "type=1f sub=8;type=1f sub=8" << 0x2380u << "1a1a" << ""
        << "158//" + addr + " | 158//" + addr
        << "\n11 0007 18 E311 03 C000\r"
        << "5011 18000007E31103000\x14"
        << "";
    // 0x21 is sensor 33; radioSensorEvents shows that only sensor 5 is stored.
    QTest::newRow("ext 10 radio sensor 33 stores nothing")
        << "" << "" << "type=1f sub=10 data=21c0" << 0x380u << "1a" << "" << "160/21c0/" + addr << "" << "" << "";
    // The data byte is the zone number in the line, so data=04 gives C004.
    QTest::newRow("ext 11/12 radio sensor alarm and restore")
        << "" << "" << "type=1f sub=11 data=04;type=1f sub=12 data=04" << 0x382u << "1a1a" << ""
        << "161/04/" + addr + " | 162/04/" + addr
        << "\n11 0007 18 E130 03 C004\r | \n11 0007 18 R130 03 C004\r"
        << "5011 18000007E13003004\x14 | 5011 18000007R13003004\x14"
        << QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", зона 4");
    QTest::newRow("ext 13/14 radio sensor panic and restore")
        << "panicRestore=1" << "" << "type=1f sub=13 data=05;type=1f sub=14 data=05" << 0x384u << "1a1a" << "14"
        << "163/05/" + addr + " | 164/05/" + addr
        << "\n11 0007 18 E120 03 C005\r | \n11 0007 18 R120 03 C005\r"
        << "5011 18000007E12003005\x14 | 5011 18000007R12003005\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 5");
    QTest::newRow("ext 15/16 radio fire and restore")
        << "" << "" << "type=1f sub=15 data=06;type=1f sub=16 data=06" << 0x380u << "1a1a" << ""
        << "165/06/" + addr + " | 166/06/" + addr
        << "\n11 0007 18 E110 03 C006\r | \n11 0007 18 R110 03 C006\r"
        << "5011 18000007E11003006\x14 | 5011 18000007R11003006\x14"
        << QStringLiteral("ПОЖАР! Объект 7 \"Склад\", зона 6");
    // Same panic lines and SMS as with auto-restore, but command 14 is not queued.
    QTest::newRow("ext 17/18 key fob panic and restore")
        << "panicRestore=0" << "" << "type=1f sub=17 data=02;type=1f sub=18 data=02" << 0x384u << "1a1a" << ""
        << "167/02/" + addr + " | 168/02/" + addr
        << "\n11 0007 18 E120 03 C002\r | \n11 0007 18 R120 03 C002\r"
        << "5011 18000007E12003002\x14 | 5011 18000007R12003002\x14"
        << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 2");
    QTest::newRow("ext 19 entry delay started")
        << "" << "" << "type=1f sub=19" << 0x380u << "1a" << "" << "169//" + addr
        << "\n11 0007 18 E426 03 C000\r"
        << "5011 18000007E42603000\x14"
        << "";
    // Zones 1 and 2 were both stored in panic, so each gets a restore line, while the flags stay
    // at 0x384.
    QTest::newRow("ext 21 panic restored on loops")
        << "" << "flags=0x184 panicA=0x03 panicB=0x01" << "type=1f sub=21 data=0102" << 0x384u << "1a" << ""
        << "171/0102/" + addr
        << "\n11 0007 18 R120 03 C001\r | \n11 0007 18 R120 03 C002\r"
        << "5011 18000007R12003001\x14 | 5011 18000007R12003002\x14"
        << "";
    QTest::newRow("ext 22 single fire loop fault")
        << "" << "" << "type=1f sub=22 data=04" << 0x380u << "1a" << "" << "172/04/" + addr
        << "\n11 0007 18 E373 03 C004\r"
        << "5011 18000007E37303004\x14"
        << "";

    // Keys (subscriber 5 at place 3; response group 12; technician 4).
    QTest::newRow("allowed key to arm, then armed with the key")
        << "" << "disarmedAgo=12" << "type=0a data=112233445566;type=0b"
        << 0x381u << "" << "3" << QStringLiteral("11//Абонент 5")
        << "\n11 0007 18 R401 03 U005\r"
        << "5011 18000007R40103005\x14"
        << QStringLiteral("Объект 7 \"Склад\" взят на охрану (ключ 5)");
    // The arm key is journalled under 11 and the disarm key under 13, each with the subscriber's
    // number as remark.
    QTest::newRow("allowed key to disarm, then disarmed with the key")
        << "" << "flags=0x181" << "type=0c data=112233445566;type=0d"
        << 0x380u << "" << "7" << QStringLiteral("13//Абонент 5")
        << "\n11 0007 18 E401 03 U005\r"
        << "5011 18000007E40103005\x14"
        << QStringLiteral("Объект 7 \"Склад\" снят с охраны (ключ 5)");
    // An unknown key is journalled with its raw bytes and the address without port, and answered
    // with 0x10.
    QTest::newRow("unknown key to arm")
        << "sendKeyNotFound=1 keyNotFoundCode=725" << "" << "type=0a data=010101010101"
        << 0x380u << "10" << "" << "403/010101010101/10.0.0.5"
        << "\n11 0007 18 E725 03 C000\r"
        << "5011 18000007E72503000\x14"
        << "";
    QTest::newRow("unknown key to disarm, switch off")
        << "" << "flags=0x181" << "type=0c data=010101010101"
        << 0x381u << "10" << "" << "410/010101010101/10.0.0.5" << "" << "" << "";
    // The key's number 12 fills the zone field C012.
    QTest::newRow("response-group key on an armed device")
        << "sendGroup=1" << "flags=0x181" << "type=0c data=ffeeddccbbaa"
        << 0x381u << "10" << "" << QStringLiteral("182/ffeeddccbbaa/ГБР-12")
        << "\n11 0007 18 E701 03 C012\r"
        << "5011 18000007E70103012\x14"
        << "";
    QTest::newRow("response-group key, switch off")
        << "" << "" << "type=0a data=ffeeddccbbaa"
        << 0x380u << "10" << "" << QStringLiteral("182/ffeeddccbbaa/ГБР-12") << "" << "" << "";
    // The technician's number 4 fills the zone field C004.
    QTest::newRow("technician key, configured code")
        << "sendStuff=1 stuffCode=703" << "" << "type=0a data=010203040506"
        << 0x380u << "10" << "" << QStringLiteral("185/010203040506/Техник-4")
        << "\n11 0007 18 E703 03 C004\r"
        << "5011 18000007E70303004\x14"
        << "";

    // Service mode: journalled, never sent to the station.
    QTest::newRow("service mode: alarm journalled only")
        << "" << "service=1" << "type=14 data=01" << 0x1382u << "13" << "" << "20/01/" + addr << "" << "" << "";
    // The version change is journalled, but the 417 row gets no station line.
    QTest::newRow("service mode: version change journalled only")
        << "sendReplaced=1" << "service=1 version=020009" << "type=1a data=020100"
        << 0x1380u << "" << "10" << QStringLiteral("417//Старая версия: 2.0.9 | 26/020100/") + addr
        << "" << "" << "";

    // Types without a step still pass through the frame.
    QTest::newRow("types 0, 1, 4, 0x1e, 0x31")
        << "" << "" << "type=00;type=01;type=04;type=1e;type=31" << 0x380u << "" << ""
        << "0//" + addr + " | 1//" + addr + " | 4//" + addr + " | 30//" + addr
        << "" << "" << "";
    // Journalled under 63 without a reply or queued command.
    QTest::newRow("fire loops reset acknowledged")
        << "" << "awaiting=27" << "type=3f" << 0x380u << "" << "" << "63//" + addr << "" << "" << "";
    // Nothing is journalled or sent; the stored panic state stays.
    QTest::newRow("panic indication on and off")
        << "" << "flags=0x184 panicA=0x40 panicB=0x40 awaiting=14,15" << "type=1b;type=1c"
        << 0x384u << "" << "" << "" << "" << "" << "";
    // The refusal queues command 6 and keeps the device armed.
    QTest::newRow("key disarm refused (0x37)")
        << "" << "flags=0x181 awaiting=7" << "type=37" << 0x381u << "" << "6" << "55//" + addr << "" << "" << "";
}

void TestUooMessages::messages()
{
    // All ten columns are fetched before any state changes, so a missing column fails the row
    // before the bed is touched.
    QFETCH(QString, settings);
    QFETCH(QString, state);
    QFETCH(QString, messages);
    QFETCH(uint, flags);
    QFETCH(QString, replies);
    QFETCH(QString, pending);
    QFETCH(QString, journal);
    QFETCH(QString, contactId);
    QFETCH(QString, surgard);
    QFETCH(QString, sms);

    // Settings first, then state, so a state value never depends on a setting applied later.
    applySettings(settings);
    UOO *uoo = device(DirectCode);
    applyState(uoo, state);

    deliver(messages);

    // Compared as hex strings so that a mismatch prints flag words the way the rows write them.
    QCOMPARE(QString::number(uoo->flags, 16), QString::number(flags, 16));
    QByteArray replyBytes;
    // Replies are turned into bytes and then hex, so a list of 0x13 and 0x12 prints as "1312".
    for (quint8 r : qAsConst(uoo->replies))
        replyBytes.append(char(r));
    QCOMPARE(QString::fromLatin1(replyBytes.toHex()), replies);
    QCOMPARE(commandList(uoo->pendingCommands), pending);
    QCOMPARE(this->journal(), journal);
    // Each row is stored under the device's object and place, at the time of
    // the message.
    for (const KelLogMessage &row : bed->journal().mid(journalMark)) {
        QCOMPARE(row.card, Card);
        QCOMPARE(row.uoo, Place);
        // No test step moves the clock, so every row must carry the start time T0.
        QCOMPARE(row.time, now());
    }
    // Every row must match for both encoders: inFormat picks the column for the encoder of this
    // pass.
    QCOMPARE(stationLines(), inFormat(contactId, surgard));
    QCOMPARE(smsTexts(), sms);
}

void TestUooMessages::wrongExchangeIdKeepsOnlyTheReceiveStamp()
{
    UOO *uoo = device(DirectCode);
    applyState(uoo, QStringLiteral("flags=0x80"));
    // The stamp is put 100 s in the past and the clock is moved on 5 s, so the later check shows
    // the stamp was set by the dropped message and not left over.
    uoo->lastRxMs = nowMs() - 100000;
    bed->clock.advanceSeconds(5);
    // The debug text must match exactly: it names the device, its stored and received addresses
    // and both identifiers.
    QTest::ignoreMessage(QtDebugMsg, "Ошибка ID обмена в пакете - УОО: 1001 IP: 10.0.0.5 rcvfrom: 10.0.0.7 "
                                     "id: 01020304 idrcv: 0a0b0c0d");
    // Wrong identifier and a foreign address: the checks below show the address and counter are
    // kept, nothing is answered or journalled, and only the receive stamp and the flags change.
    deliver(QStringLiteral("type=14 id=0a0b0c0d ip=10.0.0.7 data=01 counter=9"));
    QCOMPARE(uoo->ipv4, ipOf(QStringLiteral("10.0.0.5")));
    // The flags go from 0x80 to 0x280.
    QCOMPARE(uoo->flags, 0x280u);
    QCOMPARE(uoo->lastRxMs, nowMs());
    QCOMPARE(uoo->deviceCounter, quint16(0));
    QVERIFY(uoo->replies.isEmpty());
    QCOMPARE(journal(), QString());
    QCOMPARE(stationLines(), QString());

    // A message with the right identifier takes the counter, which shows the first one was dropped
    // and not ignored for another reason.
    deliver(QStringLiteral("type=14 data=00 counter=9"));
    QCOMPARE(uoo->deviceCounter, quint16(9));
}

void TestUooMessages::registrationWithForeignIdFromMemberKeepsId()
{
    UOO *direct = device(DirectCode);
    // A foreign identifier on a direct device's registration asks for an identifier reset.
    deliver(QStringLiteral("type=2a id=0a0b0c0d"));
    QVERIFY(direct->idResetRequested);

    UOO *member = device(HubCode + 1);
    // Same foreign identifier, but sent through HubCode addressed to member 1: the member must
    // keep its identifier.
    UooMsgStruct m = message(QStringLiteral("type=2a id=0a0b0c0d kind=1 addr=1"), HubCode);
    guard->rcvDataFromDevices({m});
    QVERIFY(!member->idResetRequested);
    // Members are never polled by the registration.
    QCOMPARE(commandList(member->pendingCommands), QString());
}

void TestUooMessages::memberTakesLinkFromItsGroupDevice()
{
    UOO *hub = device(HubCode);
    UOO *member = device(HubCode + 1);
    // The group device's current identifier is 11223344 and its previous one 55667788; the message
    // uses the previous one, which must still be accepted.
    applyState(hub, QStringLiteral("ip=10.0.0.9 port=6000 id=11223344 previd=55667788"));
    // The member's link fields are blanked so that the checks below can only pass if they were
    // copied from the group device.
    applyState(member, QStringLiteral("ip=0.0.0.0 port=0 id=00000000 level=0"));
    hub->lastRxMs = nowMs() - 50000;
    bed->clock.advanceSeconds(1);
    UooMsgStruct m = message(QStringLiteral("type=14 id=55667788 kind=1 addr=1 ip=10.0.0.9 port=6000 data=01"),
                             HubCode);
    guard->rcvDataFromDevices({m});
    // The receive stamp moves on the group device, which carried the message.
    QCOMPARE(hub->lastRxMs, nowMs());
    QCOMPARE(member->ipv4, ipOf(QStringLiteral("10.0.0.9")));
    QCOMPARE(member->udpPort, quint16(6000));
    // The member takes both identifiers: first byte 0x11 of the current one and last byte 0x88 of
    // the previous one.
    QCOMPARE(member->exchangeId[0], quint8(0x11));
    QCOMPARE(member->previousExchangeId[3], quint8(0x88));
    QCOMPARE(member->level, -1);
    QCOMPARE(journal(), QStringLiteral("20/01/10.0.0.9:6000"));
    // Group 11 is the member's place, so the alarm is attributed to the member, not to the group
    // device at place 10.
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 E130 11 C001\r",
                                      "5011 18000007E13011001\x14"));
}

void TestUooMessages::pollEchoOfGroupDeviceUpdatesMembers()
{
    UOO *hub = device(HubCode);
    UOO *member = device(HubCode + 1);
    applyState(hub, QStringLiteral("pollType=70 awaiting=64"));
    applyState(member, QStringLiteral("level=50"));
    // Map 0x03: the group device and member 1, level 55.
    deliver(QStringLiteral("type=46 data=0300000037"), HubCode);
    QCOMPARE(hub->memberMap, 0x03u);
    QCOMPARE(member->level, 55);
    // The echo ends the wait: the awaited command 64 is cleared and pollType returns to 0.
    QVERIFY(!hub->awaitingCommands.testBit(64));
    QCOMPARE(hub->pollType, quint8(0));

    // A map that disagrees with the table asks for the member map.
    applyState(hub, QStringLiteral("pollType=71"));
    // 0x07 sets one bit more than 0x03, and no device is seeded for it; this is the disagreement
    // that makes the guard queue command 49.
    deliver(QStringLiteral("type=47 data=07000000"), HubCode);
    QVERIFY(hub->pendingCommands.testBit(49));
    QCOMPARE(journal(), QString());
}

void TestUooMessages::firstMessageOfGroupDeviceAsksForMemberMap()
{
    UOO *hub = device(HubCode);
    // A flags word like that of the first message after a link loss, now on the group device.
    applyState(hub, QStringLiteral("flags=0x580"));
    deliver(QStringLiteral("type=00"), HubCode);
    // On a group device the first message also queues 49 alongside 10.
    QCOMPARE(commandList(hub->pendingCommands), QStringLiteral("10,49"));

    // "pending=" empties the queue, so the next check sees only what the second message queues.
    applyState(hub, QStringLiteral("flags=0x580 pending="));
    // A map matching the table (0x03) queues no 49 and is stored as memberMap.
    deliver(QStringLiteral("type=3b data=03000000"), HubCode);
    QCOMPARE(commandList(hub->pendingCommands), QStringLiteral("10"));
    QCOMPARE(hub->memberMap, 0x03u);
}

void TestUooMessages::twelveSecondRule_data()
{
    QTest::addColumn<int>("secondsSinceDisarm");
    QTest::addColumn<int>("wallStep");      // the wall clock set forward (+) or back (-), seconds
    QTest::addColumn<QString>("replies");
    QTest::addColumn<QString>("pending");
    // 11 s after a disarm the arm key is answered with 0x10 and nothing is queued; from 12 s arm
    // command 3 is queued. The wall-clock steps in the other rows change neither result.
    QTest::newRow("11 s") << 11 << 0 << "10" << "";
    QTest::newRow("12 s") << 12 << 0 << "" << "3";
    QTest::newRow("11 s, wall clock 30 s back") << 11 << -30 << "10" << "";
    QTest::newRow("12 s, wall clock an hour back") << 12 << -3600 << "" << "3";
    QTest::newRow("5 s, wall clock an hour forward") << 5 << 3600 << "10" << "";
}

void TestUooMessages::twelveSecondRule()
{
    QFETCH(int, secondsSinceDisarm);
    QFETCH(int, wallStep);
    QFETCH(QString, replies);
    QFETCH(QString, pending);
    UOO *uoo = device(DirectCode);
    // Start armed with command 8 awaited, so the disarm message that follows is taken.
    applyState(uoo, QStringLiteral("flags=0x181 awaiting=8"));
    deliver(QStringLiteral("type=09"));
    // The disarm stamp is monotonic time, not wall time.
    QCOMPARE(uoo->lastDisarmMs, nowMs());
    // Clearing here keeps the disarm's own outputs out of the checks, which concern only the key.
    clearOutputs();
    // The wall clock is stepped before the monotonic time advances, so only the step, not the
    // wait, can differ between rows with the same seconds.
    bed->clock.stepUnixTime(wallStep);
    bed->clock.advanceSeconds(quint32(secondsSinceDisarm));
    deliver(QStringLiteral("type=0a data=112233445566"));
    QByteArray replyBytes;
    for (quint8 r : qAsConst(uoo->replies))
        replyBytes.append(char(r));
    QCOMPARE(QString::fromLatin1(replyBytes.toHex()), replies);
    QCOMPARE(commandList(uoo->pendingCommands), pending);
    // The arm key produces no journal row in either case.
    QCOMPARE(journal(), QString());
}

void TestUooMessages::keyDisarmDuringAlarmIsJournalledAsKeyDisarm()
{
    UOO *uoo = device(DirectCode);
    applyState(uoo, QStringLiteral("flags=0x183 alarm=1 alarmA=1"));
    // A disarm key during alarm queues command 6, answers 16 (0x10), and marks that a key disarm
    // is under way.
    deliver(QStringLiteral("type=0c data=112233445566"));
    QCOMPARE(commandList(uoo->pendingCommands), QStringLiteral("6"));
    QCOMPARE(uoo->replies, QList<quint8>{16});
    QVERIFY(uoo->keyDisarmRequested);

    // Pending is emptied and 6 marked awaited, as if the command had gone out.
    applyState(uoo, QStringLiteral("pending= awaiting=6"));
    // The same acknowledgement that row "forced disarm acknowledged without key" journals under 15
    // is here journalled under 13 with the subscriber, because a key disarm was requested.
    deliver(QStringLiteral("type=0f"));
    QCOMPARE(uoo->flags, 0x380u);
    QVERIFY(!uoo->keyDisarmRequested);
    QCOMPARE(journal(), QStringLiteral("13//Абонент 5"));
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 E401 03 U005\r",
                                      "5011 18000007E40103005\x14"));
    QCOMPARE(smsTexts(), QStringLiteral("Объект 7 \"Склад\" снят с охраны (ключ 5)"));
    // Both alarm zone fields are cleared by the disarm.
    QCOMPARE(uoo->alarmZones, quint8(0));
    QCOMPARE(uoo->alarmZonesA, quint8(0));
}

void TestUooMessages::subscriberKeyIgnoredWhileDisarmAwaited()
{
    UOO *uoo = device(DirectCode);
    // The disarm happened 100 s ago, so the twelve-second rule does not apply; the arm key is
    // still not taken, because command 7 is awaited.
    applyState(uoo, QStringLiteral("flags=0x181 awaiting=7 disarmedAgo=100"));
    deliver(QStringLiteral("type=0a data=112233445566"));
    QCOMPARE(commandList(uoo->pendingCommands), QString());
    QVERIFY(uoo->replies.isEmpty());

    // And no disarm by key while an arm by key is under way.
    applyState(uoo, QStringLiteral("awaiting=3"));
    deliver(QStringLiteral("type=0c data=112233445566"));
    QCOMPARE(commandList(uoo->pendingCommands), QString());
    QVERIFY(!uoo->keyDisarmRequested);
}

void TestUooMessages::everyPanicReportStampsPanicTime()
{
    UOO *uoo = device(DirectCode);
    // Each panic source is covered: zoneless, button, loops, extended loops, radio sensor, key
    // fob, indication and extended restore.
    for (const QString &spec : {QStringLiteral("type=13 data=01"), QStringLiteral("type=15"),
                                QStringLiteral("type=36 data=000100"), QStringLiteral("type=1f sub=5 data=01"),
                                QStringLiteral("type=1f sub=13 data=01"), QStringLiteral("type=1f sub=17 data=01"),
                                QStringLiteral("type=1c"), QStringLiteral("type=1f sub=21 data=01")}) {
        // Reset before each message and advance 1 s, so equality with nowMs() shows this message,
        // not an earlier one, set the stamp.
        uoo->lastPanicMs = UOO::NoStamp;
        bed->clock.advanceSeconds(1);
        deliver(spec);
        QCOMPARE(uoo->lastPanicMs, nowMs());
    }
}

void TestUooMessages::disarmKeepsPanicWhileRestoreIsOn()
{
    UOO *uoo = device(DirectCode);
    controller->enablePanicRestore = true;
    // Alarm, fire and panic are all stored with auto-restore on, and an entry delay and a
    // sequential-alarm stamp are running.
    applyState(uoo, QStringLiteral("flags=0x1c7 alarm=1 fire=2 fireA=2 panicA=0x40 panicB=0x40"));
    uoo->entryDelayActive = true;
    uoo->entryDelayStartMs = nowMs() - 10000;
    uoo->seqAlarmMs[0] = nowMs() - 5000;
    bed->clock.advanceSeconds(3);
    deliver(QStringLiteral("type=09"));
    // The disarm clears alarm and fire but keeps the panic bits, so the flags fall from 0x1c7 to
    // 0x384.
    QCOMPARE(uoo->flags, 0x384u);
    QCOMPARE(uoo->panicZonesA, quint8(0x40));
    QCOMPARE(uoo->fireZones, quint8(0));
    QCOMPARE(uoo->fireZonesA, quint8(0));
    QCOMPARE(uoo->alarmZones, quint8(0));
    // Disarm also clears the first sequential-alarm stamp and ends the entry delay.
    QCOMPARE(uoo->seqAlarmMs[0], UOO::NoStamp);
    QVERIFY(!uoo->entryDelayActive);
    QCOMPARE(uoo->entryDelayStartMs, UOO::NoStamp);
    QCOMPARE(uoo->lastDisarmMs, nowMs());

    controller->enablePanicRestore = false;
    // With auto-restore off, a second disarm clears the panic bits too and leaves 0x380.
    applyState(uoo, QStringLiteral("flags=0x185"));
    deliver(QStringLiteral("type=09"));
    QCOMPARE(uoo->flags, 0x380u);
    QCOMPARE(uoo->panicZonesA, quint8(0));
    QCOMPARE(uoo->panicZonesB, quint8(0));
}

void TestUooMessages::entryDelayExpiryRaisesDelayedAlarm()
{
    UOO *uoo = device(DirectCode);
    deliver(QStringLiteral("type=1f sub=19"));
    QVERIFY(uoo->entryDelayActive);
    QCOMPARE(uoo->entryDelayStartMs, nowMs());
    bed->clock.advanceSeconds(40);
    // A second start 40 s later restarts the delay from the new time.
    deliver(QStringLiteral("type=1f sub=19"));
    QCOMPARE(uoo->entryDelayStartMs, nowMs());
    // Outputs of both starts are cleared, so the check covers only the delayed alarm.
    clearOutputs();

    // The delayed alarm is sent for zone 1 and journalled like a burglary report (code 20, data
    // 01, the device address as remark).
    guard->delayedEntryAlarmOnPcn(uoo);
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 E130 03 C001\r",
                                      "5011 18000007E13003001\x14"));
    QCOMPARE(journal(), QStringLiteral("20/01/10.0.0.5:5000"));

    // In service mode nothing goes out and nothing is journalled.
    clearOutputs();
    // In service mode the delayed alarm neither goes to the station nor to the journal.
    applyState(uoo, QStringLiteral("service=1"));
    guard->delayedEntryAlarmOnPcn(uoo);
    QCOMPARE(stationLines(), QString());
    QCOMPARE(journal(), QString());

    // A refused encoding still journals the alarm.
    applyState(uoo, QStringLiteral("service=0"));
    refuseCodes({130});
    // The refusal is logged with this warning, which must be expected before the call.
    QTest::ignoreMessage(QtWarningMsg, "Ошибка протокола Приемник - ПЦН");
    guard->delayedEntryAlarmOnPcn(uoo);
    QCOMPARE(stationLines(), QString());
    // The refused alarm still gets its journal row.
    QCOMPARE(journal(), QStringLiteral("20/01/10.0.0.5:5000"));
}

void TestUooMessages::unknownExtendedSubTypeOnlyLogs()
{
    UOO *uoo = device(DirectCode);
    // Sub-types 0, 20, 23 and 255 are not handled; each must only log.
    for (int sub : {0, 20, 23, 255}) {
        clearOutputs();
        const QString text = QStringLiteral("Неизвестное расширенное извещение %1").arg(sub);
        QTest::ignoreMessage(QtDebugMsg, qPrintable(text));
        // The counter 4 in the message is not taken for an unhandled sub-type.
        deliver(QStringLiteral("type=1f sub=%1 counter=4").arg(sub));
        QVERIFY(uoo->replies.isEmpty());
        QCOMPARE(uoo->deviceCounter, quint16(0));
        QCOMPARE(journal(), QString());
        // The journal writer holds nothing either, so an unknown sub-type leaves no trace besides
        // the debug line.
        QVERIFY(bed->writer.states.isEmpty());
    }
    // A handled sub-type echoes its sub-type in the reply.
    deliver(QStringLiteral("type=1f sub=8"));
    // A handled sub-type is answered with 0x1A and the answer remembers the sub-type.
    QCOMPARE(uoo->replies, QList<quint8>{0x1A});
    QCOMPARE(uoo->replySubType, quint8(8));
}

void TestUooMessages::sequentialAlarmFilter_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("data");
    QTest::addColumn<int>("restoreAgo");   // seconds since the last restore of zone 1
    QTest::addColumn<int>("wallStep");     // the wall clock set forward (+) or back (-) since
    QTest::addColumn<QString>("contactId");
    QTest::addColumn<QString>("surgard");
    QTest::addColumn<bool>("stampMoved");

    const char *alarmCid = "\n11 0007 18 E130 03 C001\r";
    const char *alarmSurgard = "5011 18000007E13003001\x14";
    // With a 30 s window a new alarm 29 s after the last restore is dropped and one at 30 s is
    // sent, so the boundary counts as outside the window.
    QTest::newRow("alarm 29 s after restore dropped") << "" << "01" << 29 << 0 << "" << "" << false;
    QTest::newRow("alarm 30 s after restore sent") << "" << "01" << 30 << 0
        << alarmCid << alarmSurgard << false;
    // A restore within the window is dropped too; only a restore that is sent moves the stamp, as
    // stampMoved marks.
    QTest::newRow("restore 10 s after restore dropped") << "alarm=1" << "00" << 10 << 0
        << "" << "" << false;
    QTest::newRow("restore 30 s after restore sent") << "alarm=1" << "00" << 30 << 0
        << "\n11 0007 18 R130 03 C001\r"
        << "5011 18000007R13003001\x14"
        << true;
    // The wall-clock rows give the same results as their plain counterparts, so the window is
    // measured on the monotonic clock.
    QTest::newRow("alarm 40 s after restore, wall clock 20 s back: sent") << "" << "01" << 40 << -20
        << alarmCid << alarmSurgard << false;
    QTest::newRow("alarm 29 s after restore, wall clock an hour forward: dropped")
        << "" << "01" << 29 << 3600 << "" << "" << false;
}

void TestUooMessages::sequentialAlarmFilter()
{
    QFETCH(QString, state);
    QFETCH(QString, data);
    QFETCH(int, restoreAgo);
    QFETCH(int, wallStep);
    QFETCH(QString, contactId);
    QFETCH(QString, surgard);
    QFETCH(bool, stampMoved);
    // SMS is switched off here, so only the station lines and the stamp are checked.
    applySettings(QStringLiteral("seqFilter=1 seqTime=30 sms=0"));
    UOO *uoo = device(DirectCode);
    applyState(uoo, state);
    // The stamp is set relative to the monotonic clock before the wall clock is stepped.
    uoo->seqAlarmMs[0] = nowMs() - qint64(restoreAgo) * 1000;
    bed->clock.stepUnixTime(wallStep);
    deliver(QStringLiteral("type=14 data=") + data);
    QCOMPARE(stationLines(), inFormat(contactId, surgard));
    // The stamp is either exactly now (it moved) or still restoreAgo seconds back (it did not).
    QCOMPARE(uoo->seqAlarmMs[0], nowMs() - (stampMoved ? 0 : qint64(restoreAgo) * 1000));
}

void TestUooMessages::radioSensorEvents_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("oldState");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("contactId");
    QTest::addColumn<QString>("surgard");

    // The first data byte is the sensor number and the second its new state byte; from 0x00 to
    // 0xc0 yields events 383 and 381 for sensor 5, which is the zone field C005.
    QTest::newRow("case and link on")
        << "" << "0x00" << "05c0"
        << "\n11 0007 18 E383 03 C005\r | \n11 0007 18 E381 03 C005\r"
        << "5011 18000007E38303005\x14 | 5011 18000007E38103005\x14";
    QTest::newRow("case and link switched off") << "sendRieltaCase=0 sendRieltaLink=0" << "0x00" << "05c0" << "" << "";
    QTest::newRow("fault and battery set") << "" << "0x00" << "0514"
        << "\n11 0007 18 E380 03 C005\r | \n11 0007 18 E384 03 C005\r"
        << "5011 18000007E38003005\x14 | 5011 18000007E38403005\x14";
    // 0x04 and 0x08 produce the same event here, so swapping one for the other sends nothing.
    QTest::newRow("fault bits swap: no change") << "" << "0x04" << "0508" << "" << "";
    // Going from 0xfc to 0x00 restores all four events, in the order 383, 380, 384, 381.
    QTest::newRow("all restored") << "" << "0xfc" << "0500"
        << "\n11 0007 18 R383 03 C005\r | \n11 0007 18 R380 03 C005\r | \n11 0007 18 R384 03 C005\r"
           " | \n11 0007 18 R381 03 C005\r"
        << "5011 18000007R38303005\x14 | 5011 18000007R38003005\x14 | 5011 18000007R38403005\x14"
           " | 5011 18000007R38103005\x14";
    QTest::newRow("configured codes") << "rieltaCodes=1" << "0x00" << "05c0"
        << "\n11 0007 18 E393 03 C005\r | \n11 0007 18 E391 03 C005\r"
        << "5011 18000007E39303005\x14 | 5011 18000007E39103005\x14";
    // Sensor 33 produces no station line at all.
    QTest::newRow("sensor 33") << "" << "0x00" << "21c0" << "" << "";
}

void TestUooMessages::radioSensorEvents()
{
    QFETCH(QString, settings);
    QFETCH(QString, oldState);
    QFETCH(QString, data);
    QFETCH(QString, contactId);
    QFETCH(QString, surgard);
    // These settings are not applySettings keys; each one is looked for in the string and set
    // directly.
    if (settings.contains(QLatin1String("sendRieltaCase=0")))
        controller->sendRieltaCaseOpen = false;
    if (settings.contains(QLatin1String("sendRieltaLink=0")))
        controller->sendRieltaDisconnect = false;
    if (settings.contains(QLatin1String("rieltaCodes=1"))) {
        // Configured codes 393 and 391 replace 383 and 381.
        controller->rieltaCaseOpenCode = 393;
        controller->rieltaDisconnectCode = 391;
    }
    UOO *uoo = device(DirectCode);
    applyState(uoo, QStringLiteral("sensor5=") + oldState);
    deliver(QStringLiteral("type=1f sub=10 data=") + data);
    QCOMPARE(stationLines(), inFormat(contactId, surgard));
    const QByteArray bytes = QByteArray::fromHex(data.toLatin1());
    // Only sensor 5's stored state is checked; every row has at least two data bytes, so bytes[1]
    // exists.
    if (quint8(bytes[0]) == 5)
        QCOMPARE(uoo->sensorStates[5], quint8(bytes[1]));
}

void TestUooMessages::onlyFirstAlarmRaisesSms()
{
    UOO *uoo = device(DirectCode);
    UooMsgStruct m;
    // Panic then burglary in one call: only the panic SMS.
    m.type = 0x1F;
    m.subType = 5;
    m.data[0] = 0x01;
    // Called directly with 31 as the event code, the same code the extended report is journalled
    // under; no journal row is involved.
    guard->pcnFilterUooMessages(uoo, 31, m);
    QCOMPARE(smsSpy->size(), 1);
    QCOMPARE(smsSpy->at(0).at(0).toString(), QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 7 \"Склад\", зона 1"));
    // The number and encoding come from the contact seeded in init and are passed with each SMS.
    QCOMPARE(smsSpy->at(0).at(1).toString(), QStringLiteral("+79990000001"));
    QCOMPARE(smsSpy->at(0).at(2).toString(), QStringLiteral("UTF-8"));

    // Two burglary zones: one SMS, for the first zone.
    smsSpy->clear();
    UooMsgStruct b;
    b.type = 0x14;
    // 0x06 has two bits set, and the single SMS names zone 2.
    b.data[0] = 0x06;
    guard->pcnFilterUooMessages(uoo, 20, b);
    QCOMPARE(smsTexts(), QStringLiteral("ТРЕВОГА! Объект 7 \"Склад\", зона 2"));

    // A device already in alarm raises none.
    smsSpy->clear();
    // With the device already in alarm no SMS is raised, yet event 130 is still recorded as set in
    // stationEventState.
    applyState(uoo, QStringLiteral("flags=0x182"));
    guard->pcnFilterUooMessages(uoo, 20, b);
    QCOMPARE(smsTexts(), QString());
    QVERIFY(uoo->stationEventState.value(130));
}

void TestUooMessages::refusedEventIsDroppedOthersStillQueued()
{
    // The recorder refuses event 130, so the radio-sensor alarm for zone 2 produces nothing.
    StationEventRecorder *station = refuseCodes({130});
    QTest::ignoreMessage(QtWarningMsg, "Ошибка протокола Приемник - ПЦН");
    UooMsgStruct m;
    m.type = 0x1F;
    m.subType = 11;
    m.data[0] = 2;
    guard->pcnFilterUooMessages(device(DirectCode), 31, m);
    QCOMPARE(stationLines(), QString());

    // Fire restore of two zones with code 110 refused: the 373 restore still goes.
    station->refusedCodes = {110};
    QTest::ignoreMessage(QtWarningMsg, "Ошибка протокола Приемник - ПЦН");
    // Only zone 1 is stored in fire, so data 03 means a 110 restore for zone 1 and a 373 restore
    // for zone 2.
    applyState(device(DirectCode), QStringLiteral("fire=1"));
    UooMsgStruct f;
    f.type = 0x35;
    f.data[0] = 0x03;
    guard->pcnFilterUooMessages(device(DirectCode), 53, f);
    // Only the 373 restore is queued; the refused 110 restore does not stop it.
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 R373 03 C002\r",
                                      "5011 18000007R37303002\x14"));

    // Without an encoder every event is refused.
    controller->protocols.remove(controller->pcnProtocolType + 3);
    QTest::ignoreMessage(QtWarningMsg, "Ошибка протокола Приемник - ПЦН");
    guard->pcnFilterUooMessages(device(DirectCode), 50, UooMsgStruct());
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 R373 03 C002\r",
                                      "5011 18000007R37303002\x14"));
}

void TestUooMessages::disconnectRestoreOnlyAfterSentLoss()
{
    UOO *uoo = device(DirectCode);
    applySettings(QStringLiteral("sendDisconnect=1 disconnectCode=351"));
    // No loss sent yet (after a restart): no restore.
    applyState(uoo, QStringLiteral("flags=0x500"));
    deliver(QStringLiteral("type=00"));
    QCOMPARE(stationLines(), QString());

    // Code 408 sends the loss with the configured code 351.
    guard->pcnFilterUooMessages(uoo, 408, UooMsgStruct());
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 E351 03 C000\r",
                                      "5011 18000007E35103000\x14"));
    clearOutputs();
    applyState(uoo, QStringLiteral("flags=0x500"));
    // Once the loss has gone out, the next first message sends its restore.
    deliver(QStringLiteral("type=00"));
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 R351 03 C000\r",
                                      "5011 18000007R35103000\x14"));

    // Loss sent, then the switch turned off: nothing.
    guard->pcnFilterUooMessages(uoo, 408, UooMsgStruct());
    clearOutputs();
    applySettings(QStringLiteral("sendDisconnect=0"));
    applyState(uoo, QStringLiteral("flags=0x500"));
    deliver(QStringLiteral("type=00"));
    QCOMPARE(stationLines(), QString());
}

void TestUooMessages::testsNeedConnectedStation()
{
    UOO *uoo = device(DirectCode);
    // The control object's tests are sent under this account, with group 00.
    controller->controlObjectNumber = 9999;
    // Without a link probe neither test goes out.
    guard->sendAutoTest(uoo);
    guard->sendControlObjectTest();
    QCOMPARE(stationLines(), QString());

    bool connected = true;
    guard->setStationLinkProbe([&connected] { return connected; });
    // Service mode does not stop the tests, unlike the alarms above.
    applyState(uoo, QStringLiteral("service=1"));
    guard->sendAutoTest(uoo);
    guard->sendControlObjectTest();
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 E602 03 C000\r | \n11 9999 18 E602 00 C000\r",
                                      "5011 18000007E60203000\x14 | 5011 18009999E60200000\x14"));
    // Tests leave no event state on the device and raise no SMS.
    QVERIFY(uoo->stationEventState.isEmpty());
    QCOMPARE(smsSpy->size(), 0);

    clearOutputs();
    // A probe returning false stops the test again.
    connected = false;
    guard->sendAutoTest(uoo);
    QCOMPARE(stationLines(), QString());
}

void TestUooMessages::panicRestoreAndPanelEvents()
{
    UOO *uoo = device(DirectCode);
    // A panic restore for zone 7 goes to the station but is not journalled and leaves no event
    // state.
    guard->restoreKtcOnPcn(uoo, 7);
    QCOMPARE(stationLines(), inFormat("\n11 0007 18 R120 03 C007\r",
                                      "5011 18000007R12003007\x14"));
    QCOMPARE(journal(), QString());
    QVERIFY(uoo->stationEventState.isEmpty());

    clearOutputs();
    applyState(uoo, QStringLiteral("service=1"));
    // In service mode the restore is not sent.
    guard->restoreKtcOnPcn(uoo, 7);
    QCOMPARE(stationLines(), QString());

    PcnMessageStruct panel;
    panel.account = 1234;
    panel.qualifier = 1;
    panel.eventCode = 130;
    panel.zone = 300;
    panel.group = 5;
    // With nothing refused the recorder only records, so the line the event went out on can be
    // read back.
    StationEventRecorder *station = refuseCodes({});
    // Sent through the event loop by name, so the event is handled only once processEvents runs.
    QMetaObject::invokeMethod(guard, "forwardMeianMessage", Qt::QueuedConnection,
                              Q_ARG(PcnMessageStruct, panel));
    QCoreApplication::processEvents();
    // The line carries the panel's account and zone, with group 00.
    QCOMPARE(stationLines(), inFormat("\n11 1234 18 E130 00 C300\r",
                                      "5011 18001234E13000300\x14"));
    // The panel event is journalled under 1130 with data byte 2c and no remark.
    QCOMPARE(journal(), QStringLiteral("1130/2c/"));
    // The recorded event went out on the controller's own line number.
    QCOMPARE(station->events.last().line, controller->lineNum);

    clearOutputs();
    // Once 130 is refused, the same panel event is neither sent nor journalled.
    station->refusedCodes.insert(130);
    QTest::ignoreMessage(QtWarningMsg, "Ошибка протокола Приемник - ПЦН");
    guard->forwardMeianMessage(panel);
    QCOMPARE(stationLines(), QString());
    QCOMPARE(journal(), QString());
}

void TestUooMessages::typesAbove127AreDropped()
{
    UOO *uoo = device(DirectCode);
    for (int type : {128, 151, 182, 185, 255}) {
        // Types are written in hex for message(), so 128 becomes "type=80"; none of these is
        // journalled, sent or answered.
        deliver(QStringLiteral("type=%1 data=01").arg(type, 0, 16));
        QCOMPARE(journal(), QString());
        QCOMPARE(stationLines(), QString());
        QVERIFY(uoo->replies.isEmpty());
    }
}

void TestUooMessages::repliesOfAFastDeviceStayBounded()
{
    // Reports faster than the one-a-second spacing lets replies out: only
    // the newest are kept.
    UOO *uoo = device(DirectCode);
    // A flags word like that used in wrongExchangeIdKeepsOnlyTheReceiveStamp.
    applyState(uoo, QStringLiteral("flags=0x80"));
    QStringList reports;
    // 40 more reports than the queue holds, all of type 0x2c, then one 0x2b, delivered without any
    // outgoing pass in between.
    for (int i = 0; i < UOO::MaxQueuedReplies + 40; ++i)
        reports << QStringLiteral("type=2c");
    reports << QStringLiteral("type=2b");
    deliver(reports.join(QLatin1Char(';')));
    // The queue holds exactly MaxQueuedReplies: the oldest 0x24 replies are dropped, the newest
    // 0x23 (answer to 0x2b) is last.
    QCOMPARE(uoo->replies.size(), UOO::MaxQueuedReplies);
    QCOMPARE(int(uoo->replies.last()), 0x23);
    QCOMPARE(int(uoo->replies.first()), 0x24);
}

// What the outgoing pass sends to device `code` while it runs every 300 ms
// for `ms`: "type@ms" per record, ms counted from the first pass.
static QString heard(GuardController *guard, ManualClock &clock, quint32 code, int ms)
{
    // A new spy per call, so only records sent during this window are counted.
    QSignalSpy sent(guard, &GuardController::sendUooMessages);
    QStringList out;
    // One pass every 300 ms: for ms=1500 passes run at 0, 300, 600, 900 and 1200, for ms=9000
    // thirty passes up to 8700.
    for (int t = 0; t < ms; t += 300) {
        const int before = sent.size();
        // Each pass may emit several batches; only those emitted in this pass are read.
        guard->checkOutgoingMessages();
        for (int i = before; i < sent.size(); ++i) {
            for (const UooMsgStruct &r : sent.at(i).at(0).value<QVector<UooMsgStruct>>()) {
                // Only records for the device under test are listed, so other devices' traffic
                // does not change the result.
                if (r.code == code)
                    out << QStringLiteral("%1@%2").arg(r.type).arg(t);
            }
        }
        // The clock moves after each pass, so a window of ms moves it by ms in all, and the next
        // window starts that far later.
        clock.advanceMs(300);
    }
    return out.join(QLatin1Char(' '));
}

void TestUooMessages::keyTouchAnswers_data()
{
    // A fresh device is added with addNewUooLoaded under DirectCode + 1 and has no state from
    // init.
    QTest::addColumn<bool>("fresh");      // just put on service, never heard
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("heardFirst");   // within 1.5 s
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("heardSecond");  // within the next 9 s
    const QString arm = QStringLiteral("type=0a data=112233445566");
    const QString disarm = QStringLiteral("type=0c data=112233445566");
    // The first contact also asks for test results and the version; the
    // arm command still goes first, and is repeated until acknowledged.
    QTest::newRow("first contact arms") << true << "" << arm + " id=00000000" << "3@0"
                                        << "" << "3@6600";
    // Until it registers, a device is not heard under a foreign identifier;
    // the registration gets it a new one, repeated until confirmed, again no
    // sooner than 8 s after.
    QTest::newRow("first contact, foreign id") << true << "" << arm << ""
                                               << "type=2a" << "34@0 34@8100";
    // An unacknowledged command is repeated only 8 s after it was sent; a
    // second touch neither repeats it sooner nor, to arm, is taken at all.
    QTest::newRow("disarm touched twice") << false << "flags=0x181" << disarm << "7@0"
                                          << disarm << "7@6600";
    // An arm touch during an awaited disarm is not taken: only the disarm's repeat at 6600 ms is
    // heard.
    QTest::newRow("arm while disarm awaited") << false << "flags=0x181" << disarm << "7@0"
                                              << arm << "7@6600";
    // 5 s after a disarm the arm touch gets the refusal 16 at once and nothing later.
    QTest::newRow("arm 5 s after a disarm") << false << "disarmedAgo=5" << arm << "16@0"
                                            << "" << "";
}

void TestUooMessages::keyTouchAnswers()
{
    QFETCH(bool, fresh);
    QFETCH(QString, state);
    QFETCH(QString, first);
    QFETCH(QString, heardFirst);
    QFETCH(QString, second);
    QFETCH(QString, heardSecond);
    // The probe answers true, so the outgoing pass is not stopped by its check.
    guard->setServerValidProbe([] { return true; });
    quint32 code = DirectCode;
    if (fresh) {
        code = DirectCode + 1;
        // Added with false as its last argument, unlike the seeded devices which were added with
        // true.
        QVERIFY(guard->addNewUooLoaded(code, Card, Place, false));
    }
    applyState(device(code), state);
    // The first touch is delivered, then the outgoing pass runs for 1.5 s; the second touch
    // follows and the pass runs 9 s more.
    deliver(first, code);
    QCOMPARE(heard(guard, bed->clock, code, 1500), heardFirst);
    deliver(second, code);
    QCOMPARE(heard(guard, bed->clock, code, 9000), heardSecond);
}

// A core application without a GUI is enough; it provides the event loop
// panicRestoreAndPanelEvents runs with processEvents.
QTEST_GUILESS_MAIN(TestUooMessages)
#include "tst_uoomessages.moc"
