#ifndef RPCCALLCODEC_H
#define RPCCALLCODEC_H

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantList>

// One remote call: its name and up to eight arguments.
struct RpcCall
{
    QString name;
    QVariantList args;
};

// The call format the workstations speak. A frame is a 4-byte little-endian
// body length followed by the body, a QDataStream (big-endian, Qt 5.15
// version) holding the call name (QString), an unsigned byte with the number
// of arguments (0 to 8) and the arguments as QVariants. A record travels as
// user type 1024, a null-flag byte, its registered name as a counted
// NUL-terminated string and its fields in its stream order.
//
// Reading trusts nothing: only the types below are read, each with a reader
// that allocates no more than the bytes present, and a body must be used up
// exactly. No state; any thread.
class RpcCallCodec
{
public:
    static const quint32 MaxBodySize = 1024 * 1024;
    static const int MaxArguments = 8;
    static const int UserType = 1024;
    static const int StreamVersion = QDataStream::Qt_5_15;

    // The frame of one call; empty when there are more than eight arguments
    // or an argument has a type that does not travel.
    static QByteArray encode(const QString &name, const QVariantList &args);
    // The body of that frame.
    static QByteArray encodeBody(const QString &name, const QVariantList &args);

    // False when the body is unreadable: bad counts, a type that does not
    // travel, a record cut short, bytes left over.
    static bool decodeBody(const QByteArray &body, RpcCall *call);

    // One argument. The builtin types that travel are bool, the integers,
    // double, QString, QByteArray and QDateTime; user types are the
    // registered records (registerRpcRecordTypes) and "UooRParamsDesc".
    static bool writeVariant(QDataStream &out, const QVariant &value);
    static bool readVariant(QDataStream &in, QVariant *value);

    // A date-time in the stream form of the Qt 5.15 version. A time-zone
    // date-time is refused: its zone name would be looked up on this host.
    static bool readDateTime(QDataStream &in, QDateTime *value);
};

// Gathers the bytes of one connection and cuts them into frame bodies. Holds
// at most one unfinished frame: its length is read only once all four bytes
// are there and a length above MaxBodySize is refused before any body byte
// is kept.
class RpcFrameReader
{
public:
    enum Result { NeedMore, Body, Oversized };

    void append(const QByteArray &bytes);
    Result next(QByteArray *body);
    int buffered() const { return m_buffer.size() - m_pos; }
    // Bytes still wanted to complete the frame begun (4 while none is).
    qint64 wanted() const;

private:
    QByteArray m_buffer;
    int m_pos = 0;
};

#endif // RPCCALLCODEC_H
