#include <QtTest>

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QProgressDialog>
#include <QPushButton>

#include <atomic>
#include <memory>

#include "../core/controllertestsupport.h"
#include "../core/modaldialogscript.h"
#include "core/authmanager.h"
#include "core/controller.h"
#include "core/keycode.h"
#include "ds2490simulator.h"
#include "keyreader.h"
#include "layoutcheck.h"
#include "logcapture.h"
#include "modalsteps.h"
#include "resourcefixture.h"
#include "userdialog.h"

namespace {

const quint64 KeyA = 0x0000A1A2A3A4A5A6ull;
const quint64 KeyB = 0x0000B1B2B3B4B5B6ull;
const quint64 StaffKey = 0x0000C1C2C3C4C5C6ull;
const qint32 Card = 5;

WireTimings quickTimings()
{
    WireTimings t;
    t.senseFailPause = 20;
    t.blockLimit = 40;
    t.searchLimit = 80;
    t.searchPoll = 5;
    t.stopPullupLimit = 40;
    t.idlePause = 10;
    return t;
}

} // namespace

// The key-holder dialog with a DS2490 simulated behind the key reader, on a
// resource database in a temporary folder.
class TestUserDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void usbReadShowsTheKey();
    void stopEndsTheRead();
    void secondReadRefusedWhileOneRuns();
    void readerMissing_data();
    void readerMissing();
    void closingStopsTheReadAndDropsItsKey();
    void editNeverSavesAPreviousKey();
    void typedKey_data();
    void typedKey();
    void keyFromTheKeyEntryDevice();
    void addUserChecks();
    void editUserChecks();
    void staffKeyChecks();
    void userModeEnablesTheControls();
    void forms();

private:
    void clickOk(QWidget *dialog) { qobject_cast<UserDialog *>(dialog)->buttonBox->button(QDialogButtonBox::Ok)->click(); }

    std::unique_ptr<LogCapture> quiet;
    std::unique_ptr<ControllerSandbox> sandbox;
    std::unique_ptr<ResourceFixture> db;
    std::unique_ptr<Controller> controller;
    Ds2490Simulator *sim = nullptr;
    std::unique_ptr<KeyReader> reader;
    UserDialog *dialog = nullptr;
    std::atomic<int> enumCalls{0};
    std::atomic<int> readCalls{0};
    std::atomic<int> slowRead{0};    // this read (1-based) waits 300 ms first
    std::atomic<bool> openFails{false};
    std::atomic<int> closeDelayMs{0};
};

void TestUserDialog::initTestCase()
{
    quiet.reset(new LogCapture);
    sandbox.reset(new ControllerSandbox);
}

void TestUserDialog::cleanupTestCase()
{
    sandbox.reset();
    quiet.reset();
}

void TestUserDialog::init()
{
    db.reset(new ResourceFixture);
    QVERIFY(db->isValid());
    QVERIFY(db->addKey(Card, ResourceFixture::placeMap({0}), KeyA, 1, 0) > 0);
    QVERIFY(db->addKey(65536, QByteArray(), StaffKey, 4, 20) > 0);
    controller.reset(new Controller);
    controller->resourceDb = db->database();
    controller->authManager = new AuthManager(controller.get());

    sim = new Ds2490Simulator;
    reader.reset(new KeyReader(std::unique_ptr<UsbTransport>(sim), quickTimings()));
    enumCalls = 0;
    readCalls = 0;
    slowRead = 0;
    openFails = false;
    closeDelayMs = 0;
    TokenLinkFunctions functions;
    functions.enumPorts = [this] {
        ++enumCalls;
        return reader->enumerate();
    };
    functions.openPort = [this](unsigned int n) { return openFails ? -1 : reader->open(n); };
    functions.readBlocking = [this](int port, unsigned char *rom) {
        if (++readCalls == slowRead)
            QThread::msleep(300);
        return reader->readBlocking(port, rom);
    };
    functions.closePort = [this](int port) {
        QThread::msleep(ulong(closeDelayMs.load()));
        return reader->close(port);
    };
    functions.stopAll = [this] { return reader->stop(); };

    dialog = new UserDialog(controller.get());
    dialog->setTokenLink(functions);
    dialog->setCard(Card);
}

