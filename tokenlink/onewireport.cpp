/*
 * Runs 1-Wire bus operations for one port over a shared Ds2490 adapter: resets, byte and block
 * exchanges, speed changes, and ROM search through the adapter's search-access command. attach()
 * must come before any operation. Each operation first drops a strong pullup. Any failed adapter
 * step goes through failed(), which configures the adapter again and sets speed and level back to
 * normal. searchFirst and searchNext walk the ROM tree from the stored identity and last
 * discrepancy. verifyPresent checks the stored identity again with a search block built by hand.
 */
#include "onewireport.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "onewirecrc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t SearchRom = 0xF0;
constexpr uint8_t AlarmSearch = 0xEC;
// A search after a device of this family gets one extra bus reset.
constexpr uint8_t DoubleResetFamily = 0x04;
// This family's identity carries 0x7F in place of byte 1 in its CRC.
constexpr uint8_t MaskedCrcFamily = 0x1C;

// Bits are numbered from 0, starting with the least significant bit of byte 0; bit 9 is bit 1 of
// byte 1.
bool bitOf(const uint8_t *bytes, int n)
{
    return (bytes[n / 8] >> (n % 8)) & 1;
}

void setBit(uint8_t *bytes, int n, bool value)
{
    if (value)
        bytes[n / 8] |= uint8_t(1 << (n % 8));
    else
        bytes[n / 8] &= uint8_t(~(1 << (n % 8)));
}

} // namespace

OneWirePort::OneWirePort() = default;

void OneWirePort::attach(Ds2490 *adapter, const WireTimings *timings)
{
    m_adapter = adapter;
    m_timings = timings;
}

void OneWirePort::sleepMs(int ms) const
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool OneWirePort::recoverAdapter()
{
    if (!m_adapter->configure())
        return false;
    m_speed = Normal;
    m_level = LevelNormal;
    return true;
}

// Returns false whether or not recovery worked, so callers can write return failed().
bool OneWirePort::failed()
{
    recoverAdapter();
    return false;
}

bool OneWirePort::releasePullup()
{
    if (m_level != LevelStrongPullup)
        return true;
    if (!m_adapter->stopPullup())
        return false;
    m_level = LevelNormal;
    return true;
}

// On success this returns the new speed. When the request fails and reconfiguration works, the
// port is back at Normal. Otherwise the old speed is returned.
int OneWirePort::setSpeed(int speed)
{
    releasePullup();
    const uint16_t index = speed == Overdrive ? 2 : 1;
    if (m_adapter->control(Ds2490::Mode, Ds2490::WireSpeed, index)) {
        m_speed = speed == Overdrive ? Overdrive : Normal;
        return m_speed;
    }
    if (recoverAdapter())
        return Normal;
    return m_speed;
}

bool OneWirePort::reset()
{
    releasePullup();
    const uint16_t index = m_speed == Overdrive ? 2 : 1;
    if (!m_adapter->control(Ds2490::Communication, Ds2490::WireReset, index))
        return failed();
    if (m_speed == Normal)
        sleepMs(m_timings->resetSettle);
    bool presence = false;
    bool programVoltage = false;
    // Presence comes from the line sense. The program-voltage flag is kept for programVoltage().
    if (m_adapter->senseLine(&presence, &programVoltage)) {
        m_programVoltage = programVoltage;
        return presence;
    }
    sleepMs(m_timings->senseFailPause);
    return failed();
}

bool OneWirePort::byteIo(uint8_t out, uint8_t *in)
{
    releasePullup();
    if (!m_adapter->control(Ds2490::Communication, Ds2490::ByteIo, out))
        return failed();
    uint8_t byte = 0xFF;
    int length = 1;
    if (!m_adapter->bulkRead(&byte, &length) || length != 1)
        return failed();
    *in = byte;
    return true;
}

bool OneWirePort::writeByte(uint8_t byte)
{
    uint8_t echo = 0;
    // A write counts only when the byte read back equals the byte sent.
    return byteIo(byte, &echo) && echo == byte;
}

uint8_t OneWirePort::readByte()
{
    uint8_t byte = 0;
    // A failed exchange also gives 0, which cannot be told apart from a 0 read from the bus.
    return byteIo(0xFF, &byte) ? byte : 0;
}

bool OneWirePort::blockIo(bool resetFirst, uint8_t *data, int length)
{
    releasePullup();
    if (resetFirst && !reset())
        return false;
    // This is checked after the optional reset. A length of 0 sends nothing and returns true. For
    // example, 150 bytes go as chunks of 64, 64 and 22.
    if (length > MaxBlock || length < 0 || (length > 0 && !data))
        return false;

    bool requested = false;
    for (int offset = 0; offset < length; offset += Chunk) {
        const int chunk = length - offset < Chunk ? length - offset : Chunk;
        // Each chunk gets its own blockLimit deadline.
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings->blockLimit);

        int written = chunk;
        if (!m_adapter->bulkWrite(data + offset, &written) || written != chunk)
            return failed();
        // One block request covers the whole length; the adapter takes the
        // later chunks from the bulk-out pipe as they arrive.
        if (!requested) {
            if (!m_adapter->control(Ds2490::Communication, Ds2490::BlockIo, uint16_t(length)))
                return failed();
            requested = true;
        }
        for (;;) {
            Ds2490Status status;
            if (!m_adapter->readStatus(&status))
                return failed();
            // The chunk is read once the adapter is idle or holds at least that many bytes.
            if (status.isIdle() || status.bytesWaiting >= chunk)
                break;
            if (Clock::now() >= deadline)
                return failed();
            sleepMs(1);
        }
        int read = chunk;
        if (!m_adapter->bulkRead(data + offset, &read) || read != chunk)
            return failed();
    }
    return true;
}

