#include <QtTest>

#include "logcapture.h"
#include "manualclock.h"
#include "threaded/stationanswerfilter.h"

// What a station link hands on to the sender and what it discards where it
// reads, with the discard warning at most once a minute.
class TestStationAnswerFilter : public QObject
{
    Q_OBJECT

private slots:
    void admit_data();
    void admit();
    void answersOnTheWayAreBounded();
    void discardWarnedOnceAMinute();
};

void TestStationAnswerFilter::admit_data()
{
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<bool>("handedOn");

    QTest::newRow("ack") << QByteArray::fromHex("06") << true;
    QTest::newRow("nak") << QByteArray::fromHex("15") << true;
    // The sender judges single bytes; junk of one byte is its to warn about.
    QTest::newRow("one stray byte") << QByteArray("Z") << true;
    QTest::newRow("two acks in one read") << QByteArray::fromHex("0606") << false;
    QTest::newRow("ack and letter") << QByteArray::fromHex("0641") << false;
    QTest::newRow("64 KB of junk") << QByteArray(64 * 1024, 'Z') << false;
}

void TestStationAnswerFilter::admit()
{
    QFETCH(QByteArray, read);
    QFETCH(bool, handedOn);
    ManualClock clock;
    LogCapture log;
    StationAnswerFilter filter;
    QCOMPARE(filter.admit(read), handedOn);
    QCOMPARE(filter.queuedAnswers()->load(), handedOn ? 1 : 0);
    QCOMPARE(filter.discardedBytes(), handedOn ? quint64(0) : quint64(read.size()));
    QCOMPARE(log.countStarting(QtWarningMsg, QStringLiteral("Получены неожиданные данные от ПЦН:")),
             handedOn ? 0 : 1);
}

void TestStationAnswerFilter::answersOnTheWayAreBounded()
{
    ManualClock clock;
    LogCapture log;
    StationAnswerFilter filter;
    const QByteArray ack = QByteArray::fromHex("06");
    for (int i = 0; i < StationAnswerFilter::MaxQueuedAnswers; ++i)
        QVERIFY(filter.admit(ack));
    // The sender has not taken any: a station streaming single bytes queues no more.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(!filter.admit(ack));
    QCOMPARE(filter.discardedBytes(), quint64(1000));
    // Each answer taken makes room for one.
    filter.queuedAnswers()->fetch_sub(1);
    QVERIFY(filter.admit(ack));
    QVERIFY(!filter.admit(ack));
    QCOMPARE(log.countStarting(QStringLiteral("Получены неожиданные данные от ПЦН:")), 1);
}

void TestStationAnswerFilter::discardWarnedOnceAMinute()
{
    ManualClock clock;
    LogCapture log;
    StationAnswerFilter filter;
    const QByteArray junk(4096, 'Z');
    for (int i = 0; i < 500; ++i) {
        filter.admit(junk);
        clock.advanceMs(100);
    }
    // 50 s of junk: the first read is warned about, the rest counted.
    QCOMPARE(log.lines(), QStringList{QStringLiteral("Получены неожиданные данные от ПЦН: ")
                                      + QString::fromLatin1(QByteArray(32, 'Z').toHex())
                                      + QStringLiteral("... (4096 байт) (отброшено байт: 4096)")});
    clock.advanceMs(10000);
    filter.admit(QByteArray("ZZ"));
    QCOMPARE(log.lines().size(), 2);
    QCOMPARE(log.lines().last(),
             QStringLiteral("Получены неожиданные данные от ПЦН: 5a5a (отброшено байт: %1)").arg(499 * 4096 + 2));
    QCOMPARE(filter.discardedBytes(), quint64(500 * 4096 + 2));
}

QTEST_GUILESS_MAIN(TestStationAnswerFilter)
#include "tst_stationanswerfilter.moc"
