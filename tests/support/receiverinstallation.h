#ifndef RECEIVERINSTALLATION_H
#define RECEIVERINSTALLATION_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

// The real KEL_Receiver program run from a copy in a temporary directory:
// binary and TokenLink library in bin/ (the program keeps its databases and
// text log beside its binary), with a home, configuration, runtime and
// temporary directory of its own, headless. Used from one thread.
class ReceiverInstallation
{
public:
    // `builtBinDir`: where the build put KEL_Receiver and libTokenLink.so.
    explicit ReceiverInstallation(const QString &builtBinDir);
    ~ReceiverInstallation();

    bool isValid() const { return m_ok; }
    QString binDir() const { return m_bin; }
    // `name` under the installation's root, beside bin/.
    QString path(const QString &name) const { return m_root.filePath(name); }
    QString resourceDbPath() const;
    QString journalDbPath() const;
    QString logPath() const;
    QString settingsPath() const;

    // Writes "group/key" values into the program's settings file.
    void writeSettings(const QVariantMap &values);
    // A port free on 127.0.0.1 for TCP and UDP just now.
    static quint16 freePort();
    // `values` with every port the program listens on or connects to that
    // they do not name set to a free port of its own, and the station at
    // 127.0.0.1 unless named: an installation that meets nothing but what
    // its test starts.
    static QVariantMap withOwnPorts(QVariantMap values);

    // Added to the program's environment at the next start.
    void setEnvironment(const QString &name, const QString &value);
    // A command that runs the program at the next start, as
    // `command` + the program + its arguments (for example a new namespace).
    void setWrapper(const QStringList &command);

    // Starts the program; its stderr goes to stderr.txt in the installation.
    bool start(const QStringList &arguments = QStringList());
    // True once the instance answers on its launcher socket.
    bool waitRunning(int timeoutMs = 15000) const;
    // SIGTERM and wait; true when it ended with exit code 0.
    bool stop(int timeoutMs = 20000);
    qint64 processId() const;
    // The running program's resident memory in kB, or -1.
    qint64 residentKb() const;
    QProcess *process() const { return m_process.get(); }

    QString log() const;
    bool waitForLog(const QString &text, int timeoutMs = 10000) const;
    // The end of the log and of stderr, for a failure message.
    QString describe() const;

private:
    QTemporaryDir m_root;
    QString m_bin;
    QString m_runtime;
    bool m_ok = false;
    std::unique_ptr<QProcess> m_process;
    QProcessEnvironment m_extraEnvironment;
    QStringList m_wrapper;
};

#endif // RECEIVERINSTALLATION_H
