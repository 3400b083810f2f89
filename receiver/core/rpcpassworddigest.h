#ifndef RPCPASSWORDDIGEST_H
#define RPCPASSWORDDIGEST_H

#include <QByteArray>
#include <QString>

// The stored form of a remote-administration password: a salted
// PBKDF2-HMAC-SHA256 digest of the password as the workstation sends it,
// lower-cased, kept as one text "pbkdf2-sha256$<iterations>$<salt>$<digest>"
// (salt and digest in base64) so that it can be checked later.
// Any thread; no state.
class RpcPasswordDigest
{
public:
    static const int Iterations = 100000;
    static const int SaltLength = 16;
    static const int DigestLength = 32;

    // A new stored form for `password` with a fresh salt.
    static QString make(const QString &password);
    // The stored form with a given salt (tests, checks).
    static QString make(const QString &password, const QByteArray &salt, int iterations);
    // True when `stored` is a digest in the form above.
    static bool isDigest(const QString &stored);
    // True when `password` matches `stored`. A stored value that is no
    // digest is the old clear form and is compared as lower-case text.
    static bool matches(const QString &stored, const QString &password);
};

#endif // RPCPASSWORDDIGEST_H
