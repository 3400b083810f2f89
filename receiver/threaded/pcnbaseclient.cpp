#include "pcnbaseclient.h"

#include <QDebug>

#include "core/controller.h"
#include "core/kelclock.h"
#include "protocols/baseprotocol.h"
#include "stationanswerfilter.h"

namespace {
qint64 nowMs()
{
    // Monotonic, so a system clock set back does not hold up re-sending.
    return KelClock::current()->monotonicMs();
}
} // namespace

PcnBaseClient::PcnBaseClient(Controller *controller)
    : QObject(controller)
    , controller(controller)
{
    connect(&pollTimer, &QTimer::timeout, this, &PcnBaseClient::pollPcnQueue);
}

PcnBaseClient::~PcnBaseClient()
{
    // Subclasses stop their own transport in their destructors; this covers
    // the base and the debug link.
    stop();
}

bool PcnBaseClient::isConnected() const
{
    return true;
}

bool PcnBaseClient::startImpl()
{
    return false;
}

bool PcnBaseClient::sendImpl(const QByteArray &)
{
    return false;
}

void PcnBaseClient::stopImpl()
{
}

QString PcnBaseClient::linkName() const
{
    return QString::fromLatin1(metaObject()->className());
}

void PcnBaseClient::start()
{
    if (running) {
        qWarning().noquote() << "Попытка запуска уже запущенного клиента ПЦН" << linkName();
        return;
    }
    qDebug().noquote() << "Старт клиентского подключения к ПЦН" << linkName() << "...";
    running = startImpl();
    if (running) {
        qDebug().noquote() << "Старт подключения к ПЦН произведен";
        pollTimer.start(m_intervals.tickMs);
    } else {
        qDebug().noquote() << "Ошибка старта подключения к ПЦН";
    }
}

void PcnBaseClient::stop()
{
    if (!running)
        return;
    pollTimer.stop();
    qDebug().noquote() << "Отключение клиента от ПЦН" << linkName() << "...";
    stopImpl();
    // A station line that was not acknowledged goes back to the head of the
    // queue so that no event is lost by a stop or restart; a link test is
    // simply dropped.
    if (!pending.isEmpty() && !pendingIsLinkTest && controller)
        controller->requeuePcnMessage(pending);
    pending.clear();
    pendingIsLinkTest = false;
    lastSendMs = NeverSent;
    running = false;
}

void PcnBaseClient::pollPcnQueue()
{
    if (!running)
        return;
    const qint64 elapsed = nowMs() - lastSendMs;

    if (!pending.isEmpty()) {
        if (elapsed > m_intervals.resendMs)
            resendPending();
        return;
    }
    if (controller && controller->takePcnMessage(&pending)) {
        pendingIsLinkTest = false;
        resendPending();
        return;
    }
    if (elapsed > m_intervals.linkTestMs)
        sendHeartbeat();
}

void PcnBaseClient::resendPending()
{
    // A refused line is stamped too, so the transport is asked again only
    // after the re-send interval.
    const QByteArray line = pending;
    sendImpl(line);
    lastSendMs = nowMs();
}

void PcnBaseClient::sendHeartbeat()
{
    BaseProtocol *encoder = controller ? controller->pcnProtocol() : nullptr;
    if (!encoder)
        return;
    QByteArray test;
    if (encoder->heartbeat(&test) != BaseProtocol::Done || test.isEmpty())
        return;
    pending = test;
    pendingIsLinkTest = true;
    // Stamped only when the transport took it: a refused link test goes out
    // again on the next tick.
    if (sendImpl(test))
        lastSendMs = nowMs();
}

void PcnBaseClient::warnAnswer(const char *text, const QByteArray &data)
{
    // A station that keeps sending stray bytes must not write a line for each.
    ++answerWarningsHeld;
    if (!answerWarning.pass(AnswerWarningIntervalMs))
        return;
    QDebug line = qWarning().noquote();
    line << text << StationAnswerFilter::hexSample(data);
    if (answerWarningsHeld > 1)
        line << QStringLiteral("(не записано таких предупреждений: %1)").arg(answerWarningsHeld - 1);
    answerWarningsHeld = 0;
}

void PcnBaseClient::receivedData(QByteArray data)
{
    if (pending.isEmpty()) {
        warnAnswer("Получены неожиданные данные от ПЦН:", data);
        return;
    }
    BaseProtocol *encoder = controller ? controller->pcnProtocol() : nullptr;
    const int verdict = encoder ? encoder->parseReply(data) : int(BaseProtocol::NotSupported);
    if (verdict == BaseProtocol::Ack) {
        pending.clear();
        pendingIsLinkTest = false;
    } else if (verdict == BaseProtocol::Nak) {
        resendPending();
    } else {
        warnAnswer("Неверный ответ-подтверждение от ПЦН:", data);
    }
}
