// The key reader's 1-Wire layer fed with arbitrary adapter answers: status
// packets, bulk-in data and request results all come from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ds1961key.h"
#include "ds2490.h"
#include "onewireport.h"

namespace {

// Every answer the adapter layer receives is taken from the fuzz input in order; once the input
// runs out every call fails.
class ScriptedTransport : public UsbTransport
{
public:
    ScriptedTransport(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    int enumerate() override { return 1; }
    bool open(int) override { return m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }

    // Uses one input byte; the request succeeds only when its high bit is clear.
    bool controlRequest(uint8_t, uint16_t, uint16_t) override
    {
        uint8_t b;
        return take(&b) && (b & 0x80) == 0;
    }
    // One byte sets the packet length to n % 33, so 0–32 bytes, which are then copied from the
    // input.
    bool readStatus(uint8_t *packet, int *length) override
    {
        uint8_t n;
        if (!take(&n))
            return false;
        *length = n % 33;
        return takeBytes(packet, *length);
    }
    // An odd byte shortens the written length to b % (length + 1): length 8 with b = 0x0B gives 11
    // % 9 = 2. An even byte leaves it whole.
    bool bulkWrite(const uint8_t *, int *length) override
    {
        uint8_t b;
        if (!take(&b))
            return false;
        if (b & 0x01)
            *length = b % (*length + 1);
        return true;
    }
    // The read length is n % (length + 1), never above what was asked, and those bytes come from
    // the input.
    bool bulkRead(uint8_t *data, int *length) override
    {
        uint8_t n;
        if (!take(&n))
            return false;
        *length = n % (*length + 1);
        return takeBytes(data, *length);
    }

private:
    bool take(uint8_t *b) { return takeBytes(b, 1); }
    bool takeBytes(uint8_t *out, int count)
    {
        // Rejects a negative count or one past the remaining input; m_pos never exceeds m_size, so
        // m_size − m_pos cannot wrap.
        if (count < 0 || size_t(count) > m_size - m_pos)
            return false;
        std::memcpy(out, m_data + m_pos, size_t(count));
        m_pos += size_t(count);
        return true;
    }

    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_open = false;
};

// All waits and limits are zero, so a run never sleeps on adapter timing.
WireTimings noWaits()
{
    WireTimings t;
    t.resetSettle = 0;
    t.senseFailPause = 0;
    t.blockLimit = 0;
    t.searchPoll = 0;
    t.searchLimit = 0;
    t.stopPullupLimit = 0;
    t.idlePause = 0;
    t.secretLoadWait = 0;
    t.macComputeWait = 0;
    t.copyWait = 0;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const WireTimings timings = noWaits();
    Ds2490 adapter(std::make_unique<ScriptedTransport>(data, size), timings);
    adapter.open(0);
    OneWirePort port;
    port.attach(&adapter, &timings);
    port.recoverAdapter();
    port.reset();

    int devices = 0;
    bool found = port.searchFirst(true, false);
    // At most 64 devices are enumerated, so an input that keeps reporting devices cannot loop for
    // long.
    while (found && ++devices < 64)
        found = port.searchNext(true, false);
    port.verifyPresent(false);

    // Sends 130 bytes of 0xFF through the block exchange, with a reset first (true).
    uint8_t block[130];
    std::memset(block, 0xFF, sizeof block);
    port.blockIo(true, block, int(sizeof block));

    Ds1961Key key(port, timings);
    uint8_t page[32];
    uint8_t mac[20];
    const uint8_t challenge[3] = {1, 2, 3};
    key.readChallenge(page, mac, 1, challenge);
    // An all-zero secret passed as both data arguments; only the handling of the scripted answers
    // is exercised.
    const uint8_t secret[8] = {};
    key.writeBlock(0, secret, secret, 8);
    return 0;
}
