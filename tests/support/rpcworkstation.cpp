/*
 * Builds and reads remote-administration frames with QDataStream fixed to Qt 5.15 and big-endian,
 * so the encoder and decoder agree byte for byte. Static helpers build a call from the inside out:
 * string and the arg* pieces make arguments, body prepends the name and a one-byte count, and
 * frameOfBody prepends the little-endian length. On the receiving side, onReadyRead splits the
 * socket stream into whole frames and decodeBody turns each one into a Call queued in m_calls. The
 * waiting methods spin the event loop with QTest::qWait so the socket can deliver data while a
 * test blocks.
 */
#include "rpcworkstation.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

namespace {

// Every stream, whether writing or reading, goes through here so all of them share the same
// version and byte order.
QDataStream &setUp(QDataStream &s)
{
    s.setVersion(QDataStream::Qt_5_15);
    s.setByteOrder(QDataStream::BigEndian);
    return s;
}

// An invalid date is written as the lowest qint64, an invalid time as 0xFFFFFFFF, and an invalid
// datetime with Qt::LocalTime.
void writeDateTime(QDataStream &out, const QDateTime &dt)
{
    // Date as Julian day, time as milliseconds of the day, then the time spec.
    out << qint64(dt.date().isValid() ? dt.date().toJulianDay() : std::numeric_limits<qint64>::min())
        << quint32(dt.time().isValid() ? quint32(dt.time().msecsSinceStartOfDay()) : 0xFFFFFFFFu)
        << qint8(dt.isValid() ? dt.timeSpec() : Qt::LocalTime);
    // The extra offset field is written only for a valid OffsetFromUTC value, the same condition
    // under which readDateTime reads it.
    if (dt.isValid() && dt.timeSpec() == Qt::OffsetFromUTC)
        out << qint32(dt.offsetFromUtc());
}

bool readDateTime(QDataStream &in, QDateTime *dt)
{
    qint64 jd = 0;
    quint32 ms = 0;
    qint8 spec = 0;
    in >> jd >> ms >> spec;
    const QDate date = QDate::fromJulianDay(jd);
    // 0xFFFFFFFF is the sentinel writeDateTime uses for an invalid time, so it maps back to a null
    // QTime.
    const QTime time = ms == 0xFFFFFFFFu ? QTime() : QTime::fromMSecsSinceStartOfDay(int(ms));
    if (spec == Qt::OffsetFromUTC) {
        qint32 offset = 0;
        in >> offset;
        *dt = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    } else {
        *dt = QDateTime(date, time, Qt::TimeSpec(spec));
    }
    // Fails on a short stream or a spec outside 0 to 2; the QDateTime is still built from whatever
    // was read.
    return in.status() == QDataStream::Ok && spec >= 0 && spec <= 2;
}

QByteArray readCodes(QDataStream &in)
{
    quint32 n = 0;
    in >> n;
    QByteArray codes;
    // Stops at the end of the data even when the count promises more bytes.
    for (quint32 i = 0; i < n && !in.atEnd(); ++i) {
        quint8 c = 0;
        in >> c;
        codes.append(char(c));
    }
    return codes;
}

QVariantMap readAccount(QDataStream &in)
{
    // Reads fields in the order account() writes them: permission codes, login, fullname,
    // writesleft, lastwrite.
    QVariantMap m;
    m[QStringLiteral("permissions")] = readCodes(in);
    QString login, fullname;
    qint32 writesleft = 0;
    quint32 lastwrite = 0;
    in >> login >> fullname >> writesleft >> lastwrite;
    m[QStringLiteral("login")] = login;
    m[QStringLiteral("fullname")] = fullname;
    m[QStringLiteral("writesleft")] = writesleft;
    m[QStringLiteral("lastwrite")] = lastwrite;
    return m;
}

QVariantMap readDevice(QDataStream &in)
{
    qint32 card, code, ip, port, status, version;
    QString deviceName, objectName;
    qint16 uniqueNum;
    qint8 enabled, source;
    in >> card >> code >> deviceName >> ip >> port >> objectName >> status >> version >> uniqueNum
        >> enabled >> source;
    QVariantMap m;
    m[QStringLiteral("card")] = card;
    m[QStringLiteral("code")] = code;
    m[QStringLiteral("deviceName")] = deviceName;
    m[QStringLiteral("ipAddress")] = ip;
    m[QStringLiteral("port")] = port;
    m[QStringLiteral("objectName")] = objectName;
    m[QStringLiteral("status")] = status;
    m[QStringLiteral("version")] = version;
    m[QStringLiteral("uniqueNum")] = int(uniqueNum);
    m[QStringLiteral("enabled")] = int(enabled);
    m[QStringLiteral("source")] = int(source);
    return m;
}

// ok covers only the two dates, and both must read; the other fields depend on the stream status
// that decodeBody checks.
QVariantMap readParams(QDataStream &in, bool *ok)
{
    qint32 uoo, leftToSend, state, writeLeft, flags;
    QString device, pversion;
    QByteArray localparams, uooparams;
    QDateTime localtime, uootime;
    in >> uoo >> device >> leftToSend >> localparams;
    *ok = readDateTime(in, &localtime);
    in >> pversion >> state >> uooparams;
    *ok = readDateTime(in, &uootime) && *ok;
    in >> writeLeft >> flags;
    QVariantMap m;
    m[QStringLiteral("uoo")] = uoo;
    m[QStringLiteral("device")] = device;
    m[QStringLiteral("leftToSend")] = leftToSend;
    m[QStringLiteral("localparams")] = localparams;
    m[QStringLiteral("localtime")] = localtime;
    m[QStringLiteral("pversion")] = pversion;
    m[QStringLiteral("state")] = state;
    m[QStringLiteral("uooparams")] = uooparams;
    m[QStringLiteral("uootime")] = uootime;
    m[QStringLiteral("writeLeft")] = writeLeft;
    m[QStringLiteral("flags")] = flags;
    return m;
}

} // namespace

