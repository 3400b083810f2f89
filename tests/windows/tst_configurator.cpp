/*
 * Drives the receiver configurator dialog through QtTest. Each test gets a freshly built
 * KEL_Receiver whose controller uses a sandbox program directory and has finished initializing.
 * The test then edits widgets, clicks buttons or sends launcher messages, and checks the widgets,
 * the controller fields and the stored user settings. ModalDialogScript objects answer the modal
 * boxes and password prompts raised by Apply, Quit and showConfig, and the boxes they record are
 * compared as "title|text" strings. LayoutCheck supplies the screen-size, off-screen and
 * readability checks. The widget table test is the only one that shares a single window across its
 * rows.
 */
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>

#include <memory>

#include "../core/controllertestsupport.h"
#include "../core/modaldialogscript.h"
#include "core/authmanager.h"
#include "core/controller.h"
#include "journal/baselogmodel.h"
#include "kel_receiver.h"
#include "layoutcheck.h"
#include "mainlog.h"
#include "resourcewin.h"

// Each private slot is one QtTest test. Slots ending in _data fill the row table for the slot of
// the same name, which runs once per row, with init before and cleanup after each row.
class TestConfigurator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { quiet.reset(new LogCapture); }
    // Builds the window for the coming test or table row. It is the only place window and c are
    // assigned, apart from the deletions in journalWindowAndDebugLines and cleanupTestCase.
    void init();
    // Deletes the window after each test, so no test sees state left by another one.
    void cleanup();

    void everyNamedWidgetExists_data();
    void everyNamedWidgetExists();
    void formDetails();
    void checkBoxesEnableTheirFields();
    void transportChoiceEnablesFields_data();
    void transportChoiceEnablesFields();
    void loadingShowsStoredValues();
    void savingStoresValues();
    void savingNothingChangedOnlyCloses();
    void refusedValues_data();
    void refusedValues();
    void backupFolderMayNotBeTheProgramDirectory();
    void launcherMessagesOpenTheWindows();
    void journalWindowAndDebugLines();
    void closingAfterPasswordReturnsToOperator();
    void stationStateFollowsTheController();
    void quitCancelledChangesNothing();
    void everyTabIsReadable();
    void fitsASmallScreen();
    void windowsOpenOnTheScreen_data();
    void windowsOpenOnTheScreen();
    void trayAndButtonsShowImages();
    void archiveClearFailureShownInTray();

    void cleanupTestCase()
    {
        // The window may still exist here if the last test to run was a row of
        // everyNamedWidgetExists, because cleanup skips deletion for that table. When the window
        // is already null, deleting it does nothing.
        delete window;
        window = nullptr;
        quiet.reset();
    }

private:
    // Made once QTest runs: its own handler would replace one made earlier.
    std::unique_ptr<LogCapture> quiet;
    // Reset in init before each new window is built. It supplies the program directory and
    // sub-paths used as the data dir and backup folder, and it reads and writes the user settings
    // store that the tests check.
    ControllerSandbox sandbox;
    // The dialog under test, owned here and deleted by cleanup. journalWindowAndDebugLines deletes
    // it itself and sets it to null so that cleanup's delete does nothing.
    KEL_Receiver *window = nullptr;
    // Set from window->controller() in init and only used while that window lives. Tests set its
    // fields before show() so the form loads them, and read them after Apply to see what was
    // stored.
    Controller *c = nullptr;
};

void TestConfigurator::init()
{
    // The widget table only looks: one window serves all its rows.
    if (window && QTest::currentTestFunction() == QLatin1String("everyNamedWidgetExists"))
        return;
    // The old window is deleted before the sandbox is reset and a new window is built. Deleting a
    // null pointer on the first run does nothing.
    delete window;
    sandbox.reset();
    window = new KEL_Receiver;
    c = window->controller();
    // The data dir is set before waiting for initialization, so whatever the controller creates
    // under its data dir is placed inside the sandbox.
    c->dataDir = sandbox.programDir();
    // Initialization completes asynchronously, so the test polls for up to 30 seconds. Every test
    // relies on an initialized controller, for example stationStateFollowsTheController expects it
    // to be running already.
    QTRY_VERIFY_WITH_TIMEOUT(c->isInitialized(), 30000);
}

void TestConfigurator::cleanup()
{
    // The table rows share the window that init kept for them. The next test's init deletes it, or
    // cleanupTestCase does if no test follows.
    if (QTest::currentTestFunction() == QLatin1String("everyNamedWidgetExists"))
        return;
    delete window;
    window = nullptr;
}

