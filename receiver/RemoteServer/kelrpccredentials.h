#ifndef KELRPCCREDENTIALS_H
#define KELRPCCREDENTIALS_H

#include <QDataStream>
#include <QMetaType>
#include <QString>

// What a "LOGIN" call carries; the stream order is wire format.
struct KelRpcCredentials
{
    QString login;
    QString password;
};

inline QDataStream &operator<<(QDataStream &out, const KelRpcCredentials &c)
{
    return out << c.login << c.password;
}

inline QDataStream &operator>>(QDataStream &in, KelRpcCredentials &c)
{
    return in >> c.login >> c.password;
}

Q_DECLARE_METATYPE(KelRpcCredentials)

#endif // KELRPCCREDENTIALS_H
