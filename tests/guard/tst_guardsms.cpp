/*
 * Checks how GuardController turns guard events into SMS messages: the text built for each event
 * kind, which stored numbers receive which kinds, and when notifySms emits sendNewSms. smsText is
 * static and is tested on its own. The other cases fill a GuardTestBed database with an object,
 * its SMS entries and a device. They then call load, so the controller sees those rows before
 * smsRecipients, notifySms or pcnFilterUooMessages is called. Sending also needs
 * enableSmsNotifications switched on and the object present in the loaded data.
 */
#include <QtTest>

#include <QSignalSpy>

#include "guardtestbed.h"
#include "logcapture.h"

class TestGuardSms : public QObject
{
    Q_OBJECT

private slots:
    void templates_data();
    void templates();
    void recipientMasks_data();
    void recipientMasks();
    void notifySendsToEachSubscribedRecipient();
    void notifyDoesNothingWhenSwitchedOff();
    void notifyForUncachedObjectSendsNothing();
    void alarmSmsKeepsNameAsWritten();
    void recipientNumbers_data();
    void recipientNumbers();
};

void TestGuardSms::templates_data()
{
    // Each row gives one event kind with a card number, object name and optional argument, and the
    // exact SMS text expected for them.
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("card");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<QString>("text");
    const QString store = QStringLiteral("Склад");
    QTest::newRow("1") << 1 << 5u << store << QVariant() << QStringLiteral("Объект 5 \"Склад\" взят на охрану оператором ПЦН");
    QTest::newRow("2") << 2 << 5u << store << QVariant() << QStringLiteral("Объект 5 \"Склад\" снят с охраны оператором ПЦН");
    // Kind 3 has no argument in its text, so the 9 passed here must not show anywhere.
    QTest::newRow("3 ignores argument") << 3 << 5u << store << QVariant(9) << QStringLiteral("Объект 5 \"Склад\" взят на охрану с ПЦН");
    QTest::newRow("4") << 4 << 5u << store << QVariant() << QStringLiteral("Объект 5 \"Склад\" снят с охраны с ПЦН");
    QTest::newRow("5") << 5 << 5u << store << QVariant(12) << QStringLiteral("Объект 5 \"Склад\" взят на охрану (ключ 12)");
    // A null argument is printed as 0 in the key template rather than being left blank.
    QTest::newRow("6 empty argument") << 6 << 5u << store << QVariant() << QStringLiteral("Объект 5 \"Склад\" снят с охраны (ключ 0)");
    QTest::newRow("7") << 7 << 5u << store << QVariant(3) << QStringLiteral("ТРЕВОГА! Объект 5 \"Склад\", зона 3");
    QTest::newRow("8") << 8 << 5u << store << QVariant() << QStringLiteral("ТРЕВОГА! Объект 5 \"Склад\", 2й рубеж (клавиатура)");
    QTest::newRow("9") << 9 << 5u << store << QVariant(2) << QStringLiteral("ПОЖАР! Объект 5 \"Склад\", зона 2");
    QTest::newRow("10") << 10 << 5u << store << QVariant(7) << QStringLiteral("ВЫЗОВ ТРЕВ. КНОПКОЙ! Объект 5 \"Склад\", зона 7");
    // The 18-character name is cut to its first 16 characters ("Магазин" 7 + space 1 + "Продукты"
    // 8), so "24" is dropped.
    QTest::newRow("name cut to 16") << 7 << 123u << QStringLiteral("Магазин Продукты24")
                                    << QVariant(1) << QStringLiteral("ТРЕВОГА! Объект 123 \"Магазин Продукты\", зона 1");
    // With no name, kind 6 drops the quoted name and its space altogether.
    QTest::newRow("no name, kind 6") << 6 << 5u << QString() << QVariant(4)
                                     << QStringLiteral("Объект 5 снят с охраны (ключ 4)");
    // Kind 8 keeps the empty pair of quotes, so missing-name handling differs between templates.
    QTest::newRow("no name, kind 8 keeps quotes") << 8 << 5u << QString() << QVariant()
                                                  << QStringLiteral("ТРЕВОГА! Объект 5 \"\", 2й рубеж (клавиатура)");
    // A kind outside 1–10 gives an empty string rather than a fallback text.
    QTest::newRow("unknown kind") << 11 << 5u << store << QVariant() << QString();
    // A name is put in as it stands, whatever placeholders or percent signs it holds.
    QTest::newRow("name with %1") << 7 << 5u << QStringLiteral("Офис %1") << QVariant(3)
                                  << QStringLiteral("ТРЕВОГА! Объект 5 \"Офис %1\", зона 3");
    QTest::newRow("name with %2 %3") << 9 << 5u << QStringLiteral("Цех %2 и %3") << QVariant(4)
                                     << QStringLiteral("ПОЖАР! Объект 5 \"Цех %2 и %3\", зона 4");
    QTest::newRow("name with %, no argument") << 1 << 5u << QStringLiteral("100% охрана") << QVariant()
                                              << QStringLiteral("Объект 5 \"100% охрана\" взят на охрану оператором ПЦН");
}