// One row per expected child widget, giving its object name and the class it must inherit. The row
// name is the object name, so a failure report names the missing widget.
void TestConfigurator::everyNamedWidgetExists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cls");
    const QStringList edits = {
        "receiverNumEdit", "localUdpPortEdit", "localTcpPortEdit", "remoteTcpPortEdit", "remoteIpEdit",
        "testInterEdit", "controlObjNumberEdit", "controlObjIntervalEdit", "keyUooEdit", "mainLogRotateEdit",
        "disconnectIntervalEdit", "panicRestoreEdit", "seqAlarmFilterEdit", "reservePathEdit", "meianPortEdit",
        "paramsPortEdit", "disconnectCode", "groupArrivedCode", "stuffArrivedCode", "deviceReplacedCode",
        "keyNotFoundEdit", "repeatPowerOnCode", "disconnectKvrCode", "kvrCaseOpenCode", "kvrDuressCode",
        "kvrValidCode", "kvrWrongCode", "disconnectRieltaCode", "rieltaCaseOpenCode", "rieltaFailCode",
        "rieltaBatteryCode", "smsPortEdit"};
    const QStringList checks = {
        "sendAutoTest", "useControlObject", "useSeqAlarmFilterCheck", "reserveCheck", "autoStartCheck",
        "useMeian", "sendDisconnectCheck", "sendGroupArrived", "sendStuffArrived", "sendDeviceReplaced",
        "sendKeyNotFoundCheck", "sendRepeatPowerOn", "sendDisconnectKvrCheck", "sendKvrCaseOpenCheck",
        "sendKvrDuressCheck", "sendKvrValidCheck", "sendKvrWrongCheck", "sendDisconnectRieltaCheck",
        "sendRieltaCaseOpenCheck", "sendRieltaFailCheck", "sendRieltaBatteryCheck", "smsCheckBox"};
    const QStringList combos = {"transportType", "comPortCombo", "comBitsCombo", "comParityCombo",
                                "comStopBitsCombo", "comBaudRateCombo", "protocolComboBox"};
    const QStringList buttons = {"resPathBtn", "changeAdminPwdBtn", "onOffButton", "applyBtn", "cancelBtn"};
    const QStringList labels = {"label_5", "label_2", "label_6", "label", "label_7", "label_3", "label_8",
                                "labelRemIp", "label_9", "label_10", "label_12", "label_4", "label_15",
                                "label_16", "label_13", "label_11", "label_18", "label_19", "label_14",
                                "label_17", "onOffLabel"};
    for (const QString &n : edits) QTest::newRow(qPrintable(n)) << n << "QLineEdit";
    for (const QString &n : checks) QTest::newRow(qPrintable(n)) << n << "QCheckBox";
    for (const QString &n : combos) QTest::newRow(qPrintable(n)) << n << "QComboBox";
    for (const QString &n : buttons) QTest::newRow(qPrintable(n)) << n << "QPushButton";
    for (const QString &n : labels) QTest::newRow(qPrintable(n)) << n << "QLabel";
    // Every widget inherits QWidget, so these rows check only that the page exists under that
    // name.
    for (const char *n : {"tab", "tab_2", "tab_3", "smsTab"}) QTest::newRow(n) << QString(n) << "QWidget";
    for (const char *n : {"kvrGroupBox", "groupBox_3", "groupBox"}) QTest::newRow(n) << QString(n) << "QGroupBox";
    QTest::newRow("tabWidget") << "tabWidget" << "QTabWidget";
}

void TestConfigurator::everyNamedWidgetExists()
{
    QFETCH(QString, name);
    QFETCH(QString, cls);
    // findChild searches all descendants, so widgets nested inside tabs, group boxes and scroll
    // areas are found. A missing name yields null, and the QVERIFY2 reports it instead of crashing
    // on the inherits call.
    QWidget *w = window->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QVERIFY(w->inherits(qPrintable(cls)));
}

