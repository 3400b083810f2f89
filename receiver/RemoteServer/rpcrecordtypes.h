#ifndef RPCRECORDTYPES_H
#define RPCRECORDTYPES_H

// Registers the records that travel in remote calls under their wire names
// ("UooDescriptor", "QList<UooDescriptor>", "UooRParamsDesc", "KelRpcClient",
// "QList<KelRpcClient>", "KelRpcCredentials", "AccountInfo", "QList<uchar>"
// also known as "QList<quint8>") with their stream operators. The lists get
// readers that never reserve room for a count sent by a peer. Idempotent;
// call it in the GUI thread before the first call travels.
void registerRpcRecordTypes();

#endif // RPCRECORDTYPES_H
