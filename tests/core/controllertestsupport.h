/*
 * Redirects the settings stores and the program directory into one temporary folder, so tests
 * never touch real configuration. The constructor points XDG_CONFIG_HOME and both QSettings scopes
 * at subfolders. reset() wipes them between tests. The static helpers open a fresh QSettings on
 * each call and sync it at once, so code under test sees the value on its next read.
 */
#ifndef CONTROLLERTESTSUPPORT_H
#define CONTROLLERTESTSUPPORT_H

#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "logcapture.h"

// The settings store, the autostart folder and the program directory in a
// temporary folder. Create it before the first QSettings of the process.
class ControllerSandbox
{
public:
    ControllerSandbox()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("xdg"))));
        // On Unix the native format is an INI file under this path, which is why userFile and
        // systemFile end in TARVEN/KELReceiver.conf.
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
            // sync writes the emptied store now rather than when s is destroyed, so the next
            // QSettings in the process reads it empty.
            s.sync();
        }
        QDir(programDir()).removeRecursively();
        // The directory must exist again afterwards, as it does after construction.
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
        // Without this, a key missing from the user store would be answered from the system store.
        s.setFallbacksEnabled(false);
        return s.value(key);
    }

private:
    // Removed with all its contents when the sandbox is destroyed.
    QTemporaryDir m_dir;
};

#endif // CONTROLLERTESTSUPPORT_H