void TestConfigurator::formDetails()
{
    QCOMPARE(window->objectName(), QStringLiteral("KEL_Receiver"));
    QVERIFY(window->windowTitle().startsWith(QStringLiteral("Конфигуратор приемника КЕЛ (версия 2.08 - ")));
    QCOMPARE(window->tabWidget->count(), 4);
    QCOMPARE(window->tabWidget->currentIndex(), 0);
    QCOMPARE(window->tabWidget->tabText(1), QStringLiteral("Настройка сообщений"));
    // In Qt input masks 9 requires a digit and 0 allows an optional one. So "90" takes one or two
    // digits, "99990" takes four or five, and the IP mask allows up to three digits per group and
    // shows blanks as '_'.
    QCOMPARE(window->receiverNumEdit->inputMask(), QStringLiteral("90"));
    QCOMPARE(window->localUdpPortEdit->inputMask(), QStringLiteral("99990"));
    QCOMPARE(window->remoteIpEdit->inputMask(), QStringLiteral("000.000.000.000;_"));
    // The event codes are limited to three characters; 462 and 463 used in later tests fit.
    for (QLineEdit *code : {window->disconnectCode, window->kvrValidCode, window->rieltaFailCode, window->keyNotFoundEdit})
        QCOMPARE(code->maxLength(), 3);
    QStringList bits;
    for (int i = 0; i < window->comBitsCombo->count(); ++i)
        bits << window->comBitsCombo->itemText(i);
    QCOMPARE(bits, (QStringList{"5", "6", "7", "8"}));
    QCOMPARE(window->protocolComboBox->itemText(4), QStringLiteral("ContactID (R)"));
    QCOMPARE(window->transportType->itemText(2), QStringLiteral("Отладка"));
    QCOMPARE(window->comParityCombo->itemText(3), QStringLiteral("Маркер"));
    QCOMPARE(window->comBaudRateCombo->count(), 11);
    // These captions stay disabled whatever is checked. transportChoiceEnablesFields also checks
    // label_8 for every transport.
    for (QLabel *caption : {window->label_7, window->label_8, window->label_9, window->label_10, window->label_12})
        QVERIFY(!caption->isEnabled());
    QVERIFY(window->reservePathEdit->isReadOnly());
    QCOMPARE(window->controlObjNumberEdit->placeholderText(), QStringLiteral("НОМЕР ОБЪЕКТА"));
    QCOMPARE(window->sendKvrValidCheck->text(), QStringLiteral("Включить сообщение Введен верный код, код сообщения:"));
    QCOMPARE(window->smsCheckBox->text(), QStringLiteral("Разрешить работу с сервисом SMS рассылок на порту"));
    QCOMPARE(window->applyBtn->text(), QStringLiteral("Применить текущие настройки"));
}

void TestConfigurator::checkBoxesEnableTheirFields()
{
    // Each pair is a check box and a field it controls. reserveCheck and useControlObject each
    // control two fields and so appear twice.
    const QList<QPair<QCheckBox *, QWidget *>> pairs = {
        {window->reserveCheck, window->reservePathEdit}, {window->reserveCheck, window->resPathBtn},
        {window->sendKvrValidCheck, window->kvrValidCode}, {window->sendKvrWrongCheck, window->kvrWrongCode},
        {window->useControlObject, window->controlObjNumberEdit},
        {window->useControlObject, window->controlObjIntervalEdit},
        {window->sendAutoTest, window->testInterEdit}, {window->useMeian, window->meianPortEdit},
        {window->smsCheckBox, window->smsPortEdit}, {window->sendRieltaBatteryCheck, window->rieltaBatteryCode},
    };
    for (const auto &pair : pairs) {
        // The box is checked first and then unchecked, so each pair is tested in both directions
        // whatever its starting state. The QVERIFY2 names the field that stayed enabled.
        pair.first->setChecked(true);
        QVERIFY(pair.second->isEnabled());
        pair.first->setChecked(false);
        QVERIFY2(!pair.second->isEnabled(), qPrintable(pair.second->objectName()));
    }
    // The panic restore field has no controlling box and must stay enabled after all the boxes
    // above are unchecked.
    QVERIFY(window->panicRestoreEdit->isEnabled());
}

void TestConfigurator::transportChoiceEnablesFields_data()
{
    QTest::addColumn<int>("index");
    QTest::newRow("tcp") << 0;
    QTest::newRow("com") << 1;
    QTest::newRow("debug") << 2;
}

void TestConfigurator::transportChoiceEnablesFields()
{
    QFETCH(int, index);
    // Index 0 must enable only the three network fields and index 1 only the five serial fields.
    // For index 2 both index == 0 and index == 1 are false, so every listed field must be
    // disabled.
    window->chooseTransportType(index);
    // The brace list holds several widget types, so each element is cast to QWidget* to give the
    // initializer list a single element type.
    for (QWidget *w : {static_cast<QWidget *>(window->localTcpPortEdit), static_cast<QWidget *>(window->remoteTcpPortEdit),
                       static_cast<QWidget *>(window->remoteIpEdit)})
        QCOMPARE(w->isEnabled(), index == 0);
    for (QWidget *w : {window->comPortCombo, window->comParityCombo, window->comBitsCombo,
                       window->comStopBitsCombo, window->comBaudRateCombo})
        QCOMPARE(w->isEnabled(), index == 1);
    QVERIFY(!window->label_8->isEnabled());
}

