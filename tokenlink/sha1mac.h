#ifndef SHA1MAC_H
#define SHA1MAC_H

#include <cstdint>

// The MAC of the SHA-1 EEPROM keys (DS1961S/DS2432): one SHA-1 compression
// of a 64-byte block without the final addition of the initial values; the
// result words go out E, D, C, B, A, each least significant byte first.
namespace Sha1Mac {

void compute(const uint8_t block[64], uint8_t mac[20]);

} // namespace Sha1Mac

#endif // SHA1MAC_H
