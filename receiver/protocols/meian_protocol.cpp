/*
 * Recognises a frame by its 0x22 0x99 lead and then by its length, fills the event fields that
 * frame kind carries and hands back the fixed answer for it. The echo, registration and event
 * answers are constant arrays. A command frame copies one template and varies a single byte.
 * Numeric fields are decimal text cut at the first NUL.
 */
#include "meian_protocol.h"

namespace {

const int RegistrationSize = 92;
const int EventSize = 84;
const int EchoSize = 8;
const int ShortFrameSize = 12;

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// Decimal text of at most `size` bytes from `offset`, ending at the first NUL.
uint decimalField(const QByteArray &frame, int offset, int size, bool *ok)
{
    // mid clips at the end of the frame, so a field that runs past the end only gets shorter. For
    // example, "12\0x" with size 4 gives "12" and so 12. Text that is empty after the cut sets ok
    // to false.
    QByteArray text = frame.mid(offset, size);
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    return text.toUInt(ok, 10);
}

} // namespace

MEIAN_Protocol::MEIAN_Protocol(QObject *parent)
    : BaseProtocol(parent)
{
}

QByteArray MEIAN_Protocol::echoFrame()
{
    return fromHex("2299000000000100");
}

QByteArray MEIAN_Protocol::registrationAnswer()
{
    return fromHex("229904000000032000000000");
}

QByteArray MEIAN_Protocol::eventAnswer()
{
    return fromHex("229904000000015000000000");
}

QByteArray MEIAN_Protocol::commandFrame(quint32 command)
{
    // Any number outside 1..4 gives an empty array, which a caller can test with isEmpty.
    if (command < 1 || command > 4)
        return QByteArray();
    QByteArray frame = fromHex("22990400000000a800000000");
    // Byte 8 carries the command less one, so command 3 writes 2.
    frame[8] = char(command - 1);
    return frame;
}

int MEIAN_Protocol::parseFrame(const QByteArray &frame, PcnMessageStruct *event,
                               QByteArray *answer) const
{
    const int size = frame.size();
    // The size test comes first, so at(0) and at(1) never read past a frame shorter than the lead
    // pair.
    if (size < 3 || uchar(frame.at(0)) != 0x22 || uchar(frame.at(1)) != 0x99)
        return Unrecognised;
    // Every 12-byte frame with the right lead is taken here, before any content is looked at.
    if (size == ShortFrameSize)
        return Other;
    if (size == EchoSize) {
        if (frame != echoFrame())
            return Unrecognised;
        if (answer)
            *answer = echoFrame();
        return Echo;
    }

    if (size == EventSize) {
        if (uchar(frame.at(6)) != 0x01 || uchar(frame.at(7)) != 0x50)
            return Unrecognised;
        // Text that does not convert gives 0; the frame still counts.
        bool ok = false;
        // The qualifier is one digit at byte 10 and the code three digits at bytes 11..13. For
        // example, "1" and "130" give qualifier 1 and code 130.
        uint qualifier = decimalField(frame, 10, 1, &ok);
        if (!ok)
            qualifier = 0;
        uint code = decimalField(frame, 11, 3, &ok);
        if (!ok)
            code = 0;
        if (event) {
            // The zone is the raw byte 8, not text.
            event->zone = uchar(frame.at(8));
            event->qualifier = quint8(qualifier);
            event->eventCode = quint16(code);
        }
        if (answer)
            *answer = eventAnswer();
        return Event;
    }

    if (size == RegistrationSize) {
        if (uchar(frame.at(6)) != 0x03 || uchar(frame.at(7)) != 0x20)
            return Unrecognised;
        bool ok = false;
        // Unlike the event fields, the object number has no fallback to 0: eight bytes that do not
        // convert refuse the frame.
        const uint object = decimalField(frame, 8, 8, &ok);
        if (!ok)
            return Unrecognised;
        if (event)
            event->account = object;
        if (answer)
            *answer = registrationAnswer();
        return Registration;
    }
    return Unrecognised;
}
