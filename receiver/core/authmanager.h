#ifndef AUTHMANAGER_H
#define AUTHMANAGER_H

#include <QByteArray>
#include <QObject>
#include <QString>

// The local user's mode: operator (the start mode) or administrator, reached
// through the administrator password, and the permission mask that goes with
// it. The password is kept only as a chain of SHA-1 digests in the settings
// group Data (DATA1..DATA4); only DATA1 is compared.
// GUI thread only; the prompts are modal dialogs.
class AuthManager : public QObject
{
    Q_OBJECT

public:
    enum UserMode { Operator = 1, Administrator = 2, Toggle = 3 };
    Q_ENUM(UserMode)

    static const int OperatorMask = 0x2350;

    explicit AuthManager(QObject *parent = nullptr);

    // 1 or 2 sets that mode, 3 the other one; administrator mode first asks
    // for the password. False when the prompt was cancelled.
    bool switchCurrentUserMode(int mode);
    UserMode currentUserMode() const { return m_currentMode; }
    // True when every bit of `bit` is granted; administrator mode grants all.
    bool isAllowed(int bit) const;
    int permissionMask() const { return m_currentMask; }
    // Asks for the administrator password when `mode` is administrator and
    // a password is set.
    bool checkPassword(UserMode mode);
    // Asks for a new administrator password and stores its digests. False
    // when cancelled or when the store could not be written; the old
    // password then stays.
    static bool changePassword();

    // The stored digest of `password`: SHA-1 of its UTF-8 bytes, lower-case hex.
    static QString passwordDigest(const QString &password);

    // True while the password prompt is on the screen.
    bool passwordPromptOpen = false;

signals:
    void modeChanged();

private:
    UserMode m_currentMode = Operator;
    int m_currentMask = 0;
};

#endif // AUTHMANAGER_H
