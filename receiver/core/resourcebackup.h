#ifndef RESOURCEBACKUP_H
#define RESOURCEBACKUP_H

#include <QDate>
#include <QString>

// Copies the live resource database into the backup folder without ever
// copying a live WAL file by hand: SQLite writes a consistent snapshot
// ("VACUUM INTO") into a temporary file in the backup folder, which is synced
// and then renamed over "kel_resource.db". Before that, the previous copy
// becomes the week's copy "kel_resource_<Monday dd_MM_yyyy>.db" when that week
// has none. Only a database that exists and holds the resource tables is
// copied; otherwise the backup folder stays as it is.
// Runs on a pool thread with a connection of its own; no shared state.
class ResourceBackup
{
public:
    // `sourceFile` the live database, `programDir` the program's directory
    // (never a backup target), `today` the local date that names the week.
    // True when the new copy is on the disk under "kel_resource.db".
    static bool run(const QString &sourceFile, const QString &backupDir,
                    const QString &programDir, const QDate &today);

    // "kel_resource_" + the Monday of `today`'s week as dd_MM_yyyy + ".db".
    static QString weeklyName(const QDate &today);
    // True when `backupDir` is the program's directory: the same device and
    // inode, whatever path (symbolic link, bind mount) leads to it.
    static bool isProgramDir(const QString &backupDir, const QString &programDir);
};

#endif // RESOURCEBACKUP_H
