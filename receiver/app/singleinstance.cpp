#include "singleinstance.h"

#include <QDir>
#include <QStandardPaths>

#include <cstring>

SingleInstance::SingleInstance()
{
    m_segment.setNativeKey(segmentKeyPath());
}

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

QString SingleInstance::socketName()
{
    return runtimeDir() + QStringLiteral("/KEL_Receiver");
}

void SingleInstance::clearStaleSegment()
{
    // Attaching and detaching again removes a segment nobody else is
    // attached to, that is one left by a killed process.
    QSharedMemory probe;
    probe.setNativeKey(segmentKeyPath());
    if (probe.attach(QSharedMemory::ReadOnly))
        probe.detach();
}

SingleInstance::Result SingleInstance::claim()
{
    // Two starts at the same moment must not both see a free key, and one
    // must not remove the segment the other has created but not attached
    // yet; the lock file serialises the check and the creation.
    m_claimLock.reset(new QLockFile(runtimeDir() + QStringLiteral("/KEL_Receiver.lock")));
    m_claimLock->setStaleLockTime(0);
    if (!m_claimLock->tryLock(5000)) {
        m_error = QStringLiteral("lock file %1: error %2")
                      .arg(runtimeDir() + QStringLiteral("/KEL_Receiver.lock"))
                      .arg(int(m_claimLock->error()));
        m_claimLock.reset();
        return Failed;
    }

    clearStaleSegment();
    Result result = Claimed;
    if (!m_segment.create(SegmentSize, QSharedMemory::ReadWrite)) {
        result = m_segment.error() == QSharedMemory::AlreadyExists ? AlreadyRunning : Failed;
        m_error = m_segment.errorString();
    }
    m_claimLock->unlock();
    m_claimLock.reset();
    return result;
}

bool SingleInstance::publishHandle(quint32 handle)
{
    if (!m_segment.isAttached())
        return false;
    // A native key carries no semaphore; this process is the only writer.
    std::memcpy(m_segment.data(), &handle, sizeof(handle));
    return true;
}

void SingleInstance::release()
{
    if (m_segment.isAttached())
        m_segment.detach();
}

bool SingleInstance::readHandle(quint32 *handle)
{
    QSharedMemory segment;
    segment.setNativeKey(segmentKeyPath());
    if (!segment.attach(QSharedMemory::ReadOnly))
        return false;
    std::memcpy(handle, segment.constData(), sizeof(*handle));
    segment.detach();
    return true;
}
