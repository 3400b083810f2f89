// Card files of the central monitoring station: the reader of the 1688-byte
// layout. Inputs of another size are also read padded or cut to 1688 bytes,
// so the fuzzer reaches the fields from any input.
#include <cstddef>
#include <cstdint>

#include "core/pcncardfile.h"

namespace {

void check(const QByteArray &bytes)
{
    PcnCardFile card;
    const PcnCardFile::Error error = PcnCardFile::parse(bytes, &card);
    if (bytes.size() != PcnCardFile::FileSize) {
        if (error != PcnCardFile::WrongSize)
            __builtin_trap();
        return;
    }
    if (error != PcnCardFile::NoError)
        return;
    if (card.number < 0 || card.name.contains(QChar(0)) || card.devices.size() > PcnCardFile::Places
        || card.keys.size() > PcnCardFile::KeySlots)
        __builtin_trap();
    int lastPlace = -1;
    for (const PcnCardFile::Device &device : card.devices) {
        if (device.place <= lastPlace || device.place >= PcnCardFile::Places)
            __builtin_trap();
        lastPlace = device.place;
    }
    for (const PcnCardFile::Key &key : card.keys) {
        if (key.placeMap.size() != PcnCardFile::Places)
            __builtin_trap();
        for (const char c : key.placeMap) {
            if (c != 'E' && c != 'F')
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    check(input);
    if (input.size() != PcnCardFile::FileSize) {
        QByteArray fitted = input.left(PcnCardFile::FileSize);
        fitted.append(QByteArray(PcnCardFile::FileSize - fitted.size(), '\0'));
        check(fitted);
    }
    return 0;
}