void TestConfigurator::loadingShowsStoredValues()
{
    // The values are set on the controller before show(). The form reads them when shown, and the
    // checks compare widget text and state with these numbers.
    c->receiverNum = 44;
    c->udpRcvPort = 4464;
    c->tcpRemoteIP = QHostAddress(QStringLiteral("10.20.30.40"));
    c->pcnTransport = 1;
    c->pcnProtocolType = 4;
    c->comBits = 7;
    c->comBaudRate = 9600;
    c->sendKvrValidCode = false;
    c->kvrValidCode = 462;
    c->enableBackup = true;
    c->backupPath = sandbox.path("backup");
    // A control object number of 0 must appear as an empty field, not as "0". savingStoresValues
    // checks the reverse direction, where empty is saved as 0.
    c->controlObjectNumber = 0;
    c->smsPort = 3999;
    window->show();
    QCOMPARE(window->receiverNumEdit->text(), QStringLiteral("44"));
    QCOMPARE(window->localUdpPortEdit->text(), QStringLiteral("4464"));
    QCOMPARE(window->remoteIpEdit->text(), QStringLiteral("10.20.30.40"));
    // Transport 1 selects the serial fields, so bits are enabled and the remote IP is disabled,
    // matching the index == 1 case of transportChoiceEnablesFields.
    QCOMPARE(window->transportType->currentIndex(), 1);
    QVERIFY(window->comBitsCombo->isEnabled());
    QVERIFY(!window->remoteIpEdit->isEnabled());
    QCOMPARE(window->protocolComboBox->currentIndex(), 4);
    QCOMPARE(window->comBitsCombo->currentText(), QStringLiteral("7"));
    QCOMPARE(window->comBaudRateCombo->currentText(), QStringLiteral("9600"));
    // The stored value 462 is still shown although the code is turned off, so turning it back on
    // keeps the old code.
    QVERIFY(!window->sendKvrValidCheck->isChecked());
    QVERIFY(!window->kvrValidCode->isEnabled());
    QCOMPARE(window->kvrValidCode->text(), QStringLiteral("462"));
    QVERIFY(window->reserveCheck->isChecked());
    QVERIFY(window->reservePathEdit->isEnabled());
    QCOMPARE(window->reservePathEdit->text(), sandbox.path("backup"));
    QVERIFY(window->controlObjNumberEdit->text().isEmpty());
    QCOMPARE(window->smsPortEdit->text(), QStringLiteral("3999"));
    // "None" is no port of this machine's list: no current item.
    QCOMPARE(window->comPortCombo->findText(QStringLiteral("None")), -1);

    // Every show reloads: unsaved edits are lost.
    window->receiverNumEdit->setText(QStringLiteral("12"));
    // The edit to "12" is never applied. Hiding and showing the window reloads the controller's
    // 44.
    window->hide();
    window->show();
    QCOMPARE(window->receiverNumEdit->text(), QStringLiteral("44"));
}

void TestConfigurator::savingStoresValues()
{
    // useHttp is made true only so the test can see that applying the form stores false and port
    // 80 for the HTTP settings.
    c->useHttp = true;
    window->show();
    // The spy is created after show() and before the edits, so the count reflects only the Apply
    // click.
    QSignalSpy accepted(window, &QDialog::accepted);
    window->receiverNumEdit->setText(QStringLiteral("7"));
    window->localUdpPortEdit->setText(QStringLiteral("11000"));
    window->remoteIpEdit->setText(QStringLiteral("192.168.1.50"));
    window->sendKvrValidCheck->setChecked(true);
    window->kvrValidCode->setText(QStringLiteral("463"));
    window->controlObjNumberEdit->setText(QString());
    // 70000 is above 16 bits, yet it is saved unchanged as the object test interval. refusedValues
    // has no row for this field.
    window->controlObjIntervalEdit->setText(QStringLiteral("70000"));
    window->protocolComboBox->setCurrentIndex(2);
    window->smsCheckBox->setChecked(true);
    window->smsPortEdit->setText(QStringLiteral("3200"));
    window->comBitsCombo->setCurrentIndex(window->comBitsCombo->findText("6"));
    // The script answers No to the restart question raised by Apply.
    ModalDialogScript script({}, QMessageBox::No);
    QTest::mouseClick(window->applyBtn, Qt::LeftButton);
    QCOMPARE(accepted.count(), 1);
    // The station runs: the restart is offered; "No" keeps it running.
    QCOMPARE(script.boxes, QStringList{"Внимание!|Для применения изменений, приемник должен быть перезапущен! "
                                       "Перезапустить его сейчас?"});
    QVERIFY(c->isRunning());
    QVERIFY(!window->isVisible());
    QCOMPARE(c->receiverNum, quint8(7));
    QCOMPARE(c->udpRcvPort, quint16(11000));
    QCOMPARE(c->tcpRemoteIP, QHostAddress(QStringLiteral("192.168.1.50")));
    QCOMPARE(c->sendKvrValidCode, true);
    QCOMPARE(c->kvrValidCode, quint16(463));
    QCOMPARE(c->controlObjectNumber, 0);
    QCOMPARE(c->controlObjectTestInterval, 70000);
    QCOMPARE(c->pcnProtocolType, quint8(2));
    QCOMPARE(c->enableSmsNotifications, true);
    QCOMPARE(c->smsPort, quint16(3200));
    QCOMPARE(c->comBits, quint8(6));
    QCOMPARE(c->useHttp, false);
    QCOMPARE(c->httpPort, quint16(80));
    // accepted() ran applySettings: the store holds the values.
    QCOMPARE(ControllerSandbox::user("Common/ReceiverNum").toInt(), 7);
    QCOMPARE(ControllerSandbox::user("Common/KvrValidCode").toInt(), 463);
    QCOMPARE(ControllerSandbox::user("Common/SendKvrValidCode").toBool(), true);
    QCOMPARE(ControllerSandbox::user("Network/TcpRemoteIP").toString(), QStringLiteral("192.168.1.50"));
    QCOMPARE(ControllerSandbox::user("Network/HTTPPort").toInt(), 80);
    QCOMPARE(ControllerSandbox::user("Common/SettingsSaved").toBool(), true);
}

