// Sustained receive rate of the UDP device worker from a loopback load
// generator, with the loss counted: a fixed 20 000 datagrams/s for 10 s, then
// rising rates until datagrams are lost. Then the rejection path: datagrams of
// 2000 unregistered codes, parsed by the codec directly (time per datagram)
// and sent to the worker at a fixed rate (loss).
//
// bench_udp [seconds at 20000/s] [seconds per step]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

#include "core/controller.h"
#include "devicesimulator.h"
#include "fakedeviceregistry.h"
#include "protocols/ko_protocol.h"
#include "protocols/uo_protocol.h"
#include "threaded/kelthreadedserver.h"
#include "threaded/keludpserverworker.h"

namespace {

// Counts the records of the batches, in the main thread like the guard logic.
class RecordCounter : public QObject
{
    Q_OBJECT

public:
    qint64 records = 0;
    qint64 batches = 0;

signals:
    void sendUooMessages(QVector<UooMsgStruct> batch, int type);

public slots:
    void rcvDataFromDevices(QVector<UooMsgStruct> batch)
    {
        records += batch.size();
        ++batches;
    }
};

struct Step
{
    qint64 sent = 0;
    qint64 received = 0;
    qint64 records = 0;
    double seconds = 0;
};

// Sends from a thread of its own while the main thread runs its event loop.
Step runLoad(KelUdpServerWorker *worker, RecordCounter *counter, quint16 port,
             const QList<QByteArray> &datagrams, int perSecond, int durationMs)
{
    const quint64 before = worker->receivedDatagrams();
    const qint64 recordsBefore = counter->records;
    Step step;
    QElapsedTimer timer;
    timer.start();
    QThread *sender = QThread::create([&]() {
        DeviceSimulator generator;
        if (generator.open())
            step.sent = generator.sendPaced(datagrams, port, perSecond, durationMs);
    });
    QEventLoop loop;
    QObject::connect(sender, &QThread::finished, &loop, &QEventLoop::quit);
    sender->start();
    loop.exec();
    step.seconds = double(timer.nsecsElapsed()) / 1e9;
    delete sender;
    // Let the worker drain its socket and flush its last batch.
    QElapsedTimer drain;
    drain.start();
    while (drain.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    step.received = qint64(worker->receivedDatagrams() - before);
    step.records = counter->records - recordsBefore;
    return step;
}

void print(const char *label, int rate, const Step &s)
{
    const qint64 lost = s.sent - s.received;
    std::printf("%-7s target %6d/s  sent %8lld in %.2f s (%.0f/s)  received %8lld (%.0f/s)  lost %6lld (%.3f%%)"
                "  records %8lld\n",
                label, rate, static_cast<long long>(s.sent), s.seconds, double(s.sent) / s.seconds,
                static_cast<long long>(s.received), double(s.received) / s.seconds, static_cast<long long>(lost),
                s.sent ? 100.0 * double(lost) / double(s.sent) : 0.0, static_cast<long long>(s.records));
    std::fflush(stdout);
}

// Well-formed datagrams of `count` devices from `firstCode` on, each its own
// exchange identifier (the code) and salts.
QList<QByteArray> deviceDatagrams(quint32 firstCode, int count)
{
    QList<QByteArray> datagrams;
    for (quint32 code = firstCode; code < firstCode + quint32(count); ++code) {
        SimDeviceMessage m;
        m.code = code;
        m.exchangeId = code;
        m.type = 0x06;
        m.payload = QByteArray::fromHex("0102");
        const quint8 salts[4] = {quint8(code), quint8(code >> 3), quint8(code * 5), 0x5a};
        datagrams.append(DeviceSimulator::buildDatagram(m, salts));
    }
    return datagrams;
}

// The codec's rejection path alone, best of three rounds of `count` datagrams.
void benchRejectionPath(BaseProtocol *codec, const QList<QByteArray> &datagrams, int count)
{
    QVector<UooMsgStruct> out;
    const QHostAddress sender(QHostAddress::LocalHost);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i)
            codec->parseDatagram(datagrams.at(i % datagrams.size()), sender, 40000, &out);
        const double ns = double(timer.nsecsElapsed()) / count;
        if (round == 0 || ns < best)
            best = ns;
    }
    std::printf("reject  %d datagrams of %d unregistered codes through the codec: %.0f ns each (best of 3)\n",
                count, int(datagrams.size()), best);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int steadySeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    const int stepSeconds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    FakeDeviceRegistry registry;
    for (quint32 code = 1000; code < 1000 + 2048; ++code)
        registry.addDevice(code, FakeDevice{true, code, 0, true});
    const QList<QByteArray> datagrams = deviceDatagrams(1000, 2048);

    Controller controller;
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress);
    controller.udpRcvPort = probe.localPort();
    probe.close();
    auto *uo = new PROTO_UOO::UO_Protocol(&controller);
    auto *ko = new PROTO_KO::KO_Protocol(&controller);
    uo->setDataProvider(&registry);
    ko->setDataProvider(&registry);
    controller.protocols.insert(1, uo);
    controller.protocols.insert(2, ko);

    RecordCounter counter;
    auto *server = new KelThreadedServer(&controller);
    server->setGuardLayer(&counter);
    server->start();
    QElapsedTimer wait;
    wait.start();
    while (!KelUdpServerWorker::isBound() && wait.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!KelUdpServerWorker::isBound()) {
        std::fprintf(stderr, "device port not bound\n");
        return 1;
    }
    KelUdpServerWorker *worker = server->udpWorker();
    const quint16 port = controller.udpRcvPort;

    std::printf("UDP device worker, loopback port %u, 28-byte datagrams of 2048 registered devices\n", port);
    const Step steady = runLoad(worker, &counter, port, datagrams, 20000, steadySeconds * 1000);
    print("steady", 20000, steady);

    // Past the first lossy step one more shows the receive capacity.
    int lossless = 0;
    int lossySteps = 0;
    for (int rate : {50000, 75000, 100000, 125000, 150000, 200000, 300000, 400000, 600000}) {
        const Step s = runLoad(worker, &counter, port, datagrams, rate, stepSeconds * 1000);
        print("step", rate, s);
        if (s.sent != s.received) {
            if (++lossySteps == 2)
                break;
        } else if (lossySteps == 0) {
            lossless = rate;
        }
    }
    std::printf("highest rate without loss: %d datagrams/s\n", lossless);
    std::printf("batches delivered: %lld (%lld records)\n", static_cast<long long>(counter.batches),
                static_cast<long long>(counter.records));

    // Codes the registry does not hold.
    const QList<QByteArray> unknown = deviceDatagrams(500000, 2000);
    const Step flood = runLoad(worker, &counter, port, unknown, 100000, stepSeconds * 1000);
    print("reject", 100000, flood);
    server->stop();
    // With the worker's thread ended the codec runs in this one for the timing.
    benchRejectionPath(uo, unknown, 1000000);
    return 0;
}

#include "bench_udp.moc"
