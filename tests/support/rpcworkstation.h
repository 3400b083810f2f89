#ifndef RPCWORKSTATION_H
#define RPCWORKSTATION_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QTcpSocket;

// An operator workstation of the remote-administration service, written
// from the call format alone: a frame is a 4-byte little-endian body length
// and a big-endian body (call name, argument count, arguments as QVariants;
// records as user type 1024 with their registered name and fields). It
// builds frames byte by byte and decodes the receiver's calls into plain
// values: records become QVariantMaps keyed by field name, lists
// QVariantLists, and a permission list a QByteArray of codes.
class RpcWorkstation : public QObject
{
    Q_OBJECT

public:
    struct Call
    {
        QString name;
        QVariantList args;
    };

    explicit RpcWorkstation(QObject *parent = nullptr);
    ~RpcWorkstation() override;

    // Pieces of a body, in the wire form.
    static QByteArray string(const QString &text);
    static QByteArray argString(const QString &text);
    static QByteArray argUInt(quint32 value);
    static QByteArray argInt(qint32 value);
    static QByteArray argRecord(const QByteArray &typeName, const QByteArray &fields);
    static QByteArray credentials(const QString &login, const QString &password);
    // A KelRpcClient's fields.
    static QByteArray account(const QByteArray &permissions, const QString &login,
                              const QString &fullname = QString(), qint32 writesleft = 0,
                              quint32 lastwrite = 0);
    // A UooDescriptor's fields with only card and code set.
    static QByteArray device(qint32 code, qint32 card = 0);
    // A UooRParamsDesc's fields.
    static QByteArray paramsDesc(quint32 uoo, const QByteArray &localparams,
                                 const QDateTime &localtime);
    static QByteArray body(const QString &name, const QList<QByteArray> &args);
    static QByteArray frame(const QString &name, const QList<QByteArray> &args);
    static QByteArray frameOfBody(const QByteArray &body);

    bool connectTo(quint16 port, int timeoutMs = 5000);
    bool isConnected() const;
    void close();

    void send(const QString &name, const QList<QByteArray> &args = QList<QByteArray>());
    void sendRaw(const QByteArray &bytes);
    qint64 bytesToWrite() const;
    void login(const QString &login, const QString &password);

    // Waits for the next call not yet taken (first form) or for the next one
    // with that name (second form, skipping the others); false on time-out.
    // A login's reply waits for a key derivation of 100 000 rounds, seconds
    // in a sanitized build on a loaded machine.
    bool waitForCall(Call *out, int timeoutMs = 30000);
    bool waitForCall(const QString &name, Call *out, int timeoutMs = 30000);
    // True when no call arrives within `ms`.
    bool quietFor(int ms);
    bool waitDisconnected(int timeoutMs = 5000);
    // Calls received and not yet taken.
    QList<Call> pending() const { return m_calls; }
    // False when a frame from the receiver did not read.
    bool framesOk() const { return m_framesOk; }

private:
    void onReadyRead();
    bool decodeBody(const QByteArray &body, Call *call);

    QTcpSocket *m_socket;
    QByteArray m_buffer;
    QList<Call> m_calls;
    bool m_framesOk = true;
};

#endif // RPCWORKSTATION_H