void TestConfigurator::savingNothingChangedOnlyCloses()
{
    // The HTTP fields are set to what saving the form would produce, so the form and the
    // controller hold the same values and Apply finds nothing to store.
    c->useHttp = false;
    c->httpPort = 80;
    window->show();
    QSignalSpy accepted(window, &QDialog::accepted);
    ModalDialogScript script({}, QMessageBox::No);
    QTest::mouseClick(window->applyBtn, Qt::LeftButton);
    // No accepted signal, no restart question and no SettingsSaved key show that nothing was
    // written, yet the window still closes.
    QCOMPARE(accepted.count(), 0);
    QVERIFY(script.boxes.isEmpty());
    QVERIFY(!window->isVisible());
    QVERIFY(ControllerSandbox::user("Common/SettingsSaved").isNull());
    // A COM port this machine does not offer is kept, not emptied.
    QCOMPARE(c->comPort, QStringLiteral("None"));
}

// Each row puts one bad text into a single field and expects the message box text that Apply
// shows. Rows with a field-specific range name the field's caption, and the rest expect the
// generic message.
void TestConfigurator::refusedValues_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    const QString generic = QStringLiteral("Неверные значения введенных параметров!");
    // 70000 exceeds the 1 to 65535 port range. The disconnect interval row uses 5, which is below
    // its minimum of 8.
    QTest::newRow("port above 65535") << "localUdpPortEdit" << "70000"
                                      << "Значение поля \"Локальный порт UDP\" должно быть от 1 до 65535";
    QTest::newRow("port 0") << "paramsPortEdit" << "0" << "Значение поля \"Порт сервера параметров\" должно быть от 1 до 65535";
    QTest::newRow("disconnect 5 s") << "disconnectIntervalEdit" << "5"
                                    << "Значение поля \"Интервал определения потери связи с УОО\" должно быть от 8 до 65535";
    QTest::newRow("interval above 16 bits") << "testInterEdit" << "65536"
                                            << "Значение поля \"Интервал автоматических тестов\" должно быть от 0 до 65535";
    QTest::newRow("letters in a disabled code") << "kvrWrongCode" << "ab" << generic;
    QTest::newRow("address group above 255") << "remoteIpEdit" << "10.1.2.300" << generic;
    QTest::newRow("address with an empty group") << "remoteIpEdit" << "10..2.3" << generic;
    QTest::newRow("object number text") << "controlObjNumberEdit" << "12a" << generic;
}

void TestConfigurator::refusedValues()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, message);
    window->show();
    // findChild with a QLineEdit type returns null for a name that is not a line edit, so each
    // field in the table must be one.
    window->findChild<QLineEdit *>(field)->setText(text);
    QSignalSpy accepted(window, &QDialog::accepted);
    // With no answers given, the script only records the warning box; the window then stays open.
    ModalDialogScript script({});
    QTest::mouseClick(window->applyBtn, Qt::LeftButton);
    QCOMPARE(script.boxes, QStringList{QStringLiteral("Внимание!|") + message});
    QCOMPARE(accepted.count(), 0);
    QVERIFY(window->isVisible());
    // The controller still holds 10500 and 300 after the refused Apply and the store has no
    // SettingsSaved key, so a refusal writes nothing, not even the valid fields.
    QCOMPARE(c->udpRcvPort, quint16(10500));
    QCOMPARE(c->disconnectInterval, quint16(300));
    QVERIFY(ControllerSandbox::user("Common/SettingsSaved").isNull());
}

