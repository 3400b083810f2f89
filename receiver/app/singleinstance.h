#ifndef SINGLEINSTANCE_H
#define SINGLEINSTANCE_H

#include <QLockFile>
#include <QSharedMemory>
#include <QString>

#include <memory>

// The running instance's claim: the 64-byte shared-memory segment
// "KEL_Receiver", whose first 4 bytes hold the configurator's window handle.
// The segment, its lock and the launcher socket live in the user's runtime
// directory, so the claim is per user. A segment that a killed process left
// behind has no attachments; it is removed before the claim is decided,
// while a live instance's segment stays. GUI thread.
class SingleInstance
{
public:
    enum Result { Claimed, AlreadyRunning, Failed };

    SingleInstance();
    ~SingleInstance();

    Result claim();
    QString errorString() const { return m_error; }

    // Bytes 0..3 in the machine's byte order; bytes 4..63 stay as created.
    bool publishHandle(quint32 handle);

    // Detaches; the last detach removes the segment.
    void release();

    static QString runtimeDir();
    static QString segmentKeyPath();
    // The launcher socket, named after the segment.
    static QString socketName();

    // For the launcher: reads the handle of a running instance. False when
    // no segment exists.
    static bool readHandle(quint32 *handle);

    static const int SegmentSize = 64;

private:
    static QString claimLockPath();
    static bool clearStaleSegment();

    std::unique_ptr<QSharedMemory> m_segment;
    std::unique_ptr<QLockFile> m_claimLock;
    QString m_error;
};

#endif // SINGLEINSTANCE_H
