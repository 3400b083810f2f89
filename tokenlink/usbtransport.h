#ifndef USBTRANSPORT_H
#define USBTRANSPORT_H

#include <cstdint>

// The few USB operations the DS2490 layer needs. One adapter is open at a
// time. Every call returns within a finite time: a transfer that times out
// counts as failed. Called only from the thread that holds the key reader's
// bus lock.
class UsbTransport
{
public:
    virtual ~UsbTransport() = default;

    // Lists the adapters present and returns their number (0 on failure).
    virtual int enumerate() = 0;
    // Opens adapter `number` of the last enumeration.
    virtual bool open(int number) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Vendor request, host to device, no data stage.
    virtual bool controlRequest(uint8_t request, uint16_t value, uint16_t index) = 0;
    // Reads one status packet (at most 32 bytes) from the interrupt pipe;
    // `length` receives the packet's length.
    virtual bool readStatus(uint8_t *packet, int *length) = 0;
    // Bulk pipes; `length` holds the count wanted and receives the count
    // transferred.
    virtual bool bulkWrite(const uint8_t *data, int *length) = 0;
    virtual bool bulkRead(uint8_t *data, int *length) = 0;
};

#endif // USBTRANSPORT_H
