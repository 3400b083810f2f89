/*
 * Runs a DS2490 key reader: it opens one adapter, polls its 1-Wire ports for keys of the accepted
 * families, and provisions DS1961 SHA keys. m_busLock serialises all bus traffic, and waitForKey
 * takes it only for one search pass at a time. m_run is the shared stop flag that waiting loops
 * poll. Non-blocking reads each run on a Worker thread that reports through the receiver callback.
 * These threads are joined later by reapWorkers, and in the destructor before the adapter closes.
 */
#include "keyreader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ds1961key.h"
#include "securerandom.h"

namespace {

// Families that count as keys; devices of any other family are passed over.
constexpr uint8_t AcceptedFamilies[] = {
    0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10, 0x12, 0x14, 0x1A, 0x1C,
    0x1D, 0x1F, 0x20, 0x21, 0x23, 0x24, 0x27, 0x29, 0x2C, 0x2D, 0x37, 0x3A, 0x41, 0x42, 0x43, 0x33,
};

// A reader holds a handful of devices; an adapter that keeps reporting new
// ones is broken and its pass counts nothing.
constexpr int MaxDevicesPerPass = 64;

} // namespace

KeyReader::KeyReader(std::unique_ptr<UsbTransport> transport, const WireTimings &timings)
    : m_timings(timings), m_adapter(std::move(transport), m_timings)
{
    // Every port is bound to the same adapter and timings, and the ports are later selected by
    // index.
    for (OneWirePort &port : m_ports)
        port.attach(&m_adapter, &m_timings);
}

KeyReader::~KeyReader()
{
    // A pending read would use this object after it is gone: stop it first.
    m_run = false;
    // Passing true joins every worker, running or not. Clearing m_run first lets a waiting worker
    // leave idlePause within about 2 ms.
    reapWorkers(true);
    std::lock_guard<std::mutex> lock(m_busLock);
    if (m_adapter.isOpen())
        m_adapter.close();
}

bool KeyReader::isAcceptedFamily(uint8_t family)
{
    // This is a linear scan of the fixed family list above.
    for (uint8_t accepted : AcceptedFamilies) {
        if (accepted == family)
            return true;
    }
    return false;
}

bool KeyReader::validPort(int port)
{
    return port >= 0 && port <= MaxPort;
}

int KeyReader::enumerate()
{
    std::lock_guard<std::mutex> lock(m_busLock);
    return m_adapter.enumerate();
}

int KeyReader::open(unsigned int number)
{
    if (number > unsigned(MaxPort))
        return -1;
    char name[16];
    // The name is formatted and then parsed back, so an accepted index always equals number.
    std::snprintf(name, sizeof name, "%s-%d", "DS2490", int(number));

    std::lock_guard<std::mutex> lock(m_busLock);
    // One adapter at a time: a second open would replace the handle in use.
    if (m_adapter.isOpen())
        return -1;
    const int index = Ds2490::numberFromName(name);
    // The index must also be below the number of adapters currently present.
    if (index < 0 || index >= m_adapter.enumerate())
        return -1;
    if (!m_adapter.open(index))
        return -1;
    OneWirePort &port = m_ports[index];
    // If recovery fails, the adapter is closed again so that a later open can be attempted.
    if (!port.recoverAdapter()) {
        m_adapter.close();
        return -1;
    }
    port.reset();
    return index;
}

int KeyReader::close(int port)
{
    if (!validPort(port))
        return BadArgument;
    std::lock_guard<std::mutex> lock(m_busLock);
    if (m_adapter.isOpen())
        m_adapter.close();
    return Success;
}

int KeyReader::stop()
{
    m_run = false;
    return Success;
}

void KeyReader::setReceiver(TokenLinkReceiver receiver)
{
    m_receiver = receiver;
}

