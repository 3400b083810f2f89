#ifndef ONEWIREPORT_H
#define ONEWIREPORT_H

#include <cstdint>

#include "ds2490.h"
#include "wiretimings.h"

// The 1-Wire operations on one port index: reset, byte and block exchange,
// speed, search with the adapter's search-access command, and the check
// that a known device is still present. Keeps the port's bus and search
// state. Any failed request or transfer configures the adapter again and
// reports failure. Used only by the thread holding the key reader's bus lock.
class OneWirePort
{
public:
    enum Speed { Normal = 0, Overdrive = 1 };
    enum Level { LevelNormal = 0, LevelStrongPullup = 2 };

    static constexpr int MaxBlock = 192;
    static constexpr int Chunk = 64;

    OneWirePort();
    void attach(Ds2490 *adapter, const WireTimings *timings);

    bool recoverAdapter();
    int setSpeed(int speed);
    int speed() const { return m_speed; }
    int level() const { return m_level; }
    bool programVoltage() const { return m_programVoltage; }

    // Presence after a bus reset.
    bool reset();
    bool byteIo(uint8_t out, uint8_t *in);
    bool writeByte(uint8_t byte);
    uint8_t readByte();
    // Exchanges `length` bytes in place (at most 192), after a reset when
    // `resetFirst` is set.
    bool blockIo(bool resetFirst, uint8_t *data, int length);

    void identity(uint8_t out[8]) const;
    void setIdentity(const uint8_t in[8]);

    bool searchFirst(bool resetFirst, bool alarmOnly);
    bool searchNext(bool resetFirst, bool alarmOnly);
    bool verifyPresent(bool alarmOnly);

    int lastDiscrepancy() const { return m_lastDiscrepancy; }
    bool lastDevice() const { return m_lastDevice; }

private:
    bool failed();
    bool releasePullup();
    void clearSearch();
    void sleepMs(int ms) const;

    Ds2490 *m_adapter = nullptr;
    const WireTimings *m_timings = nullptr;
    int m_level = LevelNormal;
    int m_speed = Normal;
    bool m_programVoltage = false;
    uint8_t m_identity[8] = {};
    int m_lastDiscrepancy = 0;
    int m_lastFamilyDiscrepancy = 0;
    bool m_lastDevice = false;
};

#endif // ONEWIREPORT_H