void TestUserDialog::cleanup()
{
    delete dialog;
    dialog = nullptr;
    reader.reset();
    controller.reset();
    db.reset();
}

void TestUserDialog::usbReadShowsTheKey()
{
    sim->addKey(0x01, 0x060504030201ull);
    dialog->show();
    dialog->enterKeyDeviceBtn->click();
    QCOMPARE(dialog->enterKeyDeviceBtn->text(), QStringLiteral("Остановить считывание"));
    QVERIFY(!dialog->buttonBox->isEnabled());
    QVERIFY(!dialog->uooList->isEnabled());
    QVERIFY(!dialog->userNumber->isEnabled());
    QVERIFY(dialog->uvkLab->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isReading(), 5000);
    QCOMPARE(dialog->keyCodeLable->text(), QStringLiteral("40 50 20 0C 04 01"));
    QCOMPARE(dialog->keyCode, quint64(0x4050200C0401ull));
    QCOMPARE(readCalls.load(), 3);
    QCOMPARE(dialog->enterKeyDeviceBtn->text(), QStringLiteral("Считывание кода (устройство ввода ключа)"));
    QVERIFY(dialog->buttonBox->isEnabled());
    QVERIFY(dialog->uooList->isEnabled());
    QVERIFY(!dialog->uvkLab->isVisible());
}

void TestUserDialog::stopEndsTheRead()
{
    dialog->show();
    dialog->enterKeyDeviceBtn->click();
    QTest::qWait(100);
    QVERIFY(dialog->isReading());
    dialog->enterKeyDeviceBtn->click();
    QCOMPARE(dialog->enterKeyDeviceBtn->text(), QStringLiteral("Считывание кода (устройство ввода ключа)"));
    QVERIFY(dialog->buttonBox->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isReading(), 2000);
    QCOMPARE(dialog->keyCode, quint64(0));
    QCOMPARE(dialog->keyCodeLable->text(), QStringLiteral("00 00 00 00 00 00"));
    QVERIFY(dialog->enterKeyDeviceBtn->isEnabled());
}

void TestUserDialog::secondReadRefusedWhileOneRuns()
{
    // The stopped read takes a while to give its adapter back.
    closeDelayMs = 300;
    dialog->show();
    dialog->enterKeyDeviceBtn->click();
    QTest::qWait(50);
    dialog->enterKeyDeviceBtn->click();   // stop
    QVERIFY(dialog->isReading());
    QVERIFY(!dialog->enterKeyDeviceBtn->isEnabled());
    dialog->enterKeyDevice();             // refused, not a second read
    dialog->updateUserModeChanges();      // a mode change does not free the button either
    QVERIFY(!dialog->enterKeyDeviceBtn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isReading(), 3000);
    QCOMPARE(enumCalls.load(), 1);
    QVERIFY(dialog->enterKeyDeviceBtn->isEnabled());

    // Once it has ended a new read runs and takes the key.
    closeDelayMs = 0;
    sim->addKey(0x01, 0x060504030201ull);
    dialog->enterKeyDeviceBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isReading(), 5000);
    QCOMPARE(enumCalls.load(), 2);
    QCOMPARE(dialog->keyCodeLable->text(), QStringLiteral("40 50 20 0C 04 01"));
}

void TestUserDialog::readerMissing_data()
{
    QTest::addColumn<bool>("noAdapter");
    QTest::addColumn<QString>("log");
    QTest::newRow("no adapter") << true << "1WIRE Error: устройства считывания ключей не обнаружены";
    QTest::newRow("adapter does not open") << false << "1WIRE Error: Ошибка открытия порта устройства СТМ";
}

