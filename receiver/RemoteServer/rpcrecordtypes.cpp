/*
 * Registers the record types that travel in remote calls with Qt's meta-type system, together with
 * their stream operators, so they can be carried in QVariants and streamed. Plain records use
 * their own operator<< and operator>>. Each list type gets RpcLists::write and RpcLists::read as
 * its stream operators, through the type-erased adapters below.
 */
#include "rpcrecordtypes.h"

#include <QList>
#include <QMetaType>

#include "accountinfo.h"
#include "kelrpcclient.h"
#include "kelrpccredentials.h"
#include "rpclists.h"
#include "uoodescriptor.h"
#include "uoorparamsdesc.h"

namespace {

// Casts the type-erased pointer back to the list type that registerList was instantiated for.
template <typename T>
void saveList(QDataStream &out, const void *value)
{
    RpcLists::write(out, *static_cast<const QList<T> *>(value));
}

template <typename T>
void loadList(QDataStream &in, void *value)
{
    RpcLists::read(in, *static_cast<QList<T> *>(value));
}

template <typename T>
void registerList(const char *name)
{
    // The returned id is the one the list's stream operators are attached to.
    const int id = qRegisterMetaType<QList<T>>(name);
    QMetaType::registerStreamOperators(id, &saveList<T>, &loadList<T>);
}

} // namespace

void registerRpcRecordTypes()
{
    qRegisterMetaType<UooDescriptor>("UooDescriptor");
    qRegisterMetaTypeStreamOperators<UooDescriptor>("UooDescriptor");
    registerList<UooDescriptor>("QList<UooDescriptor>");
    qRegisterMetaType<UooRParamsDesc>("UooRParamsDesc");
    qRegisterMetaTypeStreamOperators<UooRParamsDesc>("UooRParamsDesc");
    qRegisterMetaType<KelRpcClient>("KelRpcClient");
    qRegisterMetaTypeStreamOperators<KelRpcClient>("KelRpcClient");
    registerList<KelRpcClient>("QList<KelRpcClient>");
    qRegisterMetaType<KelRpcCredentials>("KelRpcCredentials");
    qRegisterMetaTypeStreamOperators<KelRpcCredentials>("KelRpcCredentials");
    qRegisterMetaType<AccountInfo>("AccountInfo");
    qRegisterMetaTypeStreamOperators<AccountInfo>("AccountInfo");
    // Qt names the type "QList<uchar>" itself; "QList<quint8>" is another name for it.
    registerList<quint8>("QList<uchar>");
    // This second name is registered after the stream operators and names the same type, so it
    // shares them.
    qRegisterMetaType<QList<quint8>>("QList<quint8>");
}
