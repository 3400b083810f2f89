// Panel frames as they arrive from a connection: any bytes, any length.
#include <cstddef>
#include <cstdint>

#include "protocols/meian_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MEIAN_Protocol protocol(nullptr);
    const QByteArray frame(reinterpret_cast<const char *>(data), int(size));
    PcnMessageStruct event;
    QByteArray answer;
    const int kind = protocol.parseFrame(frame, &event, &answer);
    // An answer is only ever one of the fixed frames.
    if (kind == MEIAN_Protocol::Unrecognised || kind == MEIAN_Protocol::Other) {
        if (!answer.isEmpty())
            __builtin_trap();
    } else if (answer.size() != 12 && answer.size() != 8) {
        __builtin_trap();
    }
    // The first bytes also drive the command builder.
    if (size >= 4) {
        const quint32 command = quint32(data[0]) | (quint32(data[1]) << 8) | (quint32(data[2]) << 16)
                                | (quint32(data[3]) << 24);
        const QByteArray commandFrame = MEIAN_Protocol::commandFrame(command);
        if (!commandFrame.isEmpty() && commandFrame.size() != 12)
            __builtin_trap();
    }
    return 0;
}