void TestConfigurator::backupFolderMayNotBeTheProgramDirectory()
{
    window->show();
    ModalDialogScript script({});
    // The program directory is given with a trailing slash and must still be refused. The edit
    // stays empty afterwards.
    QVERIFY(!window->acceptBackupPath(sandbox.programDir() + "/"));
    QCOMPARE(script.boxes, QStringList{"Внимание!|Нельзя резервировать БД в одну папку с ПО Приемник КЕЛ!"});
    QVERIFY(window->reservePathEdit->text().isEmpty());
    // The folder is created first, because the accepted path is expected to be an existing
    // directory.
    QDir().mkpath(sandbox.path("backup"));
    QVERIFY(window->acceptBackupPath(sandbox.path("backup")));
    QCOMPARE(window->reservePathEdit->text(), sandbox.path("backup"));

    // Backup on without a folder is refused.
    window->reservePathEdit->clear();
    window->reserveCheck->setChecked(true);
    // The same script is still active, so the new warning is appended to its boxes and is read
    // with last().
    QTest::mouseClick(window->applyBtn, Qt::LeftButton);
    QCOMPARE(script.boxes.last(), QStringLiteral("Внимание!|Необходимо указать путь резервирования БД приемника"));
    QVERIFY(!c->enableBackup);
}

void TestConfigurator::launcherMessagesOpenTheWindows()
{
    // Each launcher message code is passed to launcherMessage, and the return value says whether
    // it was handled. 0x8000 must be rejected without showing the window.
    QVERIFY(!window->launcherMessage(0x8000));
    QVERIFY(!window->isVisible());
    // Opening the configurator this way must leave the auth manager in Administrator mode without
    // any password prompt being scripted.
    QVERIFY(window->launcherMessage(0x8001));
    QVERIFY(window->isVisible());
    QCOMPARE(c->authManager->currentUserMode(), AuthManager::Administrator);
    QVERIFY(window->launcherMessage(0x8002));
    QVERIFY(window->launcherMessage(0x8003));
    QVERIFY(window->launcherMessage(0x8004));
}

void TestConfigurator::closingAfterPasswordReturnsToOperator()
{
    // A stored password digest makes showConfig ask for a password. The script answers the first
    // prompt with "<cancel>" and the second with "pw".
    ControllerSandbox::setUser("Data/DATA1", AuthManager::passwordDigest(QStringLiteral("pw")));
    {
        // Each script lives in its own block, so its answers end with the block and the second
        // prompt cannot take the first script's reply.
        ModalDialogScript script({QStringLiteral("<cancel>")});
        window->showConfig();
        QVERIFY(!window->isVisible());
        QCOMPARE(c->authManager->currentUserMode(), AuthManager::Operator);
    }
    {
        ModalDialogScript script({QStringLiteral("pw")});
        window->showConfig();
        QVERIFY(window->isVisible());
        QCOMPARE(c->authManager->currentUserMode(), AuthManager::Administrator);
        // After a correct password the administrator controls are enabled. Closing the window must
        // disable them again and return to Operator mode.
        QVERIFY(window->applyBtn->isEnabled());
        QVERIFY(window->onOffButton->isEnabled());
    }
    window->close();
    QVERIFY(!window->isVisible());
    QCOMPARE(c->authManager->currentUserMode(), AuthManager::Operator);
    QVERIFY(!window->applyBtn->isEnabled());
    QVERIFY(!window->onOffButton->isEnabled());
    QVERIFY(!window->changeAdminPwdBtn->isEnabled());
}

void TestConfigurator::stationStateFollowsTheController()
{
    QVERIFY(c->isRunning());
    QCOMPARE(window->onOffButton->text(), QStringLiteral("Остановить"));
    QCOMPARE(window->onOffLabel->text(), QStringLiteral("Включен"));
    QVERIFY(window->onOffButton->isEnabled());
    // click() is synchronous, so the controller's running state and the captions can be checked
    // straight after it. The second click restarts the station.
    window->onOffButton->click();
    QVERIFY(!c->isRunning());
    QCOMPARE(window->onOffButton->text(), QStringLiteral("Включить"));
    QCOMPARE(window->onOffLabel->text(), QStringLiteral("Выключен"));
    window->onOffButton->click();
    QVERIFY(c->isRunning());
}

void TestConfigurator::quitCancelledChangesNothing()
{
    // Cancel is given as the answer to the quit confirmation. No aboutToQuit signal may follow, so
    // the application keeps running.
    ModalDialogScript script({}, QMessageBox::Cancel);
    QSignalSpy quit(qApp, &QCoreApplication::aboutToQuit);
    window->quitRequested();
    QCOMPARE(script.boxes.size(), 1);
    // Only the start of the text is compared, since the box text can continue after this question.
    QVERIFY(script.boxes.first().startsWith(QStringLiteral("Внимание!|Вы уверены, что хотите завершить работу приемника КЕЛ?")));
    QCOMPARE(quit.count(), 0);
}

