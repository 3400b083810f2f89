/*
 * Shows the key column (column 1) as key text through KeyCode::text, while keyAt still reads the
 * stored code unchanged.
 */
#include "keyusermodel.h"

#include "core/keycode.h"

QVariant KeyUserModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    const QVariant value = QSqlQueryModel::data(index, role);
    if (index.column() == 1)
        return KeyCode::text(value.toULongLong());
    return value;
}

qint64 KeyUserModel::keyAt(int row) const
{
    return QSqlQueryModel::data(index(row, 1), Qt::DisplayRole).toLongLong();
}
