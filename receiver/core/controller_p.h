// Controller: what its source files share: the settings store and the database files.

#ifndef CONTROLLER_P_H
#define CONTROLLER_P_H

#include <QSettings>
#include <QString>

namespace ControllerPrivate {

inline const QString Organization = QStringLiteral("TARVEN");
inline const QString Application = QStringLiteral("KELReceiver");
inline const QString LogConnection = QStringLiteral("kel_log");
inline const QString ResourceConnection = QStringLiteral("kel_resource");
inline const QString LogFile = QStringLiteral("kel_log.db");
inline const QString ResourceFile = QStringLiteral("kel_resource.db");

// Every settings object of the program: native format, user scope with the
// machine-wide fallback.
inline QSettings *userSettings(QObject *parent = nullptr)
{
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, Organization, Application,
                         parent);
}

} // namespace ControllerPrivate

using namespace ControllerPrivate;

#endif // CONTROLLER_P_H
