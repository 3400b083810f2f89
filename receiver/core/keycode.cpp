/*
 * Converts TouchMemory key identities between the stored 48-bit integer, the hex text shown to
 * users, the bytes a device reports and the serial read on the USB reader.
 */
#include "keycode.h"

namespace KeyCode {

QString text(quint64 key)
{
    QString result;
    result.reserve(17);
    for (int i = 5; i >= 0; --i) {
        // Byte i is shifted down by 8i, so counting i from 5 to 0 prints the most significant byte
        // first; 0x0102030405 shows as "00 01 02 03 04 05".
        result += QStringLiteral("%1").arg(uint((key >> (8 * i)) & 0xFF), 2, 16, QLatin1Char('0')).toUpper();
        if (i > 0)
            result += QLatin1Char(' ');
    }
    return result;
}

bool fromTyped(const QString &typed, quint64 *key)
{
    if (typed.size() != 12)
        return false;
    quint64 value = 0;
    for (const QChar c : typed) {
        const ushort u = c.unicode();
        int digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        else
            return false;
        value = (value << 4) | quint64(digit);
    }
    if (value == 0)
        return false;
    *key = value;
    return true;
}

bool fromDeviceBytes(const QByteArray &bytes, quint64 *key)
{
    if (bytes.size() != 6)
        return false;
    quint64 value = 0;
    // Walking from index 5 down leaves bytes.at(0) in the lowest 8 bits.
    for (int i = 5; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(i));
    *key = value;
    return true;
}

quint64 fromReaderSerial(const uchar serial[6])
{
    quint64 value = 0;
    uchar carry = 0;
    for (int i = 0; i < 6; ++i) {
        // For i = 1, the low six bits of serial[1] move up one place and the top bit of serial[0]
        // fills bit 0; the bit pushed to bit 7 is masked off here, but the carry still holds it
        // for the next byte.
        const uchar group = uchar((uchar(serial[i] << i) | carry) & 0x7F);
        carry = uchar(serial[i] >> (7 - i));
        value |= quint64(group) << (8 * i);
    }
    return value;
}

} // namespace KeyCode
