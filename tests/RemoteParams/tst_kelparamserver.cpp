/*
 * Tests the UDP parameter server against simulated devices that send real datagrams to its port.
 * initTestCase builds one controller whose resource database lists the devices of ResourceDevices.
 * Before each test, init points the controller's data folder at a fresh temporary directory and
 * starts a server there; cleanup deletes it. Helpers read the server's SQLite file through a
 * second connection named "check", so tests can see what was committed. The tests cover datagram
 * checks, sync replies, chunked uploads and downloads, memory and table limits, offline timeouts,
 * restarts mid-transfer and failed database writes.
 */
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

#include "RemoteParams/kelparamserver.h"
#include "RemoteParams/paramprotocol.h"
#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "logcapture.h"
#include "manualclock.h"
#include "paramdevicesimulator.h"
#include "resourcefixture.h"

namespace {

using Sim = ParamDeviceSimulator;

// Codes of the devices of the resource database; every other code is unknown.
const QList<quint32> ResourceDevices = {1, 2, 4, 5, 500000, 500001};

// Deterministic filler whose bytes wrap modulo 256: imageOf(3, 1) is 1, 8, 15. Different seeds
// give different images of the same size, so a wrong copy shows in a comparison.
QByteArray imageOf(int size, char seed)
{
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(seed + i * 7);
    return image;
}

// The order in which the server's two signals came, as "desc 5", "params 5".
struct SignalLog
{
    QStringList events;
    // Each lambda uses the server as its context object, so the connection ends when that server
    // is deleted.
    void attach(KelParamServer *server)
    {
        QObject::connect(server, &KelParamServer::uooDescUpdated, server,
                         [this](uint uoo) { events << QStringLiteral("desc %1").arg(uoo); });
        QObject::connect(server, &KelParamServer::uooRpamsUpdated, server,
                         [this](uint uoo) { events << QStringLiteral("params %1").arg(uoo); });
    }
};

} // namespace

class TestKelParamServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void imageTime_data();
    void imageTime();
    void badDatagramsAreDroppedWithOneLine_data();
    void badDatagramsAreDroppedWithOneLine();
    void codesTheServerDoesNotServe();
    void firstSyncAsksForTheImage();
    void uploadStoresTheImageAndSyncConfirmsIt();
    void deviceTimeDecidesWhetherTheCopyIsCurrent_data();
    void deviceTimeDecidesWhetherTheCopyIsCurrent();
    void uploadChunksArePlacedByOffset();
    void chunkWithBadDataCrcIsNotAcknowledged();
    void messagesFromAnotherAddressAreIgnored();
    void oversizedUploadIsRefusedOnce();
    void uploadsTogetherAreBounded();
    void abandonedUploadFreesItsShare_data();
    void abandonedUploadFreesItsShare();
    void forgedCodesDoNotLockOutADevice();
    void forgedImagesDoNotLockOutADevice();
    void fullTableGivesUpSpareRecordsOnly();
    void fullTableGivesUpRecordsOfUnknownCodes();
    void fullDownload_data();
    void fullDownload();
    void downloadFinishedWithWrongCrcWaitsForTheSync();
    void fourFailedAttemptsDropTheImage();
    void remoteOperationsByState();
    void offlineAfterMoreThan300Seconds_data();
    void offlineAfterMoreThan300Seconds();
    void statesSurviveStopStartAndRestart();
    void restartInTheMiddleOfADownload_data();
    void restartInTheMiddleOfADownload();
    void restartInTheMiddleOfAnUpload_data();
    void restartInTheMiddleOfAnUpload();
    void lastChunkRepeatedAfterARestart();
    void scheduleWithoutTheDatabaseIsRefused();
    void failedCommitSendsNoReply();
    void scheduleNotWrittenIsNotTaken();
    void textsReadBackAsWritten();

private:
    KelParamServer *startServer();
    std::unique_ptr<Sim> device(quint32 uoo);
    // Syncs (command 0) and uploads `image`: the record ends in state 1.
    void bringInSync(Sim *sim, const QByteArray &image);
    int logRows(int message);
    // The codes of the rows of table desc, ascending.
    QList<quint32> storedCodes();
    // Runs a statement on a second connection to the parameters database.
    bool execOnDatabase(const QString &statement);

    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<ResourceFixture> m_resources;
    std::unique_ptr<Controller> m_controller;
    std::unique_ptr<QTemporaryDir> m_dir;
    KelParamServer *m_server = nullptr;
};

// Runs once for all tests, because building the controller and its guard layer is expensive.
void TestKelParamServer::initTestCase()
{
    m_log.reset(new LogCapture);
    m_controller.reset(new Controller(nullptr));
    // Resource devices get places 1 to 6 under object 1. Code 3 is deliberately absent, which the
    // last check confirms, and later tests rely on it being an unknown code.
    m_controller->paramsPort = 0; // any free port
    m_resources.reset(new ResourceFixture);
    QVERIFY(m_resources->isValid());
    QVERIFY(m_resources->addObject(1, QStringLiteral("Объект")));
    int place = 0;
    for (quint32 code : ResourceDevices)
        QVERIFY(m_resources->addUoo(code, 1, ++place, true));
    m_controller->resourceDb = m_resources->database();
    auto *guard = new GuardController(m_controller.get());
    guard->initGuardControlLayer();
    guard->initObjectsMap();
    m_controller->guard = guard;
    m_controller->guardCaches = guard;
    for (quint32 code : ResourceDevices)
        QVERIFY(m_controller->uooExists(code));
    QVERIFY(!m_controller->uooExists(3));
}

void TestKelParamServer::cleanupTestCase()
{
    // The controller goes first because it holds the fixture's database handle.
    m_controller.reset();
    m_resources.reset();
    m_log.reset();
}

void TestKelParamServer::init()
{
    // Each test gets an empty folder, so the server starts with no stored records. The log is
    // cleared after start so startup lines never count.
    m_dir.reset(new QTemporaryDir);
    m_controller->dataDir = m_dir->path();
    m_server = startServer();
    m_log->clear();
}

void TestKelParamServer::cleanup()
{
    // The server is deleted before the check connection is dropped and before the folder holding
    // its database file is removed. Removing the connection lets the next test's checkConnection
    // add one for its own folder.
    delete m_server;
    m_server = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_dir.reset();
}

KelParamServer *TestKelParamServer::startServer()
{
    auto *server = new KelParamServer;
    server->start();
    return server;
}

// Returns null when the simulator's socket cannot be opened. The server port is read here, so
// after a restart the simulator must be pointed at the new port again.
std::unique_ptr<Sim> TestKelParamServer::device(quint32 uoo)
{
    std::unique_ptr<Sim> sim(new Sim(uoo));
    if (!sim->open())
        return nullptr;
    sim->setServerPort(m_server->localPort());
    return sim;
}

void TestKelParamServer::bringInSync(Sim *sim, const QByteArray &image)
{
    sim->image = image;
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QVERIFY(sim->upload());
    QCOMPARE(m_server->getParamsDesc(sim->uoo).state, qint32(PAR_STATE_SYNCED));
}

namespace {

QSqlDatabase checkConnection(const QTemporaryDir &dir)
{
    // Reuses the "check" connection across calls in one test and opens it only when needed.
    QSqlDatabase db = QSqlDatabase::contains(QStringLiteral("check"))
        ? QSqlDatabase::database(QStringLiteral("check"))
        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(dir.filePath(QStringLiteral("params_upd.db")));
    if (!db.isOpen())
        db.open();
    return db;
}

} // namespace

QList<quint32> TestKelParamServer::storedCodes()
{
    QList<quint32> codes;
    QSqlQuery q(checkConnection(*m_dir));
    // A failed query yields a single impossible code, so a QCOMPARE shows the failure instead of
    // an empty list that might pass.
    if (!q.exec(QStringLiteral("SELECT uoo FROM desc ORDER BY uoo")))
        return {0xFFFFFFFFu};
    while (q.next())
        codes.append(quint32(q.value(0).toLongLong()));
    return codes;
}

bool TestKelParamServer::execOnDatabase(const QString &statement)
{
    QSqlQuery q(checkConnection(*m_dir));
    return q.exec(statement);
}

// Counts the server's log rows of one message number with an empty remark. -1 means the database
// or query failed, so it can never pass as a count of 0.
int TestKelParamServer::logRows(int message)
{
    QSqlDatabase db = checkConnection(*m_dir);
    if (!db.isOpen())
        return -1;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT count(*) FROM log WHERE message = ? AND remark = ''"));
    q.addBindValue(message);
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Each row pairs six bytes with the time its name gives. Rows that name an impossible day, month
// or hour must give an invalid time.
void TestKelParamServer::imageTime_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("13.12.2024 08:30") << QByteArray::fromHex("0d0c18081e00")
                                      << QDateTime(QDate(2024, 12, 13), QTime(8, 30, 0));
    QTest::newRow("day 0") << QByteArray::fromHex("000118000000") << QDateTime();
    QTest::newRow("month 13") << QByteArray::fromHex("010d18000000") << QDateTime();
    QTest::newRow("31 April") << QByteArray::fromHex("1f0418000000") << QDateTime();
    QTest::newRow("hour 24") << QByteArray::fromHex("010118180000") << QDateTime();
}

