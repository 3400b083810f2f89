#ifndef STAFFKEYS_H
#define STAFFKEYS_H

#include <QString>
#include <QtGlobal>

// The keys of the rapid-response group and of the technicians belong to no
// object; their rows in table keys carry a pseudo object number. No object
// may take that number, and the operations on an object's keys leave the
// rows of these two groups alone, whatever their object number.
namespace StaffKeys {

const quint32 Card = 65536;
const int ResponseGroup = 10;
const int Technicians = 20;

inline bool isStaffGroup(int groupid)
{
    return groupid == ResponseGroup || groupid == Technicians;
}

// The SQL condition that keeps a statement on one object's keys off the
// staff keys. A row without a group is a subscriber's, as the guard layer
// reads it.
inline QString objectKeysOnly()
{
    return QStringLiteral("COALESCE(groupid, 0) NOT IN (%1, %2)").arg(ResponseGroup).arg(Technicians);
}

} // namespace StaffKeys

#endif // STAFFKEYS_H
