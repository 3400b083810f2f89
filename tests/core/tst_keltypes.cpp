/*
 * Checks that the record types the program passes between threads are registered by name with Qt's
 * meta-type system, copy intact through QVariant, start zeroed and arrive unchanged through queued
 * slot calls. The sample builders fill every field with distinct and often edge values, and the
 * same overloads compare those fields one by one. initTestCase must run first because it makes the
 * program's registrations; the later tests look types up by name and would fail without them. Sink
 * lives on a worker thread and records what each queued call delivered.
 */
#include <QtTest>

#include <QThread>

#include "core/controller.h"
#include "core/keltypes.h"
#include "protocols/baseprotocol.h"

// Declares ObjStateMap to the meta-type system so that QVariant and qRegisterMetaType accept it.
Q_DECLARE_METATYPE(ObjStateMap)

namespace {

UooMsgStruct sampleUooMsg()
{
    UooMsgStruct m;
    m.kind = 1;
    m.type = 0x1f;
    m.subType = 7;
    // Each data byte gets a different value, 0xA0 plus its index, so a shifted or truncated copy
    // would not compare equal.
    for (int i = 0; i < UooMsgData::Size; ++i)
        m.data[i] = quint8(0xA0 + i);
    m.dataLength = 48;
    // Four distinct exchange-id bytes expose any reordering.
    m.exchangeId[0] = 0x11;
    m.exchangeId[1] = 0x22;
    m.exchangeId[2] = 0x33;
    m.exchangeId[3] = 0x44;
    m.receiverCounter = 0xBEEF;
    m.deviceCounter = 0xCAFE;
    m.code = 0x89ABCDEF;
    m.subAddress = 31;
    m.newExchangeId = 0x5A;
    m.ipv4 = 0xC0A80001;
    m.port = 10500;
    return m;
}

bool same(const UooMsgStruct &a, const UooMsgStruct &b)
{
    // Compares field by field; data and exchangeId are raw byte arrays, so memcmp covers them.
    return a.kind == b.kind && a.type == b.type && a.subType == b.subType
        && std::memcmp(a.data.bytes, b.data.bytes, UooMsgData::Size) == 0 && a.dataLength == b.dataLength
        && std::memcmp(a.exchangeId, b.exchangeId, 4) == 0 && a.receiverCounter == b.receiverCounter
        && a.deviceCounter == b.deviceCounter && a.code == b.code && a.subAddress == b.subAddress
        && a.newExchangeId == b.newExchangeId && a.ipv4 == b.ipv4 && a.port == b.port;
}

PcnMessageStruct samplePcn()
{
    PcnMessageStruct p;
    p.account = 123456;
    p.line = 2;
    p.receiver = 3;
    p.qualifier = 1;
    p.eventCode = 999;
    p.group = 5;
    p.zone = 0x1234;
    return p;
}

bool same(const PcnMessageStruct &a, const PcnMessageStruct &b)
{
    return a.account == b.account && a.line == b.line && a.receiver == b.receiver && a.qualifier == b.qualifier
        && a.eventCode == b.eventCode && a.group == b.group && a.zone == b.zone;
}

KelLogMessage sampleLog()
{
    KelLogMessage m;
    // A negative id, a card above the signed 32-bit range and a non-ASCII remark check that sign,
    // width and text survive copies.
    m.id = -7;
    m.card = 4000000000u;
    m.uoo = 99;
    m.time = 1709647629u;
    m.message = 1130;
    m.mesdata = QByteArray::fromHex("00ff10");
    m.remark = QStringLiteral("Ключ №5");
    return m;
}

bool same(const KelLogMessage &a, const KelLogMessage &b)
{
    return a.id == b.id && a.card == b.card && a.uoo == b.uoo && a.time == b.time && a.message == b.message
        && a.mesdata == b.mesdata && a.remark == b.remark;
}

KelUooState sampleState()
{
    KelUooState s;
    s.enabled = true;
    // Flags with the top and bottom bits set check that both ends of the value survive.
    s.flags = 0x80000001u;
    s.uniqueNumber = 0xFFFF;
    s.code = 0x12345678;
    s.version = 0x030201;
    return s;
}

bool same(const KelUooState &a, const KelUooState &b)
{
    return a.enabled == b.enabled && a.flags == b.flags && a.uniqueNumber == b.uniqueNumber && a.code == b.code
        && a.version == b.version;
}

NetworkStats sampleStats()
{
    NetworkStats s;
    s.rxPackets = 1;
    s.rxBytes = 2;
    s.txPackets = 3;
    // The one negative counter checks that the sign survives the copy.
    s.txBytes = -4;
    s.kernelDrops = 5;
    return s;
}

bool same(const NetworkStats &a, const NetworkStats &b)
{
    return a.rxPackets == b.rxPackets && a.rxBytes == b.rxBytes && a.txPackets == b.txPackets
        && a.txBytes == b.txBytes && a.kernelDrops == b.kernelDrops;
}

GuardLayerStatistics sampleGuardStats()
{
    GuardLayerStatistics s;
    // Pointers to all eleven counters, filled in order with 10 to 20, so swapping or dropping any
    // field in a copy would change the result.
    int *counters[] = {&s.reserved, &s.enabledCount, &s.averageLevel, &s.armedCount, &s.disarmedCount,
                       &s.alarmCount, &s.disconnectedCount, &s.powerProblemCount, &s.batteryProblemCount,
                       &s.directCount, &s.groupCount};
    int value = 10;
    for (int *counter : counters)
        *counter = value++;
    s.networks = QStringList({QStringLiteral("10.0.0.0/8")});
    s.freeCodes = QStringList({QStringLiteral("1"), QStringLiteral("2")});
    return s;
}

bool same(const GuardLayerStatistics &a, const GuardLayerStatistics &b)
{
    return a.reserved == b.reserved && a.enabledCount == b.enabledCount && a.averageLevel == b.averageLevel
        && a.armedCount == b.armedCount && a.disarmedCount == b.disarmedCount && a.alarmCount == b.alarmCount
        && a.disconnectedCount == b.disconnectedCount && a.powerProblemCount == b.powerProblemCount
        && a.batteryProblemCount == b.batteryProblemCount && a.directCount == b.directCount
        && a.groupCount == b.groupCount && a.networks == b.networks && a.freeCodes == b.freeCodes;
}

// Receives records through slots invoked by name in its own thread.
class Sink : public QObject
{
    Q_OBJECT

public:
    QVector<UooMsgStruct> batch;
    PcnMessageStruct pcn;
    QList<KelLogMessage> logs;
    QList<KelUooState> states;
    NetworkStats stats;
    // Each slot increments this atomically on the worker thread while the test thread polls it;
    // reaching 5 means every posted call ran.
    QAtomicInt calls;

public slots:
    void takeBatch(QVector<UooMsgStruct> v) { batch = v; calls.ref(); }
    void takePcn(PcnMessageStruct p) { pcn = p; calls.ref(); }
    void takeLogs(QList<KelLogMessage> l) { logs = l; calls.ref(); }
    void takeStates(QList<KelUooState> s) { states = s; calls.ref(); }
    void takeStats(NetworkStats s) { stats = s; calls.ref(); }
};

// Stores the value in a QVariant, copies the variant and extracts the value from the copy, which
// exercises the registered copy and conversion path.
template <typename T>
T roundTrip(const T &value)
{
    const QVariant variant = QVariant::fromValue(value);
    QVariant copy = variant;
    return copy.value<T>();
}

} // namespace

