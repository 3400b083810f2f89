#ifndef FAKEDEVICEREGISTRY_H
#define FAKEDEVICEREGISTRY_H

#include <QHash>
#include <QMutex>
#include <QStringList>

#include "core/uoodataprovider.h"

// One device as the fake registry keeps it.
struct FakeDevice
{
    bool enabled = true;
    quint32 exchangeId = 0;          // bytes 0..3 of the identifier, byte 0 lowest
    quint32 previousExchangeId = 0;
    bool allowed = true;
};

// A small device registry for codec and server tests: devices by code with
// their enabled flag and two exchange identifiers, judged the way the guard
// layer judges them, and the protocol texts it was handed. Thread-safe.
class FakeDeviceRegistry : public UooDataProvider
{
public:
    void addDevice(quint32 code, const FakeDevice &device = FakeDevice());
    void removeDevice(quint32 code);
    void clear();

    QStringList texts() const;
    int checkCalls() const;

    // The identifier in a record as the registry compares it.
    static quint32 exchangeIdOf(const UooMsgStruct &message);

    UOO_Checkable *findUoo(quint32) override { return nullptr; }
    UOO_Checkable *findUooCheckable(quint32) override { return nullptr; }
    UOO_Checkable *findUooOnKo(quint32, quint32) override { return nullptr; }
    UOO_Checkable *findUooByPlace(quint32, quint32) override { return nullptr; }
    void sendProtoMessage(QString text) override;
    UooCheckResult checkMessage(quint32 code, const UooMsgStruct &message,
                                bool checkExchangeId) override;

private:
    mutable QMutex m_mutex;
    QHash<quint32, FakeDevice> m_devices;
    QStringList m_texts;
    int m_checkCalls = 0;
};

#endif // FAKEDEVICEREGISTRY_H
