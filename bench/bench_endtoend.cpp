// Load on the real KEL_Receiver program over loopback.
//
// Start-up: a resource database of --startup-devices devices and a journal of
// --journal-rows rows over --journal-days days; time until the launcher socket answers, until the UDP
// port is open and until a device gets its first reply; resident memory.
//
// Load: --direct direct devices and --groups group devices with 31 members
// each, every device reporting a link report (type 0x2B: one reply, one
// journal row, no station line) on its own schedule (--direct-period-ms,
// --group-period-ms) for --seconds. Prints messages in, replies out, journal
// rows written, reply latency (median, 99th percentile), the program's CPU
// time per 1000 messages and its resident memory. --flood N adds N datagrams
// per second from unknown codes, disabled devices and stale identifiers.
// --rate N sets the direct devices' period so that together they send N
// datagrams per second. The kernel's drops on the device port (and on the
// generator's own socket) are read from /proc/net/udp6 and /proc/net/udp,
// so "received by the program" does not rely on the program's own counts;
// --rss-every S prints the resident memory every S seconds of the window.
// After the window the journal is read until the row of the last datagram is
// in (or no row comes for 3 s): that wait, measured from the last datagram,
// the rows missing and the records the writers' queues dropped
// (from the program's log, start-up included) are printed.
// Before the load, the bare loopback rate of this machine is measured: one
// thread sends device-sized datagrams as fast as it can, another reads them.
//
// The runs:
//   bench_endtoend --startup-devices 0 --groups 0 --direct 60000 --rate 50000 --seconds 60
//   bench_endtoend --startup-devices 0 --groups 0 --direct 30000 --rate 40000 --seconds 60
//   bench_endtoend --startup-devices 0 --groups 0 --direct 30000 --rate 40000 --seconds 600 --rss-every 60
//   bench_endtoend --startup-devices 0 --groups 0 --direct 60000 --rate 100000 --seconds 30
//
// Run on a Release build: bench_endtoend [--option value ...]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devicesimulator.h"
#include "receiverinstallation.h"
#include "resourcefixture.h"
#include "stationsimulator.h"

namespace {

const QByteArray GroupKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
// Codes above the direct devices: a few disabled direct devices, then the
// group devices; moved up by loadRun() when there are more direct devices.
quint32 FirstHub = 32000;
quint32 DisabledBase = 31000;
const int DisabledCount = 16;
const quint32 UnknownBase = 600000;     // codes not in the database
const quint8 ReportType = 0x2B;         // ethernet link report
const quint8 ReplyType = 0x23;

qint64 nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// User plus system CPU time of a process, in milliseconds.
qint64 cpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const long ticks = sysconf(_SC_CLK_TCK);
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 / ticks;
}

void settings(ReceiverInstallation *site, quint16 udpPort, quint16 stationPort)
{
    site->writeSettings(ReceiverInstallation::withOwnPorts({
        {QStringLiteral("Common/SettingsSaved"), true},
        {QStringLiteral("Common/PCNProtocol"), 1},
        {QStringLiteral("Common/PCNTransport"), 0},
        {QStringLiteral("Network/UdpRcvPort"), udpPort},
        {QStringLiteral("Network/TcpRemotePort"), stationPort},
        {QStringLiteral("Network/GroupDeviceKey"), QString::fromLatin1(GroupKey.toHex())},
    }));
}

// Direct devices 1..direct (below 31000), group devices from 32000 with members, and a
// few disabled devices; one object per device.
bool fillResources(const QString &dir, int direct, int groups)
{
    ResourceFixture db(dir);
    if (!db.isValid())
        return false;
    QSqlDatabase conn = db.database();
    conn.transaction();
    QSqlQuery uoo(conn);
    uoo.prepare(QStringLiteral("INSERT INTO uoo (code, card, place, enabled, flags, unique_num, "
                               "version) VALUES (?, ?, ?, ?, 256, 0, 0)"));
    QSqlQuery object(conn);
    object.prepare(QStringLiteral("INSERT INTO objects (card, name, objtype) VALUES (?, ?, 0)"));
    auto add = [&](quint32 code, quint32 card, int place, bool enabled) {
        uoo.addBindValue(code);
        uoo.addBindValue(card);
        uoo.addBindValue(place);
        uoo.addBindValue(enabled ? QStringLiteral("true") : QStringLiteral("false"));
        return uoo.exec();
    };
    bool ok = true;
    for (int i = 1; ok && i <= direct; ++i) {
        ok = add(quint32(i), quint32(i), 1, true);
        object.addBindValue(i);
        object.addBindValue(QStringLiteral("Объект %1").arg(i));
        ok = ok && object.exec();
    }
    for (int g = 0; ok && g < groups; ++g) {
        const quint32 hub = FirstHub + quint32(32 * g);
        const quint32 card = 50000 + quint32(g);
        object.addBindValue(card);
        object.addBindValue(QStringLiteral("Группа %1").arg(g));
        ok = object.exec();
        for (quint32 m = 0; ok && m < 32; ++m)
            ok = add(hub + m, card, int(m), true);
    }
    for (int i = 0; ok && i < DisabledCount; ++i)
        ok = add(DisabledBase + quint32(i), 1, 2, false);
    if (!ok)
        std::fprintf(stderr, "resource fill failed: %s\n", qPrintable(uoo.lastError().text()));
    conn.commit();
    return ok;
}

