// The real KEL_Receiver program, started headless from a temporary
// installation with a prepared resource database, against a device
// simulator on its UDP port and a monitoring station simulator on a local
// TCP port. Station lines are compared as exact bytes; the journal is read
// from the program's own database file on a read-only connection.

#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>

#include "devicesimulator.h"
#include "receiverinstallation.h"
#include "resourcefixture.h"
#include "stationsimulator.h"

namespace {

const quint32 Card = 7;
const quint32 DirectCode = 1001;
const quint8 DirectPlace = 3;
const quint32 ArmedCode = 1002;
const quint8 ArmedPlace = 4;
const quint32 DisabledCode = 1003;
const quint32 UnknownCode = 5000;
const quint32 HubCode = 32000;
const quint8 HubPlace = 10;
const quint8 MemberPlace = 11;
const quint64 SubscriberKey = Q_UINT64_C(0x665544332211);
const int SubscriberUser = 5;
const QByteArray GroupKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
const QByteArray Nonce = QByteArray::fromHex("3c4d5e6f708192a3b4c5d6e7f8091a2b");

const int WaitMs = 8000;

// Device flags as stored: seen (0x100), armed (0x001).
const quint32 StoredSeen = 0x100;
const quint32 StoredArmed = 0x101;

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void directAlarmReachesStationJournalAndDevice();
    void groupDeviceAlarmReachesStationJournalAndDevice();
    void keyArmsDeviceAndRestoreReachesStation();
    void silentDeviceLosesLinkAndReports();
    void stationLinkDropLosesNoLine();
    void badInputFloodLeavesDevicesServed();
    void wallClockStepsRaiseNothing();

private:
    // Prepares the database and the settings and starts the program.
    bool startReceiver(const QVariantMap &extraSettings = QVariantMap());
    QByteArray directDatagram(quint32 code, quint8 type, const QByteArray &payload,
                              quint32 exchangeId = 0);
    bool sendDirect(quint32 code, quint8 type, const QByteArray &payload, quint32 exchangeId = 0);
    // Replies from the receiver to direct devices, parsed, collected so far.
    QList<SimReply> directReplies();
    bool waitForReply(quint32 code, quint8 type, SimReply *out, int timeoutMs = WaitMs);
    bool waitForLine(const QByteArray &line, int timeoutMs = WaitMs);
    // Journal rows "card/place/code/data/remark" in the order written.
    QStringList journal() const;
    bool waitForJournal(const QString &row, int timeoutMs = WaitMs) const;
    // The journal codes in the order written, and the Unix time of the last
    // record with `code` (0 when there is none).
    QList<int> journalCodes() const;
    qint64 journalTime(int code) const;
    QString remark() const
    {
        return QStringLiteral("127.0.0.1:%1").arg(device->localPort());
    }
    QString context() const;

    std::unique_ptr<ReceiverInstallation> site;
    std::unique_ptr<StationSimulator> station;
    std::unique_ptr<DeviceSimulator> device;
    quint16 udpPort = 0;
    quint16 deviceCounter = 0;
    QList<QByteArray> seenDatagrams;
};

void TestEndToEnd::init()
{
    site.reset(new ReceiverInstallation(QStringLiteral(KEL_BINARY_DIR)));
    QVERIFY(site->isValid());
    station.reset(new StationSimulator);
    QVERIFY(station->listen());
    device.reset(new DeviceSimulator);
    QVERIFY(device->open());
    deviceCounter = 0;
    seenDatagrams.clear();
}

void TestEndToEnd::cleanup()
{
    if (site && site->process() && site->process()->state() == QProcess::Running) {
        const bool clean = site->stop();
        if (!clean || QTest::currentTestFailed())
            qWarning().noquote() << site->describe();
        QVERIFY(clean);
    } else if (QTest::currentTestFailed() && site) {
        qWarning().noquote() << site->describe();
    }
    site.reset();
    station.reset();
    device.reset();
}

