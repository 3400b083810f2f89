/*
 * Streams KelRpcClient in wire order: first the permission-code list, through the RpcLists
 * helpers, then login, full name, writes left and last write. loggedIn is neither written nor
 * read.
 */
#include "kelrpcclient.h"

#include "rpclists.h"

QDataStream &writePermissionCodes(QDataStream &out, const QList<quint8> &codes)
{
    return RpcLists::write(out, codes);
}

QDataStream &readPermissionCodes(QDataStream &in, QList<quint8> &codes)
{
    return RpcLists::read(in, codes);
}

QDataStream &operator<<(QDataStream &out, const KelRpcClient &client)
{
    writePermissionCodes(out, client.permissions);
    out << client.login << client.fullname << client.writesleft << client.lastwrite;
    return out;
}

QDataStream &operator>>(QDataStream &in, KelRpcClient &client)
{
    readPermissionCodes(in, client.permissions);
    in >> client.login >> client.fullname >> client.writesleft >> client.lastwrite;
    return in;
}
