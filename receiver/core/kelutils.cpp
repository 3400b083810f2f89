#include "kelutils.h"

namespace Kel {

QString version()
{
    return QStringLiteral("2.08");
}

QString buildInfo()
{
#ifdef KEL_BUILD_INFO
    return QStringLiteral("build " KEL_BUILD_INFO);
#else
    return QString();
#endif
}

quint16 crc16(const uchar *data, int length)
{
    quint16 crc = 0;
    for (int i = 0; i < length; ++i) {
        uchar byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            if ((crc ^ byte) & 1)
                crc = quint16((crc >> 1) ^ 0x8408);
            else
                crc = quint16(crc >> 1);
            byte >>= 1;
        }
    }
    return crc;
}

quint32 negatedSum(const uchar *data, int length)
{
    quint32 sum = 0;
    for (int i = 0; i < length; ++i)
        sum += data[i];
    return length < 1 ? 0 : quint32(0) - sum;
}

uchar negatedByteSum(uchar a, uchar b)
{
    return uchar(0u - (unsigned(a) + unsigned(b)));
}

} // namespace Kel
