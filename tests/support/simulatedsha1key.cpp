/*
 * Adds the SHA-1 key's function layer to the 1-Wire device. After selection, functionByte() takes
 * the first byte as the command and each later byte as a parameter; a command acts once its
 * parameter count is reached and queues its reply with send(). m_done then ignores further bytes
 * until the next selection. Write Scratchpad sets the target address and end status. Load First
 * Secret and Copy Scratchpad must echo both, and Copy also checks the host's MAC before writing
 * memory.
 */
#include "simulatedsha1key.h"

#include <QCryptographicHash>

namespace {

const quint32 Sha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

} // namespace

SimulatedSha1Key::SimulatedSha1Key(quint64 serial)
    : SimulatedOneWireDevice(identityFor(serial)),
      m_secret(8, '\0'),
      m_memory(128, '\0'),
      m_scratchpad(8, char(0xFF))
{
}

QByteArray SimulatedSha1Key::mac(const QByteArray &message55)
{
    // A 55-byte message pads to exactly the block the key hashes, so the
    // standard digest minus the initial values is the key's result.
    const QByteArray digest = QCryptographicHash::hash(message55.left(55), QCryptographicHash::Sha1);
    quint32 words[5];
    for (int i = 0; i < 5; ++i) {
        quint32 h = 0;
        for (int j = 0; j < 4; ++j)
            h = (h << 8) | uint8_t(digest[4 * i + j]);
        words[i] = h - Sha1Initial[i];
    }
    QByteArray out;
    for (int i = 4; i >= 0; --i) {
        for (int j = 0; j < 4; ++j)
            out.append(char((words[i] >> (8 * j)) & 0xFF));
    }
    return out;
}

QByteArray SimulatedSha1Key::crc16Sent(const QByteArray &bytes)
{
    // Bit-by-bit CRC-16, least significant bit first, then inverted and sent low byte first; an
    // empty input gives 0xFFFF, sent as FF FF.
    quint16 crc = 0;
    for (char c : bytes) {
        for (int i = 0; i < 8; ++i) {
            const bool feedback = ((crc ^ (uint8_t(c) >> i)) & 1) != 0;
            crc >>= 1;
            if (feedback)
                crc ^= 0xA001;
        }
    }
    crc = quint16(~crc);
    QByteArray out;
    out.append(char(crc & 0xFF));
    out.append(char(crc >> 8));
    return out;
}

// Message layout: secret bytes 0..3, the 32 page bytes, four 0xFF, 0x40 ORed with the page, seven
// identity bytes, secret bytes 4..7 and three challenge bytes; 4+32+4+1+7+4+3 = 55.
QByteArray SimulatedSha1Key::readMacMessage(int page, const QByteArray &challenge) const
{
    QByteArray m;
    m.append(m_secret.left(4));
    m.append(m_memory.mid(page * 32, 32));
    m.append(4, char(0xFF));
    m.append(char(0x40 | page));
    m.append(identity().left(7));
    m.append(m_secret.mid(4, 4));
    m.append(challenge.left(3));
    return m;
}

uint8_t SimulatedSha1Key::memoryByte(int address) const
{
    if (address < 0x80)
        return uint8_t(m_memory[address]);
    if (address >= 0x90 && address < 0x98)
        return uint8_t(identity()[address - 0x90]);
    return 0xFF; // the secret never reads back; no registers modelled
}

void SimulatedSha1Key::selected()
{
    m_done = false;
    m_command = 0;
    m_params.clear();
}

void SimulatedSha1Key::sendStatus(bool accepted)
{
    // Acceptance is eight 0xAA bytes; a refusal drops the device to Idle, so the following read
    // slots return 1s.
    if (accepted)
        send(QByteArray(8, char(0xAA)));
    else
        goIdle();
}

