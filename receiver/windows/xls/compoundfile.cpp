/*
 * Builds a compound document in one memory buffer. Its only stream sits in consecutive regular
 * sectors right after the 512-byte header. After it come one directory sector, the allocation
 * table sectors and, for large streams, extra sectors that list the table's own sectors. The
 * layout is worked out first, so every sector number is known before any byte is written. Then the
 * header, stream, directory, table and list sectors are filled, in that order, into a buffer that
 * starts as all zeros.
 */
#include "compoundfile.h"

#include <QVector>

namespace {

const int SectorSize = 512;
const int IdsPerSector = SectorSize / 4;
const int HeaderDifatEntries = 109;
const int MiniStreamCutoff = 4096;

// Special allocation table values: a sector of the list of table sectors, a sector of the table
// itself, the end of a chain, and an unused sector. NoStream marks an absent sibling or child in a
// directory entry.
const quint32 DifatSect = 0xFFFFFFFC;
const quint32 FatSect = 0xFFFFFFFD;
const quint32 EndOfChain = 0xFFFFFFFE;
const quint32 FreeSect = 0xFFFFFFFF;
const quint32 NoStream = 0xFFFFFFFF;

// Writes little-endian in place, into a buffer the caller has already sized.
void putU16(QByteArray &out, int offset, quint16 value)
{
    out[offset] = char(value & 0xFF);
    out[offset + 1] = char(value >> 8);
}

void putU32(QByteArray &out, int offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// Fills one 128-byte entry. The name is stored in UTF-16 at offset 0 and cut to 31 characters, so
// that it and its terminator fit the 64-byte field. Its length in bytes, terminator included, goes
// at 64 ("Workbook" gives 2 × 9 = 18). The type goes at 66, the sibling links at 68 and 72, the
// child at 76, the first sector at 116 and the size at 120. An empty name gets length 0.
QByteArray directoryEntry(const QString &name, quint8 type, quint32 child, quint32 start, quint32 size)
{
    QByteArray entry(128, '\0');
    const QString shortName = name.left(31);
    for (int i = 0; i < shortName.size(); ++i)
        putU16(entry, 2 * i, shortName.at(i).unicode());
    putU16(entry, 64, quint16(shortName.isEmpty() ? 0 : 2 * (shortName.size() + 1)));
    entry[66] = char(type);
    entry[67] = char(1);                // black in the red-black tree
    putU32(entry, 68, NoStream);
    putU32(entry, 72, NoStream);
    putU32(entry, 76, child);
    putU32(entry, 116, start);
    putU32(entry, 120, size);
    return entry;
}

// Rounds up to whole sectors: 4096 bytes give 8 sectors, 4097 give 9.
int sectorsFor(qint64 bytes)
{
    return int((bytes + SectorSize - 1) / SectorSize);
}

} // namespace

QByteArray CompoundFile::singleStream(const QString &streamName, const QByteArray &data)
{
    // Data shorter than the cutoff is padded by the buffer's zeros, and the directory records the
    // padded size.
    const int streamSize = qMax(data.size(), MiniStreamCutoff);
    const int streamSectors = sectorsFor(streamSize);

    // The allocation table must also cover its own sectors and those of the
    // table of its sectors beyond the 109 the header holds.
    int fatSectors = 1;
    int difatSectors = 0;
    // Repeats until the counts stop changing, because adding table sectors can push the total past
    // another 128-sector boundary. For 4096 bytes: 8 stream sectors, total 8 + 1 + 1 + 0 = 10, so
    // one table sector fits on the first pass. Beyond the header's 109 entries, each list sector
    // holds 127 table sector numbers plus a link to the next.
    for (;;) {
        const int total = streamSectors + 1 + fatSectors + difatSectors;
        const int needFat = (total + IdsPerSector - 1) / IdsPerSector;
        const int needDifat = needFat > HeaderDifatEntries
                                  ? (needFat - HeaderDifatEntries + IdsPerSector - 2) / (IdsPerSector - 1)
                                  : 0;
        if (needFat == fatSectors && needDifat == difatSectors)
            break;
        fatSectors = needFat;
        difatSectors = needDifat;
    }
    // Sector order: the stream from sector 0, then the directory, the table sectors, and the list
    // sectors last.
    const int directorySector = streamSectors;
    const int firstFatSector = directorySector + 1;
    const int firstDifatSector = firstFatSector + fatSectors;
    const int totalSectors = firstDifatSector + difatSectors;

    // One extra sector for the header, which lies before sector 0; sectorOffset shifts every
    // sector number by it.
    QByteArray out(SectorSize * (totalSectors + 1), '\0');

    // Header.
    static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i)
        out[i] = char(signature[i]);
    // Minor and major version, byte order mark, sector shift 9 (2^9 = 512) and mini sector shift
    // 6, in the standard header layout.
    putU16(out, 0x18, 0x003E);
    putU16(out, 0x1A, 0x0003);
    putU16(out, 0x1C, 0xFFFE);
    putU16(out, 0x1E, 9);
    putU16(out, 0x20, 6);
    // Table sector count, directory start, cutoff, no mini table, first list sector (or end of
    // chain), list sector count. Then the header's 109 slots name the first table sectors, and the
    // rest are free.
    putU32(out, 0x2C, quint32(fatSectors));
    putU32(out, 0x30, quint32(directorySector));
    putU32(out, 0x38, MiniStreamCutoff);
    putU32(out, 0x3C, EndOfChain);
    putU32(out, 0x44, difatSectors ? quint32(firstDifatSector) : EndOfChain);
    putU32(out, 0x48, quint32(difatSectors));
    for (int i = 0; i < HeaderDifatEntries; ++i)
        putU32(out, 0x4C + 4 * i, i < fatSectors ? quint32(firstFatSector + i) : FreeSect);

