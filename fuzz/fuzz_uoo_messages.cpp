// Random device records through the guard layer: direct devices, a group
// device and its member receive records of any type, sub-type, payload and
// length; the station filter is also given arbitrary codes. Every journal
// code that results must be one the journal has a text for.

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <cstdlib>
#include <cstring>

#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "protocols/baseprotocol.h"

namespace {

// Turns an event into the text "account eventCode" and reports Done. Under key 3 it gives the
// station queue a working encoder.
class LineEncoder : public BaseProtocol
{
public:
    explicit LineEncoder(QObject *parent) : BaseProtocol(parent) {}
    int encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out) override
    {
        out->append(QByteArray::number(event.account) + ' ' + QByteArray::number(event.eventCode));
        return Done;
    }
};

const quint32 DirectCodes[] = {1001, 1002};
const quint32 HubCode = 32000;

// Built once per process, so the guard and its devices keep exchange ids and counters from one
// input to the next.
struct Setup
{
    QCoreApplication *app = nullptr;
    Controller *controller = nullptr;
    GuardController *guard = nullptr;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// All notification options are switched on so their branches run. Card 7 has an object row and an
// SMS row, and all four devices are loaded on that card.
Setup &setup()
{
    static Setup s = [] {
        Setup r;
        static int argc = 1;
        static char name[] = "fuzz_uoo_messages";
        static char *argv[] = {name, nullptr};
        qInstallMessageHandler(quiet);
        r.app = new QCoreApplication(argc, argv);
        registerProtocolTypes();
        r.controller = new Controller;
        r.controller->enableSmsNotifications = true;
        r.controller->useSeqAlarmFilter = true;
        r.controller->sendDisconnectMessage = true;
        r.controller->sendGroupArrived = true;
        r.controller->sendStuffArrived = true;
        r.controller->sendDeviceReplaced = true;
        r.controller->sendKeyNotFound = true;
        r.controller->sendRepeatPowerOn = true;
        r.controller->protocols.insert(3, new LineEncoder(r.controller));

        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("CREATE TABLE uoo (code INTEGER, card INTEGER, place INTEGER, enabled INTEGER, "
                              "flags INTEGER, unique_num INTEGER, version INTEGER)"));
        q.exec(QStringLiteral("CREATE TABLE objects (card INTEGER, name TEXT, objtype INTEGER)"));
        q.exec(QStringLiteral("CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)"));
        q.exec(QStringLiteral("INSERT INTO objects VALUES (7, 'Объект', 0)"));
        q.exec(QStringLiteral("INSERT INTO sms VALUES (7, 'x', '+70000000000', 15)"));
        r.controller->resourceDb = db;

        r.guard = new GuardController(r.controller);
        r.guard->initObjectsMap();
        // Key user 1 on card 7 with a 100-byte map of 'E'; users 2 and 3 on card 65536 with empty
        // maps.
        QByteArray map(100, 'E');
        r.guard->addNewKeyUser(1, 7, 5, Q_UINT64_C(0x665544332211), map, 0);
        r.guard->addNewKeyUser(2, 65536, 12, Q_UINT64_C(0xAABBCCDDEEFF), QByteArray(), 10);
        r.guard->addNewKeyUser(3, 65536, 4, Q_UINT64_C(0x060504030201), QByteArray(), 20);
        r.guard->addNewUooLoaded(DirectCodes[0], 7, 1, false);
        r.guard->addNewUooLoaded(DirectCodes[1], 7, 2, true);
        r.guard->addNewUooLoaded(HubCode, 7, 3, false);
        r.guard->addNewUooLoaded(HubCode + 1, 7, 4, false);
        // The station link always reports as up.
        r.guard->setStationLinkProbe([] { return true; });
        return r;
    }();
    return s;
}

// Any code outside this set aborts the input: 173 fails, 181 passes.
bool hasJournalText(quint16 code)
{
    return code < 64 || (code >= 151 && code <= 172) || code == 181 || code == 182 || code == 184
           || code == 185 || (code >= 401 && code <= 417) || code == 601 || code == 602;
}

// One record from 60 input bytes.
UooMsgStruct record(const quint8 *p, UOO *target, quint32 *routeCode)
{
    // p[0] % 4 picks the route: 0 and 1 are the direct devices, 2 the group device itself (kind 2,
    // subAddress 0), 3 its member (kind 1, subAddress 1).
    UooMsgStruct m;
    const int route = p[0] % 4;
    m.type = p[1];
    m.subType = p[2];
    m.dataLength = p[3] % 49;
    // With bit 7 of p[4] set the exchange id is raw input. Otherwise it is the target's current or
    // previous id, so the id check is often passed.
    if (p[4] & 0x80) {
        std::memcpy(m.exchangeId, p + 5, 4);
    } else {
        std::memcpy(m.exchangeId, (p[4] & 1) ? target->previousExchangeId : target->exchangeId, 4);
    }
    // Four sender addresses and two ports, so changes of address are exercised.
    m.ipv4 = 0x0A000000u | (p[9] & 3);
    m.port = quint16(5000 + (p[10] & 1));
    m.deviceCounter = quint16(p[11] | (p[12] << 8));
    std::memcpy(m.data.bytes, p + 12, UooMsgData::Size);
    if (route < 2) {
        m.kind = 0;
        m.code = DirectCodes[route];
    } else {
        m.kind = route == 2 ? 2 : 1;
        m.code = HubCode;
        m.subAddress = route == 2 ? 0 : 1;
    }
    *routeCode = route < 2 ? m.code : m.code + m.subAddress;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup &s = setup();
    // One record per RecordBytes: the payload copy reads p[12] through p[11 + UooMsgData::Size].
    // Trailing bytes that make no full record are ignored.
    const size_t RecordBytes = 12 + UooMsgData::Size;

    QVector<UooMsgStruct> batch;
    for (size_t at = 0; at + RecordBytes <= size; at += RecordBytes) {
        const int route = data[at] % 4;
        // The same route as in record(): route 3 gives HubCode + 1.
        const quint32 code = route < 2 ? DirectCodes[route] : HubCode + quint32(route == 3);
        UOO *target = s.guard->uoo(code);
        quint32 routeCode = 0;
        batch.append(record(data + at, target, &routeCode));
        // Sometimes the station filter alone, with an arbitrary code.
        if (data[at + 1] == 0xFF)
            s.guard->pcnFilterUooMessages(target, quint16(data[at + 2] | (data[at + 3] << 8)), batch.last());
    }
    // The whole batch goes to the guard in one call.
    s.guard->rcvDataFromDevices(batch);

    // Read before flushDelayedLogMsg runs.
    for (const KelLogMessage &m : s.guard->pendingLogMessages()) {
        if (!hasJournalText(m.message))
            std::abort();
    }
    s.guard->flushDelayedLogMsg();
    // Cleared so station events do not pile up across inputs.
    s.controller->pcnQueue.clear();
    // No event loop runs here: the queued notifications to the Controller
    // would pile up from input to input.
    QCoreApplication::removePostedEvents(nullptr);
    // When the input length is a multiple of 7, 140 bytes for example, every device is enabled
    // afresh.
    for (quint32 code : {DirectCodes[0], DirectCodes[1], HubCode, HubCode + 1}) {
        UOO *device = s.guard->uoo(code);
        device->replies.clear();
        // Now and then start a device over so that first-contact paths run again.
        if (size % 7 == 0)
            device->setEnabled(true);
    }
    return 0;
}
