/*
 * Checks the SMS recipients' table model and its add/edit dialog: turning flag bits into text,
 * rows read through an SQL query, the messages the Ok button raises, what show() keeps or clears,
 * and the form's labels and layout. Each slot builds its own fixture, model or dialog. The slots
 * share only the log capture made in initTestCase and dropped in cleanupTestCase.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QPushButton>

#include <memory>

#include "layoutcheck.h"
#include "logcapture.h"
#include "modalsteps.h"
#include "resourcefixture.h"
#include "smsuserdialog.h"
#include "smsusersmodel.h"

// The SMS recipients' model and dialog.
class TestSmsUsers : public QObject
{
    Q_OBJECT

private slots:
    // One LogCapture lives across every slot, and cleanupTestCase destroys it after the last one.
    void initTestCase() { quiet.reset(new LogCapture); }
    void cleanupTestCase() { quiet.reset(); }

    void flagsText_data();
    void flagsText();
    void modelRows();
    void accept_data();
    void accept();
    void showClearsUnlessEditing();
    void form();

private:
    std::unique_ptr<LogCapture> quiet;
};

void TestSmsUsers::flagsText_data()
{
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QString>("text");
    // The rows trace bit order: 0x0B sets bits 0, 1 and 3 and gives the first, second and fourth
    // names, while 0x0F adds bit 2 (the value 4 of the first row) in third place. Bits above the
    // low four, as in 0xF0, give an empty text.
    QTest::newRow("fire") << 4u << "Пожар";
    QTest::newRow("0x0B") << 0x0Bu << "Охрана, Тревога, КТС";
    QTest::newRow("all") << 0x0Fu << "Охрана, Тревога, Пожар, КТС";
    QTest::newRow("none") << 0u << "";
    QTest::newRow("unknown bits") << 0xF0u << "";
}

void TestSmsUsers::flagsText()
{
    QFETCH(uint, flags);
    QFETCH(QString, text);
    QCOMPARE(SmsUsersModel::flagsText(flags), text);
}

void TestSmsUsers::modelRows()
{
    ResourceFixture db;
    QVERIFY(db.addSms(5, QStringLiteral("Иванов"), QStringLiteral("89001234567"), 0x0B));
    QVERIFY(db.addSms(6, QString(), QStringLiteral("89007654321"), 4));
    SmsUsersModel model;
    // The query filters on card 5, so the row added for card 6 must not appear, and the row count
    // of 1 checks that filter.
    model.setQuery(QStringLiteral("SELECT fio, number, flags FROM sms WHERE card = %1").arg(5), db.database());
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("Иванов"));
    QCOMPARE(model.data(model.index(0, 1)).toString(), QStringLiteral("89001234567"));
    // Column 2 holds the flags. The display role gives names, while role 256 (Qt::UserRole)
    // returns the stored number 0x0B unchanged.
    QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("Охрана, Тревога, КТС"));
    QCOMPARE(model.data(model.index(0, 2), 256).toUInt(), 0x0Bu);
}

void TestSmsUsers::accept_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QString>("box");
    // Every row with a malformed number uses flags 4, so only the number decides the outcome. The
    // last row has a valid number and flags 0, so it reaches the kind check instead.
    const QString badNumber = QStringLiteral("Внимание!|Номер телефона должен начинаться с 8 и содержать 11 цифр");
    QTest::newRow("valid, fire only") << "89001234567" << 4u << "";
    QTest::newRow("begins with 7") << "79001234567" << 4u << badNumber;
    QTest::newRow("ten digits") << "8900123456" << 4u << badNumber;
    QTest::newRow("ten digits and a letter") << "8900123456a" << 4u << badNumber;
    QTest::newRow("empty") << "" << 4u << badNumber;
    QTest::newRow("no kind") << "89001234567" << 0u << "Внимание!|Выберите хотя бы один тип SMS события";
}

void TestSmsUsers::accept()
{
    QFETCH(QString, number);
    QFETCH(uint, flags);
    QFETCH(QString, box);
    // The dialog is shown before setValues because show() clears the fields when not editing, as
    // showClearsUnlessEditing checks; the reverse order would test an empty number.
    SmsUserDialog dialog;
    dialog.show();
    dialog.setValues(QStringLiteral("Петров"), number, flags);
    QCOMPARE(dialog.flags(), flags);
    // This is created before the click, so any message box raised by the Ok handler is recorded in
    // steps.boxes.
    ModalSteps steps;
    dialog.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(steps.boxes, box.isEmpty() ? QStringList() : QStringList{box});
    // A clean Ok must both accept and hide the dialog, while any box means the dialog stays
    // without an Accepted result.
    QCOMPARE(dialog.result() == QDialog::Accepted && !dialog.isVisible(), box.isEmpty());
}

void TestSmsUsers::showClearsUnlessEditing()
{
    SmsUserDialog dialog;
    // Values set before show() while not editing are discarded: the number becomes empty, the
    // flags 0, and name and number stay editable.
    dialog.setValues(QStringLiteral("Петров"), QStringLiteral("89001234567"), 0x9);
    dialog.show();
    QCOMPARE(dialog.numberEdit->text(), QString());
    QCOMPARE(dialog.flags(), 0u);
    QVERIFY(dialog.fioEdit->isEnabled());
    QVERIFY(dialog.numberEdit->isEnabled());
    dialog.hide();

    // An edit changes only the kinds.
    dialog.editing = true;
    // The same values with flags 0x9 now survive show(), and the name and number fields are
    // locked.
    dialog.setValues(QStringLiteral("Петров"), QStringLiteral("89001234567"), 0x9);
    dialog.show();
    QCOMPARE(dialog.numberEdit->text(), QStringLiteral("89001234567"));
    QCOMPARE(dialog.flags(), 0x9u);
    QVERIFY(!dialog.fioEdit->isEnabled());
    QVERIFY(!dialog.numberEdit->isEnabled());
    QVERIFY(dialog.guardCheck->isEnabled());
}

void TestSmsUsers::form()
{
    SmsUserDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Добавление получателя SMS"));
    QCOMPARE(dialog.numberEdit->maxLength(), 11);
    QCOMPARE(dialog.guardCheck->text(), QStringLiteral("Постановка / снятие"));
    QCOMPARE(dialog.ktcCheck->text(), QStringLiteral("Вызовы КТС"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The layout is checked at the default font and at 10 pt, and any problem texts are joined
    // into the failure message.
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(&dialog);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QVERIFY(!LayoutCheck::saveScreenshots(&dialog, QStringLiteral("SmsUserDialog")).isEmpty());
}

QTEST_MAIN(TestSmsUsers)
#include "tst_smsusers.moc"
