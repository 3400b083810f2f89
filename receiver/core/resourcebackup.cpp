#include "resourcebackup.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>

#include <cstdio>

namespace {

QAtomicInt connectionCounter;

// A connection used by nobody else, removed when it goes out of scope.
class OwnConnection
{
public:
    explicit OwnConnection(const QString &file)
        : m_name(QStringLiteral("kel_backup_%1_%2")
                     .arg(quintptr(QThread::currentThreadId()))
                     .arg(connectionCounter.fetchAndAddRelaxed(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(file);
        m_open = db.open();
    }
    ~OwnConnection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool isOpen() const { return m_open; }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
    bool m_open = false;
};

} // namespace

QString ResourceBackup::weeklyName(const QDate &today)
{
    const QDate monday = today.addDays(-(today.dayOfWeek() - 1));
    return QStringLiteral("kel_resource_") + monday.toString(QStringLiteral("dd_MM_yyyy"))
           + QStringLiteral(".db");
}

bool ResourceBackup::isProgramDir(const QString &backupDir, const QString &programDir)
{
    const QString target = QFileInfo(backupDir).canonicalFilePath();
    const QString program = QFileInfo(programDir).canonicalFilePath();
    if (target.isEmpty() || program.isEmpty())
        return QDir::cleanPath(QFileInfo(backupDir).absoluteFilePath())
               == QDir::cleanPath(QFileInfo(programDir).absoluteFilePath());
    return target == program;
}

bool ResourceBackup::run(const QString &sourceFile, const QString &backupDir,
                         const QString &programDir, const QDate &today)
{
    {
        // Keeps the live WAL short; its result does not matter.
        OwnConnection connection(sourceFile);
        if (connection.isOpen()) {
            QSqlQuery query(connection.db());
            query.exec(QStringLiteral("PRAGMA wal_checkpoint;"));
        }
    }

    const QFileInfo dirInfo(backupDir);
    if (backupDir.isEmpty() || !dirInfo.exists() || !dirInfo.isDir()) {
        qWarning() << "ERROR: Невозможно создать резервную копию БД ресурсов: указанный путь не доступен";
        return false;
    }
    // Checked at every backup: the folder may have become a link to the
    // program directory since it was chosen, and the copy would then
    // replace the live database.
    if (isProgramDir(backupDir, programDir)) {
        qWarning() << "ERROR: Невозможно создать резервную копию БД ресурсов: папка резервирования"
                      " совпадает с папкой программы";
        return false;
    }

    const QDir dir(dirInfo.absoluteFilePath());
    const QString target = dir.filePath(QStringLiteral("kel_resource.db"));

    if (QFile::exists(target)) {
        const QString weekly = dir.filePath(weeklyName(today));
        if (!QFile::exists(weekly)) {
            QFile previous(target);
            if (previous.copy(weekly))
                qDebug().noquote() << "Создана недельная копия БД ресурсов. Имя файла: " << weekly;
            else
                qWarning().noquote() << "ERROR: Невозможно создать недельную копию БД ресурсов"
                                     << previous.errorString();
        }
    }

    // VACUUM INTO accepts an empty existing file as its target.
    QTemporaryFile part(dir.filePath(QStringLiteral("kel_resource.XXXXXX.part")));
    if (!part.open()) {
        qWarning().noquote() << "ERROR: Невозможно создать резервную копию БД ресурсов: "
                             << part.errorString();
        return false;
    }
    part.close();

    {
        OwnConnection connection(sourceFile);
        QSqlQuery query(connection.db());
        if (!connection.isOpen()) {
            qWarning().noquote() << "ERROR: Невозможно создать резервную копию БД ресурсов: "
                                 << connection.db().lastError().text();
            return false;
        }
        query.prepare(QStringLiteral("VACUUM INTO ?"));
        query.addBindValue(part.fileName());
        if (!query.exec()) {
            qWarning().noquote() << "ERROR: Невозможно создать резервную копию БД ресурсов: "
                                 << query.lastError().text();
            return false;
        }
    }

    // rename() replaces the old copy in one step: a reader of the backup
    // folder sees either the old or the new file, never a half-written one.
    if (std::rename(QFile::encodeName(part.fileName()).constData(),
                    QFile::encodeName(target).constData())
        != 0) {
        qWarning() << "ERROR: Невозможно заменить резервную копию БД ресурсов: отказано в доступе";
        return false;
    }
    part.setAutoRemove(false);
    return true;
}