void TestKelParamServer::imageTime()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QDateTime, expected);
    const QDateTime got = ParamProtocol::dateFromBytes(reinterpret_cast<const quint8 *>(bytes.constData()));
    // Validity is compared first, and values only when a valid time is expected.
    QCOMPARE(got.isValid(), expected.isValid());
    if (expected.isValid())
        QCOMPARE(got, expected);
}

void TestKelParamServer::badDatagramsAreDroppedWithOneLine_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // A well-formed sync of device 7 from which each row derives a malformed one.
    const QByteArray sync = Sim::packet(7, Sim::SyncRequest, Sim::syncPayload(SimParamSync{}));
    // Every prefix shorter than 24 bytes, from 0 up, is too short for the header that ends before
    // the payload.
    for (int n = 0; n < 24; ++n)
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(n))) << sync.left(n);
    QTest::newRow("one byte more than the length") << sync + '\0';
    QTest::newRow("one byte less") << sync.left(sync.size() - 1);
    QByteArray huge = sync;
    // Offset 16 holds the length field: one row claims the largest length, the next one whose sum
    // with 24 wraps in 32 bits.
    huge.replace(16, 4, QByteArray::fromHex("ffffffff"));
    QTest::newRow("length 0xFFFFFFFF") << huge;
    QByteArray wraps = Sim::packet(7, Sim::RcvAck, QByteArray());
    wraps.replace(16, 4, QByteArray::fromHex("e8ffffff")); // 24 + it wraps to 0 in 32 bits
    QTest::newRow("length wrapping to 24") << wraps;
    QByteArray swapped = sync;
    swapped.replace(0, 8, QByteArray::fromHex("2b3c4d5ed4c3b2a1"));
    QTest::newRow("magics swapped") << swapped;
    QByteArray bigEndian = sync;
    bigEndian.replace(0, 8, QByteArray::fromHex("a1b2c3d45e4d3c2b"));
    QTest::newRow("magics big-endian") << bigEndian;
    // A sync payload must be 64 bytes long. Both an empty one and one of 63 are bad.
    QTest::newRow("sync without its payload") << Sim::packet(7, Sim::SyncRequest, QByteArray());
    QTest::newRow("sync of 63 bytes")
        << Sim::packet(7, Sim::SyncRequest, Sim::syncPayload(SimParamSync{}).left(63));
}

void TestKelParamServer::badDatagramsAreDroppedWithOneLine()
{
    QFETCH(QByteArray, datagram);
    auto sim = device(7);
    QVERIFY(sim);
    QVERIFY(sim->send(datagram));
    // Handled in order: a reply to the bad datagram would come before this one's.
    SimParamSync reply;
    // The good sync's reply proves the server is still serving after the bad datagram.
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.uoo, 7u);
    QVERIFY(sim->silentFor(20));
    // Exactly one log line and one record: the bad datagram made no record and logged only the
    // rejection.
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SRV] Invalid UDP pack received")), 1);
    QCOMPARE(m_log->lines().size(), 1);
    QCOMPARE(m_server->deviceCount(), 1);
}

void TestKelParamServer::codesTheServerDoesNotServe()
{
    auto sim = device(7);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(100, 1));
    m_log->clear();
    // Two codes the server does not accept from a device: one it only sends itself, and an
    // arbitrary one. The log shows each code in decimal, 0x1234 being 4660.
    QVERIFY(sim->send(Sim::packet(7, Sim::DownloadFinishedAck, QByteArray())));
    QVERIFY(sim->send(Sim::packet(7, 0x1234, QByteArray("abc"))));
    QVERIFY(sim->silentFor(100));
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SRV] Invalid message code received:  52227")), 1);
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SRV] Invalid message code received:  4660")), 1);

    // Messages of a device never heard are dropped without a line.
    m_log->clear();
    // Code 99 never synced. Its uploads, acknowledgements and download messages leave no line and
    // no record.
    for (quint32 code : {quint32(Sim::SendRequest), quint32(Sim::RcvAck),
                         quint32(Sim::DownloadRequest), quint32(Sim::DownloadFinished)})
        QVERIFY(sim->send(Sim::packet(99, code, code == Sim::SendRequest
                                                    ? Sim::chunkPayload(Sim::chunkOf("ab", 0))
                                                    : QByteArray())));
    QVERIFY(sim->silentFor(100));
    QVERIFY2(m_log->lines().isEmpty(), qPrintable(m_log->lines().join('\n')));
    QCOMPARE(m_server->deviceCount(), 1);
}

void TestKelParamServer::firstSyncAsksForTheImage()
{
    SignalLog signals_;
    signals_.attach(m_server);
    auto sim = device(0x01020304);
    QVERIFY(sim);
    // Status, version and image are set before the request is built, because syncInfo carries them
    // in the payload.
    sim->status = 0x0105;
    sim->version[0] = 2;
    sim->version[1] = 8;
    sim->version[2] = 1;
    sim->image = imageOf(40, 3);
    // The payload CRC is not held against the device.
    QByteArray request = Sim::packet(0x01020304, Sim::SyncRequest, Sim::syncPayload(sim->syncInfo()),
                                     sim->status);
    request[22] = char(request[22] ^ 0xff);
    QVERIFY(sim->send(request));

    SimParamPacket p;
    // In the reply header the code field is 0, the length is the 64-byte sync payload, aux is 0,
    // and the CRC covers the payload.
    QVERIFY(sim->next(&p));
    QCOMPARE(p.magic1, 0xA1B2C3D4u);
    QCOMPARE(p.magic2, 0x5E4D3C2Bu);
    QCOMPARE(p.uoo, 0u);
    QCOMPARE(p.message, quint32(Sim::SyncRequest));
    QCOMPARE(p.length, 64u);
    QCOMPARE(p.aux, quint16(0));
    QCOMPARE(p.crc, Sim::crc(p.payload));
    SimParamSync reply;
    QVERIFY(Sim::parseSync(p.payload, &reply));
    // A first sync asks for the image. The reply echoes the device's code and version and leaves
    // name, size, CRC and time empty.
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QCOMPARE(reply.uoo, 0x01020304u);
    QCOMPARE(reply.version[0], 2u);
    QCOMPARE(reply.version[1], 8u);
    QCOMPARE(reply.version[2], 1u);
    QVERIFY(reply.deviceName.isEmpty());
    QCOMPARE(reply.imageSize, 0u);
    QCOMPARE(reply.imageCrc, quint16(0));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.imageTime), 6), QByteArray(6, '\0'));

    // The descriptor signal comes before the parameters signal.
    QCOMPARE(signals_.events, (QStringList{"desc 16909060", "params 16909060"}));
    const UooRParamsDesc rec = m_server->getParamsDesc(0x01020304);
    // Name, parameter version and image time are the simulator's defaults. The device time is kept
    // as pending until an upload stores it as the image's time.
    QCOMPARE(rec.state, qint32(PAR_STATE_WAIT_SEND));
    QCOMPARE(rec.device, QStringLiteral("SIM"));
    QCOMPARE(rec.pversion, QStringLiteral("1.10"));
    QCOMPARE(rec.flags, UooRParamsDesc::OnlineFlag);
    QCOMPARE(rec.uootimetemp, QDateTime(QDate(2024, 12, 13), QTime(8, 30)));
    const UooDescriptor desc = m_server->uooDescriptor(0x01020304);
    QCOMPARE(desc.code, 0x01020304);
    QCOMPARE(desc.deviceName, QStringLiteral("SIM"));
    QCOMPARE(quint32(desc.ipAddress), 0x7f000001u);
    QCOMPARE(desc.port, qint32(sim->localPort()));
    // The server sets bit 0x80 of the reported status: 0x0105 becomes 0x0185. The version is
    // packed as (8 << 16) | (2 << 8) | 1.
    QCOMPARE(desc.status, 0x0185);
    QCOMPARE(desc.version, (8 << 16) | (2 << 8) | 1);
    QCOMPARE(desc.enabled, qint8(1));
    QCOMPARE(desc.source, qint8(1));
}

