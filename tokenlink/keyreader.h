#ifndef KEYREADER_H
#define KEYREADER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ds2490.h"
#include "onewireport.h"
#include "tokenlink.h"
#include "usbtransport.h"
#include "wiretimings.h"

// The key reader's process-wide state behind the exported functions: the
// run flag, the one adapter, the per-port 1-Wire state and the threads of
// the non-blocking reads.
//
// Threads: any thread may call any method. stop() only clears the run flag.
// Every other touch of the adapter or the port state happens under one bus
// lock, taken per search pass (so a stop or a close is served between
// passes) and for the device steps of a key set-up.
class KeyReader
{
public:
    enum Result { Success = 0, SetupFailed = 2, Stopped = 3, BadArgument = 4, SeveralKeys = 5 };

    static constexpr int MaxPort = 10;
    static constexpr int PortTableSize = 16;
    static constexpr int SetupRecordSize = 40;
    static constexpr unsigned int FirstAppMessage = 0x8000;

    explicit KeyReader(std::unique_ptr<UsbTransport> transport, const WireTimings &timings = WireTimings());
    ~KeyReader();

    KeyReader(const KeyReader &) = delete;
    KeyReader &operator=(const KeyReader &) = delete;

    static bool isAcceptedFamily(uint8_t family);

    int enumerate();
    int open(unsigned int number);
    int close(int port);
    int readBlocking(int port, uint8_t *rom);
    int readNonBlocking(int port, void *window, unsigned int message, uint8_t *serial);
    int stop();
    int setupShaKey(int port, uint8_t *record);

    void setReceiver(TokenLinkReceiver receiver);
    bool isRunning() const { return m_run.load(); }

private:
    struct Worker
    {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    static bool validPort(int port);
    int readKey(int port, uint8_t *rom);
    // Search passes until one finds keys or the run flag is cleared.
    int waitForKey(int port, uint8_t identity[8]);
    // One search pass over the bus; the number of accepted keys found.
    int searchPass(OneWirePort &port, uint8_t identity[8]);
    int setupFoundKey(OneWirePort &port, const uint8_t identity[8], uint8_t *record);
    // Sleeps, ending early when the run flag is cleared.
    void idlePause();
    void reapWorkers(bool all);

    const WireTimings m_timings;
    std::atomic<bool> m_run{false};
    std::atomic<TokenLinkReceiver> m_receiver{nullptr};
    std::mutex m_busLock;
    Ds2490 m_adapter;
    OneWirePort m_ports[PortTableSize];
    std::mutex m_workersLock;
    std::list<Worker> m_workers;
};

#endif // KEYREADER_H