void TestUserDialog::readerMissing()
{
    QFETCH(bool, noAdapter);
    QFETCH(QString, log);
    if (noAdapter)
        sim->setAdapterCount(0);
    else
        openFails = true;
    LogCapture capture;
    ModalSteps steps;
    dialog->show();
    dialog->enterKeyDeviceBtn->click();
    QTRY_COMPARE_WITH_TIMEOUT(steps.boxes.size(), 1, 3000);
    QCOMPARE(steps.boxes.first(),
             QStringLiteral("Ошибка|Устройство чтения ключей не найдено. Если устройство уже подключено, "
                            "проверьте, установлен ли драйвер."));
    QCOMPARE(capture.countEqual(log), 1);
    QVERIFY(!dialog->isReading());
    QVERIFY(dialog->buttonBox->isEnabled());
    QVERIFY(dialog->enterKeyDeviceBtn->isEnabled());
    QCOMPARE(dialog->keyCode, quint64(0));
}

void TestUserDialog::closingStopsTheReadAndDropsItsKey()
{
    // Two quick reads, then a slow third one during which the dialog closes:
    // the read ends with a key, but that key belongs to no entry any more.
    sim->addKey(0x01, 0x060504030201ull);
    slowRead = 3;
    dialog->show();
    dialog->enterKeyDeviceBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(readCalls.load() == 3, 3000);
    dialog->reject();
    QVERIFY(!dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isReading(), 3000);
    QCOMPARE(dialog->keyCode, quint64(0));
    QCOMPARE(dialog->keyCodeLable->text(), QStringLiteral("00 00 00 00 00 00"));
}

void TestUserDialog::editNeverSavesAPreviousKey()
{
    QVERIFY(controller->authManager->switchCurrentUserMode(AuthManager::Administrator));
    // An add run that got a key and was cancelled...
    {
        ModalSteps addSteps({[](QWidget *w) {
            auto *d = qobject_cast<UserDialog *>(w);
            d->keyCode = KeyB;
            d->reject();
        }});
        dialog->uid = 0;
        dialog->setupAddUser();
        QCOMPARE(dialog->keyCode, KeyB);
    }

    // ...then an edit of a row without a key: the earlier key is not taken.
    QSignalSpy accepted(dialog, &UserDialog::acceptedValues);
    dialog->setEditValues(1, 0, ResourceFixture::placeMap({0}));
    QCOMPARE(dialog->keyCode, quint64(0));
    ModalSteps editSteps({[this](QWidget *w) { clickOk(w); }});
    dialog->setupEditUser();
    QCOMPARE(editSteps.boxes, QStringList{QStringLiteral("Внимание|Серийный код ключа не введен!")});
    QCOMPARE(accepted.count(), 0);
}

void TestUserDialog::typedKey_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("boxes");
    const QStringList refused{QStringLiteral("Внимание|Введен некорректный код ключа!")};
    QTest::newRow("twelve digits") << "00123456789a" << "00 12 34 56 78 9A" << QStringList();
    QTest::newRow("eleven") << "0123456789a" << "00 00 00 00 00 01" << refused;
    QTest::newRow("thirteen") << "00123456789ab" << "00 00 00 00 00 01" << refused;
    QTest::newRow("zeros") << "000000000000" << "00 00 00 00 00 01" << refused;
    QTest::newRow("not hex") << "00123456789x" << "00 00 00 00 00 01" << refused;
    QTest::newRow("cancelled") << "<cancel>" << "00 00 00 00 00 01" << QStringList();
}

void TestUserDialog::typedKey()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QStringList, boxes);
    dialog->keyCode = 1;
    dialog->setKeyCode(1);
    dialog->show();
    ModalDialogScript script({typed});
    dialog->enterKeyTextBtn->click();
    QCOMPARE(script.inputTitles, QStringList{QStringLiteral("Ввод ключа")});
    QCOMPARE(script.boxes, boxes);
    QCOMPARE(dialog->keyCodeLable->text(), shown);
    QCOMPARE(KeyCode::text(dialog->keyCode), shown);
}

