/*
 * Turns remote calls into length-prefixed QDataStream frames and back, and cuts a connection's
 * byte stream into frame bodies. Encoding writes the name, an argument count and each argument
 * through writeVariant. Decoding reads them back through readVariant, which accepts only the
 * builtins in isTravellingBuiltin and the records in the UserTypes table. Each of these is read by
 * a per-type function that reports the first stream failure. RpcFrameReader keeps the received
 * bytes and a read offset: append compacts consumed bytes, next hands out whole bodies, and wanted
 * gives what the current frame still lacks.
 */
#include "rpccallcodec.h"

#include <QBuffer>
#include <QList>

#include "accountinfo.h"
#include "core/kelutils.h"
#include "kelrpcclient.h"
#include "kelrpccredentials.h"
#include "rpclists.h"
#include "uoodescriptor.h"
#include "uoorparamsdesc.h"

namespace {

// Type names are short; a longer count is garbage.
const quint32 MaxTypeNameLength = 128;

bool streamOk(const QDataStream &s) { return s.status() == QDataStream::Ok; }

// Reads T with its own stream operator. On a failed status nothing is stored in value.
template <typename T>
bool readRecord(QDataStream &in, QVariant *value)
{
    T record;
    in >> record;
    if (!streamOk(in))
        return false;
    *value = QVariant::fromValue(record);
    return true;
}

// The record's own reader would look up a time-zone name sent by the peer;
// this one reads the same fields with the checked date-time reader.
bool readParamsDesc(QDataStream &in, QVariant *value)
{
    UooRParamsDesc d;
    in >> d.uoo >> d.device >> d.leftToSend >> d.localparams;
    // A refused date-time stops the read at once; the fields after it are not read.
    if (!RpcCallCodec::readDateTime(in, &d.localtime))
        return false;
    in >> d.pversion >> d.state >> d.uooparams;
    if (!RpcCallCodec::readDateTime(in, &d.uootime))
        return false;
    in >> d.writeLeft >> d.flags;
    // A QDataStream keeps its first failure status, so one check after the plain fields covers all
    // of them.
    if (!streamOk(in))
        return false;
    *value = QVariant::fromValue(d);
    return true;
}

// value.value<T>() gives a default-constructed T when the variant holds some other type.
template <typename T>
void writeRecord(QDataStream &out, const QVariant &value)
{
    out << value.value<T>();
}

template <typename T>
bool readList(QDataStream &in, QVariant *value)
{
    QList<T> list;
    RpcLists::read(in, list);
    if (!streamOk(in))
        return false;
    *value = QVariant::fromValue(list);
    return true;
}

template <typename T>
void writeList(QDataStream &out, const QVariant &value)
{
    RpcLists::write(out, value.value<QList<T>>());
}

// One row of the wire table: the name sent after the user-type marker, a function giving the
// metatype id, and the body reader and writer.
struct UserTypeCodec
{
    const char *name;
    // A function rather than a stored id, because metatype ids are only known at run time.
    int (*typeId)();
    bool (*read)(QDataStream &, QVariant *);
    void (*write)(QDataStream &, const QVariant &);
};

template <typename T>
int typeIdOf()
{
    return qMetaTypeId<T>();
}

// The records that travel, under their wire names. The first entry of a type
// gives the name it is written under.
const UserTypeCodec UserTypes[] = {
    {"UooDescriptor", &typeIdOf<UooDescriptor>, &readRecord<UooDescriptor>, &writeRecord<UooDescriptor>},
    {"QList<UooDescriptor>", &typeIdOf<QList<UooDescriptor>>, &readList<UooDescriptor>, &writeList<UooDescriptor>},
    {"UooRParamsDesc", &typeIdOf<UooRParamsDesc>, &readParamsDesc, &writeRecord<UooRParamsDesc>},
    {"KelRpcClient", &typeIdOf<KelRpcClient>, &readRecord<KelRpcClient>, &writeRecord<KelRpcClient>},
    {"QList<KelRpcClient>", &typeIdOf<QList<KelRpcClient>>, &readList<KelRpcClient>, &writeList<KelRpcClient>},
    {"KelRpcCredentials", &typeIdOf<KelRpcCredentials>, &readRecord<KelRpcCredentials>, &writeRecord<KelRpcCredentials>},
    {"AccountInfo", &typeIdOf<AccountInfo>, &readRecord<AccountInfo>, &writeRecord<AccountInfo>},
    {"QList<uchar>", &typeIdOf<QList<quint8>>, &readList<quint8>, &writeList<quint8>},
    {"QList<quint8>", &typeIdOf<QList<quint8>>, &readList<quint8>, &writeList<quint8>},
};

// Exact comparison against the wire names. Both spellings of the byte list resolve here to the
// same functions.
const UserTypeCodec *userTypeByName(const QByteArray &name)
{
    for (const UserTypeCodec &codec : UserTypes) {
        if (name == codec.name)
            return &codec;
    }
    return nullptr;
}

// The first entry with a matching id wins, so a QList<quint8> is written under the name
// "QList<uchar>", while reading accepts either name.
const UserTypeCodec *userTypeById(int id)
{
    for (const UserTypeCodec &codec : UserTypes) {
        if (codec.typeId() == id)
            return &codec;
    }
    return nullptr;
}

// The builtin type ids accepted on the wire. Any other id is refused when reading, and when
// writing unless it belongs to a table record.
bool isTravellingBuiltin(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

template <typename T>
bool readPlain(QDataStream &in, QVariant *value)
{
    T v;
    in >> v;
    if (!streamOk(in))
        return false;
    *value = QVariant::fromValue(v);
    return true;
}

bool readBuiltin(QDataStream &in, int type, QVariant *value)
{
    switch (type) {
    // Bool travels as one byte, and any nonzero byte reads as true.
    case QMetaType::Bool: {
        qint8 v = 0;
        in >> v;
        *value = QVariant(v != 0);
        return streamOk(in);
    }
    // Each integer type is read at its fixed width.
    case QMetaType::Int:
        return readPlain<qint32>(in, value);
    case QMetaType::UInt:
        return readPlain<quint32>(in, value);
    case QMetaType::LongLong:
        return readPlain<qint64>(in, value);
    case QMetaType::ULongLong:
        return readPlain<quint64>(in, value);
    case QMetaType::Double:
        return readPlain<double>(in, value);
    case QMetaType::QString:
        return readPlain<QString>(in, value);
    case QMetaType::QByteArray:
        return readPlain<QByteArray>(in, value);
    // Date-times go through readDateTime, so a time-zone value is refused here too.
    case QMetaType::QDateTime: {
        QDateTime v;
        if (!RpcCallCodec::readDateTime(in, &v))
            return false;
        *value = QVariant(v);
        return true;
    }
    case QMetaType::Short:
        return readPlain<qint16>(in, value);
    case QMetaType::UShort:
        return readPlain<quint16>(in, value);
    // The value is stored as uchar rather than widened, so the variant keeps the char type; the
    // same holds for signed char below.
    case QMetaType::UChar: {
        quint8 v = 0;
        in >> v;
        *value = QVariant::fromValue(uchar(v));
        return streamOk(in);
    }
    case QMetaType::SChar: {
        qint8 v = 0;
        in >> v;
        *value = QVariant::fromValue(static_cast<signed char>(v));
        return streamOk(in);
    }
    default:
        return false;
    }
}

} // namespace

QByteArray RpcCallCodec::encodeBody(const QString &name, const QVariantList &args)
{
    // Too many arguments empties the whole result, the same failure signal as an unsendable
    // argument.
    if (args.size() > MaxArguments)
        return QByteArray();
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(StreamVersion);
    // The count goes out as one unsigned byte, which the limit of eight keeps in range.
    out << name << quint8(args.size());
    for (const QVariant &arg : args) {
        // One argument of a type that does not travel empties the whole body, so no partial call
        // is ever sent.
        if (!writeVariant(out, arg))
            return QByteArray();
    }
    return body;
}

QByteArray RpcCallCodec::encode(const QString &name, const QVariantList &args)
{
    const QByteArray body = encodeBody(name, args);
    // A valid body always holds at least the name and the count, so an empty one can only mean
    // failure.
    if (body.isEmpty())
        return QByteArray();
    // Four zero bytes are reserved and then overwritten with the body length, little-endian, ahead
    // of the big-endian body. A 300-byte body gets the prefix 2C 01 00 00.
    QByteArray frame(4, '\0');
    Kel::writeLe32(reinterpret_cast<uchar *>(frame.data()), quint32(body.size()));
    return frame + body;
}

bool RpcCallCodec::decodeBody(const QByteArray &body, RpcCall *call)
{
    QDataStream in(body);
    in.setVersion(StreamVersion);
    RpcCall result;
    quint8 count = 0;
    in >> result.name >> count;
    // The count is checked before any argument is read, so a garbage byte cannot drive up to 255
    // reads.
    if (!streamOk(in) || count > MaxArguments)
        return false;
    for (int i = 0; i < count; ++i) {
        QVariant value;
        // Any unreadable argument fails the whole call, and call is left untouched.
        if (!readVariant(in, &value))
            return false;
        result.args.append(value);
    }
    // Leftover bytes mean the body does not match the count it declared, so the body is refused.
    if (!streamOk(in) || !in.atEnd())
        return false;
    *call = result;
    return true;
}

bool RpcCallCodec::writeVariant(QDataStream &out, const QVariant &value)
{
    const int type = value.userType();
    if (isTravellingBuiltin(type)) {
        // Builtins go out as their metatype id, a null flag that is always zero, and then the
        // value written by QMetaType::save.
        out << quint32(type) << qint8(0);
        return QMetaType::save(out, type, value.constData());
    }
    const UserTypeCodec *codec = userTypeById(type);
    if (!codec)
        return false;
    // Records carry the fixed marker UserType in place of their run-time id. writeBytes prefixes
    // the name with a length that counts the NUL.
    out << quint32(UserType) << qint8(0);
    out.writeBytes(codec->name, uint(qstrlen(codec->name) + 1));
    codec->write(out, value);
    return streamOk(out);
}

bool RpcCallCodec::readVariant(QDataStream &in, QVariant *value)
{
    quint32 type = 0;
    qint8 isNull = 0;
    in >> type >> isNull;
    if (!streamOk(in))
        return false;
    // Any id other than the marker is taken as a builtin type id, and is read only if it is one of
    // the accepted builtins.
    if (type != quint32(UserType))
        return isTravellingBuiltin(int(type)) && readBuiltin(in, int(type), value);

    quint32 length = 0;
    in >> length;
    // A zero or over-long name length is refused before any buffer is made, so the allocation
    // never exceeds MaxTypeNameLength bytes.
    if (!streamOk(in) || length == 0 || length > MaxTypeNameLength)
        return false;
    QByteArray name(int(length), '\0');
    // The name must arrive whole and end in NUL, as writeVariant sends it; "UooDescriptor" arrives
    // with length 14.
    if (in.readRawData(name.data(), int(length)) != int(length) || !name.endsWith('\0'))
        return false;
    name.chop(1);
    const UserTypeCodec *codec = userTypeByName(name);
    // An unknown name is refused.
    return codec && codec->read(in, value);
}

bool RpcCallCodec::readDateTime(QDataStream &in, QDateTime *value)
{
    qint64 julianDay = 0;
    quint32 msecs = 0;
    qint8 spec = 0;
    in >> julianDay >> msecs >> spec;
    if (!streamOk(in))
        return false;
    const QDate date = QDate::fromJulianDay(julianDay);
    // The all-ones millisecond value gives a null time; any other value is passed to
    // fromMSecsSinceStartOfDay.
    const QTime time = msecs == 0xFFFFFFFFu ? QTime() : QTime::fromMSecsSinceStartOfDay(int(msecs));
    // Local time and UTC need nothing more. An offset date-time is followed by its offset in
    // seconds. Any other spec, a time zone included, is refused.
    switch (spec) {
    case Qt::LocalTime:
    case Qt::UTC:
        *value = QDateTime(date, time, Qt::TimeSpec(spec));
        return true;
    case Qt::OffsetFromUTC: {
        qint32 offset = 0;
        in >> offset;
        if (!streamOk(in))
            return false;
        *value = QDateTime(date, time, Qt::OffsetFromUTC, offset);
        return true;
    }
    default:
        return false;
    }
}

void RpcFrameReader::append(const QByteArray &bytes)
{
    // Consumed bytes are shifted out only here, so a run of next calls just moves the offset.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

RpcFrameReader::Result RpcFrameReader::next(QByteArray *body)
{
    // The length is not read until all four prefix bytes are buffered.
    if (buffered() < 4)
        return NeedMore;
    const quint32 length = Kel::readLe32(reinterpret_cast<const uchar *>(m_buffer.constData()) + m_pos);
    // Checked before waiting for the body, so Oversized is reported as soon as the prefix arrives.
    // The offset stays at that prefix, so every later next also returns Oversized.
    if (length > RpcCallCodec::MaxBodySize)
        return Oversized;
    // buffered() is at least 4 here, so the subtraction cannot go negative.
    if (quint32(buffered() - 4) < length)
        return NeedMore;
    *body = m_buffer.mid(m_pos + 4, int(length));
    // Example: with 10 bytes buffered and a prefix of 6, one 6-byte body comes out, the offset
    // reaches the end and the buffer is emptied outright.
    m_pos += 4 + int(length);
    if (m_pos == m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    }
    return Body;
}

qint64 RpcFrameReader::wanted() const
{
    // Example: 1 byte buffered gives 3. With a prefix of 100 and 30 bytes buffered, the result is
    // 100 + 4 - 30 = 74.
    if (buffered() < 4)
        return 4 - buffered();
    const quint32 length = Kel::readLe32(reinterpret_cast<const uchar *>(m_buffer.constData()) + m_pos);
    // An oversized frame wants nothing more, in line with next returning Oversized.
    if (length > RpcCallCodec::MaxBodySize)
        return 0;
    // qMax gives 0 when the buffer already holds the whole frame or more.
    return qMax<qint64>(0, qint64(length) + 4 - buffered());
}