bool fillJournal(const QString &path, int rows, int days)
{
    const QString name = QStringLiteral("bench_journal_fill");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.exec(QStringLiteral("CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)"))
                 && q.exec(QStringLiteral("CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,"
                                          "time INTEGER, message INTEGER, mesdata INTEGER, remark INTEGER)"));
            db.transaction();
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral("INSERT INTO operation (card, uoo, time, message, mesdata, remark) "
                                          "VALUES (?,?,?,?,?,?)"));
            // Rows spread over the last `days` days, oldest first.
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            const qint64 span = qint64(qMax(days, 1)) * 86400 - 60;
            for (int i = 0; ok && i < rows; ++i) {
                insert.addBindValue(i % 10000 + 1);
                insert.addBindValue(1);
                insert.addBindValue(now - span + span * i / qMax(rows, 1));
                insert.addBindValue(43);
                insert.addBindValue(QByteArray());
                insert.addBindValue(QStringLiteral("127.0.0.1:40000"));
                ok = insert.exec();
            }
            db.commit();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

qint64 journalCount(const QString &path, int message)
{
    const QString name = QStringLiteral("bench_journal_count");
    qint64 n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT COUNT(*) FROM operation WHERE message = %1").arg(message))
                && q.next())
                n = q.value(0).toLongLong();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return n;
}

int openSocket(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 16 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    timeval tv {0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void sendTo(int fd, quint16 port, const QByteArray &d)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof(to)) >= 0)
            return;
        if (errno != EAGAIN && errno != ENOBUFS && errno != EWOULDBLOCK)
            return;
        std::this_thread::yield();
    }
}

QByteArray directMessage(quint32 code, quint16 counter, quint8 type, const QByteArray &payload,
                         quint32 exchangeId = 0)
{
    SimDeviceMessage m;
    m.code = code;
    m.exchangeId = exchangeId;
    m.deviceCounter = counter;
    m.type = type;
    m.payload = payload;
    return DeviceSimulator::buildDatagram(m);
}

QByteArray groupMessage(quint32 hub, quint16 counter, quint64 nonceSeed)
{
    SimGroupFrame f;
    f.code = hub;
    f.deviceCounter = counter;
    f.exchangeId = 0;
    for (quint8 m = 0; m < 32; ++m)
        f.records.append(SimGroupRecord{m, ReportType, QByteArray()});
    QByteArray nonce(16, '\0');
    for (int i = 0; i < 8; ++i)
        nonce[i] = char(nonceSeed >> (8 * i));
    nonce[8] = char(hub);
    nonce[9] = char(hub >> 8);
    return DeviceSimulator::buildGroupFrame(f, GroupKey, nonce);
}

// Drops counted by the kernel for the UDP socket bound to `port` (any local
// address, IPv4 or IPv6 table), or -1 when no such socket is listed.
qint64 kernelDropsOfPort(quint16 port)
{
    qint64 total = -1;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 13)
                continue;
            const QByteArray local = fields.at(1);
            const int colon = local.lastIndexOf(':');
            bool ok = false;
            if (colon < 0 || local.mid(colon + 1).toUInt(&ok, 16) != port || !ok)
                continue;
            total = qMax<qint64>(total, 0) + fields.last().toLongLong();
        }
    }
    return total;
}

