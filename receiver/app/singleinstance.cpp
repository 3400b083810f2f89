#include "singleinstance.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {
// Each stale segment found costs one more attempt; see claim().
const int MaxClaimAttempts = 16;

// A killed process's attachment can outlive the moment its parent reaps it,
// so the attach count alone may still say "in use". A segment whose creator
// no longer exists is stale whatever its count: it is marked for removal
// (which frees its key at once) and its key file removed.
bool removeSegmentOfDeadCreator(const QString &keyPath)
{
    // The same key a native-key QSharedMemory derives from its key file.
    const key_t key = ftok(QFile::encodeName(keyPath).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = shmget(key, 0, 0);
    if (id == -1)
        return false;
    shmid_ds state;
    if (shmctl(id, IPC_STAT, &state) == -1)
        return false;
    if (::kill(state.shm_cpid, 0) == 0 || errno != ESRCH)
        return false;
    shmctl(id, IPC_RMID, nullptr);
    QFile::remove(keyPath);
    return true;
}
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    release();
}

QString SingleInstance::runtimeDir()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

QString SingleInstance::segmentKeyPath()
{
    return runtimeDir() + QStringLiteral("/KEL_Receiver.shm");
}

QString SingleInstance::claimLockPath()
{
    return runtimeDir() + QStringLiteral("/KEL_Receiver.lock");
}

QString SingleInstance::socketName()
{
    return runtimeDir() + QStringLiteral("/KEL_Receiver");
}

bool SingleInstance::clearStaleSegment()
{
    // Attaching and detaching again removes a segment nobody else is
    // attached to, that is one left by a killed process, and its key file.
    QSharedMemory probe;
    probe.setNativeKey(segmentKeyPath());
    if (!probe.attach(QSharedMemory::ReadOnly))
        return false;
    probe.detach();
    if (!QFile::exists(segmentKeyPath()))
        return true;
    return removeSegmentOfDeadCreator(segmentKeyPath());
}

SingleInstance::Result SingleInstance::claim()
{
    // Two starts at the same moment must not both see a free key, and one
    // must not remove the segment the other has created but not attached
    // yet; the lock file serialises the check and the creation.
    m_claimLock.reset(new QLockFile(claimLockPath()));
    m_claimLock->setStaleLockTime(0);
    if (!m_claimLock->tryLock(5000)) {
        m_error = QStringLiteral("lock file %1: error %2").arg(claimLockPath()).arg(int(m_claimLock->error()));
        m_claimLock.reset();
        return Failed;
    }

    // The segment's system key comes from the key file's inode. Removing a
    // stale segment removes its key file too, and the new file may hash to
    // the key of another orphan whose file is long gone; so each "exists"
    // is checked for staleness and the creation tried again with a fresh
    // object (the key is cached per object).
    Result result = AlreadyRunning;
    for (int attempt = 0; attempt < MaxClaimAttempts; ++attempt) {
        std::unique_ptr<QSharedMemory> segment(new QSharedMemory);
        segment->setNativeKey(segmentKeyPath());
        if (segment->create(SegmentSize, QSharedMemory::ReadWrite)) {
            m_segment = std::move(segment);
            result = Claimed;
            break;
        }
        m_error = segment->errorString();
        if (segment->error() != QSharedMemory::AlreadyExists) {
            result = Failed;
            break;
        }
        segment.reset();
        if (!clearStaleSegment())
            break; // a live instance holds it
    }
    m_claimLock->unlock();
    m_claimLock.reset();
    return result;
}

bool SingleInstance::publishHandle(quint32 handle)
{
    if (!m_segment || !m_segment->isAttached())
        return false;
    // A native key carries no semaphore; this process is the only writer.
    std::memcpy(m_segment->data(), &handle, sizeof(handle));
    return true;
}

void SingleInstance::release()
{
    m_segment.reset();
}

bool SingleInstance::readHandle(quint32 *handle)
{
    // Under the claim lock: the detach below removes a segment nobody else
    // is attached to, which must not be one a starting instance has just
    // created.
    QLockFile claimLock(claimLockPath());
    claimLock.setStaleLockTime(0);
    claimLock.tryLock(5000);
    QSharedMemory segment;
    segment.setNativeKey(segmentKeyPath());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return false;
    std::memcpy(handle, segment.constData(), sizeof(*handle));
    segment.detach();
    return true;
}