void TestUserDialog::keyFromTheKeyEntryDevice()
{
    auto waiting = [] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *progress = qobject_cast<QProgressDialog *>(w); progress && progress->isVisible())
                return progress;
        }
        return static_cast<QProgressDialog *>(nullptr);
    };
    dialog->show();
    // Five and seven bytes are no key: the dialog waits on.
    bool waitedOn = false;
    QTimer::singleShot(20, controller.get(), [this] { emit controller->newKeyFromUooReceived(QByteArray(5, 'a')); });
    QTimer::singleShot(40, controller.get(), [this] { emit controller->newKeyFromUooReceived(QByteArray(7, 'a')); });
    QTimer::singleShot(60, controller.get(), [&] {
        waitedOn = waiting() != nullptr;
        emit controller->newKeyFromUooReceived(QByteArray::fromHex("bc9a78563412"));
    });
    // A test that goes wrong still ends.
    QTimer::singleShot(5000, controller.get(), [&] {
        if (QProgressDialog *progress = waiting())
            progress->findChild<QPushButton *>()->click();
    });
    dialog->waitUooKeyBtn->click();
    QVERIFY(waitedOn);
    QCOMPARE(dialog->keyCodeLable->text(), QStringLiteral("12 34 56 78 9A BC"));
    QCOMPARE(dialog->keyCode, quint64(0x123456789ABCull));

    // Cancelled: the key stays.
    QString title, label;
    QTimer::singleShot(20, controller.get(), [&] {
        if (QProgressDialog *progress = waiting()) {
            title = progress->windowTitle();
            label = progress->labelText();
            progress->findChild<QPushButton *>()->click();
        }
    });
    dialog->waitUooKeyBtn->click();
    QCOMPARE(title, QStringLiteral("Ожидание"));
    QCOMPARE(label, QStringLiteral("Приложите ключ к считывателю, подключенному к УОО"));
    QCOMPARE(dialog->keyCode, quint64(0x123456789ABCull));
}

void TestUserDialog::addUserChecks()
{
    QSignalSpy accepted(dialog, &UserDialog::acceptedValues);
    int runs = 0;
    auto run = [&](quint64 key, int number, QList<int> places) {
        return [=, &runs](QWidget *w) {
            auto *d = qobject_cast<UserDialog *>(w);
            ++runs;
            if (runs == 1) {
                QCOMPARE(d->windowTitle(), QStringLiteral("Добавление абонента"));
                QCOMPARE(d->userNumber->value(), 1);   // a proposal of 0 shows as 1
                QCOMPARE(d->keyCodeLable->text(), QStringLiteral("00 00 00 00 00 00"));
            }
            d->keyCode = key;
            d->userNumber->setValue(number);
            for (int place : places)
                d->uooList->item(place)->setCheckState(Qt::Checked);
            d->buttonBox->button(QDialogButtonBox::Ok)->click();
        };
    };
    {
    ModalSteps steps({run(0, 2, {}), run(KeyA, 2, {}), run(KeyB, 1, {}), run(KeyB, 0, {}), run(KeyB, 2, {3, 99})});
    dialog->uid = 0;
    dialog->setupAddUser();
    const QString taken = QStringLiteral(
        "Внимание|Такой номер ключа на ПЦН уже существует, либо недопустим! Номер ключа должен начинаться с 1.");
    QCOMPARE(steps.boxes, (QStringList{QStringLiteral("Внимание|Серийный код ключа не введен!"),
                                       QStringLiteral("Внимание|Данный серийный код ключа уже зарегистрирован для "
                                                      "текущего объекта! Ключи абонентов должны быть уникальными."),
                                       taken, taken}));
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(dialog->uid, 2u);
    QCOMPARE(dialog->keyCode, KeyB);
    QCOMPARE(dialog->groupId, quint8(0));
    QVERIFY(!dialog->editing);
    QByteArray map(100, 'F');
    map[3] = map[99] = 'E';
    QCOMPARE(dialog->placeMap, map);
    }

    // The next add proposes what the window gives and starts without places.
    ModalSteps check({[](QWidget *w) {
        auto *d = qobject_cast<UserDialog *>(w);
        QCOMPARE(d->userNumber->value(), 6);
        QCOMPARE(d->uooList->item(3)->checkState(), Qt::Unchecked);
        d->reject();
    }});
    dialog->uid = 6;
    dialog->setupAddUser();
    QCOMPARE(accepted.count(), 1);
}

