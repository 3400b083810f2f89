// Junk input against the real KEL_Receiver program over loopback: what it
// costs in memory and in text log.
//
// Station: a monitoring station on a local TCP port that, once the program
// connects, streams junk as fast as the socket takes it for --station-seconds;
// prints the program's resident memory (start, peak, end) and the growth of
// its text log.
//
// Devices: --datagrams well-formed datagrams from --codes unregistered codes
// at --rate per second to the device port; prints the growth of the text log.
//
// Run on a Release build: bench_junkinput [--option value ...]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "devicesimulator.h"
#include "receiverinstallation.h"

namespace {

// QFileInfo reports 0 for a file that does not exist, so a missing log counts as empty.
qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

// A station that accepts one connection and writes junk into it until told to stop.
class JunkStation
{
public:
    // The address is zero-filled, so the port is 0 and the system picks a free one, which
    // getsockname then reads back into port. Returns false if socket, bind or listen fails.
    bool listen()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            return false;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        return true;
    }
    // Accepts and streams on a thread of its own.
    void run()
    {
        // Accepts exactly one connection, then sends 64 KiB chunks until stopping is set or send
        // fails. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        worker = std::thread([this] {
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer < 0)
                return;
            connected = true;
            const QByteArray chunk(64 * 1024, 'Z');
            while (!stopping) {
                const ssize_t n = ::send(peer, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                // Counts the bytes the kernel accepted. The caller reads this figure while the
                // thread runs.
                sent += n;
            }
            ::close(peer);
        });
    }
    // Sets stopping, then shuts down the listening socket so that an accept still waiting can
    // return. The thread is joined before the socket is closed.
    void stop()
    {
        stopping = true;
        ::shutdown(fd, SHUT_RDWR);
        if (worker.joinable())
            worker.join();
        ::close(fd);
    }

    int fd = -1;
    quint16 port = 0;
    std::thread worker;
    // These flags and the counter are atomic because the worker thread writes them and the
    // caller's thread reads them.
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    std::atomic<qint64> sent{0};
};

// Writes the program's settings, with the device UDP port and the station's TCP port in place.
void settings(ReceiverInstallation *site, quint16 udpPort, quint16 stationPort)
{
    site->writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Common/PCNProtocol"), 1},
        {QStringLiteral("Common/PCNTransport"), 0},
        {QStringLiteral("Network/UdpRcvPort"), udpPort},
        {QStringLiteral("Network/TcpRemotePort"), stationPort},
    }));
}

// Unlike a sleep, this keeps processing events in 20 ms slices until ms have passed.
void wait(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void junkStation(int seconds)
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    JunkStation station;
    if (!site.isValid() || !station.listen()) {
        std::printf("station: preparation failed\n");
        return;
    }
    // The UDP port comes from freePort, and the TCP port is the one the station was bound to.
    settings(&site, ReceiverInstallation::freePort(), station.port);
    // The station waits for a connection before the program starts, so the program's connection is
    // accepted as soon as it is made.
    station.run();
    if (!site.start() || !site.waitRunning(30000)) {
        std::printf("station: program did not start\n%s\n", qPrintable(site.describe()));
        station.stop();
        return;
    }
    QElapsedTimer connectWait;
    connectWait.start();
    // Waits up to 10 s for the connection. The measurement goes ahead even if none arrives.
    while (!station.connected && connectWait.elapsed() < 10000)
        wait(20);
    const qint64 rssStart = site.residentKb();
    const qint64 logStart = fileSize(site.logPath());
    qint64 peak = rssStart;
    QElapsedTimer window;
    window.start();
    // Samples resident memory about every 200 ms to catch the peak.
    while (window.elapsed() < qint64(seconds) * 1000) {
        wait(200);
        peak = qMax(peak, site.residentKb());
    }
    // The byte count is read before stop ends the stream.
    const qint64 streamed = station.sent;
    const qint64 rssEnd = site.residentKb();
    const qint64 logEnd = fileSize(site.logPath());
    // Counts occurrences of the warning text in the whole log, not just in the growth measured
    // above.
    const int warnings = site.log().count(QStringLiteral("неожиданные данные от ПЦН"));
    station.stop();
    site.stop();
    std::printf("station junk for %d s: %.1f MB streamed; resident %.1f MB at start, peak %.1f MB, "
                "%.1f MB at end; log grew %lld bytes, %d warnings about unexpected data in all\n",
                seconds, double(streamed) / 1048576.0, double(rssStart) / 1024.0, double(peak) / 1024.0,
                double(rssEnd) / 1024.0, static_cast<long long>(logEnd - logStart), warnings);
    std::fflush(stdout);
}

void unknownCodes(int count, int codes, int rate)
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    if (!site.isValid()) {
        std::printf("datagrams: preparation failed\n");
        return;
    }
    const quint16 udp = ReceiverInstallation::freePort();
    settings(&site, udp, ReceiverInstallation::freePort());
    if (!site.start() || !site.waitRunning(30000)
        || !site.waitForLog(QStringLiteral("OK: UDP сервер открыл порт"), 30000)) {
        std::printf("datagrams: program did not start\n%s\n", qPrintable(site.describe()));
        return;
    }
    QList<QByteArray> datagrams;
    // Codes run from 600000 up to 600000 + codes - 1. Each datagram also uses its code as
    // exchangeId.
    for (quint32 code = 600000; code < 600000 + quint32(codes); ++code) {
        SimDeviceMessage m;
        m.code = code;
        m.exchangeId = code;
        m.type = 0x14;
        m.payload = QByteArray::fromHex("010000");
        datagrams.append(DeviceSimulator::buildDatagram(m));
    }
    DeviceSimulator device;
    device.open();
    // A half-second pause comes before the baseline log size is taken.
    wait(500);
    const qint64 logStart = fileSize(site.logPath());
    QElapsedTimer t;
    t.start();
    // count only sets the duration, count × 1000 / rate ms. For example, 1 000 000 at 100 000 per
    // second gives 10 000 ms. The number actually sent is what sendPaced returns, and qint64 keeps
    // count × 1000 from overflowing an int.
    const qint64 sent = device.sendPaced(datagrams, udp, rate, int(qint64(count) * 1000 / rate));
    const double seconds = double(t.elapsed()) / 1000.0;
    // One more second lets the program log what it has received before the final size is read.
    wait(1000);
    const qint64 logEnd = fileSize(site.logPath());
    const int texts = site.log().count(QStringLiteral("отсутствующим в базе"));
    site.stop();
    std::printf("datagrams of %d unregistered codes: %lld sent in %.1f s; log grew %lld bytes, "
                "%d rejection texts\n",
                codes, static_cast<long long>(sent), seconds, static_cast<long long>(logEnd - logStart), texts);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    // Each option takes a value; a station duration or datagram count of 0 skips that test.
    const QCommandLineOption stationSeconds("station-seconds", "seconds of junk from the station (0: skip)", "s", "8");
    const QCommandLineOption datagrams("datagrams", "datagrams from unregistered codes (0: skip)", "n", "1000000");
    const QCommandLineOption codes("codes", "number of unregistered codes", "n", "2000");
    const QCommandLineOption rate("rate", "datagrams per second", "n", "100000");
    parser.addOptions({stationSeconds, datagrams, codes, rate});
    parser.addHelpOption();
    parser.process(app);
    if (parser.value(stationSeconds).toInt() > 0)
        junkStation(parser.value(stationSeconds).toInt());
    if (parser.value(datagrams).toInt() > 0)
        unknownCodes(parser.value(datagrams).toInt(), parser.value(codes).toInt(),
                     qMax(1, parser.value(rate).toInt()));
    return 0;
}
