#ifndef PCNCARDFILE_H
#define PCNCARDFILE_H

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

// A card file of the central monitoring station: one guarded object with
// its number, its name, the devices at its 100 places and up to 32
// subscriber keys. Exactly 1688 bytes, integers little-endian:
//   0   11  object number, ASCII decimal digits, NUL-terminated in the field
//   11  49  name part A, Windows-1251, NUL-terminated in the field
//   60  60  name part B, the same
//   120 800 100 device slots of 8 bytes: present, code (LE32), armed, 2 reserved
//   920 768 32 key slots of 24 bytes: present, key (LE64), 13-byte place
//           bitmap (bit b of byte j = place 8j+b), 2 reserved
// A text field ends at its first NUL or at the end of the field.
struct PcnCardFile
{
    static const int FileSize = 1688;
    static const int Places = 100;
    static const int KeySlots = 32;

    enum Error {
        NoError,
        WrongSize,
        BadNumber,      // not 1..11 decimal digits, or above 2147483647
    };

    struct Device
    {
        int place = 0;
        quint32 code = 0;
        bool armed = false;
    };

    struct Key
    {
        int slot = 0;           // becomes the key holder's number
        quint64 code = 0;
        QByteArray placeMap;    // 100 bytes, 'E' valid, 'F' not
    };

    qint32 number = 0;
    QString name;               // part B, one blank, part A
    QVector<Device> devices;    // in place order
    QVector<Key> keys;          // in slot order

    // Reads a card; `card` is filled only on NoError. Reads no byte outside
    // `bytes`.
    static Error parse(const QByteArray &bytes, PcnCardFile *card);
    // The text for a refusal.
    static QString errorText(Error error, qint64 size);

    // The 100-byte place map of a 13-byte bitmap; bits of places 100..103
    // are ignored.
    static QByteArray placeMap(const uchar *bitmap);
};

#endif // PCNCARDFILE_H
