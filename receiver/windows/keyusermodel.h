#ifndef KEYUSERMODEL_H
#define KEYUSERMODEL_H

#include <QSqlQueryModel>

// Rows of the keys table as the key tables show them: uid, key, uoo (place
// map), id; the last two are hidden by the views. The key column shows the
// key text; nothing but the display role is given.
class KeyUserModel : public QSqlQueryModel
{
    Q_OBJECT

public:
    using QSqlQueryModel::QSqlQueryModel;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // The key code of a row as stored.
    qint64 keyAt(int row) const;
};

#endif // KEYUSERMODEL_H
