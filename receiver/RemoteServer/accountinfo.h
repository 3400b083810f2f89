#ifndef ACCOUNTINFO_H
#define ACCOUNTINFO_H

#include <QDataStream>
#include <QMetaType>
#include <QString>

// The descriptive part of a remote account. Registered for the workstation
// programs, which share the name and stream order; no call carries it.
struct AccountInfo
{
    QString fullname;
    qint32 writesleft = 0;
    quint32 lastwrite = 0;
};

inline QDataStream &operator<<(QDataStream &out, const AccountInfo &a)
{
    return out << a.fullname << a.writesleft << a.lastwrite;
}

inline QDataStream &operator>>(QDataStream &in, AccountInfo &a)
{
    return in >> a.fullname >> a.writesleft >> a.lastwrite;
}

Q_DECLARE_METATYPE(AccountInfo)

#endif // ACCOUNTINFO_H