bool TestEndToEnd::startReceiver(const QVariantMap &extraSettings)
{
    {
        ResourceFixture db(site->binDir());
        if (!db.isValid())
            return false;
        bool ok = db.addObject(Card, QStringLiteral("Склад"));
        ok = ok && db.addUoo(DirectCode, Card, DirectPlace, true, StoredSeen);
        ok = ok && db.addUoo(ArmedCode, Card, ArmedPlace, true, StoredArmed);
        ok = ok && db.addUoo(DisabledCode, Card, 5, false, StoredSeen);
        ok = ok && db.addUoo(HubCode, Card, HubPlace, true, StoredSeen);
        ok = ok && db.addUoo(HubCode + 1, Card, MemberPlace, true, StoredSeen);
        ok = ok && db.addKey(Card, ResourceFixture::placeMap({DirectPlace}), SubscriberKey,
                             SubscriberUser, 0) > 0;
        if (!ok)
            return false;
    }
    udpPort = ReceiverInstallation::freePort();
    QVariantMap settings = {
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Common/PCNProtocol"), 1},     // Ademco 685 ContactID
        {QStringLiteral("Common/PCNTransport"), 0},    // TCP
        {QStringLiteral("Common/ReceiverNum"), 1},
        {QStringLiteral("Common/LineNum"), 1},
        {QStringLiteral("Network/UdpRcvPort"), udpPort},
        {QStringLiteral("Network/TcpRemotePort"), station->port()},
        {QStringLiteral("Network/GroupDeviceKey"), QString::fromLatin1(GroupKey.toHex())},
    };
    for (auto it = extraSettings.cbegin(); it != extraSettings.cend(); ++it)
        settings.insert(it.key(), it.value());
    site->writeSettings(ReceiverInstallation::withOwnPorts(settings));
    if (!site->start() || !site->waitRunning())
        return false;
    if (!site->waitForLog(QStringLiteral("OK: UDP сервер открыл порт")))
        return false;
    return station->waitForConnections(1, WaitMs);
}

QByteArray TestEndToEnd::directDatagram(quint32 code, quint8 type, const QByteArray &payload,
                                        quint32 exchangeId)
{
    SimDeviceMessage m;
    m.code = code;
    m.exchangeId = exchangeId;
    m.deviceCounter = ++deviceCounter;
    m.type = type;
    m.payload = payload;
    return DeviceSimulator::buildDatagram(m);
}

bool TestEndToEnd::sendDirect(quint32 code, quint8 type, const QByteArray &payload,
                              quint32 exchangeId)
{
    return device->send(directDatagram(code, type, payload, exchangeId), udpPort);
}

QList<SimReply> TestEndToEnd::directReplies()
{
    seenDatagrams += device->received();
    QList<SimReply> out;
    for (const QByteArray &d : qAsConst(seenDatagrams)) {
        SimReply r;
        if (DeviceSimulator::parseReply(d, &r))
            out << r;
    }
    return out;
}