void KeyReader::idlePause()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timings.idlePause);
    // The flag is polled every 2 ms, so stop() cuts the pause short.
    while (m_run.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int KeyReader::searchPass(OneWirePort &port, uint8_t identity[8])
{
    int count = 0;
    int devices = 0;
    bool found = port.searchFirst(true, false);
    while (found) {
        // Once more than 64 devices appear, the pass counts nothing, so the caller waits and
        // searches again.
        if (++devices > MaxDevicesPerPass)
            return 0;
        uint8_t id[8];
        port.identity(id);
        if (isAcceptedFamily(id[0])) {
            ++count;
            // Each accepted device overwrites identity, so with several keys it ends up holding
            // the last one found.
            std::memcpy(identity, id, 8);
        }
        found = port.searchNext(true, false);
    }
    return count;
}

int KeyReader::waitForKey(int port, uint8_t identity[8])
{
    for (;;) {
        // The lock is released between passes, so other bus users can run while this loop waits.
        int count;
        {
            std::lock_guard<std::mutex> lock(m_busLock);
            count = searchPass(m_ports[port], identity);
        }
        if (count > 1)
            return SeveralKeys;
        if (count == 1)
            return Success;
        // The stop flag is checked only after a pass that found no key. A pass that finds a key
        // returns even after stop().
        idlePause();
        if (!m_run.load())
            return Stopped;
    }
}

int KeyReader::readBlocking(int port, uint8_t *rom)
{
    if (!validPort(port) || !rom)
        return BadArgument;
    m_run = true;
    return readKey(port, rom);
}

int KeyReader::readKey(int port, uint8_t *rom)
{
    uint8_t identity[8];
    const int result = waitForKey(port, identity);
    if (result == Success)
        std::memcpy(rom, identity, 8);
    return result;
}

int KeyReader::readNonBlocking(int port, void *window, unsigned int message, uint8_t *serial)
{
    // Messages numbered below FirstAppMessage are rejected.
    if (!validPort(port) || !window || !serial || message < FirstAppMessage)
        return BadArgument;
    m_run = true;
    // Finished threads are joined here, so the list does not grow with every call.
    reapWorkers(false);

    std::lock_guard<std::mutex> lock(m_workersLock);
    m_workers.emplace_back();
    Worker &worker = m_workers.back();
    try {
        // The worker captures a reference to its list element. This is valid because std::list
        // elements do not move, and the element is removed only after done is set.
        worker.thread = std::thread([this, &worker, port, window, message, serial]() {
            // Armed above: a stop issued after this call returned must end
            // the read even before the thread gets to run.
            uint8_t identity[8];
            const int result = readKey(port, identity);
            if (result == Success)
                std::memcpy(serial, identity + 1, 6);
            if (TokenLinkReceiver receiver = m_receiver.load())
                receiver(window, message, 0, result);
            worker.done = true;
        });
    } catch (const std::system_error &) {
        // No thread could be started; as with a failed queueing of a work
        // item, the call still reports 0 and nothing is reported later.
        m_workers.pop_back();
    }
    return Success;
}

void KeyReader::reapWorkers(bool all)
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(m_workersLock);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (all || it->done.load())
                finished.splice(finished.end(), m_workers, it);
            it = next;
        }
    }
    for (Worker &worker : finished) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

int KeyReader::setupShaKey(int port, uint8_t *record)
{
    if (!validPort(port) || !record)
        return BadArgument;
    m_run = true;
    uint8_t identity[8];
    const int found = waitForKey(port, identity);
    if (found != Success)
        return found;

    // The bus lock is held for the whole setup, so no search pass can interleave with the key's
    // steps.
    std::lock_guard<std::mutex> lock(m_busLock);
    OneWirePort &wire = m_ports[port];
    // The key's steps address the identity in the buffer; after the pass it
    // may hold another device's.
    wire.setIdentity(identity);
    const int result = setupFoundKey(wire, identity, record);
    // Leave the bus, and the key, at normal speed whatever happened.
    wire.setSpeed(OneWirePort::Normal);
    wire.reset();
    return result;
}

int KeyReader::setupFoundKey(OneWirePort &port, const uint8_t identity[8], uint8_t *record)
{
    Ds1961Key key(port, m_timings);
    // The record layout is identity at 0..7, secret at 8..15, page at 16, challenge at 17..19 and
    // MAC at 20..39, so the caller's buffer needs 40 bytes.
    std::memcpy(record, identity, 8);

    uint8_t secret[8];
    if (!SecureRandom::fill(secret, sizeof secret) || !key.loadFirstSecret(secret))
        return SetupFailed;
    std::memcpy(record + 8, secret, 8);

    uint8_t pageChoice = 0;
    uint8_t data[Ds1961Key::PageSize];
    if (!SecureRandom::fill(&pageChoice, 1) || !SecureRandom::fill(data, sizeof data))
        return SetupFailed;
    // Masking with 3 selects pages 0 to 3, and a random byte of 0xB6 gives page 2.
    const int page = pageChoice & 0x03;
    // Four 8-byte writes at offsets 0, 8, 16 and 24 fill the whole page. Each one is authenticated
    // with the secret just loaded.
    for (int offset = 0; offset < Ds1961Key::PageSize; offset += 8) {
        if (key.writeBlock(page, secret, data + offset, offset) != 0)
            return SetupFailed;
    }
    record[16] = uint8_t(page);

    uint8_t challenge[3];
    uint8_t mac[20];
    // This MAC is the key's reply to the stored challenge over the freshly written page.
    if (!SecureRandom::fill(challenge, sizeof challenge) || key.readChallenge(nullptr, mac, page, challenge) != 0)
        return SetupFailed;
    std::memcpy(record + 17, challenge, 3);
    std::memcpy(record + 20, mac, 20);
    return Success;
}