void TestKelParamServer::uploadStoresTheImageAndSyncConfirmsIt()
{
    auto sim = device(5);
    QVERIFY(sim);
    const QByteArray image = imageOf(1000, 9);
    bringInSync(sim.get(), image);
    // Once the upload is stored, the pending device time becomes the image time. The upload is
    // logged once as message 1.
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.uooparams, image);
    QCOMPARE(rec.uootime, QDateTime(QDate(2024, 12, 13), QTime(8, 30)));
    QVERIFY(rec.uootimetemp.isNull());
    QCOMPARE(logRows(1), 1);

    // The acknowledgement of the last chunk was lost: the device sends it again.
    SimParamPacket ack;
    const SimParamChunk last = Sim::chunkOf(image, 512);
    // The repeated last chunk is acknowledged with its CRC, but stores nothing new and logs no
    // second row.
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(last))));
    QVERIFY(sim->next(&ack));
    QCOMPARE(ack.aux, last.crc);
    QCOMPARE(m_server->getParamsDesc(5).uootime, rec.uootime);
    QCOMPARE(logRows(1), 1);
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Загружены новые параметры из УОО")), 1);

    SignalLog signals_;
    signals_.attach(m_server);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::InSync));
    // A sync matching the stored image is answered InSync.
    QCOMPARE(signals_.events, QStringList{"desc 5"}); // online already: no parameter push
}

void TestKelParamServer::deviceTimeDecidesWhetherTheCopyIsCurrent_data()
{
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<int>("sizeChange");
    QTest::addColumn<quint32>("command");
    // Same or earlier device time with the same size keeps the copy. One second later or one byte
    // more makes the server discard it and ask again.
    QTest::newRow("same time") << QByteArray::fromHex("0d0c18081e00") << 0 << quint32(Sim::InSync);
    QTest::newRow("earlier") << QByteArray::fromHex("0c0c18081e00") << 0 << quint32(Sim::InSync);
    QTest::newRow("one second later") << QByteArray::fromHex("0d0c18081e01") << 0
                                      << quint32(Sim::SendParams);
    QTest::newRow("other size") << QByteArray::fromHex("0d0c18081e00") << 1
                                << quint32(Sim::SendParams);
}

void TestKelParamServer::deviceTimeDecidesWhetherTheCopyIsCurrent()
{
    QFETCH(QByteArray, time);
    QFETCH(int, sizeChange);
    QFETCH(quint32, command);
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(600, 2));
    std::memcpy(sim->imageTime, time.constData(), 6);
    if (sizeChange)
        sim->image.append('x');
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, command);
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    // The stored image is empty exactly when the reply asks for a new one.
    QCOMPARE(rec.state, command == Sim::InSync ? qint32(PAR_STATE_SYNCED) : qint32(PAR_STATE_WAIT_SEND));
    QCOMPARE(rec.uooparams.isEmpty(), command != Sim::InSync);
}

void TestKelParamServer::uploadChunksArePlacedByOffset()
{
    auto sim = device(5);
    QVERIFY(sim);
    sim->image = imageOf(1300, 4);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    SimParamPacket ack;
    // A chunk beyond what arrived leaves a gap: not acknowledged.
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 1024)))));
    QVERIFY(sim->silentFor(100));
    // 0, 512, 512 again (its acknowledgement was lost), 1024.
    for (int offset : {0, 512, 512, 1024}) {
        const SimParamChunk c = Sim::chunkOf(sim->image, offset);
        QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(c))));
        QVERIFY(sim->next(&ack));
        // Every acknowledgement is RcvAck with the chunk's data CRC in aux, an empty payload, CRC
        // 0 and code 0, even for the repeated chunk at 512.
        QCOMPARE(ack.message, quint32(Sim::RcvAck));
        QCOMPARE(ack.aux, c.crc);
        QVERIFY(ack.payload.isEmpty());
        QCOMPARE(ack.crc, quint16(0));
        QCOMPARE(ack.uoo, 0u);
    }
    // The chunk at 1024 has remaining 0, so it completes the image and the record is in sync.
    QCOMPARE(m_server->getParamsDesc(5).uooparams, sim->image);
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_SYNCED));

    // A chunk at offset 0 starts over.
    const QByteArray second = imageOf(700, 8);
    // After the old chunk at 0, the second image's chunk at 0 replaces it and its chunk at 512
    // completes 700 bytes. So each chunk at offset 0 discards what was buffered.
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 0)))));
    QVERIFY(sim->next(&ack));
    for (int offset : {0, 512}) {
        QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(second, offset)))));
        QVERIFY(sim->next(&ack));
    }
    QCOMPARE(m_server->getParamsDesc(5).uooparams, second);
}

void TestKelParamServer::chunkWithBadDataCrcIsNotAcknowledged()
{
    auto sim = device(5);
    QVERIFY(sim);
    sim->image = imageOf(300, 1);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    SimParamChunk c = Sim::chunkOf(sim->image, 0);
    // A data CRC that does not match is logged and not acknowledged. The record keeps waiting for
    // the image.
    c.crc ^= 0x1111;
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(c))));
    QVERIFY(sim->silentFor(100));
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SERV] Invalid data CRC in PAR_PROTO_SEND_REQUEST")), 1);
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));
    // A length field over 512 is refused before any byte is read.
    c = Sim::chunkOf(sim->image, 0);
    c.length = 513;
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(c))));
    QVERIFY(sim->silentFor(100));
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SRV] Invalid UDP pack received")), 1);
    // Neither refused chunk spoiled the upload: the whole image still goes through afterwards.
    QVERIFY(sim->upload());
}

void TestKelParamServer::messagesFromAnotherAddressAreIgnored()
{
    auto sim = device(5);
    // Two simulators of code 5 on the same host but different ports. Only sim's sync fixes the
    // address the record listens to.
    auto spoofer = device(5);
    QVERIFY(sim && spoofer);
    sim->image = imageOf(900, 5);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 0)))));
    SimParamPacket ack;
    QVERIFY(sim->next(&ack));
    m_log->clear();

    // Another port of the same host: a forged last chunk, a restart of the
    // upload, and the download messages.
    const QByteArray forged = imageOf(900, 66);
    spoofer->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(forged, 512))));
    spoofer->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(forged, 0))));
    spoofer->send(Sim::packet(5, Sim::DownloadRequest, QByteArray()));
    spoofer->send(Sim::packet(5, Sim::RcvAck, QByteArray()));
    spoofer->send(Sim::packet(5, Sim::DownloadFinished, QByteArray()));
    QVERIFY(spoofer->silentFor(150));
    // Each of the five datagrams from the other port logs one line and nothing else, and none
    // moves the record out of waiting.
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Пакет не с адреса последней синхронизации УОО")), 5);
    QCOMPARE(m_log->lines().size(), 5);
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));

    // The device's own upload goes on where it stood.
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 512)))));
    QVERIFY(sim->next(&ack));
    QCOMPARE(m_server->getParamsDesc(5).uooparams, sim->image);
    QVERIFY(sim->silentFor(50));
}

void TestKelParamServer::oversizedUploadIsRefusedOnce()
{
    auto big = device(5);
    auto other = device(6);
    QVERIFY(big && other);
    big->image = imageOf(1000, 1);
    SimParamSync reply;
    QVERIFY(big->sync(&reply));
    QVERIFY(other->sync(&reply));

    // The device announces 100 MB and keeps sending.
    const QByteArray data = imageOf(512, 3);
    for (int i = 0; i < 20; ++i) {
        SimParamChunk c;
        c.data = data;
        c.offset = quint32(512 * i);
        c.length = 512;
        // remaining is chosen so that offset + 512 + remaining is always 100 MiB. The image is too
        // large from the first chunk.
        c.remaining = 100u * 1024 * 1024 - c.offset - 512;
        c.crc = Sim::crc(data);
        QVERIFY(big->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(c))));
    }
    // A chunk whose offset lies past the largest image.
    SimParamChunk far = Sim::chunkOf(data, 0);
    // 0xFFFFFF00 plus 512 passes 2^32, so a sum in 32 bits would wrap.
    far.offset = 0xFFFFFF00u;
    QVERIFY(big->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(far))));
    QVERIFY(big->silentFor(150));
    // Twenty-one refused chunks give a single log line, and none of them leaves bytes held.
    QCOMPARE(m_log->count(QStringLiteral("загрузка отклонена")), 1);
    QVERIFY(m_server->getParamsDesc(5).uploadBuffer.isEmpty());
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));

    // The other device is served meanwhile, and this one may upload a sane image.
    other->image = imageOf(800, 2);
    QVERIFY(other->upload());
    QVERIFY(big->upload());
    QCOMPARE(m_server->getParamsDesc(5).uooparams, big->image);
}

void TestKelParamServer::uploadsTogetherAreBounded()
{
    m_server->setUploadByteLimit(2000);
    auto first = device(5);
    auto second = device(6);
    QVERIFY(first && second);
    first->image = imageOf(2000, 1);
    second->image = imageOf(600, 2);
    SimParamSync reply;
    QVERIFY(first->sync(&reply));
    QVERIFY(second->sync(&reply));
    SimParamPacket ack;
    // Three chunks of the 2000-byte image hold 1536 bytes.
    for (int offset : {0, 512, 1024}) {
        QVERIFY(first->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(first->image, offset)))));
        QVERIFY(first->next(&ack));
    }
    // 1536 bytes are held: another 512 would pass the bound.
    for (int i = 0; i < 3; ++i)
        QVERIFY(second->send(Sim::packet(6, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(second->image, 0)))));
    QVERIFY(second->silentFor(100));
    QCOMPARE(m_log->count(QStringLiteral("Слишком много одновременных загрузок")), 1);
    // The first upload ends and gives its room back.
    QVERIFY(first->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(first->image, 1536)))));
    QVERIFY(first->next(&ack));
    QCOMPARE(m_server->getParamsDesc(5).uooparams, first->image);
    QVERIFY(second->upload());
    QCOMPARE(m_server->getParamsDesc(6).uooparams, second->image);
}