void TestUserDialog::editUserChecks()
{
    QVERIFY(controller->authManager->switchCurrentUserMode(AuthManager::Administrator));
    QVERIFY(db->addKey(Card, ResourceFixture::placeMap({1}), KeyB, 2, 0) > 0);
    QSignalSpy accepted(dialog, &UserDialog::acceptedValues);
    // Holder 2 may not take number 1 (holder 1's); keeping 2 is accepted,
    // and the key is not checked for uniqueness.
    dialog->setEditValues(2, KeyA, ResourceFixture::placeMap({1, 4}));
    QCOMPARE(dialog->uooList->item(4)->checkState(), Qt::Checked);
    ModalSteps steps({[](QWidget *w) {
                          auto *d = qobject_cast<UserDialog *>(w);
                          QCOMPARE(d->windowTitle(), QStringLiteral("Редактирование абонента"));
                          QCOMPARE(d->userNumber->value(), 2);
                          d->userNumber->setValue(1);
                          d->buttonBox->button(QDialogButtonBox::Ok)->click();
                      },
                      [](QWidget *w) {
                          auto *d = qobject_cast<UserDialog *>(w);
                          d->userNumber->setValue(2);
                          d->uooList->item(1)->setCheckState(Qt::Unchecked);
                          d->buttonBox->button(QDialogButtonBox::Ok)->click();
                      }});
    dialog->setupEditUser();
    QCOMPARE(steps.boxes.size(), 1);
    QCOMPARE(accepted.count(), 1);
    QVERIFY(dialog->editing);
    QCOMPARE(dialog->uid, 2u);
    QByteArray map(100, '\0');
    map[4] = 'E';
    QCOMPARE(dialog->placeMap, map);

    // A map of another length opens with no place checked.
    dialog->setEditValues(2, KeyA, QByteArray(99, 'E'));
    for (int place = 0; place < 100; ++place)
        QCOMPARE(dialog->uooList->item(place)->checkState(), Qt::Unchecked);
}

