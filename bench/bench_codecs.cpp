// Parse rates of the device codecs on one core: single-device datagrams and
// group-device frames, classification included, against a registry that
// locks and looks up like the guard layer's.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRandomGenerator>

#include <cstdio>

#include "devicesimulator.h"
#include "fakedeviceregistry.h"
#include "protocols/baseprotocol.h"
#include "protocols/ko_protocol.h"
#include "protocols/uo_protocol.h"

namespace {

// One key serves both sides: the simulator seals group frames with it and the group codec is given
// it, so the frames built here can be opened when parsed.
const QByteArray Key = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// Calls body in batches of 1000, checking the clock only between batches, so the count is a
// multiple of 1000 and the window is slightly over 2000 ms. The rate divides by the measured
// nanoseconds; 3 000 000 calls in 2.01 s give about 1.49 million per second.
template <typename Body>
double perSecond(Body body, qint64 *count)
{
    QElapsedTimer timer;
    timer.start();
    qint64 n = 0;
    while (timer.elapsed() < 2000) {
        for (int i = 0; i < 1000; ++i)
            body(n++);
    }
    *count = n;
    return double(n) * 1e9 / double(timer.nsecsElapsed());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A fixed seed keeps the salts and nonces, and so the parsed bytes, the same from run to run.
    QRandomGenerator random(7);
    FakeDeviceRegistry registry;

    // 4096 direct devices, each datagram with its own salts.
    QVector<QByteArray> datagrams;
    // Codes 1000 to 5095. Each registry entry carries the same code * 7 as the datagram's
    // exchangeId. Payloads run from 0 to 6 bytes; code 1003 gets 3 % 7 = 3 bytes, 010203.
    for (quint32 code = 1000; code < 1000 + 4096; ++code) {
        registry.addDevice(code, FakeDevice{true, code * 7, 0, true});
        SimDeviceMessage m;
        m.code = code;
        m.exchangeId = code * 7;
        m.deviceCounter = quint16(code);
        m.type = 0x06;
        m.payload = QByteArray::fromHex("010203040506").left(int(code % 7));
        quint8 salts[4];
        for (quint8 &s : salts)
            s = quint8(random.bounded(256));
        datagrams.append(DeviceSimulator::buildDatagram(m, salts));
    }

    // 128 group devices with 8 members each; frames of 1 and of 8 records.
    QVector<QByteArray> smallFrames, fullFrames;
    for (quint32 g = 0; g < 128; ++g) {
        // Group codes are 32 apart; members take code + 1 to code + 8 and are registered with
        // default entries.
        const quint32 code = 32768 + 32 * g;
        registry.addDevice(code, FakeDevice{true, code, 0, true});
        SimGroupFrame f;
        f.code = code;
        f.exchangeId = code;
        for (quint8 n = 1; n <= 8; ++n) {
            registry.addDevice(code + n);
            f.records.append(SimGroupRecord{n, 0x06, QByteArray(8, char(n))});
        }
        QByteArray nonce(16, '\0');
        for (char &c : nonce)
            c = char(random.bounded(256));
        fullFrames.append(DeviceSimulator::buildGroupFrame(f, Key, nonce));
        // Only the first record is kept and the nonce is reused, so the small frame differs from
        // the full one only in record count.
        f.records.resize(1);
        smallFrames.append(DeviceSimulator::buildGroupFrame(f, Key, nonce));
    }

    PROTO_UOO::UO_Protocol uo(nullptr);
    uo.setDataProvider(&registry);
    PROTO_KO::KO_Protocol ko(nullptr);
    ko.setKey(Key);
    ko.setDataProvider(&registry);
    // Indexed by the detected type: 0 means unrecognised and is skipped, 1 goes to the
    // single-device codec, 2 to the group codec.
    BaseProtocol *byType[3] = {nullptr, &uo, &ko};

    const QHostAddress sender(QStringLiteral("10.0.0.1"));
    QVector<UooMsgStruct> out;
    out.reserve(8192);
    qint64 accepted = 0;

    auto parse = [&](const QByteArray &d) {
        const int type = detectDatagramType(d);
        if (type)
            byType[type]->parseDatagram(d, sender, 10500, &out);
        // Emptying at 8000 bounds memory; 7999 plus one 8-record frame still fits the reserved
        // 8192, so the vector never regrows mid-measure.
        if (out.size() >= 8000) {
            accepted += out.size();
            out.clear();
        }
    };

    qint64 n = 0;
    const double single = perSecond([&](qint64 i) { parse(datagrams.at(int(i % datagrams.size()))); }, &n);
    // Records left from the last partial batch are counted before printing.
    accepted += out.size();
    out.clear();
    std::printf("single-device datagrams parsed/s (one core): %.0f  (%lld parsed, %lld records)\n", single,
                static_cast<long long>(n), static_cast<long long>(accepted));

    accepted = 0;
    const double small = perSecond([&](qint64 i) { parse(smallFrames.at(int(i % smallFrames.size()))); }, &n);
    accepted += out.size();
    out.clear();
    std::printf("group-device frames parsed/s, 1 record (one core): %.0f  (%lld records)\n", small,
                static_cast<long long>(accepted));

    accepted = 0;
    const double full = perSecond([&](qint64 i) { parse(fullFrames.at(int(i % fullFrames.size()))); }, &n);
    accepted += out.size();
    out.clear();
    // Records per frame times frames per second; with all 8 records accepted this is 8 * full.
    std::printf("group-device frames parsed/s, 8 records (one core): %.0f  (%.0f records/s)\n", full,
                double(accepted) * full / double(n));

    // Outgoing direction: replies and frames built per second.
    QVector<UooMsgStruct> replies(64);
    for (int i = 0; i < replies.size(); ++i)
        replies[i].code = 1000 + quint32(i);
    QList<QByteArray> packets;
    const double built = perSecond([&](qint64) {
        packets.clear();
        // mid makes a fresh one-element vector on every call, so that copy is part of the measured
        // cost.
        uo.buildPackets(replies.mid(0, 1), &packets);
    }, &n);
    std::printf("single-device replies built/s (one core): %.0f\n", built);
    QVector<UooMsgStruct> group(8);
    // Eight records to group code 32768, sub-addresses 0 to 7, each declaring 8 data bytes.
    for (int i = 0; i < group.size(); ++i) {
        group[i].code = 32768;
        group[i].subAddress = quint8(i);
        group[i].dataLength = 8;
    }
    const double frames = perSecond([&](qint64) {
        packets.clear();
        ko.buildPackets(group, &packets);
    }, &n);
    std::printf("group-device frames built/s, 8 records (one core): %.0f\n", frames);
    return 0;
}
