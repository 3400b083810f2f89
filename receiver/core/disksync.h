#ifndef DISKSYNC_H
#define DISKSYNC_H

#include <QString>

// Flushes a file or a folder entry to the disk (fsync). A copy that replaces
// the only good one by rename must be on the disk before the rename, and the
// rename itself only survives a power loss once its folder is synced.
// Reached through current() so that tests can see which syncs happen in
// which order, and make one fail.
class DiskSync
{
public:
    virtual ~DiskSync() = default;

    // True when the file's data reached the disk; `error` tells why not.
    virtual bool syncFile(const QString &path, QString *error);
    // True when the folder's entries reached the disk. A file system that
    // cannot sync a folder counts as success.
    virtual bool syncFolder(const QString &path, QString *error);

    // The system's fsync unless a test installed another; any thread.
    static DiskSync *current();
    // Installs `sync` (not owned); null restores the system's.
    static void setCurrent(DiskSync *sync);
};

#endif // DISKSYNC_H
