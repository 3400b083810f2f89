#ifndef GUARDRECORDS_H
#define GUARDRECORDS_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// The small records the guard controller caches from the resource database.

// One SMS recipient of an object (table sms).
struct SmsRecipient
{
    QString fio;
    QString number;
    quint32 flags = 0;      // bit 0 arming/disarming, 1 alarms, 2 fire, 3 panic
};

// One guarded object (table objects) with its SMS recipients.
struct ObjRec
{
    quint32 card = 0;
    QString name;
    int objtype = 0;        // 1 guarded by a security panel, 0 by devices
    QList<SmsRecipient> smsRecipients;
};

// One key of table keys.
struct KeyRec
{
    int id = 0;
    quint32 card = 0;       // 65536 for the keys of the response group and staff
    int uid = 0;
    int groupid = 0;        // 0 subscriber, 10 response group, 20 technical staff
    quint64 serial = 0;     // 48 bits used
    QByteArray map;         // 100 places, 'E' where the key is valid
};

#endif // GUARDRECORDS_H
