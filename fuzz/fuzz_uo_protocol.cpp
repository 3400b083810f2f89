// Single-device codec on arbitrary bytes: classification, parsing against a
// registry that answers every way, and replies built from parsed records.

#include <QByteArray>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>

#include "core/uoodataprovider.h"
#include "protocols/baseprotocol.h"
#include "protocols/uo_protocol.h"

namespace {

// Answers by the code, so every branch of the codec is reached.
class Registry : public UooDataProvider
{
public:
    UOO_Checkable *findUoo(quint32) override { return nullptr; }
    UOO_Checkable *findUooCheckable(quint32) override { return nullptr; }
    UOO_Checkable *findUooOnKo(quint32, quint32) override { return nullptr; }
    UOO_Checkable *findUooByPlace(quint32, quint32) override { return nullptr; }
    UooCheckResult checkMessage(quint32 code, const UooMsgStruct &, bool) override
    {
        return static_cast<UooCheckResult>(code % 5);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Registry registry;
    static PROTO_UOO::UO_Protocol *codec = [] {
        auto *c = new PROTO_UOO::UO_Protocol(nullptr);
        c->setDataProvider(&registry);
        return c;
    }();

    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const int type = detectDatagramType(datagram);
    QVector<UooMsgStruct> out;
    const int result = codec->parseDatagram(datagram, QHostAddress(quint32(0x7f000001)), 10500, &out);
    if (type == 1 && (result == BaseProtocol::NotSupported))
        __builtin_trap();       // a classified datagram must reach the registry
    if (type != 1 && !out.isEmpty())
        __builtin_trap();
    for (const UooMsgStruct &m : out) {
        if (m.dataLength > 6)
            __builtin_trap();
    }
    QList<QByteArray> replies;
    codec->buildPackets(out, &replies);
    for (const QByteArray &r : replies) {
        if (r.size() != PROTO_UOO::UO_Protocol::ReplySize)
            __builtin_trap();
    }
    return 0;
}
