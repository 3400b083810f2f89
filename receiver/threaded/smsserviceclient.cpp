/*
 * Talks to the SMS service over UDP from the GUI thread. start() binds the socket and starts a
 * ticking timer. Requests leave one at a time through sendSMS(), and while one awaits its
 * acknowledgement, new ones wait in the queue. socketReceive() accepts datagrams only from the
 * allowed address and sorts them into status frames, which are acknowledged and update the status
 * and balance, and request acknowledgements, which release the next send. delayedTick() declares
 * the service lost after lossMs without a status frame, re-sends an unacknowledged request after
 * resendMs and feeds the queue.
 */
#include "smsserviceclient.h"

#include <QDebug>
#include <QTextCodec>
#include <QTimer>
#include <QUdpSocket>

#include <array>
#include <cstring>

#include "core/controller.h"
#include "core/kelclock.h"
#include "core/kelutils.h"

namespace {

const quint16 RequestTag = 0x5522;
const quint16 StatusTag = 0x5511;

qint64 nowMs()
{
    return KelClock::current()->monotonicMs();
}

quint16 checksum(const uchar *data, int length)
{
    // Only the low 16 bits of the value are kept, to fit the two-byte checksum field.
    return quint16(Kel::negatedSum(data, length) & 0xffff);
}

// The code points of `text`, one string each, so that no character is split.
QStringList codePoints(const QString &text)
{
    QStringList points;
    for (int i = 0; i < text.size(); ++i) {
        // A valid surrogate pair stays one entry; a lone surrogate becomes an entry of its own.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            points.append(text.mid(i, 2));
            ++i;
        } else {
            points.append(text.mid(i, 1));
        }
    }
    return points;
}

} // namespace

SmsServiceClient::SmsServiceClient(QObject *parent)
    : QObject(parent)
    , socket(new QUdpSocket(this))
    , tickTimer(new QTimer(this))
{
    connect(socket, &QUdpSocket::readyRead, this, &SmsServiceClient::socketReceive);
    connect(tickTimer, &QTimer::timeout, this, &SmsServiceClient::delayedTick);
    // Counts as if a frame had just arrived, so a service that never answers is reported lost
    // after lossMs even though the status was still Unknown.
    lastStatusMs = nowMs();
}

SmsServiceClient::~SmsServiceClient() = default;

quint16 SmsServiceClient::localPort() const
{
    // 0 whenever the bind failed or stop() ran.
    return bound ? socket->localPort() : 0;
}

void SmsServiceClient::start(int port)
{
    // The address is chosen in this order: the explicit override, then the Controller parent's
    // smsServiceAddress, then localhost.
    allowedAddress = addressOverride;
    if (allowedAddress.isNull()) {
        Controller *controller = qobject_cast<Controller *>(parent());
        allowedAddress = controller ? controller->smsServiceAddress : QHostAddress(QHostAddress::LocalHost);
    }
    bound = socket->bind(QHostAddress::Any, quint16(port));
    if (bound) {
        // The tick timer runs only after a successful bind; after a failed bind, pushSMS() refuses
        // every message.
        tickTimer->start(m_intervals.tickMs);
        qDebug().noquote() << QStringLiteral("[SMS] Соединения со службой SMS КЕЛ запущено на порту %1").arg(port);
    } else {
        qWarning().noquote() << QStringLiteral("[SMS] Ошибка открытия соединения с SMS службой на порту %1, "
                                               "возможно порт занят другим приложением").arg(port);
    }
}

void SmsServiceClient::stop()
{
    tickTimer->stop();
    socket->abort();
    dropQueue("остановка клиента");
    bound = false;
    qDebug().noquote() << "[SMS] Соединение со службой SMS КЕЛ остановлено";
}

void SmsServiceClient::dropQueue(const char *reason)
{
    if (!queue.isEmpty())
        qWarning().noquote() << QStringLiteral("[SMS] Удалено из очереди неотправленных SMS: %1 (%2)")
                                    .arg(queue.size()).arg(QString::fromUtf8(reason));
    queue.clear();
}

void SmsServiceClient::pushSMS(QString text, QString phone, QString encoding)
{
    // Refusing while the status is Unknown also ensures that a status frame has already set
    // serviceAddress before the first send.
    if (!bound || serviceStatus == StatusLost || serviceStatus == StatusUnknown) {
        qWarning().noquote() << "[SMS] Служба SMS КЕЛ недоступна, SMS не отправлено";
        return;
    }
    if (awaitingAck)
        queue.append(SmsMessageStruct{text, phone, encoding});
    else
        sendSMS(text, phone, encoding);
}

