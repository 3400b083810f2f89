#ifndef SIMULATEDONEWIREDEVICE_H
#define SIMULATEDONEWIREDEVICE_H

#include <QByteArray>
#include <cstdint>

// One device on a simulated 1-Wire bus, driven slot by slot: the ROM
// functions (read, match, skip, search, overdrive skip) and, after
// selection, byte-wise function commands of a subclass. A plain key
// (DS1990A-like) has no function commands and no overdrive.
// Called only by Ds2490Simulator under its lock.
class SimulatedOneWireDevice
{
public:
    explicit SimulatedOneWireDevice(const QByteArray &identity);
    virtual ~SimulatedOneWireDevice();

    // An identity with its CRC-8: family, 48-bit serial least significant
    // byte first, CRC.
    static QByteArray makeIdentity(uint8_t family, quint64 serial);
    static uint8_t crc8(const QByteArray &bytes);

    QByteArray identity() const { return m_identity; }
    bool isOverdrive() const { return m_overdrive; }

    // A reset pulse at the given speed: true when the device answers with a
    // presence pulse. A reset at normal speed returns it to normal speed.
    bool reset(bool overdriveReset);
    // One time slot in which the host writes hostBit (1 for a read slot);
    // returns the level the device leaves on the bus (false pulls it low).
    bool slot(bool hostBit);

protected:
    virtual bool supportsOverdrive() const { return false; }
    // The device was selected; function commands follow.
    virtual void selected() {}
    // A byte the host sent after selection.
    virtual void functionByte(uint8_t byte);
    // Queues bytes the device sends in the following read slots.
    void send(const QByteArray &bytes);
    void goIdle();

private:
    enum State { Idle, RomCommand, Search, MatchRom, Function };

    void romCommand(uint8_t command);
    void enterFunction();
    bool identityBit(int n) const;

    QByteArray m_identity;
    bool m_overdrive = false;
    State m_state = Idle;
    uint8_t m_rxByte = 0;
    int m_rxBits = 0;
    int m_bit = 0;   // search and match position
    int m_phase = 0; // search: 0 bit, 1 complement, 2 direction
    QByteArray m_tx;
    int m_txBit = 0;
};

#endif // SIMULATEDONEWIREDEVICE_H
