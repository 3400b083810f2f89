// The remote-parameters server under 10 000 devices that sync at once:
// first contact (records created, upload asked for), a one-chunk upload by
// every device, and a sync round of devices in step. Prints syncs answered
// per second, resends and the resident memory at each stage.
//
// bench_paramserver [devices] [window]
//   window: requests kept in flight (0 = all sent at once, resent after 200 ms)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "RemoteParams/kelparamserver.h"
#include "core/controller.h"
#include "paramdevicesimulator.h"

namespace {

using Sim = ParamDeviceSimulator;

// Returns the VmRSS figure from /proc/self/status in kB, or -1 if the file cannot be opened or has
// no such line. For a line "VmRSS:   12345 kB", mid(6) drops the key, trimmed() gives "12345 kB",
// and the first space-separated field gives 12345.
long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Result of one stage: how many devices got their answer, how many requests were sent again, and
// the wall time of the whole stage.
struct Round
{
    int answered = 0;
    int resends = 0;
    double seconds = 0;
};

// Many devices behind a few loopback sockets, each device always on the same
// socket (the server takes chunks only from where a device synced).
class DeviceCrowd
{
public:
    // Device i gets code 100000 + i, which syncAnswer turns back into i. Its 400-byte image is
    // filled with char(i) and starts with the last four digits of i, zero-padded: i = 7 gives
    // "0007", i = 12345 gives "2345".
    DeviceCrowd(int devices, int sockets, quint16 serverPort)
        : m_serverPort(serverPort)
    {
        for (int i = 0; i < sockets; ++i) {
            auto s = std::make_unique<QUdpSocket>();
            s->bind(QHostAddress(QHostAddress::LocalHost), 0);
            // Asks for a 4 MiB (4 << 20) receive buffer on each socket, since with window 0 the
            // answers to the whole crowd can arrive in one burst.
            s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
            m_sockets.push_back(std::move(s));
        }
        for (int i = 0; i < devices; ++i) {
            Device d;
            d.code = quint32(100000 + i);
            d.image = QByteArray(400, char(i));
            d.image.replace(0, 4, QByteArray::number(i).rightJustified(4, '0').right(4));
            m_devices.push_back(d);
        }
    }

    // Every device sends `request(i)` and waits for the answer `matches`;
    // at most `window` are in flight (0: all at once). Unanswered requests
    // are sent again after 200 ms.
    template<typename Request, typename Matches>
    Round run(int window, Request request, Matches matches)
    {
        Round r;
        const int n = int(m_devices.size());
        // sentAt holds the time of each device's last send in ms (-1 until first sent); done marks
        // devices whose answer was counted.
        std::vector<qint64> sentAt(size_t(n), -1);
        std::vector<bool> done(size_t(n), false);
        int next = 0;
        int inFlight = 0;
        QElapsedTimer clock;
        clock.start();
        // The stage ends when every device is answered or after 120 s; on timeout answered stays
        // below n, and print shows that.
        while (r.answered < n && clock.elapsed() < 120000) {
            // Fills the window; with window 0 the whole crowd is sent in the first pass.
            while (next < n && (window == 0 || inFlight < window)) {
                send(next, request(next));
                sentAt[size_t(next)] = clock.elapsed();
                ++next;
                ++inFlight;
            }
            bool got = false;
            for (size_t s = 0; s < m_sockets.size(); ++s) {
                QUdpSocket &socket = *m_sockets[s];
                while (socket.hasPendingDatagrams()) {
                    QByteArray d(int(socket.pendingDatagramSize()), '\0');
                    socket.readDatagram(d.data(), d.size());
                    // matches returns the device index or -1. A late answer to a resent request
                    // finds done already set, so answered and inFlight change only once per
                    // device.
                    const int device = matches(int(s), d, done);
                    if (device >= 0 && !done[size_t(device)]) {
                        done[size_t(device)] = true;
                        ++r.answered;
                        --inFlight;
                    }
                    // Any datagram counts, even one no device claims, so resends wait until all
                    // sockets are drained.
                    got = true;
                }
            }
            // Resends only in a pass that received nothing: every sent, unanswered device whose
            // last send is over 200 ms old is sent again. Resends do not change inFlight.
            if (!got) {
                const qint64 now = clock.elapsed();
                for (int i = 0; i < next; ++i) {
                    if (!done[size_t(i)] && now - sentAt[size_t(i)] > 200) {
                        send(i, request(i));
                        sentAt[size_t(i)] = now;
                        ++r.resends;
                    }
                }
                QThread::usleep(100);
            }
        }
        // Includes the full stage, resends and waits included, so answered / seconds is the
        // end-to-end rate.
        r.seconds = double(clock.nsecsElapsed()) / 1e9;
        return r;
    }

    struct Device
    {
        quint32 code = 0;
        QByteArray image;
    };
    std::vector<Device> m_devices;
    // Device i always uses socket i % sockets; with 100 sockets device 250 uses socket 50. The
    // upload matcher relies on this stride.
    int socketOf(int device) const { return device % int(m_sockets.size()); }

private:
    void send(int device, const QByteArray &datagram)
    {
        m_sockets[size_t(socketOf(device))]->writeDatagram(
            datagram, QHostAddress(QHostAddress::LocalHost), m_serverPort);
    }

