/*
 * Checks AuthManager, which keeps the current user mode (Operator or Administrator) and its
 * permission mask, and switches between them behind a password prompt. It also stores new
 * passwords as a SHA-1 digest chain in the user settings store. Every test runs against an emptied
 * ControllerSandbox. ModalDialogScript answers the prompts and warning boxes the code opens,
 * recording their titles and texts for comparison. The Data/DATA1 value is the hex digest a typed
 * password is checked against; with none stored, switching needs no password.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QSettings>

#include "controllertestsupport.h"
#include "core/authmanager.h"
#include "modaldialogscript.h"

namespace {
QString sha1Hex(const QByteArray &bytes)
{
    // Lower-case hex of the SHA-1, always 40 characters, the form the store holds; string literals
    // reach it as their raw bytes.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}
} // namespace

class TestAuthManager : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test: clears both stores and the program directory, so no password stored
    // by an earlier test is left.
    void init() { sandbox.reset(); }

    void isAllowedOperatorMask_data();
    void isAllowedOperatorMask();
    void administratorAllowsEverything();
    void noPasswordSwitchesWithoutPrompt();
    void changePasswordStoresTheDigestChain();
    void changePasswordCancelledStoresNothing();
    void changePasswordUnwritableStoreFails();
    void rightPasswordSwitches();
    void wrongAndEmptyPasswordsAreAskedAgain();
    void cancelledPromptChangesNothing();
    void cyrillicPasswordsDiffer();
    void switchToCurrentModeSignalsAgain();

private:
    // Built with the test object, before any test opens a QSettings, as the sandbox requires.
    ControllerSandbox sandbox;
};

void TestAuthManager::isAllowedOperatorMask_data()
{
    QTest::addColumn<int>("bit");
    QTest::addColumn<bool>("allowed");
    // Each row is one permission bit; the granted ones, 0x10, 0x40, 0x100, 0x200 and 0x2000, add
    // up to the operator mask 0x2350 checked below.
    QTest::newRow("0x1 on/off") << 0x1 << false;
    QTest::newRow("0x2 save") << 0x2 << false;
    QTest::newRow("0x4 password") << 0x4 << false;
    QTest::newRow("0x8") << 0x8 << false;
    QTest::newRow("0x10") << 0x10 << true;
    QTest::newRow("0x20") << 0x20 << false;
    QTest::newRow("0x40") << 0x40 << true;
    QTest::newRow("0x80") << 0x80 << false;
    QTest::newRow("0x100") << 0x100 << true;
    QTest::newRow("0x200") << 0x200 << true;
    QTest::newRow("0x400") << 0x400 << false;
    QTest::newRow("0x800") << 0x800 << false;
    QTest::newRow("0x1000") << 0x1000 << false;
    QTest::newRow("0x2000") << 0x2000 << true;
    // A set of bits is allowed only when every one is in the mask: 0x210 is 0x200 plus 0x10, both
    // granted, while 0x2001 also needs the refused 0x1.
    QTest::newRow("0x210 both granted") << 0x210 << true;
    QTest::newRow("0x2001 one refused") << 0x2001 << false;
    // An operator is refused an empty set of bits, unlike an administrator.
    QTest::newRow("0 nothing") << 0 << false;
}

void TestAuthManager::isAllowedOperatorMask()
{
    QFETCH(int, bit);
    QFETCH(bool, allowed);
    AuthManager auth;
    QCOMPARE(auth.currentUserMode(), AuthManager::Operator);
    QCOMPARE(auth.permissionMask(), 0x2350);
    QCOMPARE(auth.isAllowed(bit), allowed);
}

void TestAuthManager::administratorAllowsEverything()
{
    AuthManager auth;
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Administrator));
    // An administrator has mask 0, yet is allowed every value, including 0 and bits outside the
    // operator's table.
    QCOMPARE(auth.permissionMask(), 0);
    for (int bit : {0, 0x1, 0x2, 0x4, 0x1000, 0x2001, 0xffff})
        QVERIFY(auth.isAllowed(bit));
}

void TestAuthManager::noPasswordSwitchesWithoutPrompt()
{
    AuthManager auth;
    QSignalSpy changed(&auth, &AuthManager::modeChanged);
    // No scripted answers: any prompt would be cancelled, so an empty title list proves none was
    // opened.
    ModalDialogScript script({});
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Toggle));
    QCOMPARE(auth.currentUserMode(), AuthManager::Administrator);
    QVERIFY(script.inputTitles.isEmpty());
    QCOMPARE(changed.count(), 1);
    // Toggle works in both directions; going back to Operator needs no password either.
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Toggle));
    QCOMPARE(auth.currentUserMode(), AuthManager::Operator);
}

void TestAuthManager::changePasswordStoresTheDigestChain()
{
    // The empty first answer is refused with a warning and the prompt reopens, so the second
    // answer becomes the password.
    ModalDialogScript script({QString(), QStringLiteral("Admin1")});
    QVERIFY(AuthManager::changePassword());
    QCOMPARE(script.boxes, QStringList{"Внимание!|Пароль не может быть пустым!"});
    QCOMPARE(script.inputTitles, (QStringList{"Вход", "Вход"}));

    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TARVEN", "KELReceiver");
    // Computed here independently: SHA-1 of the text, then of each raw digest.
    const QByteArray d1 = QCryptographicHash::hash("Admin1", QCryptographicHash::Sha1);
    const QByteArray d2 = QCryptographicHash::hash(d1, QCryptographicHash::Sha1);
    const QByteArray d3 = QCryptographicHash::hash(d2, QCryptographicHash::Sha1);
    QCOMPARE(s.value("Data/DATA1").toString(), QString::fromLatin1(d1.toHex()));
    QCOMPARE(s.value("Data/DATA2").toString(), QString::fromLatin1(d2.toHex()));
    QCOMPARE(s.value("Data/DATA3").toString(), QString::fromLatin1(d3.toHex()));
    // DATA4 is the hex of one more SHA-1 over the raw third digest.
    QCOMPARE(s.value("Data/DATA4").toString(), sha1Hex(d3));
    // 20 raw digest bytes give 40 hex characters.
    QCOMPARE(s.value("Data/DATA1").toString().size(), 40);
}

void TestAuthManager::changePasswordCancelledStoresNothing()
{
    ModalDialogScript script({QStringLiteral("<cancel>")});
    // A cancelled prompt makes changePassword return false with nothing written.
    QVERIFY(!AuthManager::changePassword());
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, "TARVEN", "KELReceiver");
    QVERIFY(!s.contains("Data/DATA1"));
}

void TestAuthManager::changePasswordUnwritableStoreFails()
{
    // A folder where the store's file should be: not writable, even for root.
    const QString file = sandbox.userFile();
    QFile::remove(file);
    QVERIFY(QDir().mkpath(file));
    ModalDialogScript script({QStringLiteral("new")});
    QVERIFY(!AuthManager::changePassword());
    QCOMPARE(script.boxes.size(), 1);
    QVERIFY2(script.boxes.first().startsWith(QStringLiteral("Внимание!|Не удалось сохранить")),
             qPrintable(script.boxes.first()));
    // What the process reads back is not the unsaved password.
    QVERIFY(ControllerSandbox::user("Data/DATA1").toString() != sha1Hex("new"));
    // The folder must go, or later resets could not write the user store at that path.
    QVERIFY(QDir(file).removeRecursively());
}

void TestAuthManager::rightPasswordSwitches()
{
    // Only DATA1 is set: the prompt compares the digest of the typed text with this value.
    ControllerSandbox::setUser("Data/DATA1", sha1Hex("secret"));
    AuthManager auth;
    QSignalSpy changed(&auth, &AuthManager::modeChanged);
    ModalDialogScript script({QStringLiteral("secret")});
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Toggle));
    QCOMPARE(auth.currentUserMode(), AuthManager::Administrator);
    QCOMPARE(script.inputTitles, QStringList{"Приемник КЕЛ - Вход"});
    QVERIFY(script.boxes.isEmpty());
    QCOMPARE(changed.count(), 1);
    // The flag is clear again once the prompt has closed.
    QVERIFY(!auth.passwordPromptOpen);
    // Back to operator needs no password.
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Operator));
    // Still one title: the switch back opened no prompt.
    QCOMPARE(script.inputTitles.size(), 1);
}

void TestAuthManager::wrongAndEmptyPasswordsAreAskedAgain()
{
    ControllerSandbox::setUser("Data/DATA1", sha1Hex("secret"));
    AuthManager auth;
    // The answers are used in order within one switch call: SECRET is wrong because case matters,
    // the empty text draws its own warning, and only the third answer is accepted.
    ModalDialogScript script({QStringLiteral("SECRET"), QString(), QStringLiteral("secret")});
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Administrator));
    QCOMPARE(script.boxes, (QStringList{"Внимание!|Введен неверный пароль!",
                                        "Внимание!|Пароль не может быть пустым!"}));
    QCOMPARE(auth.currentUserMode(), AuthManager::Administrator);
}

void TestAuthManager::cancelledPromptChangesNothing()
{
    ControllerSandbox::setUser("Data/DATA1", sha1Hex("secret"));
    AuthManager auth;
    QSignalSpy changed(&auth, &AuthManager::modeChanged);
    ModalDialogScript script({QStringLiteral("<cancel>")});
    // Cancelling returns false and leaves the mode, the mask and the signal untouched.
    QVERIFY(!auth.switchCurrentUserMode(AuthManager::Toggle));
    QCOMPARE(auth.currentUserMode(), AuthManager::Operator);
    QCOMPARE(auth.permissionMask(), 0x2350);
    QCOMPARE(changed.count(), 0);
}

void TestAuthManager::cyrillicPasswordsDiffer()
{
    // Same length, Cyrillic only: the digests must differ (UTF-8, not Latin-1).
    QVERIFY(AuthManager::passwordDigest(QStringLiteral("пароль")) != AuthManager::passwordDigest(QStringLiteral("секрет")));
    // abc is plain ASCII, so its UTF-8 and Latin-1 bytes agree and the digest equals the plain
    // SHA-1 hex.
    QCOMPARE(AuthManager::passwordDigest(QStringLiteral("abc")), sha1Hex("abc"));
    ControllerSandbox::setUser("Data/DATA1", AuthManager::passwordDigest(QStringLiteral("пароль")));
    AuthManager auth;
    // The wrong Cyrillic password is refused once before the right one is accepted.
    ModalDialogScript script({QStringLiteral("секрет"), QStringLiteral("пароль")});
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Toggle));
    QCOMPARE(script.boxes, QStringList{"Внимание!|Введен неверный пароль!"});
}

void TestAuthManager::switchToCurrentModeSignalsAgain()
{
    AuthManager auth;
    QSignalSpy changed(&auth, &AuthManager::modeChanged);
    // Switching to the mode already in force still succeeds and emits modeChanged once.
    QVERIFY(auth.switchCurrentUserMode(AuthManager::Operator));
    QCOMPARE(changed.count(), 1);
}

QTEST_MAIN(TestAuthManager)
#include "tst_authmanager.moc"
