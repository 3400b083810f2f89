// Bytes from a remote-administration client: the frame reader and the call
// decoder, fed in the pieces a socket might deliver.
#include <cstddef>
#include <cstdint>

#include "RemoteServer/rpccallcodec.h"
#include "RemoteServer/rpcrecordtypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool registered = (registerRpcRecordTypes(), true);
    Q_UNUSED(registered)
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const int piece = 1 + data[0];

    // The bytes as a body of their own.
    RpcCall call;
    if (RpcCallCodec::decodeBody(bytes, &call)) {
        if (call.args.size() > RpcCallCodec::MaxArguments)
            __builtin_trap();
        // What was read can be written again.
        if (RpcCallCodec::encodeBody(call.name, call.args).isEmpty())
            __builtin_trap();
    }

    // The bytes as a stream of frames.
    RpcFrameReader reader;
    for (int pos = 0; pos < bytes.size(); pos += piece) {
        reader.append(bytes.mid(pos, piece));
        for (;;) {
            QByteArray body;
            const RpcFrameReader::Result r = reader.next(&body);
            if (r == RpcFrameReader::Oversized)
                return 0;   // the client is dropped here
            if (r != RpcFrameReader::Body)
                break;
            if (quint32(body.size()) > RpcCallCodec::MaxBodySize)
                __builtin_trap();
            RpcCallCodec::decodeBody(body, &call);
        }
        if (reader.buffered() > int(RpcCallCodec::MaxBodySize) + 4 + piece)
            __builtin_trap();
    }
    return 0;
}
