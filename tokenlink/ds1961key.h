#ifndef DS1961KEY_H
#define DS1961KEY_H

#include <cstdint>

#include "onewireport.h"
#include "wiretimings.h"

// The memory and SHA-1 functions of a DS1961S/DS2432 key (family 0x33)
// lying alone on the reader, whose identity is in the port's identity
// buffer. Each function first checks the key is present, then addresses it
// with Overdrive Skip ROM and talks to it at overdrive speed. Used only by
// the thread holding the key reader's bus lock.
class Ds1961Key
{
public:
    enum : uint8_t {
        WriteScratchpad = 0x0F,
        ReadScratchpad = 0xAA,
        CopyScratchpad = 0x55,
        ReadMemory = 0xF0,
        LoadFirstSecret = 0x5A,
        ReadAuthenticatedPage = 0xA5,
        OverdriveSkipRom = 0x3C,
    };
    static constexpr uint16_t SecretAddress = 0x0080;
    static constexpr int PageSize = 32;

    Ds1961Key(OneWirePort &port, const WireTimings &timings);

    bool loadFirstSecret(const uint8_t secret[8]);
    bool readMemoryPage(int page, uint8_t data[32]);
    bool writeScratchpad(uint16_t address, const uint8_t data[8]);
    bool readScratchpad(uint16_t *address, uint8_t *endStatus, uint8_t data[8]);
    bool copyScratchpad(uint16_t address, uint8_t endStatus, const uint8_t mac[20]);
    bool readAuthenticatedPage(int page, uint8_t data[32], uint8_t mac[20]);

    // One authenticated write of 8 bytes at `offset` (0, 8, 16, 24) of a
    // page: 0, or -1 when a step fails.
    int writeBlock(int page, const uint8_t *secret, const uint8_t *data, int offset);
    // The key's MAC of a page over a 3-byte challenge: 0 or -1; either
    // output may be null.
    int readChallenge(uint8_t *pageData, uint8_t *mac, int page, const uint8_t *challenge);

    // The message of an authenticated write (Copy Scratchpad).
    static void writeMacMessage(uint8_t message[64], const uint8_t secret[8], const uint8_t pageBefore[32],
                                const uint8_t newData[8], uint16_t address, const uint8_t identity[8]);

private:
    bool select();
    bool statusAccepted();
    void sleepMs(int ms) const;

    OneWirePort &m_port;
    const WireTimings &m_timings;
};

#endif // DS1961KEY_H