void TestKelParamServer::abandonedUploadFreesItsShare_data()
{
    // The wall clock is stepped after the last chunk; the upload's silence
    // is measured on the monotonic clock alone.
    QTest::addColumn<qint64>("wallStep");
    QTest::newRow("wall clock steady") << qint64(0);
    QTest::newRow("wall clock set forward a day") << qint64(86400);
    QTest::newRow("wall clock set back a day") << qint64(-86400);
}

void TestKelParamServer::abandonedUploadFreesItsShare()
{
    QFETCH(qint64, wallStep);
    ManualClock clock;
    // 512 bytes held plus another 512 would be 1024, over the limit of 1000.
    m_server->setUploadByteLimit(1000);
    auto stalled = device(5);
    auto waiting = device(6);
    QVERIFY(stalled && waiting);
    stalled->image = imageOf(900, 1);
    waiting->image = imageOf(600, 2);
    SimParamSync reply;
    QVERIFY(stalled->sync(&reply));
    QVERIFY(waiting->sync(&reply));
    SimParamPacket ack;
    QVERIFY(stalled->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(stalled->image, 0)))));
    QVERIFY(stalled->next(&ack));

    // 512 bytes are held: the other device's first chunk does not fit.
    QVERIFY(waiting->send(Sim::packet(6, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(waiting->image, 0)))));
    QVERIFY(waiting->silentFor(100));

    // Only the wall clock moves here, and the held chunk must survive it.
    clock.stepUnixTime(wallStep);
    m_server->checkOnlineTimeouts();
    QCOMPARE(m_server->getParamsDesc(5).uploadBuffer.size(), 512);
    // 300 seconds of silence keep the upload; the 301st ends it. A further check does not log it
    // twice.
    clock.advanceSeconds(300);
    m_server->checkOnlineTimeouts();
    QCOMPARE(m_server->getParamsDesc(5).uploadBuffer.size(), 512);
    QCOMPARE(m_log->count(QStringLiteral("прекращена")), 0);
    clock.advanceSeconds(1);
    m_server->checkOnlineTimeouts();
    QVERIFY(m_server->getParamsDesc(5).uploadBuffer.isEmpty());
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Загрузка параметров из УОО 5 прекращена")), 1);
    m_server->checkOnlineTimeouts();
    QCOMPARE(m_log->count(QStringLiteral("прекращена")), 1);

    // The freed share serves the other device; the first one's late chunk
    // finds nothing to continue, and it starts over from its next sync.
    QVERIFY(waiting->upload());
    QCOMPARE(m_server->getParamsDesc(6).uooparams, waiting->image);
    // The late chunk at 512 has no buffer to join, so it gets no acknowledgement and the record
    // waits. The next sync asks for the image again.
    QVERIFY(stalled->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(stalled->image, 512)))));
    QVERIFY(stalled->silentFor(100));
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));
    QVERIFY(stalled->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QVERIFY(stalled->upload());
    QCOMPARE(m_server->getParamsDesc(5).uooparams, stalled->image);
}

void TestKelParamServer::forgedCodesDoNotLockOutADevice()
{
    auto forger = device(0);
    QVERIFY(forger);
    const QHostAddress from(QHostAddress::LocalHost);
    // Calls the handler directly, as from localhost and the forger's port, filling the table with
    // records that hold no image.
    for (quint32 code = 1; code <= quint32(KelParamServer::MaxDevices); ++code) {
        SimParamSync made;
        made.deviceName = "X";
        made.uoo = code;
        m_server->handleParamRequest(Sim::packet(code, Sim::SyncRequest, Sim::syncPayload(made)), from,
                                     forger->localPort());
    }
    QCOMPARE(m_server->deviceCount(), KelParamServer::MaxDevices);

    // A real device takes the place of the longest unseen record.
    auto real = device(500000);
    QVERIFY(real);
    bringInSync(real.get(), imageOf(700, 3));
    QCOMPARE(m_server->deviceCount(), KelParamServer::MaxDevices);
    // Code 1 was synced first, so it is the least recently seen record and the one replaced. Code
    // 2 stays. A code in the resource database that holds nothing gives way like any other.
    QCOMPARE(m_server->getParamsDesc(1).uoo, 0u);
    QCOMPARE(m_server->getParamsDesc(2).uoo, 2u);
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 0);

    // Only what holds something is kept across a restart.
    delete m_server;
    m_server = startServer();
    QCOMPARE(m_server->deviceCount(), 1);
    QCOMPARE(m_server->getParamsDesc(500000).uooparams, real->image);
}

void TestKelParamServer::forgedImagesDoNotLockOutADevice()
{
    // Each forged code gets a one-byte image: no record is spare, every one
    // is written. A written record costs a commit, so the table is smaller
    // here; three times its size in forged codes go through it.
    const int limit = 1000;
    m_server->setDeviceLimit(limit);
    auto forger = device(0);
    QVERIFY(forger);
    const QHostAddress from(QHostAddress::LocalHost);
    const QByteArray oneByte = Sim::chunkPayload(Sim::chunkOf(QByteArray(1, 'x'), 0));
    const quint32 firstForged = 1000000;
    // 3000 codes from 1000000 to 1002999. Each sync with a one-byte chunk whose remaining is 0
    // stores an image at once.
    const quint32 lastForged = firstForged + 3 * limit - 1;
    for (quint32 code = firstForged; code <= lastForged; ++code) {
        SimParamSync made;
        made.deviceName = "X";
        made.uoo = code;
        m_server->handleParamRequest(Sim::packet(code, Sim::SyncRequest, Sim::syncPayload(made)),
                                     from, forger->localPort());
        m_server->handleParamRequest(Sim::packet(code, Sim::SendRequest, oneByte), from,
                                     forger->localPort());
    }
    QCOMPARE(m_server->deviceCount(), limit);
    QCOMPARE(m_server->getParamsDesc(firstForged).uoo, 0u);
    // The last 1000 codes, from 1002000, are the ones kept.
    QCOMPARE(m_server->getParamsDesc(lastForged - limit + 1).uooparams, QByteArray(1, 'x'));
    QCOMPARE(m_server->getParamsDesc(lastForged).uooparams, QByteArray(1, 'x'));

    // A device of the resource database takes the place of the longest unseen forged record.
    auto real = device(500000);
    QVERIFY(real);
    bringInSync(real.get(), imageOf(700, 3));
    QCOMPARE(m_server->deviceCount(), limit);
    // The real device replaces 1002000, the oldest forged record left.
    QCOMPARE(m_server->getParamsDesc(lastForged - limit + 1).uoo, 0u);
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 0);

    // After a restart no record has been seen; the device's own is never
    // taken, and a device heard for the first time is served as well.
    delete m_server;
    m_server = startServer();
    // After a restart no record has a last-seen time. Code 500001 still gets a place and 500000's
    // image stays, as the next checks show.
    m_server->setDeviceLimit(limit);
    QCOMPARE(m_server->deviceCount(), limit);
    QCOMPARE(storedCodes().size(), limit);
    auto second = device(500001);
    QVERIFY(second);
    bringInSync(second.get(), imageOf(300, 4));
    QCOMPARE(m_server->getParamsDesc(500000).uooparams, real->image);
    real->setServerPort(m_server->localPort());
    SimParamSync reply;
    // The new server has a new port, so the device must be pointed at it before it can sync and be
    // found in sync.
    QVERIFY(real->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::InSync));
    QCOMPARE(m_server->deviceCount(), limit);
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 0);
}