bool TestEndToEnd::waitForReply(quint32 code, quint8 type, SimReply *out, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        for (const SimReply &r : directReplies()) {
            if (r.code == code && r.type == type) {
                *out = r;
                return true;
            }
        }
        QTest::qWait(20);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

bool TestEndToEnd::waitForLine(const QByteArray &line, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (station->lines().contains(line))
            return true;
        QTest::qWait(20);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

QStringList TestEndToEnd::journal() const
{
    QStringList rows;
    const QString name = QStringLiteral("e2e_journal_reader");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(site->journalDbPath());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT card, uoo, message, lower(hex(mesdata)), remark "
                                          "FROM operation ORDER BY id"))) {
                while (query.next()) {
                    rows << QStringLiteral("%1/%2/%3/%4/%5")
                                .arg(query.value(0).toString(), query.value(1).toString(),
                                     query.value(2).toString(), query.value(3).toString(),
                                     query.value(4).toString());
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

bool TestEndToEnd::waitForJournal(const QString &row, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (journal().contains(row))
            return true;
        QTest::qWait(50);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

QList<int> TestEndToEnd::journalCodes() const
{
    QList<int> codes;
    for (const QString &row : journal())
        codes << row.section(QLatin1Char('/'), 2, 2).toInt();
    return codes;
}

qint64 TestEndToEnd::journalTime(int code) const
{
    qint64 time = 0;
    const QString name = QStringLiteral("e2e_journal_time");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(site->journalDbPath());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT time FROM operation WHERE message = ? "
                                         "ORDER BY id DESC LIMIT 1"));
            query.addBindValue(code);
            if (query.exec() && query.next())
                time = query.value(0).toLongLong();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return time;
}

QString TestEndToEnd::context() const
{
    QStringList lines;
    for (const QByteArray &l : station->lines())
        lines << QString::fromLatin1(l.toPercentEncoding());
    return QStringLiteral("station: ") + lines.join(QLatin1Char(' ')) + QStringLiteral("\njournal: ")
           + journal().join(QStringLiteral(" | "));
}

void TestEndToEnd::directAlarmReachesStationJournalAndDevice()
{
    QVERIFY2(startReceiver(), qPrintable(site->describe()));
    // Burglary alarm in zone 1 from a device the program has not heard yet.
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("010000")));

    QVERIFY2(waitForLine("\n11 0007 18 E130 03 C001\r"), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/20/010000/") + remark()), qPrintable(context()));
    // The new address is journalled before the alarm.
    const QStringList rows = journal();
    const int address = rows.indexOf(QStringLiteral("7/3/181//") + remark() + QLatin1Char(' '));
    QVERIFY2(address >= 0 && address < rows.indexOf(QStringLiteral("7/3/20/010000/") + remark()),
             qPrintable(context()));

    // The alarm's acknowledgement, a well-formed 19-byte reply to the sender.
    SimReply reply;
    QVERIFY2(waitForReply(DirectCode, 0x13, &reply), qPrintable(context()));
    QCOMPARE(reply.exchangeId, 0u);
    QCOMPARE(reply.subType, quint8(0));
    for (const QByteArray &d : qAsConst(seenDatagrams))
        QCOMPARE(d.size(), 19);
    // One line per zone: nothing else was sent for it.
    QCOMPARE(station->lines().count("\n11 0007 18 E130 03 C001\r"), 1);
}

