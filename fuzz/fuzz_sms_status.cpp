// Datagrams from the SMS service's port: the status-frame reader.
#include <cstddef>
#include <cstdint>

#include "threaded/smsserviceclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    SmsStatusFrame frame;
    const bool valid = SmsServiceClient::parseStatusFrame(datagram, &frame);
    if (valid && size != 22)
        __builtin_trap();
    if (valid) {
        // The balance text must be producible from whatever double arrived.
        const QString text = QString::number(frame.balance, 'g', 6);
        if (text.isEmpty())
            __builtin_trap();
    }
    return 0;
}
