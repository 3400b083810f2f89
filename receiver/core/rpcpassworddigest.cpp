/*
 * Builds and checks the stored text of remote-administration passwords. make derives a PBKDF2 key
 * from a random or given salt and joins scheme, iteration count, salt and key with "$". matches
 * splits that text, derives again with the same salt and count, and compares in constant time; a
 * stored value not in that form is compared as lower-case text instead.
 */
#include "rpcpassworddigest.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QStringList>

#include "kelrandom.h"

namespace {
const QString Scheme = QStringLiteral("pbkdf2-sha256");

// Constant-time comparison: the time taken must not tell how many leading
// bytes of a guess were right.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Every byte is visited and the differences are ORed together, so the loop's length depends
    // only on the size.
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}
} // namespace

QString RpcPasswordDigest::make(const QString &password)
{
    QByteArray salt(SaltLength, '\0');
    // The salt comes from whichever random source is installed, so a test source gives
    // reproducible digests.
    KelRandom::current()->fill(reinterpret_cast<quint8 *>(salt.data()), salt.size());
    return make(password, salt, Iterations);
}

QString RpcPasswordDigest::make(const QString &password, const QByteArray &salt, int iterations)
{
    // Lower-casing before derivation means the password's case never changes the digest; matches
    // lower-cases the same way.
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toLower().toUtf8(), salt, iterations, DigestLength);
    return Scheme + QLatin1Char('$') + QString::number(iterations) + QLatin1Char('$')
           + QString::fromLatin1(salt.toBase64()) + QLatin1Char('$')
           + QString::fromLatin1(key.toBase64());
}

bool RpcPasswordDigest::isDigest(const QString &stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts.at(0) != Scheme)
        return false;
    bool ok = false;
    const int iterations = parts.at(1).toInt(&ok);
    // The upper bound caps the derivation work a stored text can ask of matches.
    return ok && iterations > 0 && iterations <= 10000000 && !parts.at(2).isEmpty() && !parts.at(3).isEmpty();
}

bool RpcPasswordDigest::matches(const QString &stored, const QString &password)
{
    // An empty stored value matches no password.
    if (!isDigest(stored))
        return !stored.isEmpty() && sameBytes(stored.toLower().toUtf8(), password.toLower().toUtf8());
    const QStringList parts = stored.split(QLatin1Char('$'));
    const int iterations = parts.at(1).toInt();
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    const QByteArray digest = QByteArray::fromBase64(parts.at(3).toLatin1());
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, password.toLower().toUtf8(), salt, iterations, digest.size());
    return sameBytes(key, digest);
}