    quint16 m_serverPort;
    std::vector<std::unique_ptr<QUdpSocket>> m_sockets;
};

// Builds a simulator for the device's code and image and wraps its sync info in a SyncRequest
// packet.
QByteArray syncRequest(const DeviceCrowd::Device &d)
{
    Sim sim(d.code);
    sim.image = d.image;
    return Sim::packet(d.code, Sim::SyncRequest, Sim::syncPayload(sim.syncInfo()));
}

// The rate is answered / seconds, or 0 when no time was measured; RSS is read at the time of
// printing.
void print(const char *stage, const Round &r, int devices)
{
    std::printf("%-26s %6d/%d answered in %7.3f s  %9.0f /s  resends %6d  RSS %ld kB\n", stage,
                r.answered, devices, r.seconds, r.seconds > 0 ? r.answered / r.seconds : 0.0,
                r.resends, residentKb());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int devices = argc > 1 ? atoi(argv[1]) : 10000;
    const int window = argc > 2 ? atoi(argv[2]) : 0;
    // Discards every Qt message so logging does not enter the timings.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    QTemporaryDir dir;
    Controller controller;
    controller.dataDir = dir.path();
    controller.paramsPort = 0;
    // Taken before the server exists; it is the baseline for the per-device memory figure at the
    // end.
    const long before = residentKb();
    KelParamServer server;
    server.start();
    const quint16 port = server.localPort();
    std::printf("bench_paramserver: %d devices, window %s, RSS before the server %ld kB\n", devices,
                window ? qPrintable(QString::number(window)) : "all at once", before);

    // The crowd runs in a thread of its own; the server answers in this one.
    DeviceCrowd *crowd = nullptr;
    // Runs work on a new thread while this thread spins a local event loop, so the server can
    // answer in the meantime. Returns once the thread finishes; result is captured by reference.
    auto inThread = [&](const std::function<Round()> &work) {
        Round result;
        QThread *t = QThread::create([&] { result = work(); });
        QEventLoop loop;
        QObject::connect(t, &QThread::finished, &loop, &QEventLoop::quit);
        t->start();
        loop.exec();
        delete t;
        return result;
    };
    // The crowd is created inside a worker thread so its sockets belong to a thread other than the
    // server's. It is deleted the same way at the end.
    inThread([&] {
        crowd = new DeviceCrowd(devices, 100, port);
        return Round();
    });

    // A server answer is a SyncRequest whose sync payload names the device's code; uoo 100042
    // gives device 42. The socket and done arguments are not needed.
    auto syncAnswer = [&](int, const QByteArray &d, const std::vector<bool> &) {
        SimParamPacket p;
        SimParamSync s;
        if (!Sim::parsePacket(d, &p) || p.message != Sim::SyncRequest || !Sim::parseSync(p.payload, &s))
            return -1;
        return int(s.uoo) - 100000;
    };

    const Round first = inThread([&] {
        return crowd->run(window, [&](int i) { return syncRequest(crowd->m_devices[size_t(i)]); },
                          syncAnswer);
    });
    print("first contact (sync)", first, devices);

    const Round upload = inThread([&] {
        return crowd->run(
            window,
            [&](int i) {
                const auto &d = crowd->m_devices[size_t(i)];
                return Sim::packet(d.code, Sim::SendRequest,
                                   Sim::chunkPayload(Sim::chunkOf(d.image, 0)));
            },
            // An acknowledgement names no device: the first on that socket
            // still waiting for one with that CRC.
            [&](int socket, const QByteArray &d, const std::vector<bool> &done) {
                // The acknowledgement carries only a CRC, in aux.
                SimParamPacket p;
                if (!Sim::parsePacket(d, &p) || p.message != Sim::RcvAck)
                    return -1;
                // Scans only the devices of this socket: start at the socket index, step 100, the
                // socket count given to the crowd.
                for (int i = socket; i < devices; i += 100) {
                    if (!done[size_t(i)] && Sim::crc(crowd->m_devices[size_t(i)].image) == p.aux)
                        return i;
                }
                return -1;
            });
    });
    print("upload of 400 bytes", upload, devices);

    const Round steady = inThread([&] {
        return crowd->run(window, [&](int i) { return syncRequest(crowd->m_devices[size_t(i)]); },
                          syncAnswer);
    });
    print("sync of devices in step", steady, devices);

    // Counts the devices whose record the server reports as PAR_STATE_SYNCED after the third
    // stage.
    int inStep = 0;
    for (const auto &d : crowd->m_devices)
        inStep += server.getParamsDesc(d.code).state == PAR_STATE_SYNCED;
    // Bytes per device = (current RSS − baseline) × 1024 / devices; for example, 40 000 kB of
    // growth over 10 000 devices gives 4096.
    std::printf("records %d, in step %d, RSS %ld kB (%.0f bytes per device)\n", server.deviceCount(),
                inStep, residentKb(), double(residentKb() - before) * 1024.0 / devices);
    inThread([&] {
        delete crowd;
        return Round();
    });
    return 0;
}
