#ifndef UOORPARAMSDESC_H
#define UOORPARAMSDESC_H

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <limits>

// Parameter-image states of one device.
enum UooParamsState : qint32 {
    PAR_STATE_WAIT_SEND = 0, // no valid copy: the device is asked to upload its image
    PAR_STATE_SYNCED = 1,    // the stored copy equals the device's image
    PAR_STATE_WAIT_DWLD = 2, // the device is downloading the scheduled image
    PAR_STATE_WAIT_UPD = 3,  // every chunk acknowledged; waiting for the device to report it
};

// The remote-parameters state of one device. The remote-parameters server
// keeps one per device code; remote administration receives copies. The
// stream order is wire format shared with the workstation programs.
struct UooRParamsDesc
{
    quint32 uoo = 0;
    qint32 state = PAR_STATE_WAIT_SEND;
    qint32 writeLeft = 0;  // failed downloads of the pending image so far
    qint32 leftToSend = 0; // bytes of the pending image not yet sent
    quint32 flags = 0;     // bit 0: online
    QString device;
    QString pversion;
    QDateTime uootime;
    QDateTime localtime;
    QDateTime lastSeen;      // not streamed
    // Monotonic ms of that same request (KelClock::monotonicMs), for the
    // offline check and the order in which records give way, so that a wall
    // clock set forward or back decides neither; not streamed.
    qint64 lastSeenMs = NeverSeen;
    QByteArray uooparams;
    QByteArray localparams;  // scheduled image; empty when none is pending
    QByteArray uploadBuffer; // not streamed
    QDateTime uootimetemp;   // not streamed

    static constexpr quint32 OnlineFlag = 0x1;
    static constexpr qint64 NeverSeen = std::numeric_limits<qint64>::min();
    // Failed downloads after which a scheduled image is dropped.
    static constexpr qint32 MaxWriteAttempts = 3;

    // One failed download of the pending image: offer it again from its first
    // byte, or drop it after the fourth failure (the stored copy stays).
    void nextWriteAttempt();
};

QDataStream &operator<<(QDataStream &out, const UooRParamsDesc &d);
// Only the streamed fields are read; the others keep what the target held.
QDataStream &operator>>(QDataStream &in, UooRParamsDesc &d);

Q_DECLARE_METATYPE(UooRParamsDesc)

#endif // UOORPARAMSDESC_H
