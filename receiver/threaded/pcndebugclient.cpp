/*
 * The debug station link: each line goes to the Controller's debug list as text, and a one-byte
 * reply is fed straight back so the line is settled without a transport.
 */
#include "pcndebugclient.h"

#include <QDebug>

#include "core/controller.h"

PcnDebugClient::PcnDebugClient(Controller *controller)
    : PcnBaseClient(controller)
{
    qDebug().noquote() << "Отладочное подключение к ПЦН инициализировано";
    if (controller)
        connect(this, &PcnDebugClient::logDebugClientMessage, controller, &Controller::debugClientMsg);
}

PcnDebugClient::~PcnDebugClient()
{
    stop();
}

QString PcnDebugClient::readableLine(const QByteArray &line)
{
    QString text;
    text.reserve(line.size() + 8);
    // Example: "A\r\n" becomes "A[CR][LF]"; other bytes become the character with the same code
    // point.
    for (char c : line) {
        switch (c) {
        case 0x0d: text += QLatin1String("[CR]"); break;
        case 0x0a: text += QLatin1String("[LF]"); break;
        case 0x14: text += QLatin1String("[DC4]"); break;
        default: text += QChar(uchar(c)); break;
        }
    }
    return text;
}

bool PcnDebugClient::sendImpl(const QByteArray &line)
{
    emit logDebugClientMessage(readableLine(line));
    // Synchronous: the encoder's parseReply judges this byte before sendImpl returns.
    receivedData(QByteArray(1, char(0x06)));
    return true;
}