void SmsServiceClient::pushSMS(QString text, QString phone)
{
    pushSMS(text, phone, QStringLiteral("UTF-8"));
}

QByteArray SmsServiceClient::encodeText(const QString &text, const QString &encoding, quint8 *encodingByte)
{
    quint8 kind = 0;
    QTextCodec *codec = nullptr;
    if (encoding == QLatin1String("UTF-8")) {
        kind = 1;
    } else if (encoding == QLatin1String("UTF-16")) {
        kind = 2;
    } else {
        codec = QTextCodec::codecForName("windows-1251");
    }
    if (encodingByte)
        *encodingByte = kind;

    QByteArray bytes;
    const QStringList points = codePoints(text);
    for (const QString &point : points) {
        QByteArray encoded;
        if (kind == 1) {
            encoded = point.toUtf8();
        } else if (kind == 2) {
            // Each UTF-16 unit is written low byte first, giving UTF-16LE.
            for (QChar unit : point) {
                encoded += char(unit.unicode() & 0xff);
                encoded += char(unit.unicode() >> 8);
            }
        } else {
            encoded = codec ? codec->fromUnicode(point) : point.toLatin1();
        }
        // Cuts only between code points. For example, Cyrillic text in UTF-8 takes 2 bytes per
        // letter, so 112 letters fit in 224 bytes, and a 4-byte surrogate pair that would pass the
        // limit is dropped whole.
        if (bytes.size() + encoded.size() > TextBytes)
            break;
        bytes += encoded;
    }
    return bytes;
}

QByteArray SmsServiceClient::buildRequest(quint32 number, const SmsMessageStruct &message)
{
    // Composed in a buffer of the fixed size, so that the compiler sees every
    // write inside it; QByteArray::data() hides the allocation's size.
    std::array<uchar, RequestSize> buffer{};
    uchar *p = buffer.data();
    Kel::writeLe16(p, RequestTag);
    Kel::writeLe32(p + 2, number);

    // Numbers longer than 15 bytes are cut. The zero-initialised buffer pads shorter ones, and the
    // text field, with zeros.
    const QByteArray phone = message.phone.toLatin1().left(PhoneBytes);
    std::memcpy(p + 6, phone.constData(), size_t(phone.size()));

    quint8 encodingByte = 0;
    const QByteArray text = encodeText(message.text, message.encoding, &encodingByte);
    // The layout is: tag at bytes 0–1, number at 2–5, phone at 6–20, text at 21–244, text length
    // at 245–246, encoding at 247 and checksum at 248–249, for 250 bytes in all.
    std::memcpy(p + 21, text.constData(), size_t(text.size()));
    Kel::writeLe16(p + 245, quint16(text.size()));
    p[247] = encodingByte;
    Kel::writeLe16(p + 248, checksum(p, 248));
    return QByteArray(reinterpret_cast<const char *>(p), RequestSize);
}

void SmsServiceClient::sendSMS(QString text, QString phone, QString encoding)
{
    current = SmsMessageStruct{text, phone, encoding};
    // Each send takes a fresh number, re-sends included.
    const QByteArray datagram = buildRequest(requestNumber++, current);
    socket->writeDatagram(datagram, serviceAddress, servicePort);
    awaitingAck = true;
    lastSendMs = nowMs();
}

bool SmsServiceClient::parseStatusFrame(const QByteArray &datagram, SmsStatusFrame *frame)
{
    if (datagram.size() != StatusFrameSize)
        return false;
    const uchar *p = reinterpret_cast<const uchar *>(datagram.constData());
    // The checksum covers bytes 0–19 and is stored at bytes 20–21.
    if (Kel::readLe16(p) != StatusTag || Kel::readLe16(p + 20) != checksum(p, 20))
        return false;
    if (frame) {
        frame->frameNumber = Kel::readLe32(p + 2);
        quint64 bits = 0;
        // Bytes 6–13 are assembled as a little-endian 64-bit pattern and then reinterpreted as a
        // double, whatever the host's byte order.
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | p[6 + i];
        double balance;
        std::memcpy(&balance, &bits, sizeof(balance));
        frame->balance = balance;
        frame->balanceValid = p[14] != 0;
        // Bytes 16–19 are not read.
        frame->status = p[15];
    }
    return true;
}