class TestKelTypes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void registeredNames_data();
    void registeredNames();
    void variantRoundTrips();
    void freshRecordsAreZero();
    void queuedInvocationCarriesCopies();
};

void TestKelTypes::initTestCase()
{
    // The registrations the program makes: the Controller's constructor, the
    // protocol family's, and the guard layer's for its statistics.
    Controller controller;
    registerProtocolTypes();
    qRegisterMetaType<GuardLayerStatistics>("GuardLayerStatistics");
    qRegisterMetaType<ObjStateMap>("ObjStateMap");
}

void TestKelTypes::registeredNames_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const char *name : {"UooMsgStruct", "QList<UooMsgStruct>", "QVector<UooMsgStruct>", "UooMsgData",
                             "PcnMessageStruct", "KelLogMessage", "QList<KelLogMessage>", "KelUooState",
                             "QList<KelUooState>", "NetworkStats", "GuardLayerStatistics", "ObjStateMap"})
        QTest::newRow(name) << QByteArray(name);
}

void TestKelTypes::registeredNames()
{
    QFETCH(QByteArray, name);
    // QMetaType::type returns UnknownType when nothing is registered under that exact spelling,
    // and this includes container names such as QList<UooMsgStruct>.
    const int id = QMetaType::type(name.constData());
    QVERIFY2(id != QMetaType::UnknownType, name.constData());
    // Constructible by name: a queued call builds its argument copies this way.
    void *fresh = QMetaType::create(id);
    QVERIFY(fresh);
    QMetaType::destroy(id, fresh);
}