void TestEndToEnd::groupDeviceAlarmReachesStationJournalAndDevice()
{
    QVERIFY2(startReceiver(), qPrintable(site->describe()));
    // The group device reports its power-on and member 1 a burglary alarm in
    // zone 1, in one enciphered frame; a record between them with a
    // sub-address beyond the group device's 31 members is skipped alone.
    SimGroupFrame frame;
    frame.code = HubCode;
    frame.deviceCounter = 1;
    frame.exchangeId = 0;
    frame.records = {SimGroupRecord{0, 0x03, QByteArray()},
                     SimGroupRecord{40, 0x14, QByteArray::fromHex("020000")},
                     SimGroupRecord{1, 0x14, QByteArray::fromHex("010000")}};
    QVERIFY(device->send(DeviceSimulator::buildGroupFrame(frame, GroupKey, Nonce), udpPort));

    QVERIFY2(waitForLine("\n11 0007 18 E130 11 C001\r"), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/11/20/010000/") + remark()), qPrintable(context()));

    // The acknowledgement comes back inside a frame of the group device,
    // under the same key, addressed to member 1.
    QElapsedTimer timer;
    timer.start();
    bool acknowledged = false;
    while (!acknowledged && timer.elapsed() < WaitMs) {
        seenDatagrams += device->received();
        for (const QByteArray &d : qAsConst(seenDatagrams)) {
            SimGroupFrame parsed;
            if (!DeviceSimulator::parseGroupFrame(d, GroupKey, &parsed) || parsed.code != HubCode)
                continue;
            for (const SimGroupRecord &r : qAsConst(parsed.records))
                acknowledged = acknowledged || (r.subAddress == 1 && r.type == 0x13);
        }
        if (!acknowledged)
            QTest::qWait(20);
    }
    QVERIFY2(acknowledged, qPrintable(context()));
    const QString skipped = QStringLiteral("Запрос от КО с кодом %1: пропущено записей с субадресом больше 31: 1")
                                .arg(HubCode);
    QCOMPARE(site->log().count(skipped), 1);
    QVERIFY2(!journal().join(QLatin1Char(' ')).contains(QStringLiteral("/20/020000/")), qPrintable(context()));
    // A frame under a wrong key does not parse: the receiver enciphered it.
    QVERIFY(!seenDatagrams.isEmpty());
    QVERIFY(!DeviceSimulator::parseGroupFrame(seenDatagrams.first(), QByteArray(16, '\x55'), nullptr));
}

void TestEndToEnd::keyArmsDeviceAndRestoreReachesStation()
{
    QVERIFY2(startReceiver(), qPrintable(site->describe()));
    // The subscriber's key touched to the reader asks to arm ...
    QByteArray key;
    for (int i = 0; i < 6; ++i)
        key.append(char(quint8(SubscriberKey >> (8 * i))));
    QVERIFY(sendDirect(DirectCode, 0x0A, key));
    // ... the receiver orders the device to arm (command 3) ...
    SimReply command;
    QVERIFY2(waitForReply(DirectCode, 0x03, &command), qPrintable(context()));
    // ... and the device's acknowledgement closes the object for user 5.
    QVERIFY(sendDirect(DirectCode, 0x0B, QByteArray(), command.exchangeId));
    QVERIFY2(waitForLine("\n11 0007 18 R401 03 U005\r"), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/11//Абонент 5")), qPrintable(context()));
    // The stored state follows once the program has written it.
    QVERIFY(site->stop());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("e2e_res"));
        db.setDatabaseName(site->resourceDbPath());
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("SELECT flags FROM uoo WHERE code = 1001")));
        QVERIFY(query.next());
        QVERIFY2(query.value(0).toUInt() & 0x1, qPrintable(query.value(0).toString()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("e2e_res"));
}

