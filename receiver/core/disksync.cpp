/*
 * Flushes a named file or folder to the disk by opening it as a plain descriptor and calling
 * fsync, retrying while a signal interrupts the call. The folder variant adds O_DIRECTORY and
 * counts EINVAL or ENOTSUP from fsync as success. current() returns the DiskSync passed to
 * setCurrent, or else a function-local default, through an atomic pointer any thread may read.
 */
#include "disksync.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<DiskSync *> installedSync{nullptr};

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool syncPath(const QString &path, int flags, bool folder, QString *error)
{
    // O_CLOEXEC keeps the descriptor from reaching child processes started with exec.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // errno is saved first because close may overwrite it.
    const int code = errno;
    ::close(fd);
    // Some file systems (network shares among them) cannot sync a folder.
    if (rc != 0 && folder && (code == EINVAL || code == ENOTSUP))
        return true;
    if (rc != 0 && error)
        *error = errnoText(code);
    return rc == 0;
}

} // namespace

bool DiskSync::syncFile(const QString &path, QString *error)
{
    return syncPath(path, O_RDONLY, false, error);
}

bool DiskSync::syncFolder(const QString &path, QString *error)
{
    return syncPath(path, O_RDONLY | O_DIRECTORY, true, error);
}

DiskSync *DiskSync::current()
{
    static DiskSync system;
    DiskSync *sync = installedSync.load(std::memory_order_acquire);
    return sync ? sync : &system;
}

void DiskSync::setCurrent(DiskSync *sync)
{
    installedSync.store(sync, std::memory_order_release);
}
