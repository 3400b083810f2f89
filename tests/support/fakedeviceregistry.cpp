/*
 * Keeps fake devices in a hash keyed by code and judges messages against them in checkMessage,
 * counting each call and collecting the texts passed to sendProtoMessage. Every member that
 * touches this state takes the one mutex, and the find functions always return null.
 */
#include "fakedeviceregistry.h"

#include <QMutexLocker>

// Inserting a code that is already present replaces its entry.
void FakeDeviceRegistry::addDevice(quint32 code, const FakeDevice &device)
{
    QMutexLocker lock(&m_mutex);
    m_devices.insert(code, device);
}

void FakeDeviceRegistry::removeDevice(quint32 code)
{
    QMutexLocker lock(&m_mutex);
    m_devices.remove(code);
}

void FakeDeviceRegistry::clear()
{
    QMutexLocker lock(&m_mutex);
    m_devices.clear();
    m_texts.clear();
    m_checkCalls = 0;
}

QStringList FakeDeviceRegistry::texts() const
{
    QMutexLocker lock(&m_mutex);
    return m_texts;
}

int FakeDeviceRegistry::checkCalls() const
{
    QMutexLocker lock(&m_mutex);
    return m_checkCalls;
}

// Bytes 01 02 03 04 give 0x04030201.
quint32 FakeDeviceRegistry::exchangeIdOf(const UooMsgStruct &message)
{
    return quint32(message.exchangeId[0]) | (quint32(message.exchangeId[1]) << 8)
           | (quint32(message.exchangeId[2]) << 16) | (quint32(message.exchangeId[3]) << 24);
}

void FakeDeviceRegistry::sendProtoMessage(QString text)
{
    QMutexLocker lock(&m_mutex);
    m_texts.append(text);
}

UooCheckResult FakeDeviceRegistry::checkMessage(quint32 code, const UooMsgStruct &message,
                                                bool checkExchangeId)
{
    QMutexLocker lock(&m_mutex);
    // Counted before any check, so unregistered and refused messages count too.
    ++m_checkCalls;
    const auto it = m_devices.constFind(code);
    if (it == m_devices.constEnd())
        return UooCheckResult::Unregistered;
    if (!it->enabled)
        return UooCheckResult::NotServiced;
    // Three message types skip the identifier check; the others pass it when they match either
    // stored identifier.
    if (checkExchangeId && message.type != 0x25 && message.type != 0x2a && message.type != 0x2f) {
        const quint32 id = exchangeIdOf(message);
        if (id != it->exchangeId && id != it->previousExchangeId)
            return UooCheckResult::WrongExchangeId;
    }
    if (!it->allowed)
        return UooCheckResult::Refused;
    return UooCheckResult::Accepted;
}