void TestKelParamServer::fullTableGivesUpSpareRecordsOnly()
{
    // Devices 1, 2, 4 and 5 are in the resource database: once they hold
    // something, only a spare record may give way.
    ManualClock clock;
    m_server->setDeviceLimit(4);
    auto a = device(1);
    auto b = device(2);
    auto older = device(3);
    auto newer = device(4);
    auto late = device(5);
    auto refused = device(6);
    QVERIFY(a && b && older && newer && late && refused);
    bringInSync(a.get(), imageOf(100, 1));
    bringInSync(b.get(), imageOf(100, 2));
    SimParamSync reply;
    // 3 is not in the resource database, and 3 and 4 sync without uploading, 10 s apart, so both
    // are spare.
    QVERIFY(older->sync(&reply));
    clock.advanceSeconds(10);
    QVERIFY(newer->sync(&reply));
    clock.advanceSeconds(10);

    // A fifth code fills past 4: the older spare record, 3, gives way.
    QVERIFY(late->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QCOMPARE(m_server->deviceCount(), 4);
    QCOMPARE(m_server->getParamsDesc(3).uoo, 0u);
    QCOMPARE(m_server->getParamsDesc(4).uoo, 4u);

    // An upload under way holds something as much as a stored image does.
    newer->image = imageOf(900, 4);
    QVERIFY(newer->send(Sim::packet(4, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(newer->image, 0)))));
    SimParamPacket ack;
    QVERIFY(newer->next(&ack));
    late->image = imageOf(100, 5);
    QVERIFY(late->upload());

    m_log->clear();
    // Now all four records hold something, so code 6 gets no reply. The first refusal is logged
    // with count 1 and the next two only counted.
    for (int i = 0; i < 3; ++i)
        QVERIFY(refused->send(Sim::packet(6, Sim::SyncRequest, Sim::syncPayload(refused->syncInfo()))));
    QVERIFY(refused->silentFor(100));
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 1);
    QCOMPARE(m_log->count(QStringLiteral("отклонено запросов синхронизации: 1,")), 1);
    // At 59 s a further refusal stays silent. At 60 s a line reports the 4 refusals since the last
    // one: two counted, one at 59 s and this one.
    clock.advanceSeconds(59);
    QVERIFY(refused->send(Sim::packet(6, Sim::SyncRequest, Sim::syncPayload(refused->syncInfo()))));
    QVERIFY(refused->silentFor(50));
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 1);
    clock.advanceSeconds(1);
    QVERIFY(refused->send(Sim::packet(6, Sim::SyncRequest, Sim::syncPayload(refused->syncInfo()))));
    QVERIFY(refused->silentFor(50));
    QCOMPARE(m_log->count(QStringLiteral("отклонено запросов синхронизации: 4, последний УОО 6")), 1);
    QCOMPARE(m_server->deviceCount(), 4);
    QCOMPARE(m_server->getParamsDesc(4).uploadBuffer.size(), 512);
}

void TestKelParamServer::fullTableGivesUpRecordsOfUnknownCodes()
{
    ManualClock clock;
    m_server->setDeviceLimit(3);
    auto known = device(1); // a device of the resource database
    auto first = device(700);
    auto second = device(701);
    auto third = device(702);
    auto fourth = device(703);
    QVERIFY(known && first && second && third && fourth);
    bringInSync(known.get(), imageOf(100, 1));
    clock.advanceSeconds(10);
    bringInSync(first.get(), QByteArray(1, 'a'));
    clock.advanceSeconds(10);
    bringInSync(second.get(), QByteArray(1, 'b'));
    clock.advanceSeconds(10);
    // Only records holding an image have rows in desc.
    QCOMPARE(storedCodes(), (QList<quint32>{1, 700, 701}));

    // The device's record is the least recently seen, yet the unknown code's
    // next to it gives way, with its row; workstations hear of it.
    SignalLog signals_;
    signals_.attach(m_server);
    SimParamSync reply;
    // Code 1 was seen longest ago, but the unknown code 700 gives way first, its row removed,
    // signalled as params 700.
    QVERIFY(third->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QCOMPARE(m_server->deviceCount(), 3);
    QCOMPARE(m_server->getParamsDesc(700).uoo, 0u);
    QCOMPARE(m_server->getParamsDesc(1).uooparams, known->image);
    QCOMPARE(signals_.events, (QStringList{"params 700", "desc 702", "params 702"}));
    third->image = QByteArray(1, 'c');
    QVERIFY(third->upload());
    QCOMPARE(storedCodes(), (QList<quint32>{1, 701, 702}));
    QCOMPARE(m_log->count(QStringLiteral("наибольшее число УОО")), 0);
    clock.advanceSeconds(10);

    // A row that cannot be removed keeps its record; the new code's record
    // is undone too, and workstations hear of both.
    QVERIFY(execOnDatabase(QStringLiteral("CREATE TRIGGER no_delete BEFORE DELETE ON desc "
                                          "BEGIN SELECT RAISE(FAIL, 'read-only'); END")));
    signals_.events.clear();
    QVERIFY(fourth->send(Sim::packet(703, Sim::SyncRequest, Sim::syncPayload(fourth->syncInfo()))));
    QVERIFY(fourth->silentFor(150));
    QCOMPARE(m_server->deviceCount(), 3);
    QCOMPARE(m_server->getParamsDesc(701).uooparams, second->image);
    QCOMPARE(m_server->getParamsDesc(703).uoo, 0u);
    // Sorted because only the set of signals is fixed, not their order.
    signals_.events.sort();
    QCOMPARE(signals_.events, (QStringList{"desc 703", "params 701", "params 701", "params 703", "params 703"}));

    QVERIFY(execOnDatabase(QStringLiteral("DROP TRIGGER no_delete")));
    // With deletes allowed again, 701 gives way. 703 holds no image yet, so it has no row.
    QVERIFY(fourth->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    QCOMPARE(m_server->getParamsDesc(701).uoo, 0u);
    QCOMPARE(storedCodes(), (QList<quint32>{1, 702}));
}

void TestKelParamServer::fullDownload_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<quint32>>("offsets");
    QTest::addColumn<QList<quint32>>("remainings");
    // remaining is size − offset − chunk length: for 1025 bytes, 1025 − 0 − 512 = 513, then 1,
    // then 0.
    QTest::newRow("1000 bytes") << 1000 << QList<quint32>{0, 512} << QList<quint32>{488, 0};
    QTest::newRow("512 bytes") << 512 << QList<quint32>{0} << QList<quint32>{0};
    QTest::newRow("1025 bytes") << 1025 << QList<quint32>{0, 512, 1024} << QList<quint32>{513, 1, 0};
}

void TestKelParamServer::fullDownload()
{
    QFETCH(int, size);
    QFETCH(QList<quint32>, offsets);
    QFETCH(QList<quint32>, remainings);
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(300, 1));

    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(size, 42);
    scheduled.localtime = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
    QVERIFY(m_server->scheduleNewParams(5, scheduled));
    // A scheduled image is counted as all of it left to send.
    QCOMPARE(m_server->getParamsDesc(5).leftToSend, size);

    // Offered at every sync until the device asks for it.
    for (int i = 0; i < 2; ++i) {
        SimParamSync offer;
        QVERIFY(sim->sync(&offer));
        // The offer names the scheduled image's size and whole-image CRC.
        QCOMPARE(offer.command, quint32(Sim::NewParams));
        QCOMPARE(offer.imageSize, quint32(size));
        QCOMPARE(offer.imageCrc, Sim::imageCrc(scheduled.localparams));
        QCOMPARE(offer.uoo, 5u);
    }

    SignalLog signals_;
    signals_.attach(m_server);
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadRequest, QByteArray())));
    QByteArray got;
    for (int i = 0; i < offsets.size(); ++i) {
        SimParamPacket p;
        SimParamChunk c;
        QVERIFY(sim->next(&p));
        QCOMPARE(p.message, quint32(Sim::SendRequest));
        QCOMPARE(p.crc, Sim::crc(p.payload));
        QVERIFY(Sim::parseChunk(p.payload, &c));
        QCOMPARE(c.offset, offsets.at(i));
        QCOMPARE(c.remaining, remainings.at(i));
        QCOMPARE(c.crc, Sim::crc(c.data));
        // The bytes past the chunk's data, up to 512, must be zeros.
        QVERIFY(p.payload.mid(int(c.length), 512 - int(c.length)).count('\0') == 512 - int(c.length));
        QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_DWLD));
        got.append(c.data);
        QVERIFY(sim->send(Sim::packet(5, Sim::RcvAck, QByteArray(), c.crc)));
    }
    QVERIFY(sim->silentFor(50));
    QCOMPARE(got, scheduled.localparams);
    // After the last acknowledgement the record waits for the device to confirm. Both signals and
    // a message 2 row mark it.
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_UPD));
    QCOMPARE(signals_.events, (QStringList{"params 5", "params 5"}));
    QCOMPARE(logRows(2), 1);

    // The whole-image CRC goes in aux. A match gets an empty DownloadFinishedAck and a message 3
    // row, but the record still waits.
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadFinished, QByteArray(), Sim::imageCrc(got))));
    SimParamPacket finishedAck;
    QVERIFY(sim->next(&finishedAck));
    QCOMPARE(finishedAck.message, quint32(Sim::DownloadFinishedAck));
    QVERIFY(finishedAck.payload.isEmpty());
    QCOMPARE(logRows(3), 1);
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_UPD));

    sim->image = got;
    SimParamSync confirm;
    QVERIFY(sim->sync(&confirm));
    // Only a sync showing the new image moves the record to in sync: the scheduled image and its
    // time become the stored ones, and message 4 is logged once.
    QCOMPARE(confirm.command, quint32(Sim::InSync));
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(rec.uooparams, scheduled.localparams);
    QCOMPARE(rec.uootime, scheduled.localtime);
    QVERIFY(rec.localparams.isEmpty());
    QVERIFY(rec.localtime.isNull());
    QCOMPARE(rec.writeLeft, 0);
    QCOMPARE(logRows(4), 1);
    QCOMPARE(logRows(5), 0);
}

