#ifndef BASEPROTOCOL_H
#define BASEPROTOCOL_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QVector>

#include <memory>

#include "core/keltypes.h"
#include "rejectiontextlimit.h"

class Controller;
class UooDataProvider;

// Base of every codec of the receiver's links: device datagrams and
// group-device frames (parse and build), station lines (encode, judge the
// answer, link test). Each operation returns a result code; the base
// implementations return NotSupported and touch nothing.
class BaseProtocol : public QObject
{
public:
    enum Result {
        Done = 0,
        BadChecksum = 1,
        BadRecord = 2,
        Unregistered = 3,
        NotServiced = 4,
        Refused = 5,
        NotSupported = 6,
        WrongExchangeId = 7,
        Ack = 8,
        Nak = 9
    };

    // Takes the Controller (when the parent is one) and its guard layer as the
    // device registry.
    explicit BaseProtocol(QObject *parent = nullptr);

    virtual int parseDatagram(const QByteArray &datagram, QHostAddress sender, quint16 port,
                              QVector<UooMsgStruct> *out);
    virtual int buildPackets(const QVector<UooMsgStruct> &messages, QList<QByteArray> *out);
    virtual int encodeEvent(const PcnMessageStruct &event, QList<QByteArray> *out);
    virtual int parseReply(const QByteArray &reply);
    virtual int heartbeat(QByteArray *out);

    // For tests and for codecs built outside a Controller.
    void setDataProvider(UooDataProvider *provider) { dataProvider = provider; }
    void setController(Controller *c) { controller = c; }

    // Rejected-request keys kept at most; beyond it the oldest key is evicted.
    static const int MaxRequestCounters = 65536;

    // Count of rejections of `key` since its last text (0 when not kept).
    int rejectionCount(quint32 key) const { return requestCounters.value(key, 0); }
    int rejectionKeys() const { return requestCounters.size(); }

    // The texts about rejected requests of this codec count against the
    // limit of `other` from now on (the device codecs share one limit).
    void shareRejectionLimit(BaseProtocol *other) { rejectionLimit = other->rejectionLimit; }
    // The limit of texts about rejected requests, for the UDP worker to
    // report the texts held back once their minute is over.
    std::shared_ptr<RejectionTextLimit> rejectionTextLimit() const { return rejectionLimit; }

protected:
    // Counts a rejection of `key`; true on every 31st rejection since the
    // last text, when the caller is to write the rejection's text. The text
    // is built only then: the rejection path of a flood stays cheap.
    bool countRejection(quint32 key);
    // Hands a rejection's text to the registry within the limit of texts a minute.
    void writeRejectionText(const QString &text) { rejectionLimit->write(dataProvider, text); }

    UooDataProvider *dataProvider = nullptr;
    Controller *controller = nullptr;
    QHash<quint32, int> requestCounters;
    QQueue<quint32> requestCounterOrder;   // keys of requestCounters, oldest first
    std::shared_ptr<RejectionTextLimit> rejectionLimit = std::make_shared<RejectionTextLimit>();
};

// A new protocol object for the type code (1..8), or null for any other code.
BaseProtocol *createProtocol(int type, QObject *parent);

// Classifies an incoming device datagram: 1 single-device datagram,
// 2 group-device frame, 0 neither.
int detectDatagramType(const QByteArray &datagram);

// Registers the device and station records as metatypes; idempotent.
void registerProtocolTypes();

#endif // BASEPROTOCOL_H
