/*
 * Keeps the local user's mode and permission mask: administrator mode has mask 0, which isAllowed
 * treats as all granted, and operator mode has OperatorMask. switchCurrentUserMode resolves the
 * requested mode, asks checkPassword, and only then changes state and emits modeChanged.
 * checkPassword compares passwordDigest of the typed password with the stored DATA1, and
 * changePassword writes DATA1 as that same digest followed by three more digests chained from it.
 */
#include "authmanager.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>

namespace {

// The caller owns the returned object; each caller here wraps it in unique_ptr.
QSettings *store()
{
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TARVEN"),
                         QStringLiteral("KELReceiver"));
}

void warn(const QString &text)
{
    QMessageBox::warning(nullptr, QStringLiteral("Внимание!"), text, QMessageBox::Ok);
}

} // namespace

AuthManager::AuthManager(QObject *parent)
    : QObject(parent)
{
    passwordPromptOpen = false;
    m_currentMode = Operator;
    m_currentMask = 0;
    // Operator needs no password, so this always sets OperatorMask; nothing is connected to
    // modeChanged yet.
    switchCurrentUserMode(Operator);
}

bool AuthManager::isAllowed(int bit) const
{
    if (m_currentMask == 0)
        return true;
    // Example with mask 0x2350: bit 0x10 is allowed, 0x11 is not, and 0 never is.
    return bit != 0 && (bit & m_currentMask) == bit;
}

bool AuthManager::switchCurrentUserMode(int mode)
{
    UserMode target;
    // Toggling from operator asks for the password; toggling from administrator does not.
    if (mode == Toggle) {
        if (m_currentMode == Administrator)
            target = Operator;
        else if (m_currentMode == Operator)
            target = Administrator;
        else
            qFatal("BAD USER MODE SPECIFIED");
    } else if (mode == Operator || mode == Administrator) {
        target = UserMode(mode);
    } else {
        qFatal("BAD USER MODE SPECIFIED");
    }

    // Mode and mask stay as they were when the prompt is cancelled.
    if (!checkPassword(target))
        return false;

    if (target == Administrator) {
        m_currentMode = Administrator;
        m_currentMask = 0;
    } else {
        m_currentMode = Operator;
        m_currentMask = OperatorMask;
    }
    emit modeChanged();
    return true;
}

QString AuthManager::passwordDigest(const QString &password)
{
    // UTF-8, not Latin-1: every Cyrillic letter would otherwise hash as '?'.
    return QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha1).toHex());
}

bool AuthManager::checkPassword(UserMode mode)
{
    if (mode != Administrator)
        return true;

    QString stored;
    {
        std::unique_ptr<QSettings> s(store());
        stored = s->value(QStringLiteral("Data/DATA1"), QString()).toString();
    }
    // No stored digest means no password is set, so administrator mode opens without a prompt.
    if (stored.isEmpty())
        return true;

    for (;;) {
        QInputDialog dialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                         | Qt::WindowStaysOnTopHint);
        dialog.setWindowTitle(QStringLiteral("Приемник КЕЛ - Вход"));
        dialog.setLabelText(QStringLiteral("Введите пароль"));
        dialog.setTextEchoMode(QLineEdit::Password);
        dialog.setTextValue(QString());
        // True only while the modal dialog runs, so other code can tell the prompt is up.
        passwordPromptOpen = true;
        const int result = dialog.exec();
        passwordPromptOpen = false;
        if (result != QDialog::Accepted)
            return false;
        const QString password = dialog.textValue();
        if (password.isEmpty()) {
            warn(QStringLiteral("Пароль не может быть пустым!"));
            continue;
        }
        // A stored digest in upper-case hex still matches the lower-case digest.
        if (passwordDigest(password) == stored.toLower())
            return true;
        warn(QStringLiteral("Введен неверный пароль!"));
    }
}

bool AuthManager::changePassword()
{
    QString password;
    for (;;) {
        QInputDialog dialog;
        dialog.setWindowTitle(QStringLiteral("Вход"));
        dialog.setLabelText(QStringLiteral("Введите пароль"));
        dialog.setTextEchoMode(QLineEdit::Password);
        dialog.setTextValue(QString());
        if (dialog.exec() != QDialog::Accepted)
            return false;
        password = dialog.textValue();
        if (!password.isEmpty())
            break;
        warn(QStringLiteral("Пароль не может быть пустым!"));
    }

    QByteArray digest = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha1);
    std::unique_ptr<QSettings> s(store());
    // With fallbacks off, value() reads only this user's store, so previous holds what this scope
    // had.
    s->setFallbacksEnabled(false);
    s->beginGroup(QStringLiteral("Data"));
    QVariant previous[4];
    for (int i = 0; i < 4; ++i) {
        const QString key = QStringLiteral("DATA%1").arg(i + 1);
        previous[i] = s->value(key);
        // Each round stores the hex of the current digest and then hashes its raw 20 bytes: DATA1
        // is passwordDigest(password), DATA2 the SHA-1 of DATA1's raw bytes, and so on.
        s->setValue(key, QString::fromLatin1(digest.toHex()));
        digest = QCryptographicHash::hash(digest, QCryptographicHash::Sha1);
    }
    s->sync();
    // sync writes the file; status tells whether that worked.
    if (s->status() == QSettings::NoError)
        return true;

    // The store keeps unwritten values in memory for the whole process: put
    // the old ones back, or the unsaved password would open the mode until
    // the next start.
    for (int i = 0; i < 4; ++i) {
        const QString key = QStringLiteral("DATA%1").arg(i + 1);
        // Keys that were absent before are removed rather than left holding the new digest.
        if (previous[i].isValid())
            s->setValue(key, previous[i]);
        else
            s->remove(key);
    }
    s->endGroup();
    qWarning() << "Новый пароль администратора не записан в" << s->fileName();
    warn(QStringLiteral("Не удалось сохранить новый пароль администратора! Действует прежний пароль."));
    return false;
}
