/*
 * Shows column 2 of the recipient query, the flags, as kind names under the display role, while
 * FlagsRole hands out the raw bits; other columns and roles pass through unchanged.
 */
#include "smsusersmodel.h"

#include <QStringList>

QVariant SmsUsersModel::data(const QModelIndex &index, int role) const
{
    if (index.column() == 2) {
        if (role == FlagsRole)
            return QSqlQueryModel::data(index, Qt::DisplayRole).toUInt();
        if (role == Qt::DisplayRole)
            return flagsText(QSqlQueryModel::data(index, Qt::DisplayRole).toUInt());
    }
    return QSqlQueryModel::data(index, role);
}

QString SmsUsersModel::flagsText(quint32 flags)
{
    static const char *const kinds[] = {"Охрана", "Тревога", "Пожар", "КТС"};
    QStringList names;
    // Flags 5 give "Охрана, Пожар"; bits above 3 are not shown.
    for (int bit = 0; bit < 4; ++bit) {
        if (flags & (1u << bit))
            names.append(QString::fromUtf8(kinds[bit]));
    }
    return names.join(QStringLiteral(", "));
}
