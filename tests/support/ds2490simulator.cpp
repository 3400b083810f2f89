/*
 * Simulates the adapter and the bus behind it for a driver under test. A single mutex guards all
 * state. Each control request, status read and bulk transfer first passes admit(), which logs it
 * and applies injected faults: vanishing, hanging and a number of failures. Admitted control
 * requests go to command(), which moves bytes between m_out (host to bus) and m_in (bus to host)
 * through wired-AND bus slots over the simulated devices. Result bytes queued in m_results are
 * handed out by the next status read. A hanging transfer sleeps after the lock is released, then
 * fails.
 */
#include "ds2490simulator.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Caps both FIFOs: pushIn drops bytes beyond it and bulkWrite accepts no more.
constexpr int FifoSize = 128;
constexpr uint8_t DeviceDetect = 0xA5;
constexpr uint8_t ResultNoPresence = 0x01;
constexpr uint8_t ResultShort = 0x02;

} // namespace

// A fixed seed makes the Garbage fault produce the same bytes on every run.
Ds2490Simulator::Ds2490Simulator()
    : m_random(2490)
{
}

Ds2490Simulator::~Ds2490Simulator() = default;

SimulatedOneWireDevice *Ds2490Simulator::addDevice(std::unique_ptr<SimulatedOneWireDevice> device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_devices.push_back(std::move(device));
    // The adapter notices the arrival by the device's presence pulse.
    if (m_results.size() < 16)
        m_results.push_back(DeviceDetect);
    return m_devices.back().get();
}

SimulatedOneWireDevice *Ds2490Simulator::addKey(uint8_t family, quint64 serial)
{
    return addDevice(std::make_unique<SimulatedOneWireDevice>(SimulatedOneWireDevice::makeIdentity(family, serial)));
}

void Ds2490Simulator::removeDevice(SimulatedOneWireDevice *device)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The pointer handed out by addDevice is dangling after this.
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [device](const std::unique_ptr<SimulatedOneWireDevice> &d) { return d.get() == device; }),
                    m_devices.end());
}

void Ds2490Simulator::clearDevices()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_devices.clear();
}

void Ds2490Simulator::setAdapterCount(int count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_adapters = count;
}

void Ds2490Simulator::setFault(Fault fault, bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (on)
        m_faults |= fault;
    else
        m_faults &= ~unsigned(fault);
}

void Ds2490Simulator::failNextTransfers(int count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_failNext = count;
}

void Ds2490Simulator::vanishAfter(int transfers)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // admit() counts the countdown down on every transfer, and the one reaching zero already
    // fails. Example: vanishAfter(3) lets two pass, then the third fails and enumerate() reports
    // no adapter.
    m_vanishCountdown = transfers;
}

void Ds2490Simulator::setHangTime(int ms)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_hangMs = ms;
}

QVector<Ds2490Simulator::Transfer> Ds2490Simulator::transfers() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log;
}

int Ds2490Simulator::transferCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log.size();
}

void Ds2490Simulator::clearLog()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_log.clear();
}

int Ds2490Simulator::openedNumber() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open;
}

bool Ds2490Simulator::overdrive() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_overdrive;
}

int Ds2490Simulator::enumerate()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vanished ? 0 : m_adapters;
}

bool Ds2490Simulator::open(int number)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Only one adapter can be open at a time; a second open fails until close().
    if (m_vanished || m_open >= 0 || number < 0 || number >= m_adapters)
        return false;
    m_open = number;
    return true;
}

void Ds2490Simulator::close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = -1;
}

bool Ds2490Simulator::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open >= 0;
}

// The caller holds m_lock. The order decides which fault wins: the vanish countdown moves even for
// a closed adapter, and m_failNext is used only by transfers that get past the closed, vanished
// and hanging checks. Every transfer is logged with ok telling whether it went through.
bool Ds2490Simulator::admit(const Transfer &transfer, bool *hang)
{
    *hang = false;
    Transfer logged = transfer;
    logged.ok = false;
    if (m_vanishCountdown > 0 && --m_vanishCountdown == 0)
        m_vanished = true;
    if (m_open < 0 || m_vanished) {
        m_log.append(logged);
        return false;
    }
    if (m_faults & Hanging) {
        *hang = true;
        m_log.append(logged);
        return false;
    }
    if (m_failNext > 0) {
        --m_failNext;
        m_log.append(logged);
        return false;
    }
    logged.ok = true;
    m_log.append(logged);
    return true;
}