void TestConfigurator::everyTabIsReadable()
{
    window->show();
    // The window may not be held smaller than its layouts need.
    QCOMPARE(window->minimumSize(), window->minimumSizeHint());
    QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    const QStringList shots = LayoutCheck::saveScreenshots(window, QStringLiteral("configurator"));
    // formDetails shows four tabs, so five screenshots are expected: one per tab plus one more.
    QCOMPARE(shots.size(), 1 + window->tabWidget->count());
}

void TestConfigurator::fitsASmallScreen()
{
    const QSize screen = LayoutCheck::smallScreen();
    window->show();
    // Waiting for exposure lets the window manager give the window its opening size before the
    // sizes are compared with the small screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY2(window->width() <= screen.width() && window->height() <= screen.height(),
             qPrintable(QStringLiteral("opens at %1x%2").arg(window->width()).arg(window->height())));
    QVERIFY2(window->minimumWidth() <= screen.width() && window->minimumHeight() <= screen.height(),
             qPrintable(QStringLiteral("cannot be smaller than %1x%2").arg(window->minimumWidth()).arg(window->minimumHeight())));

    // At its smallest the buttons and the station state are whole and inside the window; the tall
    // pages scroll to their last field.
    window->resize(window->minimumSize());
    QCoreApplication::processEvents();
    const QRect inside = window->rect();
    for (QWidget *kept : {static_cast<QWidget *>(window->applyBtn), static_cast<QWidget *>(window->cancelBtn),
                          static_cast<QWidget *>(window->groupBox), static_cast<QWidget *>(window->onOffButton)}) {
        // Each child's rectangle is mapped into window coordinates and must lie wholly inside the
        // window. Its height must also reach its own minimum hint, so it is not squeezed.
        const QRect at(kept->mapTo(window, QPoint(0, 0)), kept->size());
        QVERIFY2(kept->isVisible() && inside.contains(at), qPrintable(kept->objectName()));
        QVERIFY2(kept->height() >= kept->minimumSizeHint().height(), qPrintable(kept->objectName()));
    }
    // These are the last fields of tabs 0 and 1. The loop walks up each field's parents to find
    // the scroll area that holds it.
    const QList<QPair<int, QWidget *>> lastFields = {{0, window->paramsPortEdit}, {1, window->rieltaBatteryCode}};
    for (const auto &last : lastFields) {
        window->tabWidget->setCurrentIndex(last.first);
        QCoreApplication::processEvents();
        QScrollArea *area = nullptr;
        for (QWidget *p = last.second->parentWidget(); p && !area; p = p->parentWidget())
            area = qobject_cast<QScrollArea *>(p);
        QVERIFY2(area, qPrintable(last.second->objectName()));
        // The whole field, not only its text cursor as ensureWidgetVisible() would.
        const QRect field(last.second->mapTo(area->widget(), QPoint(0, 0)), last.second->size());
        // The margins of half the field plus one pixel make ensureVisible bring the whole field
        // into view. For a 120x24 field, the centre with margins 61 and 13 covers the rectangle
        // with a pixel to spare.
        area->ensureVisible(field.center().x(), field.center().y(), field.width() / 2 + 1, field.height() / 2 + 1);
        // The field is mapped again after scrolling, this time into the viewport, and its whole
        // rectangle must lie inside.
        const QRect shown(last.second->mapTo(area->viewport(), QPoint(0, 0)), last.second->size());
        QVERIFY2(area->viewport()->rect().contains(shown), qPrintable(last.second->objectName()));
    }
    // The first tab is selected again so that the window is back in its opening state.
    window->tabWidget->setCurrentIndex(0);
}

void TestConfigurator::windowsOpenOnTheScreen_data()
{
    // Where a window was, from a corner of the screen's room: the launcher opens it there.
    QTest::addColumn<quint32>("message");
    QTest::addColumn<bool>("fromBottomRight");
    QTest::addColumn<QPoint>("offset");
    // The offset is applied to a corner of the available screen area. For example, (40, -120) from
    // the top left leaves the configurator 120 pixels above the usable area, which the launcher
    // message must correct.
    QTest::newRow("configurator above the top") << 0x8001u << false << QPoint(40, -120);
    QTest::newRow("configurator past the bottom right") << 0x8001u << true << QPoint(-150, -80);
    QTest::newRow("journal above and left") << 0x8002u << false << QPoint(-300, -60);
    QTest::newRow("journal under the panel") << 0x8002u << true << QPoint(-900, -100);
    QTest::newRow("resources above the top") << 0x8003u << false << QPoint(40, -20);
    QTest::newRow("resources past the bottom right") << 0x8003u << true << QPoint(-100, -100);
}