void TestGuardSms::templates()
{
    QFETCH(int, kind);
    QFETCH(uint, card);
    QFETCH(QString, name);
    QFETCH(QVariant, argument);
    QFETCH(QString, text);
    // smsText is static, so no test bed or database is needed for these rows.
    QCOMPARE(GuardController::smsText(kind, card, name, argument), text);
}

void TestGuardSms::recipientMasks_data()
{
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QList<int>>("kinds");
    // Bits 0x2 and 0x4 together give only the alarm and fire kinds 7–9, and bit 0x1 alone gives
    // the arm/disarm kinds 1–6.
    QTest::newRow("0x6") << 0x6u << QList<int>{7, 8, 9};
    QTest::newRow("0x1") << 0x1u << QList<int>{1, 2, 3, 4, 5, 6};
    QTest::newRow("0x8") << 0x8u << QList<int>{10};
    QTest::newRow("none") << 0x0u << QList<int>{};
    // With all four bits set, every kind from 1 to 10 reaches the number, and 0 and 11 still reach
    // nobody.
    QTest::newRow("all") << 0xfu << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
}

void TestGuardSms::recipientMasks()
{
    QFETCH(uint, flags);
    QFETCH(QList<int>, kinds);
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), QStringLiteral("89001112233"), flags));
    bed.load();
    // Kinds 0 and 11 are included so the check also proves that out-of-range kinds match no mask.
    for (int kind = 0; kind <= 11; ++kind) {
        const QStringList numbers = bed.guard->smsRecipients(5, kind);
        QCOMPARE(numbers.size(), kinds.contains(kind) ? 1 : 0);
    }
}

void TestGuardSms::notifySendsToEachSubscribedRecipient()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), QStringLiteral("89001112233"), 0x2));
    QVERIFY(bed.db.addSms(5, QStringLiteral("B"), QStringLiteral("89004445566"), 0x1));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A again"), QStringLiteral("89001112233"), 0x3));
    // Links device 100 to object 5, so notifySms on that device resolves to object 5's entries.
    QVERIFY(bed.db.addUoo(100, 5, 1, true));
    bed.load();
    // Switched on only after load, because the flag is read when notifySms runs.
    bed.controller->enableSmsNotifications = true;
    QSignalSpy sms(bed.guard, &GuardController::sendNewSms);
    bed.guard->notifySms(bed.device(100), 7, 3);
    // Entries A (0x2) and "A again" (0x3) both cover kind 7, while B's 0x1 covers only kinds 1–6.
    // That gives two emits to the same number, so duplicate numbers on separate entries are not
    // merged.
    QCOMPARE(sms.size(), 2);
    for (const QList<QVariant> &call : qAsConst(sms)) {
        QCOMPARE(call.at(0).toString(), QStringLiteral("ТРЕВОГА! Объект 5 \"Склад\", зона 3"));
        QCOMPARE(call.at(1).toString(), QStringLiteral("89001112233"));
        // The third signal argument is the text encoding name passed along with each message.
        QCOMPARE(call.at(2).toString(), QStringLiteral("UTF-8"));
    }
}

