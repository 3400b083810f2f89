/*
 * Computes the 1-Wire CRC-8 and CRC-16 bit by bit, one byte per update call. The block helpers
 * fold a buffer into a running CRC given by the caller.
 */
#include "onewirecrc.h"

namespace OneWireCrc {

uint8_t crc8Update(uint8_t crc, uint8_t byte)
{
    for (int bit = 0; bit < 8; ++bit) {
        // The low bit goes first: when the CRC's low bit differs from the data bit, the polynomial
        // is folded in after the shift.
        const bool mix = ((crc ^ byte) & 0x01) != 0;
        crc >>= 1;
        if (mix)
            crc ^= 0x8C; // x^8+x^5+x^4+1, reflected
        byte >>= 1;
    }
    return crc;
}

uint8_t crc8(const uint8_t *data, size_t length, uint8_t crc)
{
    for (size_t i = 0; i < length; ++i)
        crc = crc8Update(crc, data[i]);
    return crc;
}

uint16_t crc16Update(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x0001) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    return crc;
}

uint16_t crc16(const uint8_t *data, size_t length, uint16_t crc)
{
    for (size_t i = 0; i < length; ++i)
        crc = crc16Update(crc, data[i]);
    return crc;
}

} // namespace OneWireCrc
