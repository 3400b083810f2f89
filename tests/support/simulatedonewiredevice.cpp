/*
 * Emulates one 1-Wire device as a state machine that is fed one time slot at a time. reset()
 * enters RomCommand, where slot() gathers eight host bits, least significant first, into a ROM
 * command; romCommand() then moves to Search, MatchRom, Function or Idle. Search and MatchRom
 * compare the 64 identity bits in order: a mismatch drops the device to Idle, and passing all 64
 * enters Function. In Function, bytes queued by send() are clocked out first; host bits are
 * gathered into bytes for functionByte() only while that queue is empty.
 */
#include "simulatedonewiredevice.h"

// The identity is cut or zero-padded to exactly 8 bytes, so identityBit() indices 0..63 stay in
// range.
SimulatedOneWireDevice::SimulatedOneWireDevice(const QByteArray &identity)
    : m_identity(identity.left(8))
{
    m_identity.resize(8);
}

SimulatedOneWireDevice::~SimulatedOneWireDevice() = default;

uint8_t SimulatedOneWireDevice::crc8(const QByteArray &bytes)
{
    // Shift register form of x^8+x^5+x^4+1, bit by bit, least significant
    // bit of each byte first.
    uint8_t reg = 0;
    for (char c : bytes) {
        uint8_t byte = uint8_t(c);
        for (int i = 0; i < 8; ++i) {
            // Feedback is the register's low bit XOR the next data bit; e.g. with reg 0 and a data
            // bit of 1, the register becomes 0x8C.
            const int feedback = (reg ^ (byte >> i)) & 1;
            reg >>= 1;
            if (feedback)
                reg ^= 0x8C;
        }
    }
    return reg;
}

QByteArray SimulatedOneWireDevice::makeIdentity(uint8_t family, quint64 serial)
{
    // The CRC covers seven bytes: the family, then serial bytes 0..5. Only the low 48 bits of
    // serial are used.
    QByteArray id(1, char(family));
    for (int i = 0; i < 6; ++i)
        id.append(char((serial >> (8 * i)) & 0xFF));
    id.append(char(crc8(id)));
    return id;
}

bool SimulatedOneWireDevice::identityBit(int n) const
{
    // Bit n is bit n%8 of byte n/8; e.g. n=9 is bit 1 of byte 1.
    return (uint8_t(m_identity[n / 8]) >> (n % 8)) & 1;
}

bool SimulatedOneWireDevice::reset(bool overdriveReset)
{
    // A short reset pulse means nothing to a device at normal speed.
    if (overdriveReset && !m_overdrive)
        return false;
    // An accepted reset of either speed then discards any partly received byte and all unsent
    // output.
    if (!overdriveReset)
        m_overdrive = false;
    m_state = RomCommand;
    m_rxByte = 0;
    m_rxBits = 0;
    m_tx.clear();
    m_txBit = 0;
    return true;
}

void SimulatedOneWireDevice::send(const QByteArray &bytes)
{
    m_tx.append(bytes);
}

void SimulatedOneWireDevice::goIdle()
{
    m_state = Idle;
    m_tx.clear();
    m_txBit = 0;
}

void SimulatedOneWireDevice::functionByte(uint8_t)
{
}

void SimulatedOneWireDevice::enterFunction()
{
    m_state = Function;
    m_rxByte = 0;
    m_rxBits = 0;
    selected();
}

void SimulatedOneWireDevice::romCommand(uint8_t command)
{
    switch (command) {
    case 0x33: // read ROM
    case 0x0F:
        enterFunction();
        send(m_identity);
        break;
    case 0x55: // match ROM
        m_state = MatchRom;
        m_bit = 0;
        break;
    case 0xCC: // skip ROM
        enterFunction();
        break;
    case 0xF0: // search ROM
        m_state = Search;
        m_bit = 0;
        m_phase = 0;
        break;
    case 0x3C: // overdrive skip ROM
        if (!supportsOverdrive()) {
            goIdle();
            break;
        }
        m_overdrive = true;
        enterFunction();
        break;
    default: // alarm search and the rest: these devices never answer
        goIdle();
        break;
    }
}

bool SimulatedOneWireDevice::slot(bool hostBit)
{
    switch (m_state) {
    case Idle:
        return true;
    case RomCommand:
        m_rxByte |= uint8_t(hostBit) << m_rxBits;
        if (++m_rxBits == 8) {
            const uint8_t command = m_rxByte;
            m_rxByte = 0;
            m_rxBits = 0;
            romCommand(command);
        }
        return true;
    case Search: {
        const bool bit = identityBit(m_bit);
        // Each search bit takes three slots: the device sends the bit, then its complement, then
        // reads the host's chosen direction. A direction that differs from the device's bit makes
        // the device drop out.
        if (m_phase == 0) {
            m_phase = 1;
            return bit;
        }
        if (m_phase == 1) {
            m_phase = 2;
            return !bit;
        }
        m_phase = 0;
        if (hostBit != bit) {
            goIdle();
            return true;
        }
        if (++m_bit == 64)
            enterFunction();
        return true;
    }
    case MatchRom:
        if (hostBit != identityBit(m_bit)) {
            goIdle();
            return true;
        }
        if (++m_bit == 64)
            enterFunction();
        return true;
    case Function:
        // Output comes first: while bytes are queued, the host's bit is ignored and the slot only
        // reads.
        if (!m_tx.isEmpty()) {
            const bool bit = (uint8_t(m_tx[0]) >> m_txBit) & 1;
            if (++m_txBit == 8) {
                m_txBit = 0;
                m_tx.remove(0, 1);
            }
            return bit;
        }
        m_rxByte |= uint8_t(hostBit) << m_rxBits;
        if (++m_rxBits == 8) {
            const uint8_t byte = m_rxByte;
            m_rxByte = 0;
            m_rxBits = 0;
            functionByte(byte);
        }
        return true;
    }
    return true;
}
