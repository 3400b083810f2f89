/*
 * Drives a DS1961S/DS2432 key over a OneWirePort and implements its scratchpad, secret-loading,
 * page-read and authenticated-write steps. Each public step calls select() itself, because the
 * steps run as separate bus transactions. Memory is written in two stages. The 8 bytes go to the
 * scratchpad and are read back to verify them and to fetch the end-status byte. Then Copy
 * Scratchpad is sent with a host-computed SHA-1 MAC over the message built by writeMacMessage.
 * readChallenge puts a 3-byte challenge in the scratchpad before an authenticated page read, so
 * the key's MAC covers that challenge. Every wait comes from the shared WireTimings.
 */
#include "ds1961key.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "onewirecrc.h"
#include "sha1mac.h"

namespace {

// The key answers a programming step with alternating ones and zeros.
bool programmed(uint8_t status)
{
    return status == 0xAA || status == 0x55;
}

} // namespace

Ds1961Key::Ds1961Key(OneWirePort &port, const WireTimings &timings)
    : m_port(port), m_timings(timings)
{
}

void Ds1961Key::sleepMs(int ms) const
{
    // A zero or negative timing means no wait at all, so a WireTimings entry can switch off a
    // delay.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Ds1961Key::select()
{
    // A reset at normal speed brings a key left in overdrive back, so the
    // presence check always starts there.
    if (m_port.speed() != OneWirePort::Normal && m_port.setSpeed(OneWirePort::Normal) != OneWirePort::Normal)
        return false;
    // The presence check runs before the reset. A missing key therefore fails here, before any
    // command byte is sent.
    if (!m_port.verifyPresent(false))
        return false;
    if (!m_port.reset())
        return false;
    if (!m_port.writeByte(OverdriveSkipRom))
        return false;
    // The port must actually report Overdrive afterwards. Otherwise the following command bytes
    // would go out at a speed the key is not listening at.
    return m_port.setSpeed(OneWirePort::Overdrive) == OneWirePort::Overdrive;
}

bool Ds1961Key::statusAccepted()
{
    // The buffer starts as 0xFF so the key can drive the bits it reads back. Anything other than
    // 0xAA or 0x55 counts as a refusal.
    uint8_t status = 0xFF;
    return m_port.blockIo(false, &status, 1) && programmed(status);
}

bool Ds1961Key::writeScratchpad(uint16_t address, const uint8_t data[8])
{
    if (!select())
        return false;
    // The layout is command, address low, address high, 8 data bytes, then two 0xFF slots. blockIo
    // leaves in the buffer what came back on the line, so those slots end up holding the key's
    // CRC-16.
    uint8_t block[13];
    block[0] = WriteScratchpad;
    block[1] = uint8_t(address);
    block[2] = uint8_t(address >> 8);
    std::memcpy(block + 3, data, 8);
    block[11] = 0xFF;
    block[12] = 0xFF;
    if (!m_port.blockIo(false, block, 13))
        return false;
    // The CRC is run over all 13 bytes, including the key's two CRC bytes. It equals the fixed
    // residue only when the transfer arrived intact.
    return OneWireCrc::crc16(block, 13) == OneWireCrc::Crc16Residue;
}

bool Ds1961Key::readScratchpad(uint16_t *address, uint8_t *endStatus, uint8_t data[8])
{
    if (!select())
        return false;
    // The reply layout is command, address low, address high, end status, 8 data bytes, then the
    // CRC-16. The 13 bytes after the command are 0xFF so they can be read.
    uint8_t block[14];
    block[0] = ReadScratchpad;
    std::memset(block + 1, 0xFF, 13);
    if (!m_port.blockIo(false, block, 14))
        return false;
    if (OneWireCrc::crc16(block, 14) != OneWireCrc::Crc16Residue)
        return false;
    *address = uint16_t(block[1] | (block[2] << 8));
    *endStatus = block[3];
    std::memcpy(data, block + 4, 8);
    return true;
}

// The secret is staged in the scratchpad and read back before the load command. This step verifies
// the address and the bytes, and it also supplies the end-status byte that the load command must
// repeat.
bool Ds1961Key::loadFirstSecret(const uint8_t secret[8])
{
    if (!writeScratchpad(SecretAddress, secret))
        return false;
    uint16_t address = 0;
    uint8_t endStatus = 0;
    uint8_t readBack[8];
    if (!readScratchpad(&address, &endStatus, readBack))
        return false;
    if (address != SecretAddress || std::memcmp(readBack, secret, 8) != 0)
        return false;
    if (!select())
        return false;
    // This sends the same address and end status that the key reported, so it loads exactly the
    // scratchpad contents just verified.
    uint8_t block[4] = {LoadFirstSecret, uint8_t(address), uint8_t(address >> 8), endStatus};
    if (!m_port.blockIo(false, block, 4))
        return false;
    sleepMs(m_timings.secretLoadWait);
    return statusAccepted();
}

bool Ds1961Key::readMemoryPage(int page, uint8_t data[32])
{
    // The range check runs first, so an out-of-range page never touches the bus.
    if (page < 0 || page > 3 || !select())
        return false;
    // Pages are 32 bytes apart, so page 2 starts at address 0x40.
    const uint16_t address = uint16_t(page * PageSize);
    uint8_t block[3 + PageSize];
    block[0] = ReadMemory;
    block[1] = uint8_t(address);
    block[2] = uint8_t(address >> 8);
    std::memset(block + 3, 0xFF, PageSize);
    // Plain reads come without a CRC, so the page bytes are returned unchecked.
    if (!m_port.blockIo(false, block, int(sizeof block)))
        return false;
    std::memcpy(data, block + 3, PageSize);
    return true;
}

bool Ds1961Key::copyScratchpad(uint16_t address, uint8_t endStatus, const uint8_t mac[20])
{
    if (!select())
        return false;
    uint8_t command[4] = {CopyScratchpad, uint8_t(address), uint8_t(address >> 8), endStatus};
    if (!m_port.blockIo(false, command, 4))
        return false;
    // The key computes its own MAC before it takes ours.
    sleepMs(m_timings.macComputeWait);
    // The MAC is copied out first because blockIo overwrites its buffer with what it reads, and
    // the caller's MAC is const.
    uint8_t theirs[20];
    std::memcpy(theirs, mac, 20);
    if (!m_port.blockIo(false, theirs, 20))
        return false;
    sleepMs(m_timings.copyWait);
    return statusAccepted();
}

bool Ds1961Key::readAuthenticatedPage(int page, uint8_t data[32], uint8_t mac[20])
{
    if (page < 0 || page > 3 || !select())
        return false;
    const uint16_t address = uint16_t(page * PageSize);
    // Command, address, the page, one 0xFF and the CRC-16 of all of them.
    uint8_t block[3 + PageSize + 1 + 2];
    block[0] = ReadAuthenticatedPage;
    block[1] = uint8_t(address);
    block[2] = uint8_t(address >> 8);
    // Everything after the command and address is filled with 0xFF, which makes the page, the
    // separator and the CRC slots readable. With 32 page bytes the buffer is 38 bytes long.
    std::memset(block + 3, 0xFF, sizeof block - 3);
    if (!m_port.blockIo(false, block, int(sizeof block)))
        return false;
    // Index 35 is the separator byte after the page. If it is not 0xFF, or the CRC over all 38
    // bytes fails, the read is rejected.
    if (block[3 + PageSize] != 0xFF || OneWireCrc::crc16(block, sizeof block) != OneWireCrc::Crc16Residue)
        return false;
    sleepMs(m_timings.macComputeWait);
    // These 22 bytes are the 20-byte MAC followed by its own CRC-16.
    uint8_t macBlock[22];
    std::memset(macBlock, 0xFF, sizeof macBlock);
    if (!m_port.blockIo(false, macBlock, int(sizeof macBlock)))
        return false;
    if (OneWireCrc::crc16(macBlock, sizeof macBlock) != OneWireCrc::Crc16Residue)
        return false;
    std::memcpy(data, block + 3, PageSize);
    std::memcpy(mac, macBlock, 20);
    return true;
}

void Ds1961Key::writeMacMessage(uint8_t message[64], const uint8_t secret[8], const uint8_t pageBefore[32],
                                const uint8_t newData[8], uint16_t address, const uint8_t identity[8])
{
    // The message is laid out as follows: the secret's first half at 0..3, page bytes 0..27 from
    // before the write at 4..31, the 8 new bytes at 32..39, and the page number at 40. After those
    // come identity bytes 0..6 at 41..47, the secret's second half at 48..51, and three 0xFF bytes
    // at 52..54.
    std::memcpy(message, secret, 4);
    std::memcpy(message + 4, pageBefore, 28);
    std::memcpy(message + 32, newData, 8);
    // The address is divided by the page size, so offset 0x48 gives page 2.
    message[40] = uint8_t(address / PageSize);
    std::memcpy(message + 41, identity, 7);
    std::memcpy(message + 48, secret + 4, 4);
    message[52] = 0xFF;
    message[53] = 0xFF;
    message[54] = 0xFF;
    // SHA-1 padding of a 55-byte message.
    message[55] = 0x80;
    std::memset(message + 56, 0, 6);
    message[62] = 0x01;
    // 0x01B8 is 440, the message length in bits (55 × 8).
    message[63] = 0xB8;
}

int Ds1961Key::writeBlock(int page, const uint8_t *secret, const uint8_t *data, int offset)
{
    // Offsets must fall on 8-byte blocks inside the page. So 0, 8, 16 and 24 pass, while 4 or 32
    // return -1.
    if (page < 0 || page > 3 || !secret || !data || offset < 0 || offset > 24 || offset % 8 != 0)
        return -1;
    // The MAC covers the page as it is before the write. That is why the page must be read before
    // the scratchpad changes anything.
    uint8_t pageBefore[PageSize];
    if (!readMemoryPage(page, pageBefore))
        return -1;
    uint8_t identity[8];
    m_port.identity(identity);

    // Page 1 at offset 16 gives address 48 (0x30). The same address appears in the MAC and in the
    // scratchpad write.
    const uint16_t address = uint16_t(page * PageSize + offset);
    uint8_t message[64];
    writeMacMessage(message, secret, pageBefore, data, address, identity);
    uint8_t mac[20];
    Sha1Mac::compute(message, mac);

    if (!writeScratchpad(address, data))
        return -1;
    uint16_t scratchAddress = 0;
    uint8_t endStatus = 0;
    uint8_t scratch[8];
    if (!readScratchpad(&scratchAddress, &endStatus, scratch))
        return -1;
    // The scratchpad must hold exactly the intended address and data before the copy, or the MAC
    // computed above would not match.
    if (scratchAddress != address || std::memcmp(scratch, data, 8) != 0)
        return -1;
    return copyScratchpad(address, endStatus, mac) ? 0 : -1;
}

int Ds1961Key::readChallenge(uint8_t *pageData, uint8_t *mac, int page, const uint8_t *challenge)
{
    if (!challenge || page < 0 || page > 3)
        return -1;
    // The key takes the challenge from scratchpad bytes 4..6.
    const uint8_t scratch[8] = {0, 0, 0, 0, challenge[0], challenge[1], challenge[2], 0};
    // This write is never copied into memory. It only stages the challenge that the authenticated
    // read will use.
    if (!writeScratchpad(0, scratch))
        return -1;
    uint8_t data[PageSize];
    uint8_t theirMac[20];
    if (!readAuthenticatedPage(page, data, theirMac))
        return -1;
    if (pageData)
        std::memcpy(pageData, data, PageSize);
    if (mac)
        std::memcpy(mac, theirMac, 20);
    return 0;
}
