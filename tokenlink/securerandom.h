#ifndef SECURERANDOM_H
#define SECURERANDOM_H

#include <cstddef>
#include <cstdint>

// The operating system's cryptographically secure random source.
namespace SecureRandom {

// Fills `length` bytes; false when the source cannot deliver them.
bool fill(uint8_t *data, size_t length);

} // namespace SecureRandom

#endif // SECURERANDOM_H