void SmsServiceClient::socketReceive()
{
    while (socket->hasPendingDatagrams()) {
        const qint64 size = socket->pendingDatagramSize();
        // Clamped to 0–65536, so a negative or huge pending size cannot set the allocation; the
        // truncate below trims it to what was actually read.
        QByteArray datagram(int(qBound<qint64>(0, size, 65536)), '\0');
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 got = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (got < 0)
            continue;
        datagram.truncate(int(got));

        // Only the configured SMS service may steer this client.
        if (!sender.isEqual(allowedAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;

        SmsStatusFrame frame;
        if (parseStatusFrame(datagram, &frame)) {
            handleStatusFrame(frame, datagram, sender, senderPort);
        } else if (datagram.size() == AckSize
                   && Kel::readLe16(reinterpret_cast<const uchar *>(datagram.constData())) == RequestTag) {
            serviceAddress = sender;
            servicePort = senderPort;
            awaitingAck = false;
        }
    }
}

void SmsServiceClient::handleStatusFrame(const SmsStatusFrame &frame, const QByteArray &datagram,
                                         const QHostAddress &sender, quint16 senderPort)
{
    serviceAddress = sender;
    servicePort = senderPort;

    QByteArray ack(AckSize, '\0');
    Kel::writeLe16(reinterpret_cast<uchar *>(ack.data()), StatusTag);
    // The acknowledgement echoes the status tag and the frame's 4-byte number from bytes 2–5.
    std::memcpy(ack.data() + 2, datagram.constData() + 2, 4);
    socket->writeDatagram(ack, sender, senderPort);

    if (serviceStatus == StatusLost)
        emit showPopupWarning(QStringLiteral("Связь со службой SMS КЕЛ восстановлена"), true);

    // Changes are logged only once; a repeated status is silent. Only status 1 raises a popup.
    if (frame.status != serviceStatus) {
        switch (frame.status) {
        case 0:
            qDebug().noquote() << "[SMS] Сервис SMS рассылок работает в штатном режиме";
            break;
        case 1:
            emit showPopupWarning(QStringLiteral("Нет связи с сервером провайдера SMS рассылок"), false);
            qWarning().noquote() << "[SMS] Нет связи с сервером провайдера SMS рассылок";
            break;
        case 2:
            qWarning().noquote() << "[SMS] Недостаточно средств на счету для отправки SMS оповещений";
            break;
        case 3:
            qWarning().noquote() << "[SMS] Ошибка выполнения запроса SMS рассылки. Подробности в журнале службы SMS КЕЛ";
            break;
        default:
            break;
        }
    }
    serviceStatus = frame.status;
    lastStatusMs = nowMs();

    // Printed with 6 significant digits, for example 1234.5678 becomes "1234.57".
    emit newSmsBalance(frame.balanceValid ? QString::number(frame.balance, 'g', 6)
                                          : QStringLiteral("Н/Д"));
}

void SmsServiceClient::delayedTick()
{
    const qint64 now = nowMs();
    // Fires once per loss, because the status becomes StatusLost. Resetting lastStatusMs spaces
    // the later checks one lossMs apart.
    if (now - lastStatusMs > m_intervals.lossMs) {
        if (serviceStatus != StatusLost) {
            qCritical().noquote() << "[SMS] Нет связи со службой SMS КЕЛ";
            emit showPopupWarning(QStringLiteral("Нет связи со службой SMS КЕЛ"), false);
            serviceStatus = StatusLost;
            if (awaitingAck)
                qWarning().noquote() << "[SMS] SMS, ожидавшее подтверждения, не доставлено службе";
            dropQueue("нет связи со службой");
            // Clearing awaitingAck lets sending resume as soon as the service is back, since
            // pushSMS() refuses while the service is lost.
            awaitingAck = false;
        }
        lastStatusMs = now;
    }
    // A re-send repeats the current message under a new request number, and it restarts the
    // resendMs wait.
    if (awaitingAck && now - lastSendMs > m_intervals.resendMs) {
        const SmsMessageStruct again = current;
        sendSMS(again.text, again.phone, again.encoding);
    } else if (!awaitingAck && !queue.isEmpty()) {
        // At most one queued message leaves per tick; sendSMS() sets awaitingAck, so the next one
        // waits for its acknowledgement.
        const SmsMessageStruct next = queue.takeFirst();
        sendSMS(next.text, next.phone, next.encoding);
    }
}