void TestKelParamServer::downloadFinishedWithWrongCrcWaitsForTheSync()
{
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(300, 1));
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(200, 9);
    QVERIFY(m_server->scheduleNewParams(5, scheduled));
    QByteArray got;
    QVERIFY(sim->download(&got));
    QVERIFY(sim->silentFor(50));
    // Flipping two bits guarantees a different CRC. The log prints it in decimal.
    const quint16 wrong = quint16(Sim::imageCrc(got) ^ 0x0101);
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadFinished, QByteArray(), wrong)));
    QVERIFY(sim->silentFor(100));
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SERV] Invalid CRC in PAR_PROTO_DWLD_FINISHED:  %1").arg(wrong)), 1);
    // A wrong CRC gives no reply, no message 3 row and no change of state.
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_UPD));
    QCOMPARE(logRows(3), 0);
}

void TestKelParamServer::fourFailedAttemptsDropTheImage()
{
    auto sim = device(5);
    QVERIFY(sim);
    const QByteArray stored = imageOf(300, 1);
    bringInSync(sim.get(), stored);
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(1000, 9);
    scheduled.localtime = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
    QVERIFY(m_server->scheduleNewParams(5, scheduled));

    // Attempt 1 breaks off after the first chunk; attempt 2 after the whole
    // image went down but before the device reported it; 3 and 4 right away.
    SimParamPacket p;
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadRequest, QByteArray())));
    QVERIFY(sim->next(&p));
    // Each sync while a download is unfinished counts as one failed attempt. The record goes back
    // to offering the whole image, leftToSend 1000 again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt == 2) {
            QByteArray rest;
            QVERIFY(sim->send(Sim::packet(5, Sim::DownloadRequest, QByteArray())));
            QVERIFY(sim->next(&p));
            SimParamChunk c;
            QVERIFY(Sim::parseChunk(p.payload, &c));
            QCOMPARE(c.offset, 0u); // the retry starts from the first byte
            QVERIFY(sim->send(Sim::packet(5, Sim::RcvAck, QByteArray(), c.crc)));
            QVERIFY(sim->next(&p));
            // The second acknowledgement finishes sending, leaving the record waiting for the
            // device's confirmation.
            QVERIFY(sim->send(Sim::packet(5, Sim::RcvAck, QByteArray(), 0)));
            QVERIFY(sim->silentFor(30));
            QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_UPD));
        }
        SimParamSync offer;
        QVERIFY(sim->sync(&offer)); // still the old image
        QCOMPARE(offer.command, quint32(Sim::NewParams));
        QCOMPARE(offer.imageSize, 1000u);
        const UooRParamsDesc rec = m_server->getParamsDesc(5);
        QCOMPARE(rec.writeLeft, attempt);
        QCOMPARE(rec.state, qint32(PAR_STATE_WAIT_DWLD));
        QCOMPARE(rec.leftToSend, 1000);
    }
    // The fourth failure drops the scheduled image, keeps the stored one, and sends no reply to
    // this sync.
    QVERIFY(sim->send(Sim::packet(5, Sim::SyncRequest, Sim::syncPayload(sim->syncInfo()))));
    QVERIFY(sim->silentFor(150)); // after the fourth failure nothing answers
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(rec.writeLeft, 0);
    QVERIFY(rec.localparams.isEmpty());
    QVERIFY(rec.localtime.isNull());
    QCOMPARE(rec.uooparams, stored);
    QCOMPARE(rec.leftToSend, 0);
    // Each failure is a message 5 row. Three were logged in the download state, one while waiting
    // for confirmation.
    QCOMPARE(logRows(5), 4);
    QCOMPARE(m_log->count(QStringLiteral("Ошибка обновления параметров: DWLD_STATE")), 3);
    QCOMPARE(m_log->count(QStringLiteral("Ошибка обновления параметров: WAIT_UPD state")), 1);

    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::InSync));
}

void TestKelParamServer::remoteOperationsByState()
{
    UooRParamsDesc image;
    image.localparams = imageOf(100, 1);
    // A code never heard has no record: both requests fail and none is created.
    QVERIFY(!m_server->scheduleNewParams(5, image));
    QVERIFY(!m_server->cancelNewParams(5));
    QCOMPARE(m_server->getParamsDesc(5).uoo, 0u);
    QVERIFY(m_server->getParamsDesc(5).device.isEmpty());

    auto sim = device(5);
    QVERIFY(sim);
    sim->image = imageOf(300, 1);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    // A record waiting for its image (state 0) refuses a schedule, but a cancel succeeds and marks
    // it in sync.
    QVERIFY(!m_server->scheduleNewParams(5, image)); // state 0
    QVERIFY(m_server->cancelNewParams(5));           // any state of a known device
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_SYNCED));

    QVERIFY(sim->upload());
    QVERIFY(m_server->scheduleNewParams(5, image));
    UooRParamsDesc tooBig;
    tooBig.localparams = QByteArray(KelParamServer::MaxImageSize + 1, 'x');
    // One byte over MaxImageSize is refused.
    QVERIFY(!m_server->scheduleNewParams(5, tooBig));
    QByteArray got;
    QVERIFY(sim->download(&got));
    QVERIFY(sim->silentFor(30));
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_UPD));
    // A record waiting for confirmation (state 3) also refuses a new schedule.
    QVERIFY(!m_server->scheduleNewParams(5, image)); // state 3

    SignalLog signals_;
    signals_.attach(m_server);
    QVERIFY(m_server->cancelNewParams(5));
    QCOMPARE(signals_.events, QStringList{"params 5"});
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QVERIFY(rec.localparams.isEmpty());
    QCOMPARE(rec.leftToSend, 0);

    // Download request with nothing scheduled: back to asking for an upload.
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadRequest, QByteArray())));
    QVERIFY(sim->silentFor(50));
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));
    QCOMPARE(m_server->getParamsDesc(5).device, QStringLiteral("SIM"));
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));
    // An acknowledgement out of a download only logs.
    m_log->clear();
    QVERIFY(sim->upload());
    // An acknowledgement in state 1 only logs the unmatched state.
    QVERIFY(sim->send(Sim::packet(5, Sim::RcvAck, QByteArray())));
    QVERIFY(sim->silentFor(50));
    QCOMPARE(m_log->countEqual(QStringLiteral("[PARAM_SERV] Unmatched state in PAR_PROTO_RCV_ACK:  1")), 1);
}

void TestKelParamServer::offlineAfterMoreThan300Seconds_data()
{
    // The wall clock is stepped while both devices are silent; silence is
    // measured on the monotonic clock alone.
    QTest::addColumn<qint64>("wallStep");
    QTest::newRow("wall clock steady") << qint64(0);
    QTest::newRow("wall clock set forward a day") << qint64(86400);
    QTest::newRow("wall clock set back a day") << qint64(-86400);
}

void TestKelParamServer::offlineAfterMoreThan300Seconds()
{
    QFETCH(qint64, wallStep);
    ManualClock clock;
    auto sim = device(5);
    auto quiet = device(6);
    QVERIFY(sim && quiet);
    bringInSync(sim.get(), imageOf(100, 1));
    SimParamSync reply;
    // Device 6 syncs 10 s after device 5, so after 291 more seconds only 5 has passed 300.
    clock.advanceSeconds(10);
    QVERIFY(quiet->sync(&reply));

    SignalLog signals_;
    signals_.attach(m_server);
    clock.stepUnixTime(wallStep);
    m_server->checkOnlineTimeouts();
    QVERIFY(signals_.events.isEmpty());
    // 10 + 290 = 300 seconds is not yet offline: the limit is strictly more than 300.
    clock.advanceSeconds(290); // device 5 silent for exactly 300 s
    m_server->checkOnlineTimeouts();
    QVERIFY(signals_.events.isEmpty());
    clock.advanceSeconds(1);
    m_server->checkOnlineTimeouts();
    // Going offline signals params before desc, clears the flags and the status bit. A second
    // check signals nothing.
    QCOMPARE(signals_.events, (QStringList{"params 5", "desc 5"}));
    QCOMPARE(m_server->getParamsDesc(5).flags, 0u);
    QCOMPARE(m_server->uooDescriptor(5).status & KelParamServer::DescOnlineBit, 0);
    QCOMPARE(m_server->getParamsDesc(6).flags, UooRParamsDesc::OnlineFlag);
    m_server->checkOnlineTimeouts();
    QCOMPARE(signals_.events.size(), 2);

    // Back in contact while in sync: one parameter push for that request only.
    signals_.events.clear();
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::InSync));
    QCOMPARE(signals_.events, (QStringList{"desc 5", "params 5"}));
    // The second sync finds the device online already, so only desc is signalled.
    QVERIFY(sim->sync(&reply));
    QCOMPARE(signals_.events, (QStringList{"desc 5", "params 5", "desc 5"}));
    QCOMPARE(m_server->uooDescriptor(5).status & KelParamServer::DescOnlineBit,
             KelParamServer::DescOnlineBit);
}