void TestGuardSms::notifyDoesNothingWhenSwitchedOff()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), QStringLiteral("89001112233"), 0xf));
    QVERIFY(bed.db.addUoo(100, 5, 1, true));
    bed.load();
    // enableSmsNotifications is left as the bed sets it, and even an entry subscribed to every
    // kind gets nothing.
    QSignalSpy sms(bed.guard, &GuardController::sendNewSms);
    for (int kind = 1; kind <= 10; ++kind)
        bed.guard->notifySms(bed.device(100), kind, 1);
    QCOMPARE(sms.size(), 0);
}

void TestGuardSms::notifyForUncachedObjectSendsNothing()
{
    GuardTestBed bed;
    // No addObject row, so object 5 is not in the loaded data even though an SMS entry for it
    // exists.
    QVERIFY(bed.db.addUoo(100, 5, 1, true));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), QStringLiteral("89001112233"), 0xf));
    bed.load();
    bed.controller->enableSmsNotifications = true;
    QSignalSpy sms(bed.guard, &GuardController::sendNewSms);
    bed.guard->notifySms(bed.device(100), 7, 1);
    QCOMPARE(sms.size(), 0);
}

void TestGuardSms::alarmSmsKeepsNameAsWritten()
{
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Офис %1")));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), QStringLiteral("8 (900) 111-22-33"), 0x2));
    QVERIFY(bed.db.addUoo(100, 5, 1, true));
    bed.load();
    bed.controller->enableSmsNotifications = true;
    QSignalSpy sms(bed.guard, &GuardController::sendNewSms);
    // A burglary alarm in zone 3 (no station encoder here: the line is
    // refused, the SMS goes all the same).
    UooMsgStruct alarm;
    // The zone carried in the message comes out as zone 3 in the text.
    alarm.type = 0x14;
    alarm.data[0] = 0x04;
    // The message goes through the full filter path, which picks the kind-7 alarm template itself.
    bed.guard->pcnFilterUooMessages(bed.device(100), 20, alarm);
    QCOMPARE(sms.size(), 1);
    QCOMPARE(sms.at(0).at(0).toString(), QStringLiteral("ТРЕВОГА! Объект 5 \"Офис %1\", зона 3"));
    // The stored number with blanks, parentheses and dashes is sent as digits only.
    QCOMPARE(sms.at(0).at(1).toString(), QStringLiteral("89001112233"));
}

void TestGuardSms::recipientNumbers_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("sent");   // empty: left out, with one warning
    // Blanks, dashes and parentheses are stripped, and a leading plus is kept.
    QTest::newRow("digits") << "89001112233" << "89001112233";
    QTest::newRow("plus") << "+79001112233" << "+79001112233";
    QTest::newRow("blanks and dashes") << " 8 900 111-22-33 " << "89001112233";
    QTest::newRow("parentheses, plus kept") << "+7 (900) 111-22-33" << "+79001112233";
    QTest::newRow("letters") << "8900ABC2233" << "";
    // A plus anywhere but the first place makes the whole number invalid.
    QTest::newRow("plus inside") << "8900+1112233" << "";
    // Stripping leaves nothing here, which counts as invalid rather than as an empty recipient.
    QTest::newRow("nothing but dashes") << "--" << "";
    QTest::newRow("empty") << "" << "";
}

void TestGuardSms::recipientNumbers()
{
    QFETCH(QString, stored);
    QFETCH(QString, sent);
    LogCapture log;
    GuardTestBed bed;
    QVERIFY(bed.db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(bed.db.addSms(5, QStringLiteral("A"), stored, 0xf));
    bed.load();
    // An invalid number is left out of the list instead of being sent as stored.
    QCOMPARE(bed.guard->smsRecipients(5, 7), sent.isEmpty() ? QStringList() : QStringList(sent));
    // Each rejected number logs exactly one warning naming the object, and valid numbers log none.
    QCOMPARE(log.count(QStringLiteral("Неверный номер SMS получателя объекта 5")), sent.isEmpty() ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestGuardSms)
#include "tst_guardsms.moc"
