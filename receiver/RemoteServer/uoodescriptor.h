#ifndef UOODESCRIPTOR_H
#define UOODESCRIPTOR_H

#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QString>

// One device as the remote workstations see it. The stream order is wire
// format shared with the workstation programs.
struct UooDescriptor
{
    QString objectName;
    QString deviceName;
    qint32 card = 0;
    qint32 code = 0;
    qint32 version = 0;
    qint32 status = 0;
    qint32 ipAddress = 0;
    qint32 port = 0;
    qint16 uniqueNum = 0;
    qint8 enabled = 0;
    qint8 source = 0;
};

inline QDataStream &operator<<(QDataStream &out, const UooDescriptor &d)
{
    out << d.card << d.code << d.deviceName << d.ipAddress << d.port << d.objectName
        << d.status << d.version << d.uniqueNum << d.enabled << d.source;
    return out;
}

inline QDataStream &operator>>(QDataStream &in, UooDescriptor &d)
{
    in >> d.card >> d.code >> d.deviceName >> d.ipAddress >> d.port >> d.objectName
       >> d.status >> d.version >> d.uniqueNum >> d.enabled >> d.source;
    return in;
}

Q_DECLARE_METATYPE(UooDescriptor)

#endif // UOODESCRIPTOR_H