void TestKelParamServer::statesSurviveStopStartAndRestart()
{
    auto synced = device(5);
    auto downloading = device(6);
    QVERIFY(synced && downloading);
    bringInSync(synced.get(), imageOf(700, 1));
    bringInSync(downloading.get(), imageOf(300, 2));
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(1200, 3);
    scheduled.localtime = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
    QVERIFY(m_server->scheduleNewParams(6, scheduled));
    QVERIFY(downloading->send(Sim::packet(6, Sim::DownloadRequest, QByteArray())));
    SimParamPacket p;
    QVERIFY(downloading->next(&p));
    const UooRParamsDesc before5 = m_server->getParamsDesc(5);
    const UooRParamsDesc before6 = m_server->getParamsDesc(6);
    QCOMPARE(before6.state, qint32(PAR_STATE_WAIT_DWLD));
    // After the first 512-byte chunk of 1200, 688 are left to send.
    QCOMPARE(before6.leftToSend, 1200 - 512);

    // Written as it happened: another connection already sees the rows.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(m_dir->filePath(QStringLiteral("params_upd.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT state, leftToSend FROM desc WHERE uoo = 6")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), int(PAR_STATE_WAIT_DWLD));
        QCOMPARE(q.value(1).toInt(), 1200 - 512);
    }

    const quint16 port = m_server->localPort();
    // stop frees the port and start binds a new one, keeping the records in memory.
    m_server->stop();
    QCOMPARE(m_server->localPort(), quint16(0));
    m_server->start();
    QVERIFY(m_server->localPort() != 0);
    QVERIFY(port != 0);
    QCOMPARE(m_server->getParamsDesc(6).localparams, before6.localparams);

    // A new server reloads both records from the database with every field equal, but offline and
    // never seen.
    delete m_server;
    m_server = startServer();
    QCOMPARE(m_server->deviceCount(), 2);
    for (const UooRParamsDesc &was : {before5, before6}) {
        const UooRParamsDesc now = m_server->getParamsDesc(was.uoo);
        QCOMPARE(now.uoo, was.uoo);
        QCOMPARE(now.state, was.state);
        QCOMPARE(now.writeLeft, was.writeLeft);
        QCOMPARE(now.leftToSend, was.leftToSend);
        QCOMPARE(now.device, was.device);
        QCOMPARE(now.pversion, was.pversion);
        QCOMPARE(now.uootime, was.uootime);
        QCOMPARE(now.localtime, was.localtime);
        QCOMPARE(now.uooparams, was.uooparams);
        QCOMPARE(now.localparams, was.localparams);
        QCOMPARE(now.flags, 0u); // every device starts offline
        QVERIFY(now.lastSeen.isNull());
    }

    // The download goes on after the device syncs again from its new port.
    downloading->setServerPort(m_server->localPort());
    SimParamSync offer;
    // The device syncs from the new port and is offered the image again. The download then yields
    // all of it.
    QVERIFY(downloading->sync(&offer));
    QCOMPARE(offer.command, quint32(Sim::NewParams));
    QByteArray got;
    QVERIFY(downloading->download(&got));
    QCOMPARE(got, scheduled.localparams);
}

void TestKelParamServer::restartInTheMiddleOfADownload_data()
{
    // What another port of the host sends first after the restart.
    QTest::addColumn<QByteArray>("forged");
    // Rows: nothing, a chunk with a bad CRC, a one-byte final chunk, a chunk of a 100 MiB image,
    // and a finished-download report with the right CRC.
    QTest::newRow("nothing") << QByteArray();
    SimParamChunk badCrc = Sim::chunkOf(imageOf(512, 5), 0);
    badCrc.crc ^= 0x0101;
    QTest::newRow("a chunk with a bad CRC")
        << Sim::packet(6, Sim::SendRequest, Sim::chunkPayload(badCrc));
    QTest::newRow("a last chunk with a right CRC")
        << Sim::packet(6, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(QByteArray(1, 'x'), 0)));
    SimParamChunk huge = Sim::chunkOf(imageOf(512, 5), 0);
    huge.remaining = 100u * 1024 * 1024;
    QTest::newRow("a chunk of too large an image") << Sim::packet(6, Sim::SendRequest, Sim::chunkPayload(huge));
    QTest::newRow("a finished download")
        << Sim::packet(6, Sim::DownloadFinished, QByteArray(), Sim::imageCrc(imageOf(1200, 3)));
}

void TestKelParamServer::restartInTheMiddleOfADownload()
{
    QFETCH(QByteArray, forged);
    auto sim = device(6);
    QVERIFY(sim);
    const QByteArray stored = imageOf(300, 2);
    bringInSync(sim.get(), stored);
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(1200, 3);
    QVERIFY(m_server->scheduleNewParams(6, scheduled));
    QVERIFY(sim->send(Sim::packet(6, Sim::DownloadRequest, QByteArray())));
    SimParamPacket p;
    SimParamChunk c;
    QVERIFY(sim->next(&p));
    QVERIFY(Sim::parseChunk(p.payload, &c));
    // The device keeps the first chunk from before the restart.
    QByteArray got = c.data;

    delete m_server;
    m_server = startServer();
    sim->setServerPort(m_server->localPort());

    // A datagram the download does not expect fixes no address and changes nothing.
    if (!forged.isEmpty()) {
        auto forger = device(6);
        QVERIFY(forger);
        m_log->clear();
        QVERIFY(forger->send(forged));
        QVERIFY(forger->silentFor(100));
        const UooRParamsDesc rec = m_server->getParamsDesc(6);
        QCOMPARE(rec.state, qint32(PAR_STATE_WAIT_DWLD));
        QCOMPARE(rec.uooparams, stored);
        QCOMPARE(rec.localparams, scheduled.localparams);
    }

    // The acknowledgement of the chunk before the restart brings the next.
    for (;;) {
        QVERIFY(sim->send(Sim::packet(6, Sim::RcvAck, QByteArray(), c.crc)));
        if (c.remaining == 0)
            break;
        QVERIFY(sim->next(&p));
        QCOMPARE(p.message, quint32(Sim::SendRequest));
        QVERIFY(Sim::parseChunk(p.payload, &c));
        QCOMPARE(int(c.offset), got.size());
        got.append(c.data);
    }
    QVERIFY(sim->silentFor(50));
    QCOMPARE(got, scheduled.localparams);
    QCOMPARE(m_server->getParamsDesc(6).state, qint32(PAR_STATE_WAIT_UPD));
    QVERIFY(sim->send(Sim::packet(6, Sim::DownloadFinished, QByteArray(), Sim::imageCrc(got))));
    QVERIFY(sim->next(&p));
    QCOMPARE(p.message, quint32(Sim::DownloadFinishedAck));

    sim->image = got;
    SimParamSync confirm;
    QVERIFY(sim->sync(&confirm));
    QCOMPARE(confirm.command, quint32(Sim::InSync));
    QCOMPARE(m_server->getParamsDesc(6).uooparams, scheduled.localparams);
    QCOMPARE(logRows(5), 0);
    QCOMPARE(logRows(4), 1);
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Пакет УОО не ожидался, адрес не закреплен")),
             forged.isEmpty() ? 0 : 1);

    // Another port of the host is still no one to listen to.
    auto spoofer = device(6);
    QVERIFY(spoofer);
    QVERIFY(spoofer->send(Sim::packet(6, Sim::DownloadRequest, QByteArray())));
    QVERIFY(spoofer->silentFor(100));
}

void TestKelParamServer::restartInTheMiddleOfAnUpload_data()
{
    // What another port of the host sends first after the restart, while
    // the record waits for the device's image.
    QTest::addColumn<QByteArray>("forged");
    QTest::newRow("nothing") << QByteArray();
    SimParamChunk badCrc = Sim::chunkOf(imageOf(300, 5), 0);
    badCrc.crc ^= 0x0101;
    QTest::newRow("a chunk with a bad CRC") << Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(badCrc));
    SimParamChunk huge = Sim::chunkOf(imageOf(512, 5), 0);
    huge.remaining = 100u * 1024 * 1024;
    QTest::newRow("a chunk of too large an image") << Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(huge));
    // 512 bytes where the uploads together may hold 400.
    QTest::newRow("a chunk over the upload budget")
        << Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(imageOf(900, 5), 0)));
}

