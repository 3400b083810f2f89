/*
 * Runs the station end of a pseudo-terminal. open makes a pty pair in raw mode, keeps only the
 * master as a non-blocking descriptor, and points a symlink in a temporary folder at the slave's
 * name. A socket notifier on the master feeds incoming bytes to the recorder and writes back any
 * reply it returns. hangUp closes the master, and replug makes a new pair behind the same link.
 */
#include "ptystation.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cerrno>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyStation::PtyStation(QObject *parent)
    : QObject(parent)
{
}

PtyStation::~PtyStation()
{
    closeMaster();
}

QString PtyStation::portPath() const
{
    return dir.filePath(QStringLiteral("station-tty"));
}

bool PtyStation::open()
{
    return dir.isValid() && makePair();
}

bool PtyStation::makePair()
{
    int master = -1;
    int slave = -1;
    char name[256] = {0};
    // name receives the path of the slave device, which the symlink then points at.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return false;
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        // Raw mode stops the terminal driver from echoing or translating bytes.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // The link opens the slave by name; the master must stay open for it to exist.
    ::close(slave);
    // Non-blocking, so a read in onReadable never stalls the event loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    masterFd = master;

    // A link left by an earlier pair is removed so that replug can point it at the new slave.
    QFile::remove(portPath());
    if (!QFile::link(QString::fromLocal8Bit(name), portPath()))
        return false;

    notifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PtyStation::onReadable);
    return true;
}

void PtyStation::closeMaster()
{
    if (notifier) {
        // The notifier is disabled and deleted before the descriptor closes, so it never watches a
        // closed descriptor.
        notifier->setEnabled(false);
        delete notifier;
        notifier = nullptr;
    }
    if (masterFd >= 0) {
        ::close(masterFd);
        masterFd = -1;
    }
}

void PtyStation::hangUp()
{
    closeMaster();
}

bool PtyStation::replug()
{
    closeMaster();
    return makePair();
}

void PtyStation::send(const QByteArray &bytes)
{
    if (masterFd >= 0 && ::write(masterFd, bytes.constData(), size_t(bytes.size())) < 0)
        qWarning("pty station: write failed");
}

void PtyStation::onReadable()
{
    char buffer[512];
    const ssize_t got = ::read(masterFd, buffer, sizeof(buffer));
    if (got <= 0) {
        // EIO while nobody holds the slave side open: wait for the next opener.
        if (got < 0 && errno == EIO) {
            notifier->setEnabled(false);
            // Reading pauses for 20 ms instead of retrying at once into the same EIO; the lambda
            // checks notifier because hangUp may have removed it in the meantime.
            QTimer::singleShot(20, this, [this] { if (notifier) notifier->setEnabled(true); });
        }
        return;
    }
    const QByteArray reply = recorder.feed(QByteArray(buffer, int(got)));
    // An empty reply means the recorder has nothing to send back for this input.
    if (!reply.isEmpty())
        send(reply);
}

bool PtyStation::waitForLines(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return recorder.lineCount() >= count; }, timeoutMs);
}