// The bare loopback rate: datagrams of `size` bytes from one thread to a
// socket read by another with recvmmsg, for `ms` milliseconds.
void loopbackRate(int size, int ms)
{
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buffer = 8 * 1024 * 1024;
    if (::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
        ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    timeval tv {0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
    std::atomic<bool> stop {false};
    std::atomic<qint64> received {0};
    std::thread reader([&] {
        const int batch = 64;
        std::vector<char> data(size_t(batch) * 2048);
        mmsghdr messages[batch];
        iovec vectors[batch];
        while (!stop.load()) {
            for (int i = 0; i < batch; ++i) {
                vectors[i].iov_base = data.data() + i * 2048;
                vectors[i].iov_len = 2048;
                std::memset(&messages[i].msg_hdr, 0, sizeof(msghdr));
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(rx, messages, batch, MSG_WAITFORONE, nullptr);
            if (n > 0)
                received.fetch_add(n);
        }
    });
    const QByteArray payload(size, '\x5a');
    qint64 sent = 0;
    const qint64 t0 = nowNs();
    while (nowNs() - t0 < qint64(ms) * 1000000) {
        for (int i = 0; i < 256; ++i) {
            if (::sendto(tx, payload.constData(), size_t(size), 0, reinterpret_cast<sockaddr *>(&a),
                         sizeof(a)) >= 0)
                ++sent;
        }
    }
    const double seconds = double(nowNs() - t0) / 1e9;
    QTest::qWait(300);
    stop.store(true);
    reader.join();
    const qint64 drops = kernelDropsOfPort(ntohs(a.sin_port));
    std::printf("bare loopback, %d-byte datagrams, one sender and one reader thread: sent %.0f/s, "
                "received %.0f/s, kernel drops %lld\n",
                size, double(sent) / seconds, double(received.load()) / seconds, drops);
    ::close(rx);
    ::close(tx);
}

// Load average and the busiest other processes, to judge how far the
// figures were disturbed on a shared machine.
void printMachineLoad(const char *when)
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (f.open(QIODevice::ReadOnly))
        std::printf("machine load %s: %s", when, f.readAll().constData());
}

struct LoadResult
{
    qint64 sent = 0;            // device messages (records) sent in the window
    qint64 flood = 0;           // datagrams of bad input sent
    double seconds = 0;
    std::vector<qint64> latenciesUs;
    qint64 replies = 0;         // reply records of the report type
};

// Receives replies: direct 19-byte replies and group frames; matches a reply
// of the report type with the last report sent by that device.
class Receiver
{
public:
    Receiver(int fd, int direct, int groups)
        : fd(fd), direct(direct), lastSendDirect(size_t(direct + 1)), lastSendGroup(size_t(groups))
    {
        for (auto &v : lastSendDirect) v.store(0);
        for (auto &v : lastSendGroup) v.store(0);
    }

    void start() { thread = std::thread([this] { run(); }); }
    void finish()
    {
        stopFlag.store(true);
        thread.join();
    }

    void stampDirect(quint32 code) { lastSendDirect[code].store(nowNs(), std::memory_order_relaxed); }
    void stampGroup(int g) { lastSendGroup[size_t(g)].store(nowNs(), std::memory_order_relaxed); }

    void setMeasuring(bool on) { measuring.store(on); }
    qint64 replies() const { return replyCount.load(); }
    std::vector<qint64> takeLatencies()
    {
        std::lock_guard<std::mutex> g(lock);
        return std::move(latencies);
    }
    // Commands seen: (code, type), for the warm-up answers.
    std::vector<std::pair<quint32, quint8>> takeCommands()
    {
        std::lock_guard<std::mutex> g(lock);
        return std::move(commands);
    }

private:
    void run()
    {
        char buffer[2048];
        while (!stopFlag.load()) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                continue;
            const qint64 t = nowNs();
            const QByteArray d = QByteArray::fromRawData(buffer, int(n));
            SimReply r;
            if (n == 19 && DeviceSimulator::parseReply(d, &r)) {
                if (r.type == ReplyType) {
                    record(t, r.code <= quint32(direct) ? lastSendDirect[r.code].load() : 0);
                } else {
                    std::lock_guard<std::mutex> g(lock);
                    commands.emplace_back(r.code, r.type);
                }
                continue;
            }
            SimGroupFrame f;
            if (DeviceSimulator::parseGroupFrame(d, GroupKey, &f) && f.code >= FirstHub) {
                const size_t g = (f.code - FirstHub) / 32;
                for (const SimGroupRecord &rec : qAsConst(f.records)) {
                    if (rec.type == ReplyType && g < lastSendGroup.size())
                        record(t, lastSendGroup[g].load());
                }
            }
        }
    }

    void record(qint64 t, qint64 sentAt)
    {
        if (!measuring.load())
            return;
        replyCount.fetch_add(1);
        if (sentAt > 0) {
            std::lock_guard<std::mutex> g(lock);
            latencies.push_back((t - sentAt) / 1000);
        }
    }

    int fd;
    int direct;
    std::vector<std::atomic<qint64>> lastSendDirect;
    std::vector<std::atomic<qint64>> lastSendGroup;
    std::atomic<bool> stopFlag {false};
    std::atomic<bool> measuring {false};
    std::atomic<qint64> replyCount {0};
    std::mutex lock;
    std::vector<qint64> latencies;
    std::vector<std::pair<quint32, quint8>> commands;
    std::thread thread;
};

// The sum of the counts that the program's log gives after the text.
qint64 droppedInLog(const QString &log, const QString &text)
{
    qint64 sum = 0;
    for (int at = log.indexOf(text); at >= 0; at = log.indexOf(text, at + text.size())) {
        const QString rest = log.mid(at + text.size(), 24).trimmed();
        int digits = 0;
        while (digits < rest.size() && rest.at(digits).isDigit())
            ++digits;
        sum += rest.left(digits).toLongLong();
    }
    return sum;
}

double percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return double(v[size_t(p * double(v.size() - 1))]) / 1000.0;
}

