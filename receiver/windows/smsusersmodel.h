#ifndef SMSUSERSMODEL_H
#define SMSUSERSMODEL_H

#include <QSqlQueryModel>

// The SMS recipients of an object: fio, number, flags. The flags column
// shows the kinds by name and gives the bits under the first user role.
class SmsUsersModel : public QSqlQueryModel
{
    Q_OBJECT

public:
    using QSqlQueryModel::QSqlQueryModel;

    static const int FlagsRole = Qt::UserRole;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // "Охрана", "Тревога", "Пожар", "КТС" for bits 0..3, joined by ", ".
    static QString flagsText(quint32 flags);
};

#endif // SMSUSERSMODEL_H
