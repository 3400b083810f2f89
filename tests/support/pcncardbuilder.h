#ifndef PCNCARDBUILDER_H
#define PCNCARDBUILDER_H

#include <QByteArray>
#include <QList>
#include <QString>

// Builds card files of the central monitoring station byte by byte, for
// the import tests, the benchmark and the fuzz corpus.
class PcnCardBuilder
{
public:
    PcnCardBuilder();

    // The object number field as decimal digits, or raw (cut to 11 bytes).
    PcnCardBuilder &number(qint64 number);
    PcnCardBuilder &numberField(const QByteArray &raw);
    // Name parts in Windows-1251, or raw (cut to the field).
    PcnCardBuilder &nameA(const QString &text);
    PcnCardBuilder &nameB(const QString &text);
    PcnCardBuilder &nameARaw(const QByteArray &raw);
    PcnCardBuilder &nameBRaw(const QByteArray &raw);
    PcnCardBuilder &device(int place, quint32 code, bool armed = false);
    // A key valid at `places`; the raw form sets the 13 bitmap bytes.
    PcnCardBuilder &key(int slot, quint64 code, const QList<int> &places);
    PcnCardBuilder &keyBitmap(int slot, quint64 code, const QByteArray &bitmap);

    QByteArray bytes() const { return m_bytes; }
    bool write(const QString &path) const;

    // Objects `first`.. with `devices` devices each (codes from `firstCode`)
    // and `keys` keys, one file per object in `folder`. False on a write error.
    static bool writeFolder(const QString &folder, int count, quint32 first, quint32 firstCode,
                            int devices, int keys);

private:
    void put(int offset, int size, const QByteArray &raw);

    QByteArray m_bytes;
};

#endif // PCNCARDBUILDER_H