void startupRun(int devices, int journalRows, int journalDays)
{
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    StationSimulator station;
    station.listen();
    if (!site.isValid() || !fillResources(site.binDir(), devices, 0)
        || !fillJournal(site.journalDbPath(), journalRows, journalDays)) {
        std::printf("start-up: preparation failed\n");
        return;
    }
    const quint16 udp = ReceiverInstallation::freePort();
    settings(&site, udp, station.port());
    quint16 devicePort = 0;
    const int fd = openSocket(&devicePort);

    QElapsedTimer clock;
    clock.start();
    site.start();
    const bool running = site.waitRunning(60000);
    const qint64 tSocket = clock.elapsed();
    const bool udpOpen = site.waitForLog(QStringLiteral("OK: UDP сервер открыл порт"), 60000);
    const qint64 tUdp = clock.elapsed();
    // First reply to a device: the table is loaded and the passes run.
    qint64 tReply = -1;
    quint16 counter = 0;
    char buffer[64];
    while (clock.elapsed() < 60000 && tReply < 0) {
        sendTo(fd, udp, directMessage(1, ++counter, ReportType, QByteArray()));
        const qint64 until = clock.elapsed() + 100;
        while (clock.elapsed() < until) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            SimReply r;
            if (n == 19 && DeviceSimulator::parseReply(QByteArray(buffer, 19), &r) && r.type == ReplyType) {
                tReply = clock.elapsed();
                break;
            }
        }
    }
    QTest::qWait(2000);
    const qint64 rss = site.residentKb();
    std::printf("start-up with %d devices and %d journal rows over %d days: launcher socket %lld ms%s, UDP port open %lld ms%s, "
                "first reply %lld ms; resident %.1f MB\n",
                devices, journalRows, journalDays, tSocket, running ? "" : " (not running!)", tUdp,
                udpOpen ? "" : " (not seen)", tReply, double(rss) / 1024.0);
    // The journal view loads its recent rows on its own thread meanwhile.
    QTest::qWait(8000);
    std::printf("resident 10 s after start: %.1f MB\n", double(site.residentKb()) / 1024.0);
    QElapsedTimer stopClock;
    stopClock.start();
    const bool clean = site.stop(60000);
    std::printf("stop: %lld ms, %s\n", stopClock.elapsed(), clean ? "clean" : "NOT clean");
    ::close(fd);
}