void OneWirePort::identity(uint8_t out[8]) const
{
    std::memcpy(out, m_identity, 8);
}

void OneWirePort::setIdentity(const uint8_t in[8])
{
    std::memcpy(m_identity, in, 8);
}

void OneWirePort::clearSearch()
{
    m_lastDiscrepancy = 0;
    m_lastFamilyDiscrepancy = 0;
    m_lastDevice = false;
}

bool OneWirePort::searchFirst(bool resetFirst, bool alarmOnly)
{
    clearSearch();
    return searchNext(resetFirst, alarmOnly);
}

bool OneWirePort::searchNext(bool resetFirst, bool alarmOnly)
{
    // After the last device has been returned, this call ends the walk and clears the state, so
    // the following call starts a new search.
    if (m_lastDevice) {
        clearSearch();
        return false;
    }
    releasePullup();
    if (resetFirst) {
        // Only the low seven bits of the family byte are compared, so the family with its high bit
        // set gets the extra reset too.
        if ((m_identity[0] & 0x7F) == DoubleResetFamily)
            reset();
        // With no presence, the discrepancies are cleared so the next search starts over;
        // m_lastDevice is left as it was.
        if (!reset()) {
            m_lastDiscrepancy = 0;
            m_lastFamilyDiscrepancy = 0;
            return false;
        }
    }

    // The pattern takes the 1 branch at the last discrepancy and the 0
    // branch at every later one.
    uint8_t pattern[8];
    std::memcpy(pattern, m_identity, 8);
    // For example, m_lastDiscrepancy 5 sets bit 4 and clears bits 5 to 63. A value of 0 clears
    // every bit, and 0xFF sends the stored identity unchanged.
    if (m_lastDiscrepancy != 0xFF) {
        if (m_lastDiscrepancy > 0)
            setBit(pattern, m_lastDiscrepancy - 1, true);
        for (int n = m_lastDiscrepancy; n < 64; ++n)
            setBit(pattern, n, false);
    }

    int written = 8;
    if (!m_adapter->bulkWrite(pattern, &written) || written != 8)
        return failed();
    if (!m_adapter->control(Ds2490::Communication, Ds2490::SearchAccess,
                            alarmOnly ? uint16_t(0x0100 | AlarmSearch) : uint16_t(0x0100 | SearchRom)))
        return failed();

    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timings->searchLimit);
    Ds2490Status status;
    for (;;) {
        if (!m_adapter->readStatus(&status))
            return failed();
        if (status.isIdle())
            break;
        if (Clock::now() >= deadline)
            return failed();
        sleepMs(m_timings->searchPoll);
    }
    // No bytes means no device answered; this returns false without a recovery.
    if (status.bytesWaiting == 0)
        return false;
    // The identity alone marks the last device; otherwise the discrepancy
    // flags follow it. Any other count is not an answer of the adapter.
    if (status.bytesWaiting != 8 && status.bytesWaiting != 16)
        return failed();

    uint8_t answer[16];
    int read = status.bytesWaiting;
    if (!m_adapter->bulkRead(answer, &read) || read != status.bytesWaiting)
        return failed();
    const bool flags = read == 16;
    // An answer of 8 bytes, with no flags, marks the last device.
    m_lastDevice = !flags;

    std::memcpy(m_identity, answer, 8);
    // A valid identity leaves a CRC of 0 over all eight bytes.
    uint8_t crc = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t byte = (i == 1 && (m_identity[0] & 0x7F) == MaskedCrcFamily) ? 0x7F : m_identity[i];
        crc = OneWireCrc::crc8Update(crc, byte);
    }
    // A bad CRC or a zero family clears the identity, sets the discrepancy to 0xFF (so the next
    // pattern is the zeroed identity as it stands) and reports no device.
    if (crc != 0 || m_identity[0] == 0) {
        std::memset(m_identity, 0, 8);
        m_lastDiscrepancy = 0xFF;
        m_lastDevice = false;
        return false;
    }

    if (flags) {
        // The highest flagged bit where the chosen branch was 0 becomes the next branch point,
        // stored as bit index plus one: bit 12 gives 13.
        for (int n = 63; n >= 0; --n) {
            if (bitOf(answer + 8, n) && !bitOf(m_identity, n)) {
                m_lastDiscrepancy = n + 1;
                break;
            }
        }
    }
    return true;
}

bool OneWirePort::verifyPresent(bool alarmOnly)
{
    // A search for the known identity done by hand: for each identity bit,
    // two read slots (the bit and its complement) and the direction.
    uint8_t block[25];
    block[0] = alarmOnly ? AlarmSearch : SearchRom;
    std::memset(block + 1, 0xFF, 24);
    for (int n = 0; n < 64; ++n)
        setBit(block + 1, 3 * n + 2, bitOf(m_identity, n));

    if (!blockIo(true, block, 25))
        return false;

    int good = 0;
    for (int n = 0; n < 64; ++n) {
        const bool bit = bitOf(block + 1, 3 * n);
        const bool complement = bitOf(block + 1, 3 * n + 1);
        // Both slots reading 1 means no device answered at that bit, so the check fails at once.
        if (bit && complement)
            return false;
        // This counts the bits where the device answered the expected bit with a differing
        // complement.
        if (bit == bitOf(m_identity, n) && complement != bit)
            ++good;
    }
    return good > 7;
}
