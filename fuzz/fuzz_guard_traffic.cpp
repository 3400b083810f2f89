// The guard layer's traffic driven by arbitrary bytes: device records of any
// kind, type and payload, group-device member reports, outgoing passes and
// supervision checks at times the input chooses. Every pass must end, every
// outgoing record must address a registered device, and the members' levels
// must stay within -1..100.

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <cstdlib>
#include <cstring>

#include "core/controller.h"
#include "core/kelclock.h"
#include "core/kelrandom.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"

namespace {

// Time is two plain fields that only op 2 moves forward, so every time-dependent path in the guard
// sees times the input chose.
class FuzzClock : public KelClock
{
public:
    quint32 unixTime() const override { return now; }
    qint64 monotonicMs() const override { return ms; }
    quint32 now = 1700000000;
    qint64 ms = 1000000;
};

class FuzzRandom : public KelRandom
{
public:
    // A fixed linear congruential step from state 1, so the same input replays the same draws.
    quint32 generate() override { return state = state * 1103515245u + 12345u; }
    quint32 state = 1;
};

const quint32 HubCode = 32000;
// Two direct codes, the group device and three of its members, HubCode+31 among them. A member
// record for any other subAddress names no registered device.
const quint32 Codes[] = {1001, 1002, HubCode, HubCode + 1, HubCode + 2, HubCode + 31};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    // Past the end it gives 0, so an operation cut short reads zeros instead of failing.
    quint8 byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

struct Setup
{
    Controller *controller = nullptr;
    FuzzClock clock;
    FuzzRandom random;
};

// Built once per process: the application object first, then clock and random installed before the
// Controller, then an in-memory table the guard reads.
Setup &setup()
{
    static Setup *s = [] {
        static int argc = 1;
        static char name[] = "fuzz_guard_traffic";
        static char *argv[] = {name, nullptr};
        qInstallMessageHandler(quiet);
        new QCoreApplication(argc, argv);
        auto *r = new Setup;
        KelClock::setCurrent(&r->clock);
        KelRandom::setCurrent(&r->random);
        r->controller = new Controller;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, "
                              "enabled INTEGER, flags INTEGER, unique_num INTEGER, version INTEGER)"));
        r->controller->resourceDb = db;
        return r;
    }();
    return *s;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup &s = setup();
    // Rows left by the previous input's guard are removed, so each input starts from the same six
    // devices.
    QSqlQuery(s.controller->resourceDb).exec(QStringLiteral("DELETE FROM uoo"));
    auto *guard = new GuardController(s.controller);
    guard->setServerValidProbe([] { return true; });
    // Each code is loaded on card 7 with place code % 100: 32031 gets place 31.
    for (quint32 code : Codes)
        guard->addNewUooLoaded(code, 7, code % 100, false);

    QVector<UooMsgStruct> sent;
    // The guard is the context object, so the connection ends when the guard is deleted, before
    // sent goes out of scope.
    QObject::connect(guard, &GuardController::sendUooMessages, guard,
                     [&sent](QVector<UooMsgStruct> batch, int) { sent += batch; });

    Reader in(data, size);
    while (!in.atEnd()) {
        const quint8 op = in.byte();
        switch (op % 6) {
        case 0: {   // one device record
            UooMsgStruct m;
            // Kind 0 goes straight to one of the codes; kinds 1 and 2 always go through the group
            // device, with subAddress 0..31.
            m.kind = in.byte() % 3;
            m.code = Codes[in.byte() % 6];
            if (m.kind != 0) {
                m.code = HubCode;
                m.subAddress = in.byte() % 32;
            }
            m.type = in.byte();
            m.subType = in.byte();
            // Length 0..48, and as many payload bytes are read.
            m.dataLength = in.byte() % 49;
            for (int i = 0; i < m.dataLength; ++i)
                m.data[i] = in.byte();
            m.ipv4 = 0x0a000000u | in.byte();
            m.port = 4000;
            // The device the record addresses; null for an unregistered member. Copying its
            // current exchange id on odd bytes lets some records pass the id check.
            UOO *device = guard->uoo(m.kind == 0 ? m.code : m.code + m.subAddress);
            if (device && (in.byte() & 1))
                std::memcpy(m.exchangeId, device->exchangeId, 4);
            guard->rcvDataFromDevices({m});
            break;
        }
        case 1: {   // a member report of the group device
            quint8 report[35];
            for (quint8 &b : report)
                b = in.byte();
            // Count 4..35, never past the 35 bytes of the report.
            guard->updateHubSubDevices(HubCode, report, 4 + in.byte() % 32);
            break;
        }
        case 2:     // time passes
            // At most 255 seconds and 12750 milliseconds per step.
            s.clock.now += in.byte();
            s.clock.ms += qint64(in.byte()) * 50;
            break;
        case 3:
            guard->checkOutgoingMessages();
            break;
        case 4: {   // a supervision pass and its slots
            for (quint32 code : Codes) {
                // Runs supervision at the current monotonic time; sendPostedEvents then delivers
                // what it posted, since no event loop runs.
                if (UOO *d = guard->uoo(code))
                    d->checkConnection(s.clock.ms);
            }
            QCoreApplication::sendPostedEvents();
            break;
        }
        case 5: {   // operator actions
            UOO *d = guard->uoo(Codes[in.byte() % 6]);
            if (!d)
                break;
            // Switches the guard mode, requests the state, raises the id reset flag or toggles the
            // device's enabled state.
            const quint8 action = in.byte() % 4;
            if (action == 0)
                d->switchGuardMode();
            else if (action == 1)
                d->requestUooState();
            else if (action == 2)
                d->idResetRequested = true;
            else
                guard->setUooEnabled(d->deviceCode, 7, 1, !d->enabled);
            break;
        }
        }
    }

    // Each outgoing record must address a registered device with a subAddress below 32.
    for (const UooMsgStruct &r : sent) {
        const quint32 target = r.code + r.subAddress;
        check(guard->uoo(target) != nullptr);
        check(r.subAddress < 32);
    }
    // Levels are checked only for the codes that are still registered.
    for (quint32 code : Codes) {
        if (UOO *d = guard->uoo(code))
            check(d->level >= -1 && d->level <= 100);
    }
    delete guard;
    // Without an event loop, objects passed to deleteLater would otherwise never be destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