void loadRun(int direct, int groups, int seconds, int directPeriodMs, int groupPeriodMs, int flood,
             int rssEvery)
{
    if (quint32(direct) >= DisabledBase) {
        DisabledBase = quint32(direct) + 1000;
        FirstHub = (DisabledBase + DisabledCount + 1000 + 31) / 32 * 32;
    }
    ReceiverInstallation site(QStringLiteral(KEL_BINARY_DIR));
    StationSimulator station;
    station.listen();
    if (!site.isValid() || !fillResources(site.binDir(), direct, groups)) {
        std::printf("load: preparation failed\n");
        return;
    }
    const quint16 udp = ReceiverInstallation::freePort();
    settings(&site, udp, station.port());
    quint16 devicePort = 0;
    const int fd = openSocket(&devicePort);
    if (!site.start() || !site.waitRunning(30000)
        || !site.waitForLog(QStringLiteral("OK: UDP сервер открыл порт"), 30000)) {
        std::printf("load: program did not start\n%s\n", qPrintable(site.describe()));
        return;
    }
    const qint64 pid = site.processId();
    Receiver receiver(fd, direct, groups);
    receiver.start();
    std::vector<quint16> counters(size_t(direct + 1), 0);
    std::vector<quint16> groupCounters(size_t(groups), 0);

    // Warm-up: every device introduces itself; the direct devices then answer
    // the version and test-result requests, so that only replies remain.
    for (int i = 1; i <= direct; ++i) {
        sendTo(fd, udp, directMessage(quint32(i), ++counters[size_t(i)], ReportType, QByteArray()));
        if (i % 2000 == 0)
            QTest::qWait(100);
    }
    for (int g = 0; g < groups; ++g)
        sendTo(fd, udp, groupMessage(FirstHub + quint32(32 * g), ++groupCounters[size_t(g)], quint64(g)));
    for (int round = 0; round < 3; ++round) {
        QTest::qWait(2500);
        int answered = 0;
        for (const auto &c : receiver.takeCommands()) {
            if (c.first < 1 || c.first > quint32(direct))
                continue;
            if (c.second == 31)
                sendTo(fd, udp, directMessage(c.first, ++counters[c.first], 0x1A, QByteArray::fromHex("020100")));
            else if (c.second == 10)
                sendTo(fd, udp, directMessage(c.first, ++counters[c.first], 0x1D, QByteArray::fromHex("003412")));
            else
                continue;
            // Paced like the introductions: sent all at once, the answers come
            // faster than any reader drains the port and the kernel drops some.
            if (++answered % 2000 == 0)
                QTest::qWait(25);
        }
    }
    QTest::qWait(1500);
    const qint64 warmRows = journalCount(site.journalDbPath(), 43);
    const qint64 dropsBefore = kernelDropsOfPort(udp);
    const qint64 generatorDropsBefore = kernelDropsOfPort(devicePort);
    const int overflowWarningsBefore = site.log().count(QStringLiteral("Переполнение приемного буфера UDP порта"));

    // Measured window.
    std::atomic<bool> sending {true};
    qint64 lastSentNs = 0;
    LoadResult result;
    receiver.setMeasuring(true);
    const qint64 cpuBefore = cpuMs(pid);
    QElapsedTimer window;
    window.start();
    std::thread sender([&] {
        const qint64 t0 = nowNs();
        const qint64 durationNs = qint64(seconds) * 1000000000;
        qint64 directSent = 0, groupSent = 0, floodSent = 0;
        quint64 nonce = 1u << 20;
        while (true) {
            const qint64 t = nowNs() - t0;
            if (t >= durationNs)
                break;
            const qint64 directDue = direct > 0 ? t / 1000 * direct / (qint64(directPeriodMs) * 1000) : 0;
            while (directSent < directDue) {
                const quint32 code = quint32(directSent % direct) + 1;
                receiver.stampDirect(code);
                sendTo(fd, udp, directMessage(code, ++counters[code], ReportType, QByteArray()));
                ++directSent;
            }
            const qint64 groupDue = groups > 0 ? t / 1000 * groups / (qint64(groupPeriodMs) * 1000) : 0;
            while (groupSent < groupDue) {
                const int g = int(groupSent % groups);
                receiver.stampGroup(g);
                sendTo(fd, udp, groupMessage(FirstHub + quint32(32 * g), ++groupCounters[size_t(g)], ++nonce));
                ++groupSent;
            }
            const qint64 floodDue = t / 1000 * flood / 1000000;
            while (floodSent < floodDue) {
                QByteArray d;
                switch (floodSent % 3) {
                case 0: // unknown code
                    d = directMessage(UnknownBase + quint32(floodSent % 5000), 1, ReportType, QByteArray());
                    break;
                case 1: // disabled device
                    d = directMessage(DisabledBase + quint32(floodSent % DisabledCount), 1, ReportType, QByteArray());
                    break;
                default: // registered device, stale identifier
                    d = directMessage(quint32(floodSent % qMax(direct, 1)) + 1, 1, ReportType, QByteArray(),
                                      0xdeadbeef);
                    break;
                }
                sendTo(fd, udp, d);
                ++floodSent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        result.sent = directSent + groupSent * 32;
        result.flood = floodSent;
        lastSentNs = nowNs();
        result.seconds = double(lastSentNs - t0) / 1e9;
        sending.store(false);
    });
    qint64 peakRss = 0;
    qint64 nextRssPrint = rssEvery > 0 ? qint64(rssEvery) * 1000 : -1;
    while (sending.load()) {
        QTest::qWait(500);
        const qint64 rssNow = site.residentKb();
        peakRss = qMax(peakRss, rssNow);
        if (nextRssPrint > 0 && window.elapsed() >= nextRssPrint) {
            std::printf("  resident at %lld s: %.1f MB\n", window.elapsed() / 1000, double(rssNow) / 1024.0);
            std::fflush(stdout);
            nextRssPrint += qint64(rssEvery) * 1000;
        }
    }
    sender.join();
    const qint64 cpuAtEnd = cpuMs(pid);
    const qint64 repliesAtEnd = receiver.replies();
    const qint64 rowsAtEnd = journalCount(site.journalDbPath(), 43) - warmRows;
    // Drain: what was sent is answered and written. The journal is read
    // until the row of the last datagram is in, or until no row has come
    // for 3 s.
    QElapsedTimer drain;
    drain.start();
    const qint64 expectedRows = result.sent - (kernelDropsOfPort(udp) - dropsBefore);
    qint64 seenRows = rowsAtEnd;
    qint64 lastRowMs = (nowNs() - lastSentNs) / 1000000;
    qint64 lastChange = 0;
    bool complete = false;
    while (drain.elapsed() - lastChange < 3000 && drain.elapsed() < 120000) {
        const qint64 now = journalCount(site.journalDbPath(), 43) - warmRows;
        if (now != seenRows) {
            seenRows = now;
            lastRowMs = (nowNs() - lastSentNs) / 1000000;
            lastChange = drain.elapsed();
        }
        if (now >= expectedRows) {
            complete = true;
            break;
        }
        QTest::qWait(50);
    }
    if (drain.elapsed() < 3000)
        QTest::qWait(int(3000 - drain.elapsed()));
    receiver.setMeasuring(false);
    const qint64 cpuAfter = cpuMs(pid);
    const qint64 rss = site.residentKb();
    receiver.finish();
    const qint64 rows = journalCount(site.journalDbPath(), 43) - warmRows;
    const qint64 drops = kernelDropsOfPort(udp) - dropsBefore;
    const qint64 generatorDrops = kernelDropsOfPort(devicePort) - generatorDropsBefore;
    const int overflowWarnings = site.log().count(QStringLiteral("Переполнение приемного буфера UDP порта"))
                                 - overflowWarningsBefore;
    std::vector<qint64> lat = receiver.takeLatencies();
    const qint64 replies = qint64(lat.size());
    const qint64 totalMessages = result.sent + result.flood;

    std::printf("load: %d direct devices every %d ms, %d group devices x 32 records every %d ms, %d s",
                direct, directPeriodMs, groups, groupPeriodMs, seconds);
    if (flood > 0)
        std::printf(", bad-input flood %d/s", flood);
    std::printf("\n");
    std::printf("  messages in:   %lld in %.2f s = %.0f/s (plus %lld bad-input datagrams = %.0f/s)\n",
                result.sent, result.seconds, double(result.sent) / result.seconds, result.flood,
                double(result.flood) / result.seconds);
    std::printf("  device port:   %lld datagrams sent, %lld dropped by the kernel, %lld received by the program"
                " (%.3f%% lost); %d overflow warnings in the log\n",
                result.sent + result.flood, drops, result.sent + result.flood - drops,
                100.0 * double(drops) / double(qMax<qint64>(result.sent + result.flood, 1)), overflowWarnings);
    // A warning in the window may report drops of the warm-up: the program
    // learns of them with the next datagram or statistics tick, and warns
    // at most once a minute.
    std::printf("  warm-up:       %lld datagrams dropped by the kernel before the window; %d overflow warnings\n",
                qMax<qint64>(dropsBefore, 0), overflowWarningsBefore);
    std::printf("  replies out:   %lld by the end of sending (%.0f/s), %lld after 3 s drain (%.1f%% of messages)\n",
                repliesAtEnd, double(repliesAtEnd) / result.seconds, replies,
                100.0 * double(replies) / double(qMax<qint64>(result.sent, 1)));
    std::printf("  journal rows:  %lld by the end of sending (%.0f/s), %lld after drain (%.1f%% of messages)\n",
                rowsAtEnd, double(rowsAtEnd) / result.seconds, rows,
                100.0 * double(rows) / double(qMax<qint64>(result.sent, 1)));
    std::printf("  rows missing:  %lld of the datagrams the program received; ", result.sent - drops - rows);
    std::printf(complete ? "last datagram to its row: %lld ms\n"
                         : "the last row came %lld ms after the last datagram\n", lastRowMs);
    const QString log = site.log();
    std::printf("  queue overflow: journal %lld records dropped, device states %lld dropped\n",
                droppedInLog(log, QStringLiteral("ERROR: Очередь записей журнала переполнена, отброшено записей:")),
                droppedInLog(log, QStringLiteral("ERROR: Очередь состояний УОО переполнена, отброшено состояний:")));
    if (generatorDrops > 0)
        std::printf("  (the load generator's own socket dropped %lld replies)\n", generatorDrops);
    std::printf("  reply latency: median %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(lat, 0.5),
                percentile(lat, 0.99), percentile(lat, 1.0));
    std::printf("  CPU: %lld ms while sending, %lld ms with drain = %.1f ms per 1000 datagrams in\n",
                cpuAtEnd - cpuBefore, cpuAfter - cpuBefore,
                double(cpuAfter - cpuBefore) * 1000.0 / double(qMax<qint64>(totalMessages, 1)));
    std::printf("  resident: peak %.1f MB, after drain %.1f MB\n", double(peakRss) / 1024.0,
                double(rss) / 1024.0);
    QElapsedTimer stopClock;
    stopClock.start();
    const bool clean = site.stop(60000);
    std::printf("  stop: %lld ms, %s\n", stopClock.elapsed(), clean ? "clean" : "NOT clean");
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption direct("direct", "direct devices", "n", "10000");
    const QCommandLineOption groups("groups", "group devices (31 members each)", "n", "100");
    const QCommandLineOption seconds("seconds", "measured window", "s", "20");
    const QCommandLineOption directPeriod("direct-period-ms", "report period of a direct device", "ms", "2000");
    const QCommandLineOption groupPeriod("group-period-ms", "report period of a group device", "ms", "500");
    const QCommandLineOption flood("flood", "bad-input datagrams per second", "n", "0");
    const QCommandLineOption startupDevices("startup-devices", "devices for the start-up run (0: none)", "n", "30000");
    const QCommandLineOption journalRows("journal-rows", "journal rows for the start-up run", "n", "1000000");
    const QCommandLineOption journalDays("journal-days", "days the journal rows span", "n", "90");
    const QCommandLineOption noLoad("no-load", "start-up run only");
    const QCommandLineOption rate("rate", "datagrams per second of all direct devices together "
                                          "(sets the direct period)", "n", "0");
    const QCommandLineOption rssEvery("rss-every", "print the resident memory every s seconds", "s", "0");
    const QCommandLineOption loopback("loopback-ms", "duration of the bare loopback measurement (0: none)",
                                      "ms", "2000");
    parser.addOptions({direct, groups, seconds, directPeriod, groupPeriod, flood, startupDevices,
                       journalRows, journalDays, noLoad, rate, rssEvery, loopback});
    parser.process(app);

    printMachineLoad("at start");
    if (parser.value(loopback).toInt() > 0)
        loopbackRate(28, parser.value(loopback).toInt());
    int directPeriodMs = parser.value(directPeriod).toInt();
    if (parser.value(rate).toInt() > 0 && parser.value(direct).toInt() > 0)
        directPeriodMs = int(qint64(parser.value(direct).toInt()) * 1000 / parser.value(rate).toInt());

    if (parser.value(startupDevices).toInt() > 0)
        startupRun(parser.value(startupDevices).toInt(), parser.value(journalRows).toInt(),
                   parser.value(journalDays).toInt());
    if (!parser.isSet(noLoad))
        loadRun(parser.value(direct).toInt(), parser.value(groups).toInt(), parser.value(seconds).toInt(),
                directPeriodMs, parser.value(groupPeriod).toInt(), parser.value(flood).toInt(),
                parser.value(rssEvery).toInt());
    printMachineLoad("at end");
    return 0;
}