    auto sectorOffset = [](int sector) { return SectorSize * (sector + 1); };

    // Stream.
    out.replace(sectorOffset(0), data.size(), data);

    // Directory: the root storage and the stream; the other two slots unused.
    const QByteArray root = directoryEntry(QStringLiteral("Root Entry"), 5, 1, EndOfChain, 0);
    const QByteArray stream = directoryEntry(streamName, 2, NoStream, 0, quint32(streamSize));
    QByteArray unused = directoryEntry(QString(), 0, NoStream, 0, 0);
    // Unused slots get type 0 and colour 0, instead of the black the helper gives every entry.
    unused[67] = '\0';
    const int dir = sectorOffset(directorySector);
    out.replace(dir, 128, root);
    out.replace(dir + 128, 128, stream);
    out.replace(dir + 256, 128, unused);
    out.replace(dir + 384, 128, unused);

    // Allocation table.
    QVector<quint32> fat(fatSectors * IdsPerSector, FreeSect);
    for (int i = 0; i < streamSectors; ++i)
        fat[i] = i + 1 < streamSectors ? quint32(i + 1) : EndOfChain;
    fat[directorySector] = EndOfChain;
    for (int i = 0; i < fatSectors; ++i)
        fat[firstFatSector + i] = FatSect;
    for (int i = 0; i < difatSectors; ++i)
        fat[firstDifatSector + i] = DifatSect;
    const int fatOffset = sectorOffset(firstFatSector);
    for (int i = 0; i < fat.size(); ++i)
        putU32(out, fatOffset + 4 * i, fat.at(i));

    // Sectors of the allocation table beyond those listed in the header.
    for (int d = 0; d < difatSectors; ++d) {
        const int base = sectorOffset(firstDifatSector + d);
        // List sector d continues the header's list at table sector 109 + 127·d. Its final slot
        // chains to the next list sector.
        for (int i = 0; i < IdsPerSector - 1; ++i) {
            const int fatIndex = HeaderDifatEntries + d * (IdsPerSector - 1) + i;
            putU32(out, base + 4 * i, fatIndex < fatSectors ? quint32(firstFatSector + fatIndex) : FreeSect);
        }
        putU32(out, base + 4 * (IdsPerSector - 1),
               d + 1 < difatSectors ? quint32(firstDifatSector + d + 1) : EndOfChain);
    }
    return out;
}