RpcWorkstation::RpcWorkstation(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, &RpcWorkstation::onReadyRead);
}

RpcWorkstation::~RpcWorkstation() = default;

QByteArray RpcWorkstation::string(const QString &text)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    setUp(s);
    // A null string is the length 0xFFFFFFFF with no data, so it differs from an empty string,
    // whose length is 0.
    if (text.isNull()) {
        s << quint32(0xFFFFFFFFu);
        return out;
    }
    // The length counts bytes, two per UTF-16 unit: "AB" gives 00000004 then 0041 0042.
    s << quint32(text.size() * 2);
    for (const QChar c : text)
        s << quint16(c.unicode());
    return out;
}

QByteArray RpcWorkstation::argString(const QString &text)
{
    // The prefix is type 10 followed by a zero null flag, the header decodeBody reads before a
    // QString; argUInt and argInt use type 3 and type 2 the same way.
    return QByteArray::fromHex("0000000a00") + string(text);
}

QByteArray RpcWorkstation::argUInt(quint32 value)
{
    QByteArray out = QByteArray::fromHex("0000000300");
    QByteArray v(4, '\0');
    qToBigEndian(value, v.data());
    return out + v;
}

QByteArray RpcWorkstation::argInt(qint32 value)
{
    QByteArray out = QByteArray::fromHex("0000000200");
    QByteArray v(4, '\0');
    qToBigEndian(value, v.data());
    return out + v;
}

QByteArray RpcWorkstation::argRecord(const QByteArray &typeName, const QByteArray &fields)
{
    // Type 1024 with a zero null flag, then the length of the name including its trailing NUL:
    // "UooDescriptor" (13 bytes) gives 14; the fields follow with no framing of their own.
    QByteArray out = QByteArray::fromHex("0000040000");
    QByteArray n(4, '\0');
    qToBigEndian(quint32(typeName.size() + 1), n.data());
    return out + n + typeName + QByteArray(1, '\0') + fields;
}

QByteArray RpcWorkstation::credentials(const QString &login, const QString &password)
{
    return string(login) + string(password);
}

QByteArray RpcWorkstation::account(const QByteArray &permissions, const QString &login,
                                   const QString &fullname, qint32 writesleft, quint32 lastwrite)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    setUp(s);
    // The permissions are written as a quint32 count and then one byte each, the form readCodes
    // reads back.
    s << quint32(permissions.size());
    for (char c : permissions)
        s << quint8(c);
    s.writeRawData(string(login).constData(), string(login).size());
    s.writeRawData(string(fullname).constData(), string(fullname).size());
    s << writesleft << lastwrite;
    return out;
}

QByteArray RpcWorkstation::device(qint32 code, qint32 card)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    setUp(s);
    // After card and code, each quint32 zero is an empty string (deviceName, then objectName);
    // every other field is zero, in readDevice's order.
    s << card << code << quint32(0) << qint32(0) << qint32(0) << quint32(0) << qint32(0)
      << qint32(0) << qint16(0) << qint8(0) << qint8(0);
    return out;
}

QByteArray RpcWorkstation::paramsDesc(quint32 uoo, const QByteArray &localparams,
                                      const QDateTime &localtime)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    setUp(s);
    // Written in readParams' order: the quint32 zero is an empty device string, and leftToSend
    // carries the size of localparams.
    s << uoo << quint32(0) << qint32(localparams.size()) << localparams;
    writeDateTime(s, localtime);
    s << quint32(0) << qint32(0) << QByteArray();
    writeDateTime(s, QDateTime());
    s << qint32(0) << qint32(0);
    return out;
}

QByteArray RpcWorkstation::body(const QString &name, const QList<QByteArray> &args)
{
    QByteArray out = string(name);
    // The count is one byte, matching the quint8 decodeBody reads.
    out.append(char(args.size()));
    for (const QByteArray &a : args)
        out.append(a);
    return out;
}

QByteArray RpcWorkstation::frameOfBody(const QByteArray &body)
{
    QByteArray len(4, '\0');
    // Only the length is little-endian: a 10-byte body gets 0a000000.
    qToLittleEndian(quint32(body.size()), len.data());
    return len + body;
}

