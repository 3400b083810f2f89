/*
 * Builds a 1688-byte card image in memory and writes it to a file. Each field sits at a fixed
 * offset and is filled through put, which cuts or zero-pads the value to the field's width. The
 * setters return the builder so calls can be chained. writeFolder uses them to produce one
 * numbered file per object.
 */
#include "pcncardbuilder.h"

#include <QFile>
#include <QTextCodec>

namespace {

QByteArray windows1251(const QString &text)
{
    return QTextCodec::codecForName("Windows-1251")->fromUnicode(text);
}

} // namespace

PcnCardBuilder::PcnCardBuilder()
    : m_bytes(1688, '\0')
{
}

void PcnCardBuilder::put(int offset, int size, const QByteArray &raw)
{
    // Exactly size bytes are written: a longer value is cut and a shorter one is padded with NULs,
    // so a later call replaces the whole field.
    for (int i = 0; i < size; ++i)
        m_bytes[offset + i] = i < raw.size() ? raw.at(i) : '\0';
}

PcnCardBuilder &PcnCardBuilder::number(qint64 number)
{
    put(0, 11, QByteArray::number(number));
    return *this;
}

PcnCardBuilder &PcnCardBuilder::numberField(const QByteArray &raw)
{
    put(0, 11, raw);
    return *this;
}

PcnCardBuilder &PcnCardBuilder::nameA(const QString &text)
{
    put(11, 49, windows1251(text));
    return *this;
}

PcnCardBuilder &PcnCardBuilder::nameB(const QString &text)
{
    put(60, 60, windows1251(text));
    return *this;
}

PcnCardBuilder &PcnCardBuilder::nameARaw(const QByteArray &raw)
{
    put(11, 49, raw);
    return *this;
}

PcnCardBuilder &PcnCardBuilder::nameBRaw(const QByteArray &raw)
{
    put(60, 60, raw);
    return *this;
}

PcnCardBuilder &PcnCardBuilder::device(int place, quint32 code, bool armed)
{
    QByteArray slot(8, '\0');
    // A device slot is 8 bytes: a used flag, the code with its least significant byte first, then
    // the armed flag. Place 2 starts at offset 136.
    slot[0] = 1;
    for (int i = 0; i < 4; ++i)
        slot[1 + i] = char(code >> (8 * i));
    slot[5] = armed ? 1 : 0;
    put(120 + 8 * place, 8, slot);
    return *this;
}

PcnCardBuilder &PcnCardBuilder::key(int slot, quint64 code, const QList<int> &places)
{
    QByteArray bitmap(13, '\0');
    // Place n sets bit n%8 of byte n/8, so place 10 sets bit 2 of byte 1; the 13 bytes cover
    // places 0 to 103.
    for (int place : places)
        bitmap[place / 8] = char(quint8(bitmap.at(place / 8)) | (1u << (place % 8)));
    return keyBitmap(slot, code, bitmap);
}

PcnCardBuilder &PcnCardBuilder::keyBitmap(int slot, quint64 code, const QByteArray &bitmap)
{
    QByteArray bytes(24, '\0');
    bytes[0] = 1;
    for (int i = 0; i < 8; ++i)
        bytes[1 + i] = char(code >> (8 * i));
    for (int i = 0; i < 13 && i < bitmap.size(); ++i)
        bytes[9 + i] = bitmap.at(i);
    // Key slots are 24 bytes each from offset 920: a used flag, the 8-byte little-endian code, 13
    // bitmap bytes, then padding. Slot 1 starts at 944.
    put(920 + 24 * slot, 24, bytes);
    return *this;
}

bool PcnCardBuilder::write(const QString &path) const
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size();
}

bool PcnCardBuilder::writeFolder(const QString &folder, int count, quint32 first, quint32 firstCode,
                                 int devices, int keys)
{
    // Device codes run on from card to card: with 2 devices and firstCode 100, the first card gets
    // 100 and 101 and the second gets 102 and 103.
    quint32 code = firstCode;
    for (int n = 0; n < count; ++n) {
        const quint32 card = first + quint32(n);
        PcnCardBuilder builder;
        builder.number(card).nameB(QStringLiteral("Объект №%1").arg(card)).nameA(QStringLiteral("ул. Ленина"));
        for (int place = 0; place < devices; ++place)
            builder.device(place, code++, place % 2 == 0);
        for (int slot = 0; slot < keys; ++slot)
            builder.key(slot, (quint64(card) << 8) | quint64(slot + 1), {slot % qMax(devices, 1)});
        // Writing stops at the first file that fails, and the files already written stay.
        if (!builder.write(QStringLiteral("%1/card_%2.kel").arg(folder).arg(card)))
            return false;
    }
    return true;
}