// The sleep happens without the lock so other threads can still reconfigure the simulator or close
// it during the hang.
void Ds2490Simulator::hangThenFail()
{
    int ms;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ms = m_hangMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Ds2490Simulator::controlRequest(uint8_t request, uint16_t value, uint16_t index)
{
    bool hang = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // command() runs while this lock is still held.
        if (admit({Transfer::Control, request, value, index, 0, false, {}}, &hang))
            return command(request, value, index);
    }
    if (hang)
        hangThenFail();
    return false;
}

bool Ds2490Simulator::command(uint8_t request, uint16_t value, uint16_t index)
{
    switch (request) {
    case 0x00: // control
        // Resets the FIFOs, the pending results and block, and the speed.
        if (value == 0x0000) { // reset the adapter
            m_out.clear();
            m_in.clear();
            m_results.clear();
            m_blockRemaining = 0;
            m_overdrive = false;
            return true;
        }
        return value == 0x0002 || value == 0x0003;
    case 0x02: // mode
        if (value == 0x0000)
            return index <= 1;
        if (value == 0x0002 && index <= 2) {
            m_overdrive = index == 2;
            return true;
        }
        return false;
    case 0x01: // communication
        switch (value) {
        case 0x0013:
        case 0x001B:
            return true;
        case 0x084B: {
            // Only index 1 or 2 is taken; 2 selects overdrive for the reset and everything after
            // it.
            if (index < 1 || index > 2)
                return false;
            m_overdrive = index == 2;
            const bool presence = busReset(m_overdrive);
            uint8_t result = 0;
            // A result byte is queued only for a short or missing presence; a normal reset queues
            // nothing.
            if (m_faults & ShortedBus)
                result = ResultShort;
            else if (!presence || (m_faults & NoPresence))
                result = ResultNoPresence;
            if (result && m_results.size() < 16)
                m_results.push_back(result);
            return true;
        }
        case 0x0053:
            pushIn(busByte(uint8_t(index)));
            return true;
        case 0x0875:
            // Only one block can run at a time. Bytes not yet in m_out are sent as bulkWrite adds
            // them, and readStatus shows busy until the block finishes.
            if (index == 0 || m_blockRemaining != 0)
                return false;
            m_blockRemaining = index;
            runBlock();
            return true;
        case 0x48FD:
            if ((index & 0xFF00) != 0x0100)
                return false;
            searchAccess((index & 0xFF) == 0xEC);
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

// Wired AND: any device at the current speed can pull the level low, and devices at the other
// speed take no part. With no device, the host's own bit reads back.
bool Ds2490Simulator::busSlot(bool hostBit)
{
    bool level = hostBit;
    for (const auto &device : m_devices) {
        if (device->isOverdrive() != m_overdrive)
            continue;
        const bool driven = device->slot(hostBit);
        level = level && driven;
    }
    return level;
}

// Bits go least significant first. Example: writing 0xFF while one device drives bit 0 low reads
// back 0xFE.
uint8_t Ds2490Simulator::busByte(uint8_t byte)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        if (busSlot((byte >> i) & 1))
            result |= uint8_t(1 << i);
    }
    return result;
}

// Every device gets the reset whatever its speed, and presence is true when any of them answers.
bool Ds2490Simulator::busReset(bool overdriveReset)
{
    bool presence = false;
    for (const auto &device : m_devices) {
        if (device->reset(overdriveReset))
            presence = true;
    }
    return presence;
}

void Ds2490Simulator::pushIn(uint8_t byte)
{
    if (m_in.size() < size_t(FifoSize))
        m_in.push_back(byte);
}

void Ds2490Simulator::runBlock()
{
    while (m_blockRemaining > 0 && !m_out.empty()) {
        const uint8_t byte = m_out.front();
        m_out.pop_front();
        pushIn(busByte(byte));
        --m_blockRemaining;
    }
}

void Ds2490Simulator::searchAccess(bool alarmOnly)
{
    // Fewer than eight pattern bytes make the search do nothing and discard what was written.
    if (m_out.size() < 8) {
        m_out.clear();
        return;
    }
    uint8_t pattern[8];
    for (uint8_t &byte : pattern) {
        byte = m_out.front();
        m_out.pop_front();
    }
    busByte(alarmOnly ? 0xEC : 0xF0);
    uint8_t identity[8] = {};
    uint8_t discrepancies[8] = {};
    bool open = false; // a discrepancy where the 0 branch was taken
    for (int n = 0; n < 64; ++n) {
        const bool bit = busSlot(true);
        const bool complement = busSlot(true);
        bool direction;
        // Both bits high mean no device took part, so nothing is pushed and the host reads an
        // empty FIFO.
        if (bit && complement)
            return; // nobody answered: no identity
        if (!bit && !complement) {
            discrepancies[n / 8] |= uint8_t(1 << (n % 8));
            // On a discrepancy, the pattern bit chooses the branch; choosing 0 leaves a branch
            // still open for a later search.
            direction = (pattern[n / 8] >> (n % 8)) & 1;
            if (!direction)
                open = true;
        } else {
            direction = bit;
        }
        busSlot(direction);
        if (direction)
            identity[n / 8] |= uint8_t(1 << (n % 8));
    }
    for (uint8_t byte : identity)
        pushIn(byte);
    // The discrepancy flags follow unless this was the last device.
    if (open) {
        for (uint8_t byte : discrepancies)
            pushIn(byte);
    }
}

bool Ds2490Simulator::readStatus(uint8_t *packet, int *length)
{
    bool hang = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (admit({Transfer::Status, 0, 0, 0, 32, false, {}}, &hang)) {
            if (m_faults & Garbage) {
                *length = int(m_random() % 33);
                for (int i = 0; i < *length; ++i)
                    packet[i] = uint8_t(m_random());
                return true;
            }
            std::fill(packet, packet + 32, 0);
            const bool busy = (m_faults & Busy) || m_blockRemaining > 0;
            packet[1] = m_overdrive ? 2 : 1;
            // Byte 1 reports the speed, bytes 8 and 11 report busy, and bytes 12 and 13 report the
            // FIFO fill levels. Byte 13 reads 0 under the Busy fault.
            packet[8] = busy ? 0x00 : 0x20;
            packet[11] = busy ? 1 : 0;
            packet[12] = uint8_t(std::min<size_t>(m_out.size(), 255));
            packet[13] = (m_faults & Busy) ? 0 : uint8_t(std::min<size_t>(m_in.size(), 255));
            int count = 16;
            for (uint8_t result : m_results) {
                if (count == 32)
                    break;
                packet[count++] = result;
            }
            // Results are cleared by every status read, also when ShortPackets cuts the reported
            // length to 8 and leaves them outside it.
            m_results.clear();
            *length = (m_faults & ShortPackets) ? 8 : count;
            return true;
        }
    }
    if (hang)
        hangThenFail();
    return false;
}