void TestEndToEnd::silentDeviceLosesLinkAndReports()
{
    // A 3-second disconnect interval: the periodic connection check (every
    // 4 s) finds both devices silent within about 8 s.
    QVERIFY2(startReceiver({{QStringLiteral("Common/DisconnectInterval"), 3},
                            {QStringLiteral("Common/SendDisconnectMessage"), true},
                            {QStringLiteral("Common/DisconnectCode"), 350}}),
             qPrintable(site->describe()));
    // Power-on reports (repeated ones: the devices are stored as seen) count
    // as an acknowledgement: the link is up.
    QVERIFY(sendDirect(DirectCode, 0x03, QByteArray()));
    QVERIFY(sendDirect(ArmedCode, 0x03, QByteArray()));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/404//") + remark()), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/4/404//") + remark()), qPrintable(context()));

    // Silence: a disarmed device's loss is 408, an armed one's 407, and the
    // station hears of both.
    QVERIFY2(waitForJournal(QStringLiteral("7/3/408//"), 12000), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/4/407//"), 4000), qPrintable(context()));
    QVERIFY2(waitForLine("\n11 0007 18 E350 03 C000\r", 4000), qPrintable(context()));
    QVERIFY2(waitForLine("\n11 0007 18 E350 04 C000\r", 4000), qPrintable(context()));
    QCOMPARE(journal().count(QStringLiteral("7/3/408//")), 1);

    // The device speaks again: the station gets the restore.
    QVERIFY(sendDirect(DirectCode, 0x03, QByteArray()));
    QVERIFY2(waitForLine("\n11 0007 18 R350 03 C000\r"), qPrintable(context()));
}

void TestEndToEnd::stationLinkDropLosesNoLine()
{
    QVERIFY2(startReceiver(), qPrintable(site->describe()));
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("010000")));
    QVERIFY2(waitForLine("\n11 0007 18 E130 03 C001\r"), qPrintable(context()));

    // The station goes away: it closes the link and accepts no new one for
    // a while. Alarms of zones 2 and 3 arrive meanwhile.
    const quint16 port = station->port();
    station->stopListening();
    station->closeConnections();
    QTest::qWait(300);
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("030000")));
    QTest::qWait(1200);
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("070000")));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/20/070000/") + remark()), qPrintable(context()));
    QTest::qWait(500);
    QCOMPARE(station->lineCount(), 1);

    // Back on the same port: the program reconnects by itself and delivers
    // what waited, in order, each line once.
    QVERIFY(station->listen(port));
    QVERIFY2(station->waitForConnections(2, 20000), qPrintable(context()));
    QVERIFY2(waitForLine("\n11 0007 18 E130 03 C003\r", 5000), qPrintable(context()));
    const QList<QByteArray> lines = station->lines();
    QCOMPARE(lines.count("\n11 0007 18 E130 03 C001\r"), 1);
    QCOMPARE(lines.count("\n11 0007 18 E130 03 C002\r"), 1);
    QCOMPARE(lines.count("\n11 0007 18 E130 03 C003\r"), 1);
    QVERIFY(lines.indexOf("\n11 0007 18 E130 03 C002\r") < lines.indexOf("\n11 0007 18 E130 03 C003\r"));
}

void TestEndToEnd::badInputFloodLeavesDevicesServed()
{
    QVERIFY2(startReceiver(), qPrintable(site->describe()));
    // A registered device reports first: its address and identifier are known.
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("010000")));
    QVERIFY2(waitForLine("\n11 0007 18 E130 03 C001\r"), qPrintable(context()));

    // Valid datagrams from unknown codes, from a disabled device, from a
    // group device with a frame under a wrong key, and from the registered
    // device with a stale identifier, as fast as the socket takes them.
    QList<QByteArray> flood;
    for (quint32 i = 0; i < 300; ++i)
        flood << directDatagram(UnknownCode + i, 0x14, QByteArray::fromHex("010000"));
    flood << directDatagram(DisabledCode, 0x14, QByteArray::fromHex("010000"));
    flood << directDatagram(DirectCode, 0x14, QByteArray::fromHex("030000"), 0xdeadbeef);
    SimGroupFrame frame;
    frame.code = HubCode;
    frame.records = {SimGroupRecord{1, 0x14, QByteArray::fromHex("010000")}};
    flood << DeviceSimulator::buildGroupFrame(frame, QByteArray(16, '\x42'), Nonce);
    const qint64 sent = device->sendPaced(flood, udpPort, 5000, 2000);
    QVERIFY(sent > 5000);

    // Still served: the next alarm of the registered device gets through.
    QVERIFY(sendDirect(DirectCode, 0x14, QByteArray::fromHex("050000")));
    QVERIFY2(waitForLine("\n11 0007 18 E130 03 C003\r"), qPrintable(context()));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/20/050000/") + remark()), qPrintable(context()));
    QVERIFY(site->waitRunning(2000));
    // Nothing of the flood reached the station or the journal: no zone 2
    // from the stale identifier, nothing from the disabled place or the
    // group device's member.
    QTest::qWait(500);
    QVERIFY2(!station->lines().contains("\n11 0007 18 E130 03 C002\r"), qPrintable(context()));
    for (const QString &row : journal()) {
        QVERIFY2(row.startsWith(QStringLiteral("7/3/")), qPrintable(row));
        QVERIFY2(!row.contains(QStringLiteral("/030000/")), qPrintable(row));
    }
    // Rejections of unknown codes reach the text log counted: one line for
    // every 31 datagrams of a code, not one line each, and at most 60 lines
    // a minute in all, whatever the number of codes.
    const int reported = site->log().count(QStringLiteral("отсутствующим в базе"));
    QVERIFY2(reported > 0 && reported <= sent / 31, qPrintable(QString::number(reported)));
    QVERIFY2(reported <= 60, qPrintable(QString::number(reported)));
}