QByteArray RpcWorkstation::frame(const QString &name, const QList<QByteArray> &args)
{
    return frameOfBody(body(name, args));
}

bool RpcWorkstation::connectTo(quint16 port, int timeoutMs)
{
    m_socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QElapsedTimer t;
    t.start();
    // Polls every 5 ms while the event loop runs; a fall back to UnconnectedState means the
    // attempt has already failed, so it returns at once.
    while (m_socket->state() != QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            return false;
        QTest::qWait(5);
    }
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

bool RpcWorkstation::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void RpcWorkstation::close()
{
    // abort drops any unwritten data and closes immediately.
    m_socket->abort();
}

void RpcWorkstation::send(const QString &name, const QList<QByteArray> &args)
{
    sendRaw(frame(name, args));
}

void RpcWorkstation::sendRaw(const QByteArray &bytes)
{
    m_socket->write(bytes);
    // flush writes what the socket can take now without blocking; bytesToWrite shows what is still
    // queued.
    m_socket->flush();
}

qint64 RpcWorkstation::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

void RpcWorkstation::login(const QString &login, const QString &password)
{
    send(QStringLiteral("LOGIN"), {argRecord("KelRpcCredentials", credentials(login, password))});
}

bool RpcWorkstation::waitForCall(Call *out, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m_calls.isEmpty() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    if (m_calls.isEmpty())
        return false;
    *out = m_calls.takeFirst();
    return true;
}

bool RpcWorkstation::waitForCall(const QString &name, Call *out, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Calls that do not match are dropped rather than put back, so they disappear from
        // pending().
        while (!m_calls.isEmpty()) {
            Call c = m_calls.takeFirst();
            if (c.name == name) {
                *out = c;
                return true;
            }
        }
        if (t.elapsed() >= timeoutMs)
            return false;
        QTest::qWait(5);
    }
}

bool RpcWorkstation::quietFor(int ms)
{
    // A call that was already pending also makes this false, not just one that arrives during the
    // wait.
    QTest::qWait(ms);
    return m_calls.isEmpty();
}

bool RpcWorkstation::waitDisconnected(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m_socket->state() != QAbstractSocket::UnconnectedState && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

void RpcWorkstation::onReadyRead()
{
    m_buffer.append(m_socket->readAll());
    // Handles several frames from one read and keeps a partial one buffered: if the length says 10
    // and only 6 body bytes are present, it waits for more data.
    while (m_buffer.size() >= 4) {
        const quint32 len = qFromLittleEndian<quint32>(m_buffer.constData());
        if (quint32(m_buffer.size() - 4) < len)
            break;
        Call call;
        if (!decodeBody(m_buffer.mid(4, int(len)), &call))
            m_framesOk = false;
        else
            m_calls.append(call);
        // A frame that fails to decode is still removed, so it clears framesOk without stalling
        // the frames after it.
        m_buffer.remove(0, int(4 + len));
    }
}

bool RpcWorkstation::decodeBody(const QByteArray &body, Call *call)
{
    QDataStream in(body);
    setUp(in);
    quint8 count = 0;
    in >> call->name >> count;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        quint32 type = 0;
        qint8 isNull = 0;
        in >> type >> isNull;
        // The type ids are the ones the builders write: 2 signed, 3 unsigned, 10 string, 1 a
        // one-byte bool, 1024 a named record.
        switch (type) {
        case 1: { qint8 v; in >> v; call->args.append(bool(v)); break; }
        case 2: { qint32 v; in >> v; call->args.append(v); break; }
        case 3: { quint32 v; in >> v; call->args.append(v); break; }
        case 10: { QString v; in >> v; call->args.append(v); break; }
        case 1024: {
            QByteArray name;
            in >> name;   // counted, with its NUL
            // A record name must end in the NUL that argRecord adds; the NUL is chopped off before
            // the name is compared.
            if (!name.endsWith('\0')) { ok = false; break; }
            name.chop(1);
            if (name == "QList<uchar>") {
                call->args.append(readCodes(in));
            } else if (name == "QList<KelRpcClient>") {
                quint32 n = 0;
                in >> n;
                QVariantList list;
                for (quint32 k = 0; k < n && in.status() == QDataStream::Ok; ++k)
                    list.append(readAccount(in));
                call->args.append(QVariant(list));
            } else if (name == "QList<UooDescriptor>") {
                quint32 n = 0;
                in >> n;
                QVariantList list;
                for (quint32 k = 0; k < n && in.status() == QDataStream::Ok; ++k)
                    list.append(readDevice(in));
                call->args.append(QVariant(list));
            } else if (name == "UooDescriptor") {
                call->args.append(readDevice(in));
            } else if (name == "UooRParamsDesc") {
                bool dtOk = false;
                call->args.append(readParams(in, &dtOk));
                ok = dtOk;
            } else {
                ok = false;
            }
            break;
        }
        default:
            ok = false;
        }
    }
    // A body must be consumed exactly: a stream error or leftover bytes both reject the frame, and
    // arguments already appended stay in the Call.
    return ok && in.status() == QDataStream::Ok && in.atEnd();
}
