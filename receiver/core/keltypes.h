#ifndef KELTYPES_H
#define KELTYPES_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstring>

// The plain records that cross component and thread boundaries. All are
// value types, zero when fresh, copied by value through queued signals.

// 48 raw payload bytes of one device message.
struct UooMsgData
{
    enum { Size = 48 };
    quint8 bytes[Size];

    UooMsgData() { std::memset(bytes, 0, sizeof(bytes)); }
    quint8 &operator[](int i) { return bytes[i]; }
    quint8 operator[](int i) const { return bytes[i]; }
};

// One device message in either direction.
struct UooMsgStruct
{
    quint8 kind = 0;        // on receipt: 0 direct, 1 behind a group device, 2 the group device
    quint8 type = 0;
    quint8 subType = 0;     // meaningful only when type is 0x1f
    UooMsgData data;
    quint8 dataLength = 0;  // at most 48
    quint8 exchangeId[4] = {0, 0, 0, 0}; // byte 0 first, as on the wire
    quint16 receiverCounter = 0;
    quint16 deviceCounter = 0;
    quint32 code = 0;       // device code; the group device's code for its traffic
    quint8 subAddress = 0;  // 0 the group device itself / direct device, 1..31 a member
    quint8 newExchangeId = 0;
    quint32 ipv4 = 0;       // first octet in the most significant byte
    quint16 port = 0;
};

// One event for the central monitoring station.
struct PcnMessageStruct
{
    quint32 account = 0;
    quint8 line = 0;
    quint8 receiver = 0;
    quint8 qualifier = 0;   // 1 new event, any other value a restore
    quint16 eventCode = 0;  // ContactID event code 0..999
    quint8 group = 0;
    quint16 zone = 0;
};

// One journal record.
struct KelLogMessage
{
    qint32 id = 0;          // row id given by the journal database
    quint32 card = 0;       // object number
    quint8 uoo = 0;         // device place
    quint32 time = 0;       // Unix seconds at creation
    quint16 message = 0;    // message code
    QByteArray mesdata;
    QString remark;
};

// The persisted state of one device.
struct KelUooState
{
    bool enabled = false;
    quint32 flags = 0;
    quint16 uniqueNumber = 0;
    quint32 code = 0;
    qint32 version = 0;     // three version bytes, lowest first
};

// Device-port traffic; inside the UDP worker the counts of the current
// window, in the record sent out the per-second averages. kernelDrops is
// the total of datagrams the kernel dropped on the port since the server
// started: a total, so that a single loss shows.
struct NetworkStats
{
    qint32 rxPackets = 0;
    qint32 rxBytes = 0;
    qint32 txPackets = 0;
    qint32 txBytes = 0;
    qint32 kernelDrops = 0;
};

// Counts over the device table, computed by the periodic worker.
struct GuardLayerStatistics
{
    int reserved = 0;
    int enabledCount = 0;
    int averageLevel = 0;
    int armedCount = 0;
    int disarmedCount = 0;
    int alarmCount = 0;
    int disconnectedCount = 0;
    int powerProblemCount = 0;
    int batteryProblemCount = 0;
    int directCount = 0;
    int groupCount = 0;
    QStringList networks;
    QStringList freeCodes;
};

// A set of object numbers; an object is in the set when it has an entry.
typedef QHash<quint32, bool> ObjStateMap;

Q_DECLARE_METATYPE(UooMsgData)
Q_DECLARE_METATYPE(UooMsgStruct)
Q_DECLARE_METATYPE(PcnMessageStruct)
Q_DECLARE_METATYPE(KelLogMessage)
Q_DECLARE_METATYPE(KelUooState)
Q_DECLARE_METATYPE(NetworkStats)
Q_DECLARE_METATYPE(GuardLayerStatistics)

#endif // KELTYPES_H
