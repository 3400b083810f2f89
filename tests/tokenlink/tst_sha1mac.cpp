/*
 * Checks Sha1Mac::compute, which takes one already padded 64-byte block and yields 20 bytes,
 * against QCryptographicHash's SHA-1. It also checks the 64-byte message that
 * Ds1961Key::writeMacMessage lays out for an authenticated write.
 */
#include <QCryptographicHash>
#include <QtTest>

#include "ds1961key.h"
#include "sha1mac.h"

// The key's MAC is SHA-1 without the final addition; a 55-byte message pads
// to exactly the block the key hashes, so the standard digest minus the
// initial values gives the same words.
static QByteArray macThroughStandardSha1(const QByteArray &message55)
{
    static const quint32 initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const QByteArray digest = QCryptographicHash::hash(message55, QCryptographicHash::Sha1);
    QByteArray mac;
    // The digest words are big-endian and are emitted from word 4 down to word 0. Each has its
    // initial value subtracted and its bytes written low byte first, so the MAC begins with the
    // low byte of word 4 minus 0xC3D2E1F0.
    for (int word = 4; word >= 0; --word) {
        quint32 h = 0;
        for (int j = 0; j < 4; ++j)
            h = (h << 8) | uint8_t(digest[4 * word + j]);
        h -= initial[word];
        for (int j = 0; j < 4; ++j)
            mac.append(char((h >> (8 * j)) & 0xFF));
    }
    return mac;
}

static QByteArray padded(const QByteArray &message55)
{
    // Applies standard SHA-1 padding for 55 bytes: 0x80, then an 8-byte big-endian bit length
    // whose last two bytes are 0x01 0xB8 (440 bits), filling exactly 64 bytes.
    QByteArray block = message55;
    block.append(char(0x80));
    block.append(6, '\0');
    block.append(char(0x01));
    block.append(char(0xB8));
    return block;
}

class TestSha1Mac : public QObject
{
    Q_OBJECT

private slots:
    void mac_data();
    void mac();
    void writeMessageLayout();
};

void TestSha1Mac::mac_data()
{
    QTest::addColumn<QByteArray>("message");
    QByteArray counting;
    for (int i = 0; i < 55; ++i)
        counting.append(char(i));
    QTest::newRow("zeros") << QByteArray(55, '\0');
    QTest::newRow("ones") << QByteArray(55, char(0xFF));
    QTest::newRow("counting") << counting;
    QTest::newRow("text") << QByteArray("the key's secret and page data make up this message!!!!");
}

void TestSha1Mac::mac()
{
    QFETCH(QByteArray, message);
    // Only a 55-byte message pads into the single block that is passed to compute.
    QCOMPARE(message.size(), 55);
    const QByteArray block = padded(message);
    uint8_t out[20];
    Sha1Mac::compute(reinterpret_cast<const uint8_t *>(block.constData()), out);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 20).toHex(), macThroughStandardSha1(message).toHex());
}

void TestSha1Mac::writeMessageLayout()
{
    const QByteArray secret = QByteArray::fromHex("0102030405060708");
    QByteArray page;
    for (int i = 0; i < 32; ++i)
        page.append(char(0x40 + i));
    const QByteArray data = QByteArray::fromHex("a0a1a2a3a4a5a6a7");
    const QByteArray identity = QByteArray::fromHex("33112233445566ee");
    uint8_t message[64];
    Ds1961Key::writeMacMessage(message, reinterpret_cast<const uint8_t *>(secret.constData()),
                               reinterpret_cast<const uint8_t *>(page.constData()),
                               reinterpret_cast<const uint8_t *>(data.constData()), 2 * 32 + 16,
                               reinterpret_cast<const uint8_t *>(identity.constData()));
    // The expected layout is: secret bytes 0-3, 28 page bytes, the 8 data bytes, the byte 2 (the
    // address 80 divided by 32), the first seven identity bytes, secret bytes 4-7, and three 0xFF
    // bytes reaching 55. The same padding as in padded() follows.
    const QByteArray expected = secret.left(4) + page.left(28) + data + QByteArray(1, char(2)) + identity.left(7)
        + secret.mid(4) + QByteArray::fromHex("ffffff8000000000000001b8");
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(message), 64).toHex(), expected.toHex());
}

QTEST_APPLESS_MAIN(TestSha1Mac)
#include "tst_sha1mac.moc"
