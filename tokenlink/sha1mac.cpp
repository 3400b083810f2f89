/*
 * Runs the 80 SHA-1 rounds over one 64-byte block, read as big-endian words. The five state words
 * are then written in the order and byte order the keys use.
 */
#include "sha1mac.h"

namespace {

uint32_t rotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

} // namespace

namespace Sha1Mac {

void compute(const uint8_t block[64], uint8_t mac[20])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16)
            | (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    }
    // Words 16 to 79 are the XOR of four earlier words, rotated left by one.
    for (int i = 16; i < 80; ++i)
        w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = 0x67452301, b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476, e = 0xC3D2E1F0;
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        // The round function and constant change every 20 rounds.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = t;
    }

    // The device adds no initial values and sends E first.
    const uint32_t words[5] = {e, d, c, b, a};
    // Each word goes out least significant byte first, so mac[0] is the low byte of e and mac[19]
    // the high byte of a.
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j)
            mac[4 * i + j] = uint8_t(words[i] >> (8 * j));
    }
}

} // namespace Sha1Mac
