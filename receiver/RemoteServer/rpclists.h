#ifndef RPCLISTS_H
#define RPCLISTS_H

#include <QDataStream>
#include <QList>

namespace RpcLists {

// Reads a list in the standard form (32-bit count, then the elements). The
// count comes from the peer: nothing is reserved for it, elements are
// appended one by one, and reading stops after that many or as soon as the
// stream is at its end after an element.
template <typename T>
QDataStream &read(QDataStream &in, QList<T> &list)
{
    list.clear();
    quint32 count = 0;
    in >> count;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        T value;
        in >> value;
        if (in.status() != QDataStream::Ok)
            break;
        list.append(value);
        if (in.atEnd())
            break;
    }
    return in;
}

template <typename T>
QDataStream &write(QDataStream &out, const QList<T> &list)
{
    out << quint32(list.size());
    for (const T &value : list)
        out << value;
    return out;
}

} // namespace RpcLists

#endif // RPCLISTS_H