namespace {

// libfaketime takes the offset of the program's wall clock from this file,
// read again every second.
bool setClockOffset(const QString &path, const QByteArray &offset)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(offset + '\n') > 0;
}

} // namespace

void TestEndToEnd::wallClockStepsRaiseNothing()
{
    const QString faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
    if (!QFile::exists(faketime))
        QSKIP("libfaketime is not installed");
    const QString offsetFile = site->path(QStringLiteral("faketime.rc"));
    QVERIFY(setClockOffset(offsetFile, "+0"));
    site->setEnvironment(QStringLiteral("LD_PRELOAD"), faketime);
    site->setEnvironment(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile);
    site->setEnvironment(QStringLiteral("FAKETIME_CACHE_DURATION"), QStringLiteral("1"));
    site->setEnvironment(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    // A sanitized build takes a library preloaded before its runtime.
    site->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                         QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
    const int disconnectSecs = 25;
    QVERIFY2(startReceiver({{QStringLiteral("Common/DisconnectInterval"), disconnectSecs},
                            {QStringLiteral("Common/SendDisconnectMessage"), true},
                            {QStringLiteral("Common/DisconnectCode"), 350}}),
             qPrintable(site->describe()));

    // The device is heard, then starts an entry delay.
    QVERIFY(sendDirect(DirectCode, 0x03, QByteArray()));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/404//") + remark()), qPrintable(context()));
    SimDeviceMessage entry;
    entry.code = DirectCode;
    entry.deviceCounter = ++deviceCounter;
    entry.type = 0x1f;
    entry.subType = 19;
    // Started before the last message, so never shorter than the silence the
    // program counts.
    QElapsedTimer silence;
    silence.start();
    QVERIFY(device->send(DeviceSimulator::buildDatagram(entry), udpPort));
    QVERIFY2(waitForJournal(QStringLiteral("7/3/169//") + remark()), qPrintable(context()));

    // An hour back sends no entry alarm; a day forward loses no link. Each
    // step outlasts a pass of both periodic checks.
    QVERIFY(setClockOffset(offsetFile, "-1h"));
    QTest::qWait(6000);
    QVERIFY(setClockOffset(offsetFile, "+1d"));
    QTest::qWait(6000);
    QVERIFY2(silence.elapsed() < disconnectSecs * 1000, "too slow to tell a step from silence");
    QVERIFY2(!journalCodes().contains(20) && !journalCodes().contains(408), qPrintable(context()));
    QVERIFY2(!station->lines().contains("\n11 0007 18 E130 03 C001\r"), qPrintable(context()));
    QVERIFY2(!station->lines().contains("\n11 0007 18 E350 03 C000\r"), qPrintable(context()));

    // Set back again, the real silence still loses the link in time, and the
    // journal records the loss at the program's wall-clock time.
    QVERIFY(setClockOffset(offsetFile, "-1h"));
    QVERIFY2(waitForLine("\n11 0007 18 E350 03 C000\r", disconnectSecs * 1000),
             qPrintable(context()));
    QVERIFY(silence.elapsed() >= disconnectSecs * 1000);
    QVERIFY2(waitForJournal(QStringLiteral("7/3/408//")), qPrintable(context()));
    QCOMPARE(journalCodes().count(408), 1);
    const qint64 wallNow = QDateTime::currentSecsSinceEpoch() - 3600;
    QVERIFY2(qAbs(journalTime(408) - wallNow) < 30, qPrintable(QString::number(journalTime(408))));
    QVERIFY(!journalCodes().contains(20));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
