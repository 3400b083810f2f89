// Figures of the guard layer on its own (no sockets, no journal database):
// loading 30 000 devices, message intake through rcvDataFromDevices, the
// 300 ms outgoing pass, codec look-ups, and resident memory.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>

#include <cstdio>

#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "manualclock.h"
#include "resourcefixture.h"

namespace {

// Message handler that drops every Qt message, so output from the guard layer's own logging does
// not add console writes to the measured times.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Returns the number on the VmRSS line of /proc/self/status, which the kernel gives in kB; returns
// -1 if the file cannot be opened or no such line is found.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For a line such as "VmRSS:    123456 kB", mid(6) leaves "    123456 kB", and trimming
        // and splitting on spaces gives "123456" as the first item, which becomes 123456.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Acts as both the journal writer and the state writer. It counts what the guard hands over, and
// it passes each saved state straight back to the guard, so no device is left waiting for a
// confirmation.
class CountingWriter : public QObject
{
    Q_OBJECT
public:
    long records = 0;
    long states = 0;
    // Set only after the GuardController exists. While it is null, saveUooState only counts.
    GuardController *guard = nullptr;
public slots:
    void putLogMessageList(QList<KelLogMessage> list) { records += list.size(); }
    // Confirms at once, as the state writer does within its 10 ms.
    void saveUooState(KelUooState state)
    {
        ++states;
        if (guard)
            guard->updateUooState({state});
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    ManualClock clock;

    // 26 800 direct devices plus 100 hubs of 32 codes each (the hub code and members m = 0..31)
    // make 26 800 + 3 200 = 30 000. Hub h covers 32000 + 32h up to 32000 + 32h + 31, which stays
    // above the direct range 1..26800.
    const int directCount = 26800;      // with 100 group devices of 31 members: 30 000 devices
    const int hubCount = 100;
    ResourceFixture db;
    QSqlDatabase sql = db.database();
    // A single transaction wraps all 30 000 inserts, so they are committed together rather than
    // row by row.
    sql.transaction();
    for (int i = 1; i <= directCount; ++i)
        db.addUoo(i, quint32(i / 10), i % 10, true, 0x181);
    for (int h = 0; h < hubCount; ++h) {
        const int hub = 32000 + 32 * h;
        for (int m = 0; m <= 31; ++m)
            db.addUoo(hub + m, quint32(100000 + h), m, true, 0x181);
    }
    sql.commit();

    Controller controller;
    controller.resourceDb = sql;
    CountingWriter writer;
    QElapsedTimer timer;
    // The load time covers constructing the guard, attaching both writers and
    // initGuardControlLayer.
    timer.start();
    GuardController *guard = new GuardController(&controller);
    guard->setJournalWriter(&writer);
    guard->setStateWriter(&writer);
    // Assigned before initGuardControlLayer, so any state saved during loading is already
    // confirmed back.
    writer.guard = guard;
    guard->initGuardControlLayer();
    const qint64 loadMs = timer.elapsed();
    std::printf("load: %d devices in %lld ms, resident %ld kB\n", guard->uooCount(),
                static_cast<long long>(loadMs), residentKb());

    // Bring every device on line with an address and its group devices' members as such.
    QVector<UooMsgStruct> batch;
    // Each device gets address 0x0a000000 + code, so code 5 gets 0x0a000005. Codes of 32000 and
    // above that are not multiples of 32 get kind 1. Hub codes themselves are multiples of 32,
    // because 32000 = 32 × 1000.
    for (quint32 code : guard->uooCodes()) {
        UOO *d = guard->uoo(code);
        d->ipv4 = 0x0a000000u + code;
        d->udpPort = 4000;
        d->flags = 0x181;
        d->savedFlags = 0x181;
        d->versionReceived = true;
        if (code >= 32000 && code % 32 != 0)
            d->kind = 1;
    }

    // Intake: 10 000 direct devices and 100 group devices reporting, alarm
    // reports and plain reports alternating.
    const int rounds = 20;
    // Each round hands over 10 000 + 100 × 31 = 13 100 messages, so 20 rounds give 262 000.
    long delivered = 0;
    timer.restart();
    for (int r = 0; r < rounds; ++r) {
        batch.clear();
        for (int i = 1; i <= 10000; ++i) {
            UooMsgStruct m;
            m.code = quint32(i);
            // The type follows the parity of i + r, so each device switches between the two types
            // from one round to the next.
            m.type = (i + r) % 2 ? 0x1e : 0x14;
            m.data[0] = 1;
            m.dataLength = 3;
            m.ipv4 = 0x0a000000u + quint32(i);
            m.port = 4000;
            m.deviceCounter = quint16(r);
            batch.append(m);
        }
        for (int h = 0; h < hubCount; ++h) {
            for (int s = 1; s <= 31; ++s) {
                UooMsgStruct m;
                // A group message carries the hub's code and address, with the member index 1..31
                // in subAddress.
                m.kind = 1;
                m.code = quint32(32000 + 32 * h);
                m.subAddress = quint8(s);
                m.type = 0x1e;
                m.ipv4 = 0x0a000000u + m.code;
                m.port = 4000;
                batch.append(m);
            }
        }
        guard->rcvDataFromDevices(batch);
        delivered += batch.size();
        // Flushing inside the loop puts the cost of the delayed journal messages inside the
        // measured intake time.
        guard->flushDelayedLogMsg();
    }
    // qMax with 1 keeps both divisions below finite when the intake takes under a millisecond.
    const qint64 intakeMs = qMax<qint64>(1, timer.elapsed());
    std::printf("intake: %ld records in %lld ms = %.0f records/s (%.2f ms CPU-bound per 1000)\n",
                delivered, static_cast<long long>(intakeMs), delivered * 1000.0 / intakeMs,
                intakeMs * 1000.0 / delivered);

    // Outgoing: every device has replies queued; passes one second apart.
    guard->setServerValidProbe([] { return true; });
    long records = 0;
    QObject::connect(guard, &GuardController::sendUooMessages, guard,
                     [&records](QVector<UooMsgStruct> b, int) { records += b.size(); });
    qint64 worstPassUs = 0;
    qint64 totalPassUs = 0;
    const int passes = 10;
    for (int p = 0; p < passes; ++p) {
        // One reply is queued on every device before each pass, so each pass has work for all 30
        // 000 devices.
        for (quint32 code : guard->uooCodes())
            guard->uoo(code)->replies << 0x13;
        // Only the manual clock moves, which is what puts the passes one second apart. No real
        // waiting happens.
        clock.advanceSeconds(1);
        QElapsedTimer pass;
        pass.start();
        guard->checkOutgoingMessages();
        // Times are taken in microseconds from nsecsElapsed. The mean is the total divided by
        // passes, and both figures are printed in milliseconds.
        const qint64 us = pass.nsecsElapsed() / 1000;
        worstPassUs = qMax(worstPassUs, us);
        totalPassUs += us;
    }
    std::printf("outgoing pass: %ld records in %d passes, mean %.1f ms, worst %.1f ms\n", records,
                passes, totalPassUs / 1000.0 / passes, worstPassUs / 1000.0);

    // Codec look-ups as the UDP worker makes them.
    UooMsgStruct probe;
    probe.type = 0x1e;
    const int lookups = 1000000;
    timer.restart();
    int accepted = 0;
    // The codes cycle through 1..30000 via 1 + i % 30000, and the same probe is checked each time
    // with false as the third argument.
    for (int i = 0; i < lookups; ++i)
        accepted += guard->checkMessage(quint32(1 + i % 30000), probe, false) == UooCheckResult::Accepted;
    const qint64 lookupMs = qMax<qint64>(1, timer.elapsed());
    std::printf("look-ups: %d in %lld ms = %.0f per second (%d accepted)\n", lookups,
                static_cast<long long>(lookupMs), lookups * 1000.0 / lookupMs, accepted);
    std::printf("journal records handed over: %ld, states saved: %ld, resident %ld kB\n",
                writer.records, writer.states, residentKb());
    delete guard;
    controller.resourceDb = QSqlDatabase();
    return 0;
}

#include "bench_guardlayer.moc"
