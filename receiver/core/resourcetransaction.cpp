#include "resourcetransaction.h"

#include <QSqlError>
#include <QSqlQuery>

ResourceTransaction::ResourceTransaction(QSqlDatabase db, const QString &name)
    : m_db(db)
    , m_name(name)
{
    m_active = exec(QStringLiteral("SAVEPOINT ") + m_name);
}

ResourceTransaction::~ResourceTransaction()
{
    if (m_active)
        rollback();
}

bool ResourceTransaction::commit()
{
    if (!m_active)
        return false;
    if (exec(QStringLiteral("RELEASE SAVEPOINT ") + m_name)) {
        m_active = false;
        return true;
    }
    const QString error = m_error;
    rollback();
    m_error = error;
    return false;
}

void ResourceTransaction::rollback()
{
    if (!m_active)
        return;
    // ROLLBACK TO keeps the savepoint open; RELEASE then removes it (and ends
    // the transaction when the savepoint began it).
    exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_name);
    exec(QStringLiteral("RELEASE SAVEPOINT ") + m_name);
    m_active = false;
}

bool ResourceTransaction::isOpen() const
{
    if (!m_active)
        return false;
    // BEGIN is refused inside a transaction and starts one only when the
    // connection is back in autocommit mode; that probe is undone at once.
    QSqlQuery probe(m_db);
    if (!probe.exec(QStringLiteral("BEGIN")))
        return true;
    probe.exec(QStringLiteral("ROLLBACK"));
    return false;
}

bool ResourceTransaction::exec(const QString &statement)
{
    QSqlQuery query(m_db);
    if (query.exec(statement))
        return true;
    m_error = query.lastError().text();
    return false;
}
