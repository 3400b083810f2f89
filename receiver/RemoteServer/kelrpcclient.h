#ifndef KELRPCCLIENT_H
#define KELRPCCLIENT_H

#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QString>

// Permission codes of the remote-administration accounts.
enum RpcPermission : quint8 {
    PermClients = 3,
    PermFirmware = 4,
    PermRemoteFirmware = 5,
    PermUoo = 6,
    PermAll = 127,
};

// One remote account, or the record of one connected client. The stream
// order is wire format shared with the workstation programs; `loggedIn`
// never travels.
struct KelRpcClient
{
    bool loggedIn = false;
    QList<quint8> permissions;
    QString login;
    QString fullname;
    qint32 writesleft = 0;
    quint32 lastwrite = 0;
};

QDataStream &operator<<(QDataStream &out, const KelRpcClient &client);
QDataStream &operator>>(QDataStream &in, KelRpcClient &client);

// The permission-code list on its own: a 32-bit count, one byte per code.
QDataStream &writePermissionCodes(QDataStream &out, const QList<quint8> &codes);
QDataStream &readPermissionCodes(QDataStream &in, QList<quint8> &codes);

Q_DECLARE_METATYPE(KelRpcClient)

#endif // KELRPCCLIENT_H
