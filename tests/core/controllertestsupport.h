#ifndef CONTROLLERTESTSUPPORT_H
#define CONTROLLERTESTSUPPORT_H

#include <QDir>
#include <QMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Collects every log message of the process (quotes removed, as the text
// log writes them) while it exists. Worker threads log at any moment, also
// while a capture goes away, so the current capture is only reached under
// one process-wide lock.
class LogCapture
{
public:
    LogCapture()
    {
        QMutexLocker lock(&globalMutex());
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        QMutexLocker lock(&globalMutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&globalMutex());
        return m_lines;
    }
    int count(const QString &text) const
    {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    int indexOf(const QString &text) const
    {
        const QStringList all = lines();
        for (int i = 0; i < all.size(); ++i)
            if (all.at(i).contains(text))
                return i;
        return -1;
    }
    void clear()
    {
        QMutexLocker lock(&globalMutex());
        m_lines.clear();
    }

private:
    static QMutex &globalMutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static LogCapture *&current()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        QString line = message;
        line.remove(QLatin1Char('"'));
        QMutexLocker lock(&globalMutex());
        if (LogCapture *capture = current())
            capture->m_lines.append(QString::number(int(type)) + QLatin1Char(' ') + line);
    }

    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// The settings store, the autostart folder and the program directory in a
// temporary folder. Create it before the first QSettings of the process.
class ControllerSandbox
{
public:
    ControllerSandbox()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("xdg"))));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path(QStringLiteral("user")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, path(QStringLiteral("system")));
        QDir().mkpath(programDir());
    }
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    QString programDir() const { return path(QStringLiteral("program")); }
    QString userFile() const { return path(QStringLiteral("user/TARVEN/KELReceiver.conf")); }
    QString systemFile() const { return path(QStringLiteral("system/TARVEN/KELReceiver.conf")); }

    // Empties both scopes and the program directory.
    void reset()
    {
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
            QSettings s(QSettings::NativeFormat, scope, QStringLiteral("TARVEN"),
                        QStringLiteral("KELReceiver"));
            s.clear();
            s.sync();
        }
        QDir(programDir()).removeRecursively();
        QDir().mkpath(programDir());
    }
    static void setUser(const QString &key, const QVariant &value)
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TARVEN"),
                    QStringLiteral("KELReceiver"));
        s.setValue(key, value);
        s.sync();
    }
    static void setSystem(const QString &key, const QVariant &value)
    {
        QSettings s(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("TARVEN"),
                    QStringLiteral("KELReceiver"));
        s.setValue(key, value);
        s.sync();
    }
    static QVariant user(const QString &key)
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TARVEN"),
                    QStringLiteral("KELReceiver"));
        s.setFallbacksEnabled(false);
        return s.value(key);
    }

private:
    QTemporaryDir m_dir;
};

#endif // CONTROLLERTESTSUPPORT_H
