#ifndef RESOURCETRANSACTION_H
#define RESOURCETRANSACTION_H

#include <QSqlDatabase>
#include <QString>

// One all-or-nothing step on a database connection, as a SQLite savepoint:
// outside a transaction it is a transaction of its own, inside a caller's
// transaction it nests. Rolled back on destruction unless committed.
// GUI thread, on the Controller's connections.
class ResourceTransaction
{
public:
    ResourceTransaction(QSqlDatabase db, const QString &name);
    ~ResourceTransaction();

    ResourceTransaction(const ResourceTransaction &) = delete;
    ResourceTransaction &operator=(const ResourceTransaction &) = delete;

    bool isActive() const { return m_active; }
    // Makes the step's changes durable (or part of the caller's
    // transaction); false when that failed, after rolling back.
    bool commit();
    void rollback();
    // False once the database has ended the transaction on its own: an I/O
    // error, a full disk or a lack of memory makes SQLite roll back the
    // whole transaction, and with it every savepoint. Statements after that
    // would each commit by themselves.
    bool isOpen() const;
    QString errorText() const { return m_error; }

private:
    bool exec(const QString &statement);

    QSqlDatabase m_db;
    QString m_name;
    QString m_error;
    bool m_active = false;
};

#endif // RESOURCETRANSACTION_H
