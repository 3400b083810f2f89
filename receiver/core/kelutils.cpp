/*
 * Version and build strings plus the checksums and byte sums used on wire formats; each function
 * keeps no state and works only on its arguments.
 */
#include "kelutils.h"

namespace Kel {

QString version()
{
    return QStringLiteral("2.08");
}

QString buildInfo()
{
#if defined(__clang__)
    const QString compiler = QStringLiteral("clang");
    const QString compilerVersion = QStringLiteral(__clang_version__).section(QLatin1Char(' '), 0, 0);
#elif defined(__GNUC__)
    const QString compiler = QStringLiteral("gcc");
    const QString compilerVersion = QStringLiteral(__VERSION__).section(QLatin1Char(' '), 0, 0);
#else
    const QString compiler = QStringLiteral("cc");
    const QString compilerVersion;
#endif
    // The result reads "Qt <version> <compiler>_<compiler version> Linux<bits>", for example
    // ending in "Linux64" on a 64-bit build; only the first blank-separated word of the version
    // macro is kept.
    return QStringLiteral("Qt %1 %2_%3 %4%5")
        .arg(QStringLiteral(QT_VERSION_STR), compiler, compilerVersion, QStringLiteral("Linux"),
             QString::number(QT_POINTER_SIZE * 8));
}

quint16 crc16(const uchar *data, int length)
{
    quint16 crc = 0;
    for (int i = 0; i < length; ++i) {
        uchar byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Each byte is consumed least significant bit first, so the register shifts right and
            // the reflected polynomial is applied.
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
    // The sum wraps modulo 2^32 before negation; for example, bytes 1 and 2 give 0xFFFFFFFD.
    return length < 1 ? 0 : quint32(0) - sum;
}

uchar negatedByteSum(uchar a, uchar b)
{
    // Example: a = 0x10 and b = 0x20 give 0xD0, since 0x30 + 0xD0 wraps to 0.
    return uchar(0u - (unsigned(a) + unsigned(b)));
}

} // namespace Kel
