#ifndef KELUTILS_H
#define KELUTILS_H

#include <QString>
#include <QtGlobal>

namespace Kel {

// The program version and the build information shown beside it.
QString version();
QString buildInfo();

// CRC-16/KERMIT (poly 0x1021 reflected, init 0, no final xor); 0 for length < 1.
quint16 crc16(const uchar *data, int length);

// Two's-complement negation of the 32-bit sum of the bytes; 0 for length < 1.
quint32 negatedSum(const uchar *data, int length);

// -(a + b) modulo 256.
uchar negatedByteSum(uchar a, uchar b);

// Little-endian helpers for wire formats.
inline quint16 readLe16(const uchar *p) { return quint16(p[0] | (p[1] << 8)); }
inline quint32 readLe32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}
inline void writeLe16(uchar *p, quint16 v) { p[0] = uchar(v); p[1] = uchar(v >> 8); }
inline void writeLe32(uchar *p, quint32 v)
{
    p[0] = uchar(v); p[1] = uchar(v >> 8); p[2] = uchar(v >> 16); p[3] = uchar(v >> 24);
}

} // namespace Kel

#endif // KELUTILS_H
