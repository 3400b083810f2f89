// Datagrams of the remote-parameters exchange through the real server, from
// two sender ports of one host, with images scheduled and cancelled between
// them. The records must stay inside their bounds whatever arrives.
//
// Input: a sequence of [flags][length, 2 bytes LE][datagram]. Flags bit 0
// picks the sender port; bits 1-2: 1 schedules an image of (flags >> 3) * 40
// bytes for the datagram's device, 2 cancels it.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

#include "RemoteParams/kelparamserver.h"
#include "RemoteParams/paramprotocol.h"
#include "core/controller.h"
#include "core/kelutils.h"

namespace {

struct Setup
{
    QCoreApplication *app = nullptr;
    Controller *controller = nullptr;
    std::unique_ptr<QTemporaryDir> dir; // removed at exit
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

Setup &setup()
{
    static Setup s = [] {
        Setup r;
        static int argc = 1;
        static char name[] = "fuzz_param_datagram";
        static char *argv[] = {name, nullptr};
        qInstallMessageHandler(quiet);
        r.app = new QCoreApplication(argc, argv);
        r.controller = new Controller;
        // A schedule is taken only when it is stored: the server has a
        // database, in memory where the system offers a folder there.
        const QString shm = QStringLiteral("/dev/shm");
        r.dir.reset(QFileInfo(shm).isWritable() ? new QTemporaryDir(shm + QStringLiteral("/fuzz_param_XXXXXX"))
                                                : new QTemporaryDir);
        r.controller->dataDir = r.dir->path();
        return r;
    }();
    return s;
}

void check(const KelParamServer &server, quint32 code)
{
    const UooRParamsDesc d = server.getParamsDesc(code);
    if (d.state < PAR_STATE_WAIT_SEND || d.state > PAR_STATE_WAIT_UPD)
        std::abort();
    if (d.writeLeft < 0 || d.writeLeft > UooRParamsDesc::MaxWriteAttempts)
        std::abort();
    if (d.leftToSend < 0 || d.leftToSend > d.localparams.size())
        std::abort();
    if (d.uploadBuffer.size() > KelParamServer::MaxImageSize
        || d.uooparams.size() > KelParamServer::MaxImageSize)
        std::abort();
    if (server.deviceCount() > KelParamServer::MaxDevices)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    // A fresh server and database per input, so that a finding replays on its own.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(KelParamServer::databaseFile() + QLatin1String(suffix));
    KelParamServer server;
    // The parsers on their own, on the whole input.
    const QByteArray whole = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    ParamProtocol::ParamPacketHeader header;
    ParamProtocol::parseHeader(whole, &header);
    ParamProtocol::ParamSyncInfo sync;
    ParamProtocol::parseSyncInfo(whole, &sync);
    ParamProtocol::ParamChunk chunk;
    ParamProtocol::parseChunk(whole, &chunk);

    size_t at = 0;
    while (at + 3 <= size) {
        const quint8 flags = data[at];
        const size_t length = size_t(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        const size_t take = qMin(length, size - at);
        const QByteArray datagram(reinterpret_cast<const char *>(data + at), int(take));
        at += take;
        server.handleParamRequest(datagram, QHostAddress(QHostAddress::LocalHost),
                                     quint16(5000 + (flags & 1)));
        quint32 code = 0;
        if (ParamProtocol::parseHeader(datagram, &header) == ParamProtocol::ParseResult::Ok) {
            code = header.uoo;
            if (header.message == ParamProtocol::PAR_PROTO_SYNC_REQUEST
                && ParamProtocol::parseSyncInfo(datagram.mid(ParamProtocol::HeaderSize), &sync))
                code = sync.uoo;
        }
        switch ((flags >> 1) & 3) {
        case 1: {
            UooRParamsDesc image;
            image.localparams = QByteArray((flags >> 3) * 40, char(flags));
            server.scheduleNewParams(code, image);
            break;
        }
        case 2:
            server.cancelNewParams(code);
            break;
        default:
            break;
        }
        check(server, code);
    }
    return 0;
}
