/*
 * Lays out a private installation of the receiver in a temporary tree with bin, runtime, home,
 * config and tmp folders. It copies the built binary and its TokenLink libraries into bin and runs
 * the receiver as a child process whose HOME, XDG and temporary folders point into that tree.
 * Settings go into an INI file at the path the program reads, and withOwnPorts fills in free
 * loopback ports. After start, waitRunning polls the program's local socket, and the log helpers
 * read the log file it writes in bin. The destructor ends a process that is still running.
 */
#include "receiverinstallation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLocalSocket>
#include <QSettings>
#include <QTcpServer>
#include <QThread>
#include <QUdpSocket>

#include <csignal>

ReceiverInstallation::ReceiverInstallation(const QString &builtBinDir)
{
    // Without a temporary folder, nothing is created or copied.
    if (!m_root.isValid())
        return;
    m_bin = m_root.filePath(QStringLiteral("bin"));
    m_runtime = m_root.filePath(QStringLiteral("runtime"));
    for (const char *sub : {"bin", "runtime", "home", "config", "tmp"})
        QDir(m_root.path()).mkpath(QString::fromLatin1(sub));
    // The runtime folder is limited to its owner, as the XDG base directory rules expect for
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                         | QFileDevice::ExeOwner);
    const QDir built(builtBinDir);
    // m_ok ends true only when the binary and at least one file matching libTokenLink.so* were all
    // copied; QFile::copy fails if the target already exists.
    m_ok = QFile::copy(built.filePath(QStringLiteral("KEL_Receiver")),
                       QDir(m_bin).filePath(QStringLiteral("KEL_Receiver")));
    const QStringList libraries = built.entryList({QStringLiteral("libTokenLink.so*")}, QDir::Files);
    m_ok = m_ok && !libraries.isEmpty();
    for (const QString &library : libraries)
        m_ok = m_ok && QFile::copy(built.filePath(library), QDir(m_bin).filePath(library));
}