void TestKelParamServer::restartInTheMiddleOfAnUpload()
{
    QFETCH(QByteArray, forged);
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(300, 1));
    // An image scheduled keeps the record in the database while it waits
    // for the device's new image.
    UooRParamsDesc scheduled;
    // The scheduled image keeps the record stored, so the restarted server still knows it waits
    // for an image.
    scheduled.localparams = imageOf(400, 3);
    QVERIFY(m_server->scheduleNewParams(5, scheduled));
    sim->image = imageOf(300, 9);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::SendParams));

    delete m_server;
    m_server = startServer();
    // Limit 400: the over-budget row sends 512 bytes, while the device's 300-byte image fits.
    m_server->setUploadByteLimit(400);
    sim->setServerPort(m_server->localPort());
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));

    // A chunk the upload would refuse fixes no address and changes nothing.
    m_log->clear();
    if (!forged.isEmpty()) {
        auto forger = device(5);
        QVERIFY(forger);
        QVERIFY(forger->send(forged));
        QVERIFY(forger->silentFor(100));
        QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Пакет УОО не ожидался, адрес не закреплен")), 1);
        QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_WAIT_SEND));
        QVERIFY(m_server->getParamsDesc(5).uploadBuffer.isEmpty());
    }

    // The device sends its image from where it is.
    QVERIFY(sim->upload());
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(rec.uooparams, sim->image);
    // The upload keeps the scheduled image.
    QCOMPARE(rec.localparams, scheduled.localparams);
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Пакет не с адреса последней синхронизации УОО")), 0);
}

void TestKelParamServer::lastChunkRepeatedAfterARestart()
{
    auto sim = device(5);
    QVERIFY(sim);
    sim->image = imageOf(900, 4);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    SimParamPacket ack;
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 0)))));
    QVERIFY(sim->next(&ack));
    // The acknowledgement of the last chunk is lost, and the station restarts.
    const SimParamChunk last = Sim::chunkOf(sim->image, 512);
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(last))));
    QVERIFY(sim->next(&ack));
    const UooRParamsDesc before = m_server->getParamsDesc(5);
    QCOMPARE(before.uooparams, sim->image);

    // The server restarts with the image already stored from the last chunk.
    delete m_server;
    m_server = startServer();
    sim->setServerPort(m_server->localPort());
    SignalLog signals_;
    signals_.attach(m_server);

    // Acknowledged again, as before a restart; nothing is stored twice.
    QVERIFY(sim->send(Sim::packet(5, Sim::SendRequest, Sim::chunkPayload(last))));
    QVERIFY(sim->next(&ack));
    QCOMPARE(ack.message, quint32(Sim::RcvAck));
    QCOMPARE(ack.aux, last.crc);
    QVERIFY(sim->silentFor(50));
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(rec.uooparams, before.uooparams);
    QCOMPARE(rec.uootime, before.uootime);
    QCOMPARE(logRows(1), 1);
    QVERIFY(signals_.events.isEmpty());

    SimParamSync confirm;
    QVERIFY(sim->sync(&confirm));
    QCOMPARE(confirm.command, quint32(Sim::InSync));
}

void TestKelParamServer::scheduleWithoutTheDatabaseIsRefused()
{
    delete m_server;
    // A folder that is not there: the database cannot be opened.
    m_controller->dataDir = m_dir->filePath(QStringLiteral("missing"));
    m_server = startServer();
    QVERIFY(!m_server->isDatabaseOpen());
    auto sim = device(5);
    QVERIFY(sim);

    // The device is served from memory.
    bringInSync(sim.get(), imageOf(300, 1));
    m_log->clear();
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(400, 3);
    QVERIFY(!m_server->scheduleNewParams(5, scheduled));
    QVERIFY(!m_server->cancelNewParams(5));
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Новый образ параметров УОО 5 не записан в БД параметров, "
                                         "не принят: БД параметров не открыта")),
             1);
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Отмена образа параметров УОО 5 не записана в БД параметров, "
                                         "не принята: БД параметров не открыта")),
             1);
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QVERIFY(rec.localparams.isEmpty());
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    QCOMPARE(reply.command, quint32(Sim::InSync));
}

void TestKelParamServer::failedCommitSendsNoReply()
{
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(300, 1));
    UooRParamsDesc scheduled;
    scheduled.localparams = imageOf(1000, 4);
    QVERIFY(m_server->scheduleNewParams(5, scheduled));
    // This query opens the check connection that the trigger is created on.
    QCOMPARE(logRows(2), 0); // opens the second connection
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("check"));
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("CREATE TRIGGER no_write BEFORE INSERT ON desc "
                                  "BEGIN SELECT RAISE(FAIL, 'read-only'); END")));
    m_log->clear();

    SignalLog signals_;
    signals_.attach(m_server);
    QVERIFY(sim->send(Sim::packet(5, Sim::DownloadRequest, QByteArray())));
    QVERIFY(sim->silentFor(150));
    // The failed commit undoes the step, sends no reply and signals params twice. The record is
    // back in sync with all 1000 bytes left to send.
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Изменения не записаны в БД параметров, ответы УОО не отправлены (1)")), 1);
    QCOMPARE(logRows(2), 0);
    // The step is undone with the rows, so the repeat is served as the first.
    QCOMPARE(m_server->getParamsDesc(5).state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(m_server->getParamsDesc(5).leftToSend, 1000);
    QCOMPARE(signals_.events, (QStringList{"params 5", "params 5"}));

    QVERIFY(q.exec(QStringLiteral("DROP TRIGGER no_write")));
    QByteArray got;
    QVERIFY(sim->download(&got));
    QCOMPARE(got, scheduled.localparams);
    QCOMPARE(logRows(2), 1);
}

void TestKelParamServer::scheduleNotWrittenIsNotTaken()
{
    auto sim = device(5);
    QVERIFY(sim);
    bringInSync(sim.get(), imageOf(300, 1));
    UooRParamsDesc first;
    first.localparams = imageOf(200, 7);
    first.localtime = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5));
    QVERIFY(m_server->scheduleNewParams(5, first));
    QVERIFY(execOnDatabase(QStringLiteral("CREATE TRIGGER no_write BEFORE INSERT ON desc "
                                          "BEGIN SELECT RAISE(FAIL, 'read-only'); END")));
    m_log->clear();
    SignalLog signals_;
    signals_.attach(m_server);

    // Neither a new image nor a cancel that cannot be written is taken: the
    // record stays as the database holds it.
    UooRParamsDesc second;
    second.localparams = imageOf(400, 8);
    // With writes blocked, both calls fail without signals. The record keeps the first schedule,
    // which the next sync still offers.
    QVERIFY(!m_server->scheduleNewParams(5, second));
    QVERIFY(!m_server->cancelNewParams(5));
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Новый образ параметров УОО 5 не записан в БД параметров")), 1);
    QCOMPARE(m_log->count(QStringLiteral("[PARAM_SERV] Отмена образа параметров УОО 5 не записана в БД параметров")), 1);
    QVERIFY(signals_.events.isEmpty());
    const UooRParamsDesc rec = m_server->getParamsDesc(5);
    QCOMPARE(rec.state, qint32(PAR_STATE_SYNCED));
    QCOMPARE(rec.localparams, first.localparams);
    QCOMPARE(rec.localtime, first.localtime);
    QCOMPARE(rec.leftToSend, 200);
    SimParamSync offer;
    QVERIFY(sim->sync(&offer));
    QCOMPARE(offer.command, quint32(Sim::NewParams));
    QCOMPARE(offer.imageSize, 200u);

    QVERIFY(execOnDatabase(QStringLiteral("DROP TRIGGER no_write")));
    // Once written, the second schedule is what a restarted server reloads.
    QVERIFY(m_server->scheduleNewParams(5, second));
    delete m_server;
    m_server = startServer();
    QCOMPARE(m_server->getParamsDesc(5).localparams, second.localparams);
}

void TestKelParamServer::textsReadBackAsWritten()
{
    // Name "007" and version "1.10" must come back as the same texts, not as numbers.
    auto sim = device(0xFFFFFFF0u); // negative as a signed key
    QVERIFY(sim);
    sim->name = "007";
    sim->paramsVersion = "1.10";
    sim->image = imageOf(600, 1);
    SimParamSync reply;
    QVERIFY(sim->sync(&reply));
    // An upload under way: the record is worth keeping.
    QVERIFY(sim->send(Sim::packet(sim->uoo, Sim::SendRequest, Sim::chunkPayload(Sim::chunkOf(sim->image, 0)))));
    SimParamPacket ack;
    QVERIFY(sim->next(&ack));
    delete m_server;
    m_server = startServer();
    const UooRParamsDesc rec = m_server->getParamsDesc(0xFFFFFFF0u);
    QCOMPARE(rec.uoo, 0xFFFFFFF0u);
    QCOMPARE(rec.device, QStringLiteral("007"));
    QCOMPARE(rec.pversion, QStringLiteral("1.10"));
    // No image was stored, so only the pending device time comes back.
    QCOMPARE(rec.uootimetemp, QDateTime(QDate(2024, 12, 13), QTime(8, 30)));
    QVERIFY(rec.uootime.isNull());
}

QTEST_MAIN(TestKelParamServer)
#include "tst_kelparamserver.moc"
