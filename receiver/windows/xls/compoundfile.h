#ifndef COMPOUNDFILE_H
#define COMPOUNDFILE_H

#include <QByteArray>
#include <QString>

// Writes a compound document (version 3, 512-byte sectors) holding one
// stream below the root storage, the container of Excel 97-2003 workbooks.
// The stream is padded to the 4096-byte cutoff so that it always lives in
// regular sectors and no mini stream is needed.
class CompoundFile
{
public:
    static QByteArray singleStream(const QString &streamName, const QByteArray &data);
};

#endif // COMPOUNDFILE_H
