/*
 * Wraps the one open DS2490 USB adapter behind a UsbTransport, which handles opening, vendor
 * control requests, bulk pipes and status packets. readStatus decodes the fixed 16-byte state part
 * and the variable result bytes, and senseLine and stopPullup act on those fields. configure
 * resets the adapter, sets the pulse durations, and then reports the outcome of a line sense.
 */
#include "ds2490.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Adapter state bytes of a status packet; the result bytes follow them.
constexpr int StatusStateLength = 16;
// These are byte offsets inside the state part of a status packet.
constexpr int StatusFlagsByte = 8;
constexpr int CommandsPendingByte = 11;
constexpr int BytesWaitingByte = 13;
// A packet is at most 32 bytes, which leaves room for up to 16 result bytes. That matches
// Ds2490Status::results.
constexpr int StatusPacketMax = 32;

constexpr uint8_t DeviceDetect = 0xA5;
constexpr uint8_t ResultNoPresence = 0x01;
constexpr uint8_t ResultShort = 0x02;

// Adapter numbers run from 0 to 48 at most.
constexpr int MaxAdapters = 49;

} // namespace

Ds2490::Ds2490(std::unique_ptr<UsbTransport> transport, const WireTimings &timings)
    : m_transport(std::move(transport)), m_timings(timings)
{
}

int Ds2490::numberFromName(const char *name)
{
    if (!name)
        return -1;
    char upper[16];
    const size_t length = std::strlen(name);
    // Names run from the 7 characters "DS2490-" up to 3 more digits. The 16-byte buffer is
    // therefore always large enough for the copy, which includes the terminator.
    if (length < 7 || length > 10)
        return -1;
    for (size_t i = 0; i <= length; ++i)
        upper[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
    if (std::strncmp(upper, "DS2490-", 7) != 0)
        return -1;
    const char *digits = upper + 7;
    for (const char *c = digits; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return -1;
    }
    // A bare "DS2490-" has no digits to read and is rejected. For example, "ds2490-12" gives 12.
    if (*digits == '\0')
        return -1;
    return std::atoi(digits);
}

int Ds2490::enumerate()
{
    const int count = m_transport->enumerate();
    // A transport error reads as zero adapters, and a larger count is capped at MaxAdapters.
    if (count < 0)
        return 0;
    return count > MaxAdapters ? MaxAdapters : count;
}

bool Ds2490::open(int number)
{
    return m_transport->open(number);
}

void Ds2490::close()
{
    m_transport->close();
}

bool Ds2490::isOpen() const
{
    return m_transport->isOpen();
}

bool Ds2490::control(uint8_t request, uint16_t value, uint16_t index)
{
    return m_transport->controlRequest(request, value, index);
}

bool Ds2490::readStatus(Ds2490Status *status)
{
    uint8_t packet[StatusPacketMax];
    int length = 0;
    if (!m_transport->readStatus(packet, &length))
        return false;
    // A packet without the whole state part cannot be read.
    if (length < StatusStateLength || length > StatusPacketMax)
        return false;
    status->flags = packet[StatusFlagsByte];
    status->commandsPending = packet[CommandsPendingByte];
    status->bytesWaiting = packet[BytesWaitingByte];
    status->resultCount = length - StatusStateLength;
    std::memcpy(status->results, packet + StatusStateLength, size_t(status->resultCount));
    return true;
}

bool Ds2490::bulkWrite(const uint8_t *data, int *length)
{
    return m_transport->bulkWrite(data, length);
}

bool Ds2490::bulkRead(uint8_t *data, int *length)
{
    return m_transport->bulkRead(data, length);
}

bool Ds2490::configure()
{
    if (!control(Control, ResetAdapter, 0))
        return false;
    // A duration of 0 leaves the strong pullup on until stopPullup ends it.
    if (!control(Communication, SetPullupDuration, 0)) // unlimited
        return false;
    if (!control(Communication, SetProgramDuration, 0x40)) // 512 us
        return false;
    if (!control(Mode, PulseEnable, 1)) // programming pulse only
        return false;
    bool presence = false;
    bool programVoltage = false;
    return senseLine(&presence, &programVoltage);
}

bool Ds2490::senseLine(bool *presence, bool *programVoltage)
{
    Ds2490Status status;
    if (!readStatus(&status))
        return false;
    *programVoltage = (status.flags & Ds2490Status::ProgramVoltagePresent) != 0;
    if (status.commandsPending != 0)
        return false;
    for (int i = 0; i < status.resultCount; ++i) {
        // The device-detect byte 0xA5 is excluded, so its set bits are not taken as error flags.
        // Any other result byte with the short bit makes the sense fail.
        if (status.results[i] != DeviceDetect && (status.results[i] & ResultShort))
            return false;
    }
    *presence = true;
    // Presence is assumed and then cleared by any non-detect result that carries the no-presence
    // bit. With no result bytes at all, presence stays true.
    for (int i = 0; i < status.resultCount; ++i) {
        if (status.results[i] != DeviceDetect && (status.results[i] & ResultNoPresence))
            *presence = false;
    }
    return true;
}

bool Ds2490::stopPullup()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timings.stopPullupLimit);
    // The do-while makes at least one halt and resume attempt, even when stopPullupLimit is 0.
    // Pulses are disabled only once the pullup flag has cleared.
    do {
        if (!control(Control, HaltWhenIdle, 0) || !control(Control, ResumeExecution, 0))
            return false;
        Ds2490Status status;
        if (!readStatus(&status))
            return false;
        if (!(status.flags & Ds2490Status::StrongPullupActive))
            return control(Mode, PulseEnable, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
