/*
 * Finds and drives DS2490 adapters through libusb-1.0. enumerate() keeps a referenced list of the
 * matching devices, and open() takes one by its index in that list, claims interface 0 and reads
 * the three pipe addresses. The transfer methods then use the one open handle, and each returns
 * false while no handle is open. The libusb context is created on the first enumeration and lives
 * until destruction.
 */
#include "libusbtransport.h"

#include <libusb.h>

namespace {

constexpr uint16_t VendorId = 0x04FA;
constexpr uint16_t ProductId = 0x2490;
constexpr int MaxAdapters = 49;
constexpr int Interface = 0;

// Time limits in milliseconds. The adapter answers requests at once and
// sends a status packet at every poll; the bulk pipes carry at most one
// 64-byte chunk at a time.
constexpr unsigned int ControlTimeout = 500;
constexpr unsigned int StatusTimeout = 200;
constexpr unsigned int BulkTimeout = 500;

constexpr int StatusPacketMax = 32;

} // namespace

LibusbTransport::LibusbTransport() = default;

// The handle and the device references belong to the context, so both are released before
// libusb_exit.
LibusbTransport::~LibusbTransport()
{
    close();
    releaseDevices();
    if (m_context)
        libusb_exit(m_context);
}

// A failed libusb_init is remembered, so later calls return false at once and do not try again.
bool LibusbTransport::ensureContext()
{
    if (m_context)
        return true;
    if (m_contextFailed)
        return false;
    if (libusb_init(&m_context) != LIBUSB_SUCCESS) {
        m_context = nullptr;
        m_contextFailed = true;
        return false;
    }
    return true;
}

void LibusbTransport::releaseDevices()
{
    for (libusb_device *device : m_devices)
        libusb_unref_device(device);
    m_devices.clear();
}

int LibusbTransport::enumerate()
{
    if (!ensureContext())
        return 0;
    // References from an earlier enumeration are dropped first, so the numbers given to open()
    // index the newest list.
    releaseDevices();
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    if (count < 0)
        return 0;
    // Scanning stops once MaxAdapters devices match. A device whose descriptor cannot be read is
    // skipped.
    for (ssize_t i = 0; i < count && int(m_devices.size()) < MaxAdapters; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS)
            continue;
        // Each matching device gets its own reference, which keeps it alive after
        // libusb_free_device_list (called with 1) unreferences the list's entries.
        if (descriptor.idVendor == VendorId && descriptor.idProduct == ProductId)
            m_devices.push_back(libusb_ref_device(list[i]));
    }
    libusb_free_device_list(list, 1);
    return int(m_devices.size());
}

bool LibusbTransport::findEndpoints()
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) != LIBUSB_SUCCESS)
        return false;
    bool found = false;
    // The pipes are taken by position in the descriptor. found is true only when endpoints 0 and 2
    // are inbound and endpoint 1 is outbound.
    if (config->bNumInterfaces > Interface && config->interface[Interface].num_altsetting > 0) {
        const libusb_interface_descriptor &setting = config->interface[Interface].altsetting[0];
        if (setting.bNumEndpoints >= 3) {
            m_statusEndpoint = setting.endpoint[0].bEndpointAddress;
            m_bulkOutEndpoint = setting.endpoint[1].bEndpointAddress;
            m_bulkInEndpoint = setting.endpoint[2].bEndpointAddress;
            found = (m_statusEndpoint & LIBUSB_ENDPOINT_IN) && !(m_bulkOutEndpoint & LIBUSB_ENDPOINT_IN)
                && (m_bulkInEndpoint & LIBUSB_ENDPOINT_IN);
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

bool LibusbTransport::open(int number)
{
    // Refuses while a handle is open, which keeps one adapter open at a time. number indexes the
    // last enumerate() result.
    if (m_handle || number < 0 || number >= int(m_devices.size()))
        return false;
    if (libusb_open(m_devices[size_t(number)], &m_handle) != LIBUSB_SUCCESS) {
        m_handle = nullptr;
        return false;
    }
    // Detach the kernel's driver while we hold the interface; libusb gives
    // it back on release. Platforms without kernel drivers say "not supported".
    const int detach = libusb_set_auto_detach_kernel_driver(m_handle, 1);
    if ((detach != LIBUSB_SUCCESS && detach != LIBUSB_ERROR_NOT_SUPPORTED)
        || libusb_claim_interface(m_handle, Interface) != LIBUSB_SUCCESS) {
        libusb_close(m_handle);
        m_handle = nullptr;
        return false;
    }
    // Each failure path undoes the steps that succeeded before it, so m_handle ends null.
    if (libusb_set_interface_alt_setting(m_handle, Interface, 0) != LIBUSB_SUCCESS || !findEndpoints()) {
        libusb_release_interface(m_handle, Interface);
        libusb_close(m_handle);
        m_handle = nullptr;
        return false;
    }
    return true;
}

void LibusbTransport::close()
{
    if (!m_handle)
        return;
    libusb_release_interface(m_handle, Interface);
    libusb_close(m_handle);
    m_handle = nullptr;
}

bool LibusbTransport::isOpen() const
{
    return m_handle != nullptr;
}

bool LibusbTransport::controlRequest(uint8_t request, uint16_t value, uint16_t index)
{
    if (!m_handle)
        return false;
    const uint8_t type = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_OUT;
    // libusb returns the byte count (0 here, with no data stage) or a negative error, so any
    // non-negative result is success.
    return libusb_control_transfer(m_handle, type, request, value, index, nullptr, 0, ControlTimeout) >= 0;
}

bool LibusbTransport::readStatus(uint8_t *packet, int *length)
{
    if (!m_handle)
        return false;
    int transferred = 0;
    // packet must have room for StatusPacketMax bytes.
    const int rc = libusb_interrupt_transfer(m_handle, m_statusEndpoint, packet, StatusPacketMax, &transferred,
                                             StatusTimeout);
    *length = transferred;
    // length is set even when the transfer fails, so a timeout can still report the bytes that
    // arrived.
    return rc == LIBUSB_SUCCESS;
}

bool LibusbTransport::bulkWrite(const uint8_t *data, int *length)
{
    if (!m_handle)
        return false;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; it does not
    // write to an outgoing one.
    const int rc = libusb_bulk_transfer(m_handle, m_bulkOutEndpoint, const_cast<uint8_t *>(data), *length,
                                        &transferred, BulkTimeout);
    *length = transferred;
    return rc == LIBUSB_SUCCESS;
}

bool LibusbTransport::bulkRead(uint8_t *data, int *length)
{
    if (!m_handle)
        return false;
    int transferred = 0;
    // On entry length is the size asked for; on exit it is the count received, also on failure.
    const int rc = libusb_bulk_transfer(m_handle, m_bulkInEndpoint, data, *length, &transferred, BulkTimeout);
    *length = transferred;
    return rc == LIBUSB_SUCCESS;
}
