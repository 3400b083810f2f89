// Controller: the journal and resource databases: opening, schema and upgrades.

#include "controller.h"

#include <QDebug>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>

#include "controller_p.h"

namespace {

// The schema; the statements stay byte for byte as existing files carry them.
const QStringList JournalTables = {QStringLiteral("system"), QStringLiteral("operation")};
// Both lists set the order in which createMissingTables visits tables, and each name needs a key
// in createStatements: a missing key yields an empty statement, which fails to execute and stops
// the check.
const QStringList ResourceTables = {QStringLiteral("objects"), QStringLiteral("uoo"),
                                    QStringLiteral("keys"), QStringLiteral("sms"),
                                    QStringLiteral("rpc_users")};

// Text columns: with integer affinity a login such as "0123" or "1e3" would
// be stored as a number and come back as another text.
const QString RpcUsersStatement =
    QStringLiteral("CREATE TABLE rpc_users (login TEXT, pwd TEXT, fullname TEXT, "
                   "permissions INTEGER, writesleft INTEGER, lastwrite INTEGER)");

// Maps each table name to the statement that creates it. The map is built anew on each call, and
// one map serves both databases.
QHash<QString, QString> createStatements()
{
    return {
        {QStringLiteral("system"),
         QStringLiteral("CREATE TABLE system (id INTEGER PRIMARY KEY, message TEXT, source INTEGER)")},
        {QStringLiteral("operation"),
         QStringLiteral("CREATE TABLE operation (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER,"
                        "time INTEGER, message INTEGER, mesdata INTEGER, remark INTEGER)")},
        {QStringLiteral("objects"),
         QStringLiteral("CREATE TABLE objects (card INTEGER PRIMARY KEY, name TEXT, objtype INTEGER)")},
        {QStringLiteral("uoo"),
         QStringLiteral("CREATE TABLE uoo (code INTEGER PRIMARY KEY, card INTEGER, place INTEGER, "
                        "enabled INTEGER, flags INTEGER, unique_num INTEGER, version INTEGER)")},
        {QStringLiteral("keys"),
         QStringLiteral("CREATE TABLE keys (id INTEGER PRIMARY KEY, card INTEGER, uoo INTEGER, "
                        "key INTEGER,uid INTEGER, groupid INTEGER)")},
        {QStringLiteral("sms"),
         QStringLiteral("CREATE TABLE sms (card INTEGER, fio TEXT, number TEXT, flags INTEGER)")},
        {QStringLiteral("rpc_users"),
         RpcUsersStatement},
    };
}

// True when the accounts table has the text columns of RpcUsersStatement.
bool rpcUsersHoldText(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(rpc_users)")))
        return false;
    while (query.next()) {
        if (query.value(1).toString() == QLatin1String("login"))
            return query.value(2).toString().compare(QLatin1String("TEXT"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

// Rebuilds an accounts table of the older form with text columns, keeping
// every row; one transaction, so a failure leaves the old table.
bool convertRpcUsersToText(QSqlDatabase &db)
{
    // All four steps share this transaction, so a failing step rolls back to the original table.
    if (!db.transaction())
        return false;
    // The rename comes first so that the new table can take the old name. The CASTs turn values
    // that integer affinity stored as numbers back into text, e.g. 123 becomes '123'. Ordering by
    // rowid copies rows in their stored order.
    const QStringList steps{
        QStringLiteral("ALTER TABLE rpc_users RENAME TO rpc_users_old"),
        RpcUsersStatement,
        QStringLiteral("INSERT INTO rpc_users (login, pwd, fullname, permissions, writesleft, lastwrite) "
                       "SELECT CAST(login AS TEXT), CAST(pwd AS TEXT), CAST(fullname AS TEXT), "
                       "permissions, writesleft, lastwrite FROM rpc_users_old ORDER BY rowid"),
        QStringLiteral("DROP TABLE rpc_users_old"),
    };
    for (const QString &step : steps) {
        QSqlQuery query(db);
        if (!query.exec(step)) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (rpc_users) - " << query.lastError().text();
            db.rollback();
            return false;
        }
    }
    // A false commit goes up through checkDatabaseUpdates and createMissingTables and stops the
    // start-up check.
    return db.commit();
}

} // namespace

// ----------------------------------------------------------------- schema

bool Controller::openDatabase(QSqlDatabase *db, const QString &connection, const QString &file)
{
    *db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    // The connection is registered under its own name, so both databases can be open side by side,
    // and it points at dataDir/file.
    db->setDatabaseName(dataDir + QLatin1Char('/') + file);
    return db->open();
}

void Controller::logJournalMode(QSqlDatabase &db, const QString &text)
{
    QSqlQuery query(db);
    QString mode = QStringLiteral("DEFAULT");
    if (query.exec(QStringLiteral("PRAGMA journal_mode=WAL;")) && query.next())
        mode = query.value(0).toString();
    qDebug().noquote() << text << mode;
}

// Appends the names of every table in sqlite_master to names without clearing the list first. It
// returns false only when the query fails.
bool Controller::tableNames(QSqlDatabase &db, QStringList *names)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"))) {
        qDebug().noquote() << "ERROR: " << query.lastError().text();
        return false;
    }
    while (query.next())
        names->append(query.value(0).toString());
    return true;
}

// For each name in order, an existing table goes to checkDatabaseUpdates and a missing one is
// created from statements. The first failure returns false and leaves the later tables unvisited.
bool Controller::createMissingTables(QSqlDatabase &db, const QStringList &order,
                                     const QHash<QString, QString> &statements,
                                     const QString &logText)
{
    QStringList existing;
    if (!tableNames(db, &existing))
        return false;
    for (const QString &table : order) {
        if (existing.contains(table)) {
            // checkDatabaseUpdates always works on resourceDb, whatever db is here. Journal table
            // names match none of its branches, so for them it returns true.
            if (!checkDatabaseUpdates(table))
                return false;
            continue;
        }
        qDebug().noquote() << logText << table;
        QSqlQuery query(db);
        if (!query.exec(statements.value(table))) {
            qDebug().noquote() << "ERROR: " << query.lastError().text();
            return false;
        }
        // Only a freshly created accounts table is seeded with the built-in account, and its
        // password comes from the user settings. An existing table is never seeded here.
        if (table == QLatin1String("rpc_users")) {
            // userSettings returns a new object with no parent, and the unique_ptr deletes it at
            // the end of this block.
            std::unique_ptr<QSettings> s(userSettings());
            const QString password = s->value(QStringLiteral("Network/RpcAdminPassword")).toString();
            // No built-in account without a password: an empty one would let
            // anybody in.
            if (password.isEmpty())
                qWarning() << "Пароль встроенной учетной записи удаленного администрирования "
                              "(Network/RpcAdminPassword) не задан: учетная запись adminkel не создана";
            else
                addNewRpcUser(QStringLiteral("adminkel"), password, QList<quint8>{127}, QString());
        }
    }
    return true;
}

// The journal database is checked first; if it fails, the resource database is not checked at all.
bool Controller::checkDataConsistecy()
{
    const QHash<QString, QString> statements = createStatements();
    if (!createMissingTables(logDb, JournalTables, statements,
                             QStringLiteral("Создание таблицы журналов ")))
        return false;
    return createMissingTables(resourceDb, ResourceTables, statements,
                               QStringLiteral("Создание таблицы объектов "));
}

// The rpc_users branch returns once it has converted, and the objects branch returns once it has
// added its column. The uoo branch falls through to the final return. A table that is already
// current passes every branch and yields true.
bool Controller::checkDatabaseUpdates(QString table)
{
    if (table == QLatin1String("rpc_users") && !rpcUsersHoldText(resourceDb)) {
        if (!convertRpcUsersToText(resourceDb))
            return false;
        qDebug() << "Обновление БД: столбцы login, pwd и fullname таблицы rpc_users хранят текст";
        return true;
    }
    // record() lists the current columns of the table. ADD COLUMN leaves existing rows with a NULL
    // version.
    if (table == QLatin1String("uoo") && !resourceDb.record(table).contains(QStringLiteral("version"))) {
        QSqlQuery query(resourceDb);
        if (!query.exec(QStringLiteral("ALTER TABLE uoo ADD COLUMN version INTEGER"))) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (uoo.version) - "
                                 << query.lastError().text();
            return false;
        }
        qDebug() << "Обновление БД: добавлена колонка version в таблицу uoo";
    }
    if (table == QLatin1String("objects")
        && !resourceDb.record(table).contains(QStringLiteral("objtype"))) {
        QSqlQuery query(resourceDb);
        if (!query.exec(QStringLiteral("ALTER TABLE objects ADD COLUMN objtype INTEGER"))) {
            qWarning().noquote() << "ERROR: ошибка обновления таблицы (objects.objtype) - "
                                 << query.lastError().text();
            return false;
        }
        qDebug() << "Обновление БД: добавлена колонка objtype в таблицу objects";
        return true;
    }
    return true;
}
