#ifndef MEIAN_PROTOCOL_H
#define MEIAN_PROTOCOL_H

#include "baseprotocol.h"

// Frames of the Meian security panels (protocol type 8). Every frame begins
// 0x22 0x99; a read from a panel connection is taken as one whole frame and
// classified by its length. Holds no state; used from the panel worker's
// thread.
class MEIAN_Protocol : public BaseProtocol
{
public:
    enum FrameKind {
        Unrecognised = 0,
        Registration = 1,   // event.account = object number, answer set
        Event = 2,          // zone, qualifier, eventCode set, answer set
        Echo = 3,           // answer = the echo frame
        Other = 4           // any other 12-byte frame: activity only
    };

    explicit MEIAN_Protocol(QObject *parent);

    // Classifies one frame; see FrameKind for what is filled.
    int parseFrame(const QByteArray &frame, PcnMessageStruct *event, QByteArray *answer) const;

    // The 12-byte command frame for command 1 (arm) to 4 (alarm reset), or
    // an empty array for any other number.
    static QByteArray commandFrame(quint32 command);

    static QByteArray echoFrame();
    static QByteArray registrationAnswer();
    static QByteArray eventAnswer();
};

#endif // MEIAN_PROTOCOL_H
