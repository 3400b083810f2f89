/*
 * Parses a central station card file from its fixed 1688-byte image by checking the size, reading
 * the object number, joining the two Windows-1251 name parts and collecting the occupied device
 * and key slots. The offset constants follow the layout given in the header. parse fills a local
 * result and copies it to the caller only after every check has passed. errorText turns a refusal
 * into the message shown to the user.
 */
#include "pcncardfile.h"

#include <QTextCodec>

#include "kelutils.h"

namespace {

const int NumberOffset = 0;
const int NumberSize = 11;
const int NameAOffset = 11;
const int NameASize = 49;
const int NameBOffset = 60;
const int NameBSize = 60;
const int DevicesOffset = 120;
const int DeviceSlotSize = 8;
const int KeysOffset = 920;
const int KeySlotSize = 24;

// The bytes of a text field up to its first NUL.
QByteArray field(const uchar *data, int offset, int size)
{
    const char *begin = reinterpret_cast<const char *>(data + offset);
    // qstrnlen stops at the first NUL or after size bytes, so a field without a NUL is taken whole
    // and no read goes past its end.
    return QByteArray(begin, int(qstrnlen(begin, uint(size))));
}

QString fromWindows1251(const QByteArray &bytes)
{
    // The codec is looked up once; when Windows-1251 is unavailable, the bytes are read as Latin-1
    // instead.
    static QTextCodec *const codec = QTextCodec::codecForName("Windows-1251");
    return codec ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
}

quint64 readLe64(const uchar *p)
{
    // The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
    return quint64(Kel::readLe32(p)) | (quint64(Kel::readLe32(p + 4)) << 32);
}

} // namespace

PcnCardFile::Error PcnCardFile::parse(const QByteArray &bytes, PcnCardFile *card)
{
    if (bytes.size() != FileSize)
        return WrongSize;
    const uchar *data = reinterpret_cast<const uchar *>(bytes.constData());

    // A base-10 toInt: blanks around the digits and a "+" pass, a hex prefix
    // does not; no object has a negative number.
    bool ok = false;
    const int number = QString::fromLatin1(field(data, NumberOffset, NumberSize)).toInt(&ok, 10);
    // toInt fails on empty text, letters or a value beyond int, which gives BadNumber; "-5" parses
    // and is then refused by the sign check.
    if (!ok || number < 0)
        return BadNumber;

    PcnCardFile result;
    result.number = number;
    // Part B comes first; when part A is empty, the name still ends in the blank.
    result.name = fromWindows1251(field(data, NameBOffset, NameBSize)) + QLatin1Char(' ')
                  + fromWindows1251(field(data, NameAOffset, NameASize));

    for (int place = 0; place < Places; ++place) {
        const uchar *slot = data + DevicesOffset + DeviceSlotSize * place;
        // A zero presence byte marks an empty slot; Device.place records the slot position because
        // skipped slots make list indexes differ from places.
        if (slot[0] == 0)
            continue;
        Device device;
        device.place = place;
        device.code = Kel::readLe32(slot + 1);
        device.armed = slot[5] != 0;
        result.devices.append(device);
    }
    for (int k = 0; k < KeySlots; ++k) {
        const uchar *slot = data + KeysOffset + KeySlotSize * k;
        if (slot[0] == 0)
            continue;
        Key key;
        key.slot = k;
        // The key starts at slot offset 1, and its 13-byte bitmap starts at offset 9, right after
        // the eight key bytes.
        key.code = readLe64(slot + 1);
        key.placeMap = placeMap(slot + 9);
        result.keys.append(key);
    }
    *card = result;
    return NoError;
}

QByteArray PcnCardFile::placeMap(const uchar *bitmap)
{
    QByteArray map(Places, 'F');
    for (int place = 0; place < Places; ++place) {
        // Place 10 is bit 2 of byte 1, since 10 / 8 = 1 and 10 % 8 = 2.
        if (bitmap[place / 8] & (1u << (place % 8)))
            map[place] = 'E';
    }
    return map;
}

QString PcnCardFile::errorText(Error error, qint64 size)
{
    switch (error) {
    case NoError:
        return QString();
    case WrongSize:
        return QStringLiteral("неверный размер файла: %1 байт вместо %2").arg(size).arg(FileSize);
    case BadNumber:
        return QStringLiteral("номер объекта не является числом от 0 до 2147483647");
    }
    return QString();
}
