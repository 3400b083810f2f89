#ifndef DS2490_H
#define DS2490_H

#include <cstdint>
#include <memory>

#include "usbtransport.h"
#include "wiretimings.h"

// The state part and result bytes of one DS2490 status packet.
struct Ds2490Status
{
    enum Flag : uint8_t { StrongPullupActive = 0x01, ProgramVoltagePresent = 0x04, Idle = 0x20 };

    uint8_t flags = 0;
    uint8_t commandsPending = 0;
    uint8_t bytesWaiting = 0;
    uint8_t results[16] = {};
    int resultCount = 0;

    bool isIdle() const { return (flags & Idle) != 0; }
};

// Access to the one open DS2490 adapter through a transport: vendor
// requests, status packets, bulk pipes, configuration and line sense.
// Used only by the thread holding the key reader's bus lock.
class Ds2490
{
public:
    // Vendor requests.
    enum Request : uint8_t { Control = 0x00, Communication = 0x01, Mode = 0x02 };
    // Communication request values.
    enum : uint16_t {
        SetPullupDuration = 0x0013,
        SetProgramDuration = 0x001B,
        WireReset = 0x084B,
        ByteIo = 0x0053,
        BlockIo = 0x0875,
        SearchAccess = 0x48FD,
    };
    // Control request values.
    enum : uint16_t { ResetAdapter = 0x0000, ResumeExecution = 0x0002, HaltWhenIdle = 0x0003 };
    // Mode request values.
    enum : uint16_t { PulseEnable = 0x0000, WireSpeed = 0x0002 };

    Ds2490(std::unique_ptr<UsbTransport> transport, const WireTimings &timings);

    // The adapter number in a name "DS2490-n" (case ignored, at most three
    // characters after the dash), or -1 for any other name.
    static int numberFromName(const char *name);

    int enumerate();
    bool open(int number);
    void close();
    bool isOpen() const;

    bool control(uint8_t request, uint16_t value, uint16_t index);
    bool readStatus(Ds2490Status *status);
    bool bulkWrite(const uint8_t *data, int *length);
    bool bulkRead(uint8_t *data, int *length);

    // Resets the adapter and sets the pulse durations and enables; the
    // result is that of the line sense that follows.
    bool configure();
    // False when commands are still pending or the bus is shorted.
    bool senseLine(bool *presence, bool *programVoltage);
    bool stopPullup();

private:
    std::unique_ptr<UsbTransport> m_transport;
    const WireTimings &m_timings;
};

#endif // DS2490_H