void TestUserDialog::staffKeyChecks()
{
    dialog->setStaffMode(UserDialog::GroupStaff);
    QVERIFY(dialog->uooList->isHidden());
    QVERIFY(dialog->checkAllBtn->isHidden());
    QCOMPARE(dialog->label->text(), QStringLiteral("Номер ключа персонала:"));
    QVERIFY(db->addKey(65536, QByteArray(), 0x0000D1D2D3D4D5D6ull, 3, 10) > 0);

    auto run = [](quint64 key, int number) {
        return [=](QWidget *w) {
            auto *d = qobject_cast<UserDialog *>(w);
            d->keyCode = key;
            d->userNumber->setValue(number);
            d->buttonBox->button(QDialogButtonBox::Ok)->click();
        };
    };
    {
    QSignalSpy group(dialog, &UserDialog::acceptedGroupValues);
    // A technician's key code is taken for a group key too; number 3 is
    // taken in the group; number 1, which a subscriber has, is free.
    ModalSteps steps({run(StaffKey, 1), run(KeyB, 3), run(KeyB, 1)});
    dialog->setupAddGroupKey();
    QCOMPARE(steps.boxes,
             (QStringList{QStringLiteral("Внимание|Данный серийный код ключа уже зарегистрирован в БД! Ключи "
                                         "персонала должны быть уникальными."),
                          QStringLiteral("Внимание|Такой номер ключа группы уже существует, либо недопустим! Номер "
                                         "ключа должен начинаться с 1.")}));
    QCOMPARE(group.count(), 1);
    QCOMPARE(dialog->groupId, quint8(10));
    QCOMPARE(dialog->uid, 1u);
    }

    QSignalSpy staff(dialog, &UserDialog::acceptedStuffValues);
    ModalSteps staffSteps({[](QWidget *w) {
                               QCOMPARE(w->windowTitle(), QStringLiteral("Добавление ключа тех. персонала"));
                               auto *d = qobject_cast<UserDialog *>(w);
                               d->keyCode = 0x0000E1E2E3E4E5E6ull;
                               d->userNumber->setValue(4);
                               d->buttonBox->button(QDialogButtonBox::Ok)->click();
                           },
                           run(0x0000E1E2E3E4E5E6ull, 5)});
    dialog->setupAddStaffKey();
    QCOMPARE(staffSteps.boxes.size(), 1);
    QVERIFY(staffSteps.boxes.first().contains(QStringLiteral("тех. персонала уже существует")));
    QCOMPARE(staff.count(), 1);
    QCOMPARE(dialog->groupId, quint8(20));
    QCOMPARE(dialog->uid, 5u);
}

void TestUserDialog::userModeEnablesTheControls()
{
    // Operators add keys (0x200) but do not edit them (0x400).
    dialog->editing = true;
    dialog->updateUserModeChanges();
    for (QWidget *w : {static_cast<QWidget *>(dialog->checkAllBtn), static_cast<QWidget *>(dialog->uooList),
                       static_cast<QWidget *>(dialog->userNumber), static_cast<QWidget *>(dialog->enterKeyDeviceBtn),
                       static_cast<QWidget *>(dialog->enterKeyTextBtn), static_cast<QWidget *>(dialog->waitUooKeyBtn)})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(dialog->buttonBox->isEnabled());
    QVERIFY(controller->authManager->switchCurrentUserMode(AuthManager::Administrator));
    emit controller->userModeChanged();
    QVERIFY(dialog->uooList->isEnabled());
    QVERIFY(dialog->enterKeyDeviceBtn->isEnabled());
    dialog->editing = false;
    QVERIFY(controller->authManager->switchCurrentUserMode(AuthManager::Operator));
    emit controller->userModeChanged();
    QVERIFY(dialog->uooList->isEnabled());
}

void TestUserDialog::forms()
{
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->uooList->count(), 100);
    QCOMPARE(dialog->uooList->item(99)->text(), QStringLiteral("99"));
    QVERIFY(dialog->uooList->item(0)->flags() & Qt::ItemIsUserCheckable);
    QVERIFY(!(dialog->uooList->item(0)->flags() & Qt::ItemIsSelectable));
    QVERIFY(dialog->uvkLab->isHidden());
    QCOMPARE(dialog->keyCodeLable->font().pointSize(), 14);
    QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(dialog);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QVERIFY(!LayoutCheck::saveScreenshots(dialog, QStringLiteral("UserDialog")).isEmpty());

    // While a read runs the prompt shows as well.
    dialog->uvkLab->show();
    problems = LayoutCheck::problemsAtDefaultAnd10pt(dialog);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QVERIFY(!LayoutCheck::saveScreenshots(dialog, QStringLiteral("UserDialog_reading")).isEmpty());
    dialog->uvkLab->hide();

    UserDialog staff(controller.get());
    staff.setStaffMode(UserDialog::Technicians);
    problems = LayoutCheck::problemsAtDefaultAnd10pt(&staff);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QVERIFY(!LayoutCheck::saveScreenshots(&staff, QStringLiteral("UserDialog_staff")).isEmpty());
}

QTEST_MAIN(TestUserDialog)
#include "tst_userdialog.moc"