void TestKelTypes::variantRoundTrips()
{
    QVERIFY(same(roundTrip(sampleUooMsg()), sampleUooMsg()));
    // UooMsgData is compared through its bytes member because the shown code has no field-by-field
    // comparison for it.
    const UooMsgData data = roundTrip(sampleUooMsg().data);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(data.bytes), UooMsgData::Size),
             QByteArray(reinterpret_cast<const char *>(sampleUooMsg().data.bytes), UooMsgData::Size));
    QVERIFY(same(roundTrip(samplePcn()), samplePcn()));
    QVERIFY(same(roundTrip(sampleLog()), sampleLog()));
    QVERIFY(same(roundTrip(sampleState()), sampleState()));
    QVERIFY(same(roundTrip(sampleStats()), sampleStats()));
    QVERIFY(same(roundTrip(sampleGuardStats()), sampleGuardStats()));

    ObjStateMap set;
    set.insert(1, true);
    // 0xFFFFFFFF is the largest 32-bit key.
    set.insert(0xFFFFFFFFu, true);
    QCOMPARE(roundTrip(set), set);

    // A default record in the batch checks that zeroed elements survive next to filled ones.
    const QVector<UooMsgStruct> batch{sampleUooMsg(), UooMsgStruct()};
    const QVector<UooMsgStruct> back = roundTrip(batch);
    QCOMPARE(back.size(), 2);
    QVERIFY(same(back.at(0), batch.at(0)));
    QVERIFY(same(back.at(1), UooMsgStruct()));
}

void TestKelTypes::freshRecordsAreZero()
{
    // A default-constructed record must hold all-zero data bytes.
    const UooMsgStruct m;
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(m.data.bytes), UooMsgData::Size),
             QByteArray(UooMsgData::Size, '\0'));
    QVERIFY(same(m, roundTrip(UooMsgStruct())));
    QCOMPARE(m.code, quint32(0));
    QCOMPARE(m.exchangeId[3], quint8(0));
    const KelLogMessage l;
    QVERIFY(l.mesdata.isEmpty() && l.remark.isEmpty() && l.id == 0 && l.time == 0);
    const GuardLayerStatistics g;
    QVERIFY(g.networks.isEmpty() && g.groupCount == 0);
}

void TestKelTypes::queuedInvocationCarriesCopies()
{
    QThread thread;
    Sink sink;
    // Once the sink is moved, its slots run in the worker thread's event loop, so each queued call
    // has to copy its argument through the meta-type system.
    sink.moveToThread(&thread);
    thread.start();

    QVector<UooMsgStruct> batch{sampleUooMsg()};
    QList<KelLogMessage> logs{sampleLog(), KelLogMessage()};
    // invokeMethod looks the slot up by name and argument type and returns false when it finds
    // none, so these checks also cover the argument type names.
    QVERIFY(QMetaObject::invokeMethod(&sink, "takeBatch", Qt::QueuedConnection, Q_ARG(QVector<UooMsgStruct>, batch)));
    QVERIFY(QMetaObject::invokeMethod(&sink, "takePcn", Qt::QueuedConnection, Q_ARG(PcnMessageStruct, samplePcn())));
    QVERIFY(QMetaObject::invokeMethod(&sink, "takeLogs", Qt::QueuedConnection, Q_ARG(QList<KelLogMessage>, logs)));
    QVERIFY(QMetaObject::invokeMethod(&sink, "takeStates", Qt::QueuedConnection,
                                      Q_ARG(QList<KelUooState>, QList<KelUooState>{sampleState()})));
    QVERIFY(QMetaObject::invokeMethod(&sink, "takeStats", Qt::QueuedConnection, Q_ARG(NetworkStats, sampleStats())));
    // The sender's copies change after posting; the receiver keeps what was sent.
    batch[0].code = 0;
    logs[0].remark.clear();
    // QTRY_COMPARE keeps polling while processing events, until all five slots have run or it
    // times out.
    QTRY_COMPARE(sink.calls.loadRelaxed(), 5);
    thread.quit();
    // Reading the sink's fields only after the thread has finished ensures the worker's writes are
    // complete.
    QVERIFY(thread.wait(5000));

    QCOMPARE(sink.batch.size(), 1);
    QVERIFY(same(sink.batch.at(0), sampleUooMsg()));
    QVERIFY(same(sink.pcn, samplePcn()));
    QCOMPARE(sink.logs.size(), 2);
    QVERIFY(same(sink.logs.at(0), sampleLog()));
    QCOMPARE(sink.states.size(), 1);
    QVERIFY(same(sink.states.at(0), sampleState()));
    QVERIFY(same(sink.stats, sampleStats()));
}

QTEST_GUILESS_MAIN(TestKelTypes)
#include "tst_keltypes.moc"
