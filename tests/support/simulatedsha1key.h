#ifndef SIMULATEDSHA1KEY_H
#define SIMULATEDSHA1KEY_H

#include "simulatedonewiredevice.h"

// A DS1961S SHA-1 EEPROM key (family 0x33): 128 bytes of memory in four
// pages, an 8-byte secret, the scratchpad and its functions Write, Read and
// Copy Scratchpad, Read Memory, Load First Secret and Read Authenticated
// Page, with CRC-16 and the key's SHA-1 MAC. Called only by Ds2490Simulator
// under its lock; the accessors may be used when no operation runs.
class SimulatedSha1Key : public SimulatedOneWireDevice
{
public:
    explicit SimulatedSha1Key(quint64 serial);

    static QByteArray identityFor(quint64 serial) { return makeIdentity(0x33, serial); }
    // The key's MAC of a 55-byte message (SHA-1 without the final addition
    // of the initial values, words E..A least significant byte first),
    // computed through the standard SHA-1 of those bytes.
    static QByteArray mac(const QByteArray &message55);
    static QByteArray crc16Sent(const QByteArray &bytes);

    QByteArray secret() const { return m_secret; }
    QByteArray page(int page) const { return m_memory.mid(page * 32, 32); }
    void setPage(int page, const QByteArray &data) { m_memory.replace(page * 32, 32, data.left(32)); }
    // The message a Read Authenticated Page of `page` hashes with a challenge.
    QByteArray readMacMessage(int page, const QByteArray &challenge) const;

    // A faulty key: reports Load First Secret as done but keeps its secret.
    void setKeepsOldSecret(bool keeps) { m_keepsOldSecret = keeps; }
    int copiesRefused() const { return m_copiesRefused; }
    int copiesDone() const { return m_copiesDone; }

protected:
    bool supportsOverdrive() const override { return true; }
    void selected() override;
    void functionByte(uint8_t byte) override;

private:
    uint8_t memoryByte(int address) const;
    void sendStatus(bool accepted);

    QByteArray m_secret;
    QByteArray m_memory;
    QByteArray m_scratchpad;
    int m_targetAddress = 0;
    uint8_t m_endStatus = 0;
    bool m_done = false;
    uint8_t m_command = 0;
    QByteArray m_params;
    bool m_keepsOldSecret = false;
    int m_copiesRefused = 0;
    int m_copiesDone = 0;
};

#endif // SIMULATEDSHA1KEY_H
