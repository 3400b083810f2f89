#ifndef DS2490SIMULATOR_H
#define DS2490SIMULATOR_H

#include <QByteArray>
#include <QVector>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "simulatedonewiredevice.h"
#include "usbtransport.h"

// A DS2490 USB 1-Wire adapter with its bus, behind the key reader's
// transport interface: it answers the vendor requests (control, mode,
// communication: reset, byte, block and search access), sends status
// packets and moves bytes through its bulk FIFOs, and can be made to fail.
//
// Threads: the key reader calls the transport methods on its thread; a test
// adds devices, switches faults and reads the log from its own. All state
// is behind one lock; a hanging transfer waits outside it.
class Ds2490Simulator : public UsbTransport
{
public:
    enum Fault {
        NoPresence = 0x01,   // resets see no presence pulse
        ShortedBus = 0x02,   // resets report a short
        Busy = 0x04,         // the adapter never becomes idle
        Garbage = 0x08,      // status packets and bulk data are random
        ShortPackets = 0x10, // status packets lack their state part, bulk reads come short
        Hanging = 0x20,      // every transfer waits for its time limit and fails
    };

    struct Transfer
    {
        enum Kind { Control, Status, BulkOut, BulkIn };
        Kind kind;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        int length; // bytes asked for (bulk)
        bool ok;
        QByteArray data; // bytes written (bulk out)
    };

    Ds2490Simulator();
    ~Ds2490Simulator() override;

    // Devices on the bus (owned by the simulator; the pointer stays valid
    // until removed).
    SimulatedOneWireDevice *addDevice(std::unique_ptr<SimulatedOneWireDevice> device);
    SimulatedOneWireDevice *addKey(uint8_t family, quint64 serial);
    void removeDevice(SimulatedOneWireDevice *device);
    void clearDevices();

    void setAdapterCount(int count);
    void setFault(Fault fault, bool on);
    void failNextTransfers(int count);
    // After `transfers` more transfers the adapter is unplugged.
    void vanishAfter(int transfers);
    void setHangTime(int ms);

    QVector<Transfer> transfers() const;
    int transferCount() const;
    void clearLog();
    int openedNumber() const;
    bool overdrive() const;

    // UsbTransport
    int enumerate() override;
    bool open(int number) override;
    void close() override;
    bool isOpen() const override;
    bool controlRequest(uint8_t request, uint16_t value, uint16_t index) override;
    bool readStatus(uint8_t *packet, int *length) override;
    bool bulkWrite(const uint8_t *data, int *length) override;
    bool bulkRead(uint8_t *data, int *length) override;

private:
    // Logs the transfer and decides whether it fails; true when it may
    // proceed. `hang` is set when the caller must wait and then fail.
    bool admit(const Transfer &transfer, bool *hang);
    void hangThenFail();
    bool command(uint8_t request, uint16_t value, uint16_t index);
    bool busSlot(bool hostBit);
    uint8_t busByte(uint8_t byte);
    bool busReset(bool overdriveReset);
    void searchAccess(bool alarmOnly);
    void runBlock();
    void pushIn(uint8_t byte);

    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<SimulatedOneWireDevice>> m_devices;
    int m_adapters = 1;
    int m_open = -1;
    unsigned m_faults = 0;
    int m_failNext = 0;
    int m_vanishCountdown = -1;
    bool m_vanished = false;
    int m_hangMs = 100;
    bool m_overdrive = false;
    std::deque<uint8_t> m_out;
    std::deque<uint8_t> m_in;
    std::vector<uint8_t> m_results;
    int m_blockRemaining = 0;
    QVector<Transfer> m_log;
    std::mt19937 m_random;
};

#endif // DS2490SIMULATOR_H
