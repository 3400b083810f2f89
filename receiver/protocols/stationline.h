#ifndef STATIONLINE_H
#define STATIONLINE_H

#include <QByteArray>

// Helpers shared by the station line encoders.
namespace StationLine {

const char Ack = 0x06;
const char Nak = 0x15;
const char Lf = 0x0a;
const char Cr = 0x0d;
const char Dc4 = 0x14;

// Decimal, zero-padded to at least `width` digits; longer values keep all digits.
QByteArray padded(quint32 value, int width);

// 8 (Ack) for exactly one 0x06, 9 (Nak) for exactly one 0x15, 2 otherwise.
int judgeReply(const QByteArray &reply);

} // namespace StationLine

#endif // STATIONLINE_H
