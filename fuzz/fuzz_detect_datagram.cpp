// Classifier of incoming device datagrams on arbitrary bytes.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "protocols/baseprotocol.h"
#include "protocols/ko_protocol.h"
#include "protocols/uo_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const int type = detectDatagramType(datagram);
    if (type < 0 || type > 2)
        __builtin_trap();
    // No datagram is both kinds: a single-device datagram has 28 bytes, a frame at least 33.
    if (PROTO_UOO::UO_Protocol::isValidDatagram(datagram) && PROTO_KO::KO_Protocol::isKoFrame(datagram))
        __builtin_trap();
    return 0;
}
