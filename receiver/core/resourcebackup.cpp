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
#include <QUrl>

#include <cstdio>

#include <sys/stat.h>

#include "disksync.h"

namespace {

QAtomicInt connectionCounter;

// A connection used by nobody else, removed when it goes out of scope.
class OwnConnection
{
public:
    // `mode` "ro" or "rw": SQLite's URI modes, neither of which creates a
    // missing file.
    OwnConnection(const QString &file, const QString &mode)
        : m_name(QStringLiteral("kel_backup_%1_%2")
                     .arg(quintptr(QThread::currentThreadId()))
                     .arg(connectionCounter.fetchAndAddRelaxed(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        QUrl uri = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
        uri.setQuery(QStringLiteral("mode=") + mode);
        db.setDatabaseName(uri.toString(QUrl::FullyEncoded));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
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

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
};

bool fileIdentity(const QString &path, FileIdentity *id)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    id->device = info.st_dev;
    id->inode = info.st_ino;
    return true;
}

// An empty or foreign database must never replace a backup of the real one.
bool holdsResourceTables(const QSqlDatabase &db, QString *error)
{
    const QStringList required = {QStringLiteral("objects"), QStringLiteral("uoo"),
                                  QStringLiteral("keys")};
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        *error = query.lastError().text();
        return false;
    }
    QStringList found;
    while (query.next())
        found << query.value(0).toString();
    for (const QString &table : required) {
        if (!found.contains(table)) {
            *error = QStringLiteral("в БД нет таблицы ресурсов %1").arg(table);
            return false;
        }
    }
    return true;
}

// Logs why no backup was made; false, for the caller to return.
bool refused(const QString &reason)
{
    qWarning().noquote() << "ERROR: Невозможно создать резервную копию БД ресурсов: " << reason;
    return false;
}

} // namespace

QString ResourceBackup::weeklyName(const QDate &today)
{
    const QDate monday = today.addDays(-(today.dayOfWeek() - 1));
    return QStringLiteral("kel_resource_") + monday.toString(QStringLiteral("dd_MM_yyyy"))
           + QStringLiteral(".db");
}

bool ResourceBackup::isProgramDir(const QString &backupDir, const QString &programDir)
{
    // The same folder reached through a bind mount or a second mount of a
    // share has another path but the same device and inode.
    FileIdentity target, program;
    if (fileIdentity(backupDir, &target) && fileIdentity(programDir, &program))
        return target == program;
    const QString targetPath = QFileInfo(backupDir).canonicalFilePath();
    const QString programPath = QFileInfo(programDir).canonicalFilePath();
    if (targetPath.isEmpty() || programPath.isEmpty())
        return QDir::cleanPath(QFileInfo(backupDir).absoluteFilePath())
               == QDir::cleanPath(QFileInfo(programDir).absoluteFilePath());
    return targetPath == programPath;
}

bool ResourceBackup::run(const QString &sourceFile, const QString &backupDir,
                         const QString &programDir, const QDate &today)
{
    // The source is opened without the create flag everywhere: a live
    // database that has gone missing must not be replaced by an empty one,
    // which would then be copied over the good backup.
    {
        // Keeps the live WAL short; its result does not matter.
        OwnConnection connection(sourceFile, QStringLiteral("rw"));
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

    const QDir dir(dirInfo.absoluteFilePath());
    const QString target = dir.filePath(QStringLiteral("kel_resource.db"));

    // Checked at every backup: the folder may have become a link or a mount
    // of the program directory since it was chosen, and the copy would then
    // replace the live database.
    FileIdentity targetId, sourceId;
    if (isProgramDir(backupDir, programDir)
        || (fileIdentity(target, &targetId) && fileIdentity(sourceFile, &sourceId)
            && targetId == sourceId)) {
        qWarning() << "ERROR: Невозможно создать резервную копию БД ресурсов: папка резервирования"
                      " совпадает с папкой программы";
        return false;
    }

    OwnConnection source(sourceFile, QStringLiteral("ro"));
    if (!source.isOpen())
        return refused(source.db().lastError().text());
    QString sourceError;
    if (!holdsResourceTables(source.db(), &sourceError))
        return refused(sourceError);

    // A backup killed before its rename leaves its temporary copy behind,
    // as large as the database; only one backup runs at a time.
    const QStringList leftovers =
        dir.entryList({QStringLiteral("kel_resource.??????.part")}, QDir::Files | QDir::Hidden);
    for (const QString &name : leftovers)
        QFile::remove(dir.filePath(name));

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
    if (!part.open())
        return refused(part.errorString());
    part.close();

    {
        QSqlQuery query(source.db());
        query.prepare(QStringLiteral("VACUUM INTO ?"));
        query.addBindValue(part.fileName());
        if (!query.exec())
            return refused(query.lastError().text());
    }

    // VACUUM INTO does not sync its output: the copy must be on the disk
    // before it replaces the previous one, or a power loss can leave an
    // empty or torn file as the only backup.
    QString syncError;
    if (!DiskSync::current()->syncFile(part.fileName(), &syncError))
        return refused(syncError);

    // rename() replaces the old copy in one step: a reader of the backup
    // folder sees either the old or the new file, never a half-written one.
    if (std::rename(QFile::encodeName(part.fileName()).constData(),
                    QFile::encodeName(target).constData())
        != 0) {
        qWarning() << "ERROR: Невозможно заменить резервную копию БД ресурсов: отказано в доступе";
        return false;
    }
    part.setAutoRemove(false);

    // The rename itself is on the disk only once the folder is.
    if (!DiskSync::current()->syncFolder(dir.absolutePath(), &syncError))
        return refused(syncError);
    return true;
}