ReceiverInstallation::~ReceiverInstallation()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // The process gets 20 seconds to end after terminate, then it is killed and given 5 more.
        if (!m_process->waitForFinished(20000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
}

QString ReceiverInstallation::resourceDbPath() const
{
    return QDir(m_bin).filePath(QStringLiteral("kel_resource.db"));
}

QString ReceiverInstallation::journalDbPath() const
{
    return QDir(m_bin).filePath(QStringLiteral("kel_log.db"));
}

QString ReceiverInstallation::logPath() const
{
    return QDir(m_bin).filePath(QStringLiteral("kel_receiver.log"));
}

QString ReceiverInstallation::settingsPath() const
{
    // Native format, user scope: $XDG_CONFIG_HOME/<organisation>/<application>.conf
    return m_root.filePath(QStringLiteral("config/TARVEN/KELReceiver.conf"));
}

void ReceiverInstallation::writeSettings(const QVariantMap &values)
{
    // On Linux the native format is INI, so this file is read as the program's own settings; sync
    // writes it before the program starts.
    QSettings settings(settingsPath(), QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

quint16 ReceiverInstallation::freePort()
{
    // A port the kernel hands out for TCP that UDP can bind as well.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        // Both the listener and the UDP socket close at the end of each attempt, so the port is
        // only likely to be free, not reserved; the result is 0 after 20 failed attempts.
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            continue;
        const quint16 port = tcp.serverPort();
        QUdpSocket udp;
        // UDP binds on every address, so a port already held by another UDP socket is skipped.
        if (udp.bind(QHostAddress::Any, port))
            return port;
    }
    return 0;
}

QVariantMap ReceiverInstallation::withOwnPorts(QVariantMap values)
{
    static const char *const ports[] = {
        "Network/UdpRcvPort", "Network/TcpRemotePort", "Network/TcpLocalPort", "Network/MeianPort",
        "Network/HTTPPort",   "Network/RpcPort",       "Network/ParamsPort",   "SMS/SmsPort",
    };
    for (const char *key : ports) {
        // Ports the caller has set are kept, and each missing one gets its own freePort: an empty
        // map comes back with eight port keys and the remote IP.
        if (!values.contains(QLatin1String(key)))
            values.insert(QLatin1String(key), freePort());
    }
    if (!values.contains(QStringLiteral("Network/TcpRemoteIP")))
        values.insert(QStringLiteral("Network/TcpRemoteIP"), QStringLiteral("127.0.0.1"));
    return values;
}

void ReceiverInstallation::setEnvironment(const QString &name, const QString &value)
{
    m_extraEnvironment.insert(name, value);
}

void ReceiverInstallation::setWrapper(const QStringList &command)
{
    m_wrapper = command;
}

bool ReceiverInstallation::start(const QStringList &arguments)
{
    m_process.reset(new QProcess);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TMPDIR point into the tree, so the settings, the
    // runtime socket and the temporary files stay apart from other runs.
    env.insert(QStringLiteral("HOME"), m_root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    env.insert(QStringLiteral("TMPDIR"), m_root.filePath(QStringLiteral("tmp")));
    // The offscreen platform and the removed DISPLAY and WAYLAND_DISPLAY keep the program off any
    // desktop session; AddressSanitizer's leak check is switched off.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_process->setWorkingDirectory(m_root.filePath(QStringLiteral("home")));
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(m_root.filePath(QStringLiteral("stderr.txt")));
    // The extra variables are applied last, so they override the values set above.
    for (const QString &name : m_extraEnvironment.keys())
        env.insert(name, m_extraEnvironment.value(name));
    m_process->setProcessEnvironment(env);
    const QString program = QDir(m_bin).filePath(QStringLiteral("KEL_Receiver"));
    // With a wrapper, its first word is started as the program and gets its other words, then the
    // receiver's path and the arguments.
    if (m_wrapper.isEmpty())
        m_process->start(program, arguments);
    else
        m_process->start(m_wrapper.first(), m_wrapper.mid(1) + QStringList(program) + arguments);
    // This is true once the process has started, not once it is ready; waitRunning checks
    // readiness.
    return m_process->waitForStarted(5000);
}

bool ReceiverInstallation::waitRunning(int timeoutMs) const
{
    // The program counts as running once it accepts a connection on its local socket, KEL_Receiver
    // in the runtime folder.
    const QString socketPath = QDir(m_runtime).filePath(QStringLiteral("KEL_Receiver"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // A process that has exited ends the wait at once instead of using up the timeout.
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return false;
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

bool ReceiverInstallation::stop(int timeoutMs)
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(m_process->processId()), SIGTERM);
    if (!m_process->waitForFinished(timeoutMs))
        return false;
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

qint64 ReceiverInstallation::residentKb() const
{
    // Reads the child's status file under /proc. With no process the id is 0, and -1 comes back
    // when the file or its VmRSS line is missing.
    QFile f(QStringLiteral("/proc/%1/status").arg(processId()));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

qint64 ReceiverInstallation::processId() const
{
    return m_process ? m_process->processId() : 0;
}

QString ReceiverInstallation::log() const
{
    QFile file(logPath());
    // A log that is missing or cannot be read gives an empty string.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool ReceiverInstallation::waitForLog(const QString &text, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // The whole log is read again on each round, so the text may be found anywhere in it.
        if (log().contains(text))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(30);
    }
    return false;
}

QString ReceiverInstallation::describe() const
{
    QFile errors(m_root.filePath(QStringLiteral("stderr.txt")));
    const QString stderrText = errors.open(QIODevice::ReadOnly) ? QString::fromUtf8(errors.readAll())
                                                                : QString();
    // The test framework cuts a failure message short: keep the ends.
    QString exit;
    // The exit status and code are added only when the process has ended.
    if (m_process && m_process->state() == QProcess::NotRunning)
        exit = QStringLiteral("\nexit status %1 code %2").arg(int(m_process->exitStatus())).arg(m_process->exitCode());
    // Only the last 1500 characters of the log and the last 3000 of stderr are kept.
    return QStringLiteral("log:\n") + log().right(1500) + QStringLiteral("\nstderr:\n")
           + stderrText.right(3000) + exit;
}
