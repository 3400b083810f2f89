// Group-device codec on arbitrary bytes. Random frames almost never pass the
// checksum, so the input is also used as a plain body: enciphered under the
// key with a valid checksum, it drives the offset table and record checks.

#include <QByteArray>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/kelutils.h"
#include "core/uoodataprovider.h"
#include "protocols/ko_protocol.h"
#include "protocols/vmpc.h"

namespace {

const char KeyBytes[] = "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef";

class Registry : public UooDataProvider
{
public:
    UOO_Checkable *findUoo(quint32) override { return nullptr; }
    UOO_Checkable *findUooCheckable(quint32) override { return nullptr; }
    UOO_Checkable *findUooOnKo(quint32, quint32) override { return nullptr; }
    UOO_Checkable *findUooByPlace(quint32, quint32) override { return nullptr; }
    UooCheckResult checkMessage(quint32 code, const UooMsgStruct &message, bool checkId) override
    {
        if (checkId && (message.exchangeId[0] & 1))
            return UooCheckResult::WrongExchangeId;
        return static_cast<UooCheckResult>((code >> 1) % 4);
    }
};

void check(PROTO_KO::KO_Protocol *codec, const QByteArray &frame)
{
    QVector<UooMsgStruct> out;
    codec->parseDatagram(frame, QHostAddress(quint32(0x0a000001)), 10500, &out);
    for (const UooMsgStruct &m : out) {
        if (m.dataLength > 48 || m.subAddress > 31)
            __builtin_trap();
    }
    QList<QByteArray> frames;
    codec->buildPackets(out, &frames);
    for (const QByteArray &f : frames) {
        if (f.size() > PROTO_KO::KO_Protocol::MaxFrameSize)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Registry registry;
    static PROTO_KO::KO_Protocol *codec = [] {
        auto *c = new PROTO_KO::KO_Protocol(nullptr);
        c->setKey(QByteArray(KeyBytes, 16));
        c->setDataProvider(&registry);
        return c;
    }();

    check(codec, QByteArray(reinterpret_cast<const char *>(data), int(size)));

    // Head from the first 22 bytes, body from the rest with its sum renewed.
    const int head = PROTO_KO::KO_Protocol::HeadSize;
    if (size < size_t(head) + 2 || size > size_t(head) + 300)
        return 0;
    QByteArray frame(reinterpret_cast<const char *>(data), int(size));
    quint8 *f = reinterpret_cast<quint8 *>(frame.data());
    f[0] = quint8(f[6] - 2);
    f[1] = quint8(f[6] - 1);
    quint8 *body = f + head;
    const int bodyLength = int(size) - head;
    Kel::writeLe16(body + bodyLength - 2, quint16(Kel::negatedSum(body, bodyLength - 2)));
    Vmpc cipher;
    cipher.init(reinterpret_cast<const quint8 *>(KeyBytes), 16, f + 6, 16);
    cipher.apply(body, body, bodyLength);
    check(codec, frame);
    return 0;
}