void SimulatedSha1Key::functionByte(uint8_t byte)
{
    if (m_done)
        return;
    if (m_command == 0) {
        m_command = byte;
        m_params.clear();
        // Answers at once with address low and high, end status, the eight scratchpad bytes and a
        // CRC-16 over the command byte and those 11 bytes.
        if (byte == 0xAA) { // Read Scratchpad
            QByteArray out;
            out.append(char(m_targetAddress & 0xFF));
            out.append(char(m_targetAddress >> 8));
            out.append(char(m_endStatus));
            out.append(m_scratchpad);
            send(out + crc16Sent(QByteArray(1, char(0xAA)) + out));
            m_done = true;
        } else if (byte != 0x0F && byte != 0xF0 && byte != 0x5A && byte != 0x55 && byte != 0xA5) {
            goIdle();
        }
        return;
    }

    m_params.append(char(byte));
    // The first two parameters form the address, low byte first; e.g. 0x20, 0x00 gives 0x0020.
    const int address = m_params.size() >= 2 ? (uint8_t(m_params[0]) | (uint8_t(m_params[1]) << 8)) : 0;
    switch (m_command) {
    case 0x0F: // Write Scratchpad: address, 8 bytes, then the CRC-16 of all
        if (m_params.size() == 10) {
            // The target is aligned down to 8 bytes; e.g. 0x0025 becomes 0x0020.
            m_targetAddress = address & ~7;
            m_scratchpad = m_params.mid(2, 8);
            m_endStatus = 0x07;
            send(crc16Sent(QByteArray(1, char(0x0F)) + m_params));
            m_done = true;
        }
        break;
    case 0xF0: // Read Memory
        if (m_params.size() == 2) {
            QByteArray out;
            for (int a = address; a < 0x98; ++a)
                out.append(char(memoryByte(a)));
            send(out);
            m_done = true;
        }
        break;
    case 0x5A: // Load First Secret: address and end status must match
        if (m_params.size() == 3) {
            // The secret is loaded only from target 0x80, after a Write Scratchpad there; with
            // m_keepsOldSecret the old secret stays, but success is still reported.
            const bool ok = address == m_targetAddress && uint8_t(m_params[2]) == m_endStatus
                && m_targetAddress == 0x80;
            if (ok && !m_keepsOldSecret)
                m_secret = m_scratchpad;
            sendStatus(ok);
            m_done = true;
        }
        break;
    case 0x55: // Copy Scratchpad: address, end status, then the host's MAC
        if (m_params.size() == 3) {
            // At three parameters, a wrong address, a wrong end status or a target at 0x80 or
            // above is refused at once. Otherwise the next 20 bytes are the host's MAC, complete
            // at 23 parameters.
            if (address != m_targetAddress || uint8_t(m_params[2]) != m_endStatus || m_targetAddress >= 0x80) {
                ++m_copiesRefused;
                goIdle();
            }
        } else if (m_params.size() == 23) {
            const int page = m_targetAddress / 32;
            // Layout: secret 0..3, the first 28 page bytes, the 8 scratchpad bytes, the page
            // number, seven identity bytes, secret 4..7 and three 0xFF; 4+28+8+1+7+4+3 = 55.
            QByteArray m;
            m.append(m_secret.left(4));
            m.append(m_memory.mid(page * 32, 28));
            m.append(m_scratchpad);
            m.append(char(page));
            m.append(identity().left(7));
            m.append(m_secret.mid(4, 4));
            m.append(3, char(0xFF));
            const bool ok = mac(m) == m_params.mid(3, 20);
            if (ok) {
                m_memory.replace(m_targetAddress, 8, m_scratchpad);
                ++m_copiesDone;
            } else {
                ++m_copiesRefused;
            }
            sendStatus(ok);
            m_done = true;
        }
        break;
    case 0xA5: // Read Authenticated Page
        if (m_params.size() == 2) {
            // Data runs from the given address to the end of its page; e.g. address 0x25 sends
            // 0x25..0x3F. The MAC challenge is scratchpad bytes 4..6.
            const int page = (address / 32) & 3;
            QByteArray out;
            for (int a = address; a < (page + 1) * 32; ++a)
                out.append(char(memoryByte(a)));
            out.append(char(0xFF));
            out.append(crc16Sent(QByteArray(1, char(0xA5)) + m_params + out));
            const QByteArray theMac = mac(readMacMessage(page, m_scratchpad.mid(4, 3)));
            out.append(theMac);
            out.append(crc16Sent(theMac));
            out.append(QByteArray(8, char(0xAA)));
            send(out);
            m_done = true;
        }
        break;
    default:
        break;
    }
}
