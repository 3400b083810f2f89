#ifndef LIBUSBTRANSPORT_H
#define LIBUSBTRANSPORT_H

#include <vector>

#include "usbtransport.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// The DS2490 adapters (vendor 0x04FA, product 0x2490) through libusb-1.0.
// The kernel's ds2490 driver is detached while an adapter is open. The
// pipes are found by their index in interface 0, alternate setting 0:
// 0 status (interrupt in), 1 bulk out, 2 bulk in. Every transfer has a time
// limit; a timed-out transfer has failed.
class LibusbTransport : public UsbTransport
{
public:
    LibusbTransport();
    ~LibusbTransport() override;

    LibusbTransport(const LibusbTransport &) = delete;
    LibusbTransport &operator=(const LibusbTransport &) = delete;

    int enumerate() override;
    bool open(int number) override;
    void close() override;
    bool isOpen() const override;

    bool controlRequest(uint8_t request, uint16_t value, uint16_t index) override;
    bool readStatus(uint8_t *packet, int *length) override;
    bool bulkWrite(const uint8_t *data, int *length) override;
    bool bulkRead(uint8_t *data, int *length) override;

private:
    bool ensureContext();
    void releaseDevices();
    bool findEndpoints();

    libusb_context *m_context = nullptr;
    bool m_contextFailed = false;
    std::vector<libusb_device *> m_devices;
    libusb_device_handle *m_handle = nullptr;
    unsigned char m_statusEndpoint = 0;
    unsigned char m_bulkOutEndpoint = 0;
    unsigned char m_bulkInEndpoint = 0;
};

#endif // LIBUSBTRANSPORT_H