bool Ds2490Simulator::bulkWrite(const uint8_t *data, int *length)
{
    bool hang = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (admit({Transfer::BulkOut, 0, 0, 0, *length, false,
                   QByteArray(reinterpret_cast<const char *>(data), *length)},
                  &hang)) {
            // *length becomes the number accepted, which is limited by the room left in m_out.
            // After that, a block waiting for bytes continues with them.
            int accepted = 0;
            while (accepted < *length && m_out.size() < size_t(FifoSize))
                m_out.push_back(data[accepted++]);
            *length = accepted;
            runBlock();
            return true;
        }
    }
    *length = 0;
    if (hang)
        hangThenFail();
    return false;
}

bool Ds2490Simulator::bulkRead(uint8_t *data, int *length)
{
    bool hang = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (admit({Transfer::BulkIn, 0, 0, 0, *length, false, {}}, &hang)) {
            // The length ranges from 0 to the requested size.
            if (m_faults & Garbage) {
                *length = int(m_random() % unsigned(*length + 1));
                for (int i = 0; i < *length; ++i)
                    data[i] = uint8_t(m_random());
                return true;
            }
            int wanted = *length;
            // ShortPackets halves the request, so the host gets fewer bytes than it asked for.
            if (m_faults & ShortPackets)
                wanted /= 2;
            int got = 0;
            while (got < wanted && !m_in.empty()) {
                data[got++] = m_in.front();
                m_in.pop_front();
            }
            *length = got;
            // An empty pipe makes the host wait for its time limit.
            return got > 0 || wanted == 0;
        }
    }
    *length = 0;
    if (hang)
        hangThenFail();
    return false;
}
