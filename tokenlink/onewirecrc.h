#ifndef ONEWIRECRC_H
#define ONEWIRECRC_H

#include <cstddef>
#include <cstdint>

// The 1-Wire devices' checksums as their data sheets define them.
namespace OneWireCrc {

// CRC-8, polynomial x^8+x^5+x^4+1, reflected, initial value 0. A block that
// ends with its own CRC-8 gives 0.
uint8_t crc8Update(uint8_t crc, uint8_t byte);
uint8_t crc8(const uint8_t *data, size_t length, uint8_t crc = 0);

// CRC-16, polynomial x^16+x^15+x^2+1, reflected, initial value 0. Devices
// send its complement least significant byte first, so a block followed by
// the CRC the device sent gives 0xB001.
uint16_t crc16Update(uint16_t crc, uint8_t byte);
uint16_t crc16(const uint8_t *data, size_t length, uint16_t crc = 0);

constexpr uint16_t Crc16Residue = 0xB001;

} // namespace OneWireCrc

#endif // ONEWIRECRC_H
