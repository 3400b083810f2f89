#include "resourcefixture.h"

#include <QAtomicInt>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QtDebug>

namespace {
// Shared by every fixture so connection names never repeat; atomic, so fixtures built on different
// threads still get distinct numbers.
QAtomicInt fixtureCounter;
}

ResourceFixture::ResourceFixture()
{
    // If the temporary directory could not be made, nothing is opened and isValid() stays false.
    if (m_dir.isValid())
        create();
}

ResourceFixture::ResourceFixture(const QString &directory)
    : m_directory(directory)
{
    create();
}

void ResourceFixture::create()
{
    // fetchAndAddOrdered returns the old value, so the first fixture gets resource_fixture_0 and
    // the next resource_fixture_1.
    m_connection = QStringLiteral("resource_fixture_%1").arg(fixtureCounter.fetchAndAddOrdered(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(filePath());
    // An unopened file leaves m_valid false; the connection stays registered until the destructor
    // removes it.
    if (!db.open())
        return;
    // As the program runs it; durability is not what tests are about.
    exec(QStringLiteral("PRAGMA journal_mode=WAL;"));
    exec(QStringLiteral("PRAGMA synchronous=OFF;"));
    const QStringList statements = {
        QStringLiteral("CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT, objtype INTEGER)"),
        QStringLiteral("CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, "
                       "enabled INTEGER, flags INTEGER, unique_num INTEGER, version INTEGER)"),
        QStringLiteral("CREATE TABLE keys (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER, "
                       "key INTEGER,uid INTEGER, groupid INTEGER)"),
        QStringLiteral("CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)"),
        QStringLiteral("CREATE TABLE rpc_users (login TEXT, pwd TEXT, fullname TEXT, "
                       "permissions INTEGER, writesleft INTEGER, lastwrite INTEGER)"),
    };
    for (const QString &statement : statements) {
        // Stops at the first failing statement, so a half-built schema never counts as valid.
        if (!exec(statement))
            return;
    }
    m_valid = true;
}

ResourceFixture::~ResourceFixture()
{
    {
        // The handle lives in its own scope so it is gone before removeDatabase runs; false keeps
        // this lookup from opening the file.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

QString ResourceFixture::filePath() const
{
    const QString name = QStringLiteral("kel_resource.db");
    // An empty m_directory means the default constructor, whose temporary directory holds the
    // file.
    return m_directory.isEmpty() ? m_dir.filePath(name) : QDir(m_directory).filePath(name);
}

bool ResourceFixture::exec(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(database());
    if (!query.prepare(sql)) {
        qWarning() << "fixture prepare failed:" << sql << query.lastError().text();
        return false;
    }
    for (const QVariant &v : values)
        query.addBindValue(v);
    if (!query.exec()) {
        qWarning() << "fixture statement failed:" << sql << query.lastError().text();
        return false;
    }
    return true;
}

QVariant ResourceFixture::value(const QString &sql, const QVariantList &values)
{
    QSqlQuery query(database());
    query.prepare(sql);
    for (const QVariant &v : values)
        query.addBindValue(v);
    // A failed prepare, a failed exec and a query with no rows all give the same invalid QVariant.
    if (!query.exec() || !query.next())
        return QVariant();
    return query.value(0);
}

int ResourceFixture::count(const QString &sql, const QVariantList &values)
{
    const QVariant v = value(sql, values);
    // A COUNT(*) query always returns one row, so -1 can only mean the query failed and 0 is a
    // real zero.
    return v.isValid() ? v.toInt() : -1;
}

bool ResourceFixture::addObject(quint32 card, const QString &name, int objtype)
{
    return exec(QStringLiteral("INSERT INTO objects (card, name, objtype) VALUES (?, ?, ?)"),
                {card, name, objtype});
}

bool ResourceFixture::addUoo(qint64 code, quint32 card, int place, bool enabled, quint32 flags,
                             int uniqueNum, qint32 version)
{
    return exec(QStringLiteral("INSERT INTO uoo (code, card, place, enabled, flags, unique_num, "
                               "version) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                {code, card, place, enabled ? QStringLiteral("true") : QStringLiteral("false"),
                 flags, uniqueNum, version});
}

int ResourceFixture::addKey(quint32 card, const QByteArray &placeMap, quint64 serial, int uid,
                            int groupid)
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "INSERT INTO keys (card, uoo, key, uid, groupid) VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(card);
    // The place map goes into the uoo column and the serial into key, bound as unsigned 64-bit.
    query.addBindValue(placeMap);
    query.addBindValue(qulonglong(serial));
    query.addBindValue(uid);
    query.addBindValue(groupid);
    if (!query.exec())
        return -1;
    // id is the INTEGER PRIMARY KEY, so lastInsertId is the id SQLite gave the new row.
    return query.lastInsertId().toInt();
}

bool ResourceFixture::addSms(quint32 card, const QString &fio, const QString &number, quint32 flags)
{
    return exec(QStringLiteral("INSERT INTO sms (card, fio, number, flags) VALUES (?, ?, ?, ?)"),
                {card, fio, number, flags});
}

QByteArray ResourceFixture::placeMap(const QList<int> &allowedPlaces)
{
    // Every place starts as 'F'; for {0, 5, 150}, places 0 and 5 become 'E' and 150 is ignored.
    QByteArray map(100, 'F');
    for (int place : allowedPlaces) {
        if (place >= 0 && place < 100)
            map[place] = 'E';
    }
    return map;
}