void TestConfigurator::windowsOpenOnTheScreen()
{
    QFETCH(quint32, message);
    QFETCH(bool, fromBottomRight);
    QFETCH(QPoint, offset);
    QWidget *shown = window;
    // For 0x8002 and 0x8003 the matching top-level journal or resource window is picked. Otherwise
    // the configurator itself is used.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if ((message == 0x8002 && qobject_cast<MainLog *>(w)) || (message == 0x8003 && qobject_cast<ResourceWin *>(w)))
            shown = w;
    }
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    shown->move((fromBottomRight ? room.bottomRight() : room.topLeft()) + offset);
    QVERIFY(window->launcherMessage(message));
    QVERIFY(QTest::qWaitForWindowExposed(shown));
    // The position is corrected after the window is shown, so the check is retried until
    // LayoutCheck reports nothing off screen. Its text is used as the failure message.
    QTRY_VERIFY2(LayoutCheck::offScreen(shown).isEmpty(), qPrintable(LayoutCheck::offScreen(shown)));
    shown->hide();
}

void TestConfigurator::journalWindowAndDebugLines()
{
    MainLog *journal = nullptr;
    // Exactly one journal window must exist among the top-level widgets. A second one fails the
    // check inside the loop.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<MainLog *>(w)) {
            QVERIFY(!journal);
            journal = found;
        }
    }
    QVERIFY(journal);
    // The QPointer becomes null when the journal is destroyed, so the end of the test can check
    // that deleting the configurator also deleted the journal.
    QPointer<MainLog> alive(journal);
    QVERIFY(!journal->isVisible());
    QCOMPARE(journal->mainLogView->model(), static_cast<QAbstractItemModel *>(c->mainLogModel));
    QAction *open = nullptr;
    for (QAction *action : window->trayIcon()->contextMenu()->actions()) {
        if (action->text() == QStringLiteral("Открыть журнал"))
            open = action;
    }
    QVERIFY(open && open->isEnabled());
    QVERIFY(window->launcherMessage(0x8002));
    QVERIFY(journal->isVisible());

    // One line per debug event; above 3000 lines the oldest 100 go first.
    for (int i = 0; i < 3001; ++i)
        window->newLogEvent(QStringLiteral("кадр %1").arg(i));
    QCOMPARE(journal->debugLogList->count(), 3001);
    QVERIFY(journal->debugLogList->item(0)->text().endsWith(QStringLiteral(" >> кадр 0")));
    window->newLogEvent(QStringLiteral("кадр 3001"));
    QCOMPARE(journal->debugLogList->count(), 2902);
    QVERIFY(journal->debugLogList->item(0)->text().endsWith(QStringLiteral(" >> кадр 100")));

    // The window is deleted here rather than in cleanup, so that alive can be checked while the
    // test runs. Setting it to null keeps cleanup from deleting it again.
    delete window;
    window = nullptr;
    QVERIFY(alive.isNull());
}

void TestConfigurator::trayAndButtonsShowImages()
{
    // A tray refuses to show an icon without a picture.
    const QIcon tray = window->trayIcon()->icon();
    QVERIFY(!tray.isNull());
    // A non-null icon can still give no pixmap at a given size, so a 22x22 pixmap is requested as
    // the tray would use it.
    QVERIFY(!tray.pixmap(22, 22).isNull());
    const QList<QAction *> entries = window->trayIcon()->contextMenu()->actions();
    int withImage = 0;
    // Separators carry no image and are skipped. The other four entries must each render a 16x16
    // picture.
    for (QAction *entry : entries) {
        if (entry->isSeparator())
            continue;
        QVERIFY2(!entry->icon().pixmap(16, 16).isNull(), qPrintable(entry->text()));
        ++withImage;
    }
    QCOMPARE(withImage, 4);
    for (QPushButton *button : {window->changeAdminPwdBtn, window->onOffButton, window->applyBtn, window->cancelBtn})
        QVERIFY2(!button->icon().pixmap(16, 16).isNull(), qPrintable(button->objectName()));
}

void TestConfigurator::archiveClearFailureShownInTray()
{
    // The journal is cleared; the current archive, a folder here, is not.
    const QString path = c->dataDir + QStringLiteral("/arc_pcn_logs/kel_current.arc");
    // A directory is created where the current archive file lives, so the archive cannot be
    // deleted as a file. clearMainLog still returns true.
    QVERIFY(QDir().mkpath(path));
    QVERIFY(c->clearMainLog());
    // The tray message arrives later, so it is polled. The expected path uses native separators,
    // as the message shows them.
    QTRY_COMPARE(window->lastTrayMessage(),
                 QStringLiteral("Ошибка удаления записей текущего архива %1. Смотрите системный журнал.")
                     .arg(QDir::toNativeSeparators(path)));
}

QTEST_MAIN(TestConfigurator)
#include "tst_configurator.moc"
