#ifndef RESOURCEFIXTURE_H
#define RESOURCEFIXTURE_H

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

// A resource database "kel_resource.db" in a temporary directory with the
// tables objects, uoo, keys, sms and rpc_users, created by the program's own
// statements. Each fixture uses a connection of its own.
class ResourceFixture
{
public:
    ResourceFixture();
    // The same file in `directory` (kept when the fixture ends), for a
    // program that finds its database beside its binary.
    explicit ResourceFixture(const QString &directory);
    ~ResourceFixture();

    bool isValid() const { return m_valid; }
    QSqlDatabase database() const { return QSqlDatabase::database(m_connection, false); }
    QString filePath() const;

    // Runs one statement with positional bind values; false on failure.
    bool exec(const QString &sql, const QVariantList &values = QVariantList());
    // Number of rows a SELECT COUNT(*) ... returns, -1 on failure.
    int count(const QString &sql, const QVariantList &values = QVariantList());
    // The first column of the first row, invalid when none.
    QVariant value(const QString &sql, const QVariantList &values = QVariantList());

    bool addObject(quint32 card, const QString &name, int objtype = 0);
    bool addUoo(qint64 code, quint32 card, int place, bool enabled, quint32 flags = 0,
                int uniqueNum = 0, qint32 version = 0);
    // Returns the new row id, or -1.
    int addKey(quint32 card, const QByteArray &placeMap, quint64 serial, int uid, int groupid);
    bool addSms(quint32 card, const QString &fio, const QString &number, quint32 flags);

    // A 100-place map with 'E' at the given places and 'F' elsewhere.
    static QByteArray placeMap(const QList<int> &allowedPlaces);

private:
    void create();

    QTemporaryDir m_dir;
    QString m_directory;
    QString m_connection;
    bool m_valid = false;
};

#endif // RESOURCEFIXTURE_H
