/*
 * Shows the receiver's configuration window and the program's tray icon, and edits the station
 * settings held by the Controller. The constructor builds the tray menu, wires the form and the
 * controller's signals, and schedules the controller's initialisation on the event loop. Access to
 * the window goes through showConfig, which may require administrator mode; closing only hides the
 * window and drops an administrator mode that was entered just for it. Each showing reloads the
 * form from the controller with loadForm. checkNewValues validates every number field in a fixed
 * order, and then writes the whole set under the controller's settings lock or closes without
 * saving when nothing differs.
 */
#include "kel_receiver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QHostAddress>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QReadWriteLock>
#include <QScrollArea>
#include <QScrollBar>
#include <QSerialPortInfo>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>

#include "core/authmanager.h"
#include "core/controller.h"
#include "core/kelutils.h"
#include "core/resourcebackup.h"
#include "mainlog.h"
#include "resourcewin.h"
#include "screenfit.h"

// The window's own images live in a static library: its resource data must be
// registered by name, outside any namespace, before the form is built.
static void initConfiguratorResources()
{
    Q_INIT_RESOURCE(configurator);
    // The form also shows icons of the resource window's set.
    Q_INIT_RESOURCE(resourcewin);
}

namespace {

// Once the debug list holds more than this many lines, the oldest DebugListTrim lines are removed
// before the next line is added.
const int DebugListLimit = 3000;
const int DebugListTrim = 100;

// One number field of the form with its caption and accepted range.
struct NumberField
{
    // The line edit read by checkNewValues; its pointer is also the key under which the parsed
    // value is stored.
    QLineEdit *edit;
    QString caption;
    // Inclusive bounds. They are qint64 so that the largest key code, 4294967295, and the port and
    // code limits all fit one type.
    qint64 min;
    qint64 max;
};

} // namespace

KEL_Receiver::KEL_Receiver(QWidget *parent)
    : QDialog(parent)
{
    // Must run before setupUi, which loads the form's icons from these resources.
    initConfiguratorResources();
    setupUi(this);
    ScreenFit::keep(this);
    // The tall pages scroll down inside the window, not sideways: the window is as wide as they are.
    for (QScrollArea *area : {generalScroll, messagesScroll}) {
        // Polishing first makes the size hint reflect the style's fonts and margins. Adding the
        // scroll bar's width means a visible vertical bar does not force a horizontal one.
        area->widget()->ensurePolished();
        area->setMinimumWidth(area->widget()->minimumSizeHint().width() + area->verticalScrollBar()->sizeHint().width());
    }
    setWindowTitle(tr("Конфигуратор приемника КЕЛ (версия %1 - %2)").arg(Kel::version(), Kel::buildInfo()));
    // Hiding the last visible window must not end the program: it ends only through quitRequested.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    adminEnteredForConfig = false;

    m_controller = new Controller(this);
    // Both windows are created without a parent, so each is a top-level window of its own. The
    // destructor deletes them explicitly.
    resourceWin = new ResourceWin(m_controller, nullptr);
    mainLog = new MainLog(m_controller, nullptr);

    m_trayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
    QMenu *menu = new QMenu(this);
    QAction *configAction = menu->addAction(QIcon(QStringLiteral(":/img/settings")), tr("Открыть конфигуратор"));
    resourcesAction = menu->addAction(style()->standardIcon(QStyle::SP_ComputerIcon), tr("Открыть ресурсы КЕЛ"));
    journalAction = menu->addAction(QIcon(QStringLiteral(":/img/report")), tr("Открыть журнал"));
    menu->addSeparator();
    QAction *quitAction = menu->addAction(style()->standardIcon(QStyle::SP_TitleBarCloseButton), tr("Выход"));
    // The menu entries follow the same null checks that showResources and showJournal make.
    resourcesAction->setEnabled(resourceWin != nullptr);
    journalAction->setEnabled(mainLog != nullptr);
    m_trayIcon->setContextMenu(menu);
    m_trayIcon->setToolTip(tr("Приемник КЕЛ - версия %1").arg(Kel::version()));
    // Without a tray (a headless start) the program runs all the same.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_trayIcon->show();

    connect(configAction, &QAction::triggered, this, &KEL_Receiver::showConfig);
    connect(resourcesAction, &QAction::triggered, this, &KEL_Receiver::showResources);
    connect(journalAction, &QAction::triggered, this, &KEL_Receiver::showJournal);
    connect(quitAction, &QAction::triggered, this, &KEL_Receiver::quitRequested);
    // A double click on the tray icon opens the configurator through trayClicked.
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &KEL_Receiver::trayClicked);
    connect(resPathBtn, &QPushButton::clicked, this, &KEL_Receiver::selectBackupPath);
    connect(applyBtn, &QPushButton::clicked, this, &KEL_Receiver::checkNewValues);
    connect(cancelBtn, &QPushButton::clicked, this, &KEL_Receiver::close);
    // The start and stop button acts on the controller directly. Its state is kept in step by
    // onControllerInitialized, onControllerError and onUserModeSwitch.
    connect(onOffButton, &QPushButton::clicked, m_controller, &Controller::toggle);
    connect(transportType, QOverload<int>::of(&QComboBox::activated), this, &KEL_Receiver::chooseTransportType);
    connect(m_controller, &Controller::initialized, this, &KEL_Receiver::onControllerInitialized);
    connect(m_controller, &Controller::notInitialized, this, &KEL_Receiver::onControllerError);
    connect(m_controller, &Controller::userModeChanged, this, &KEL_Receiver::onUserModeSwitch);
    connect(m_controller, &Controller::currentArchiveClearFailed, this,
            &KEL_Receiver::onCurrentArchiveClearFailed);
    connect(changeAdminPwdBtn, &QPushButton::clicked, this, &KEL_Receiver::onRequestPasswordChange);

    // The combo is filled again from the live port list each time loadForm runs.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        comPortCombo->addItem(port.portName());

    // Paints the stopped state from the start. The balloon in onControllerStop appears only if the
    // controller already counts as initialised.
    onControllerStop();
    // Runs initialize from the event loop after construction returns, so the initialized and
    // notInitialized connections above are already in place when either is emitted.
    QTimer::singleShot(0, m_controller, SLOT(initialize()));
}

KEL_Receiver::~KEL_Receiver()
{
    // Neither window has a parent, so nothing else deletes them.
    delete resourceWin;
    delete mainLog;
    // The Controller stops the station as it goes; that must happen while
    // this window and its widgets still exist, not among the children that
    // QWidget deletes after this body.
    disconnect(m_controller, nullptr, this, nullptr);
    delete m_controller;
    m_controller = nullptr;
}

// Returns false for any message below 0x8001, leaving it unhandled. Every value from 0x8001 up
// counts as handled, even one of the values beyond 0x8003 that opens no window.
bool KEL_Receiver::launcherMessage(quint32 message)
{
    if (message < 0x8001)
        return false;
    if (message == 0x8001)
        showConfig();
    else if (message == 0x8002)
        showJournal();
    else if (message == 0x8003)
        showResources();
    return true;
}

void KEL_Receiver::balloon(const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    // Keeps the text of the latest balloon, whichever slot produced it.
    m_lastTrayMessage = text;
    // The balloon stays up for 10000 ms, as far as the platform honours the timeout.
    m_trayIcon->showMessage(tr("ПЦН КЕЛ"), text, icon, 10000);
}

void KEL_Receiver::quitRequested()
{
    QMessageBox box(QMessageBox::Warning, tr("Внимание!"),
                    tr("Вы уверены, что хотите завершить работу приемника КЕЛ?\n\n"
                       "После завершения программы на ПЦН перестанут\n"
                       "приходить все извещения от объектового оборудования ТАРВЕН."),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    // Escape and the window's close button answer Cancel, so only an explicit Ok ends the program.
    box.setEscapeButton(QMessageBox::Cancel);
    // QCoreApplication::quit ends the event loop. It is the only exit the tray program has,
    // because closing windows never quits.
    if (box.exec() == QMessageBox::Ok)
        QCoreApplication::quit();
}

// --------------------------------------------------------------- station

void KEL_Receiver::onControllerStart()
{
    onOffButton->setText(tr("Остановить"));
    onOffLabel->setText(tr("Включен"));
    onOffLabel->setPalette(QPalette(Qt::green));
    balloon(tr("Приемник КЕЛ запущен. Версия %1").arg(Kel::version()), QSystemTrayIcon::Information);
}

void KEL_Receiver::onControllerStop()
{
    onOffButton->setText(tr("Включить"));
    onOffLabel->setText(tr("Выключен"));
    onOffLabel->setPalette(QPalette(Qt::red));
    // The null check covers calls made before the controller exists or after the destructor has
    // cleared it.
    if (m_controller && m_controller->isInitialized())
        balloon(tr("Приемник КЕЛ остановлен"), QSystemTrayIcon::Warning);
}

void KEL_Receiver::onControllerInitialized()
{
    onOffButton->setEnabled(true);
}

void KEL_Receiver::onControllerError()
{
    // After a failed initialisation the station cannot be started from this window until
    // onControllerInitialized enables the button again.
    onOffButton->setEnabled(false);
    balloon(tr("Ошибка инициализации приемника КЕЛ! Проверьте правильность настроек."),
            QSystemTrayIcon::Critical);
}

// The info flag chooses between an Information balloon and a Warning balloon.
void KEL_Receiver::showTrayPopupWarning(QString text, bool info)
{
    balloon(text, info ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}

void KEL_Receiver::showTrayPopupWarning(QString text)
{
    balloon(text, QSystemTrayIcon::Warning);
}

void KEL_Receiver::onCurrentArchiveClearFailed(QString path)
{
    // The journal's clearing has already been reported as done; the archive
    // is emptied afterwards by its own thread.
    balloon(tr("Ошибка удаления записей текущего архива %1. Смотрите системный журнал.")
                .arg(QDir::toNativeSeparators(path)),
            QSystemTrayIcon::Warning);
}

void KEL_Receiver::newLogEvent(QString text)
{
    // The list is looked up by object name inside the journal window each time. If the window or
    // the list is missing, the text is dropped.
    QListWidget *list = mainLog ? mainLog->findChild<QListWidget *>(QStringLiteral("debugLogList")) : nullptr;
    if (!list)
        return;
    // Example: the check is strict, so the list grows to 3001 lines. The next call removes 100
    // lines, leaving 2901, and then adds one, giving 2902.
    if (list->count() > DebugListLimit) {
        // takeItem(0) removes the top row each time, so the oldest lines go first. The list does
        // not delete taken items, which is why delete is needed here.
        for (int i = 0; i < DebugListTrim; ++i)
            delete list->takeItem(0);
    }
    list->addItem(QDateTime::currentDateTime().toString(Qt::TextDate) + QStringLiteral(" >> ") + text);
}

// ------------------------------------------------------------------ modes

void KEL_Receiver::onUserModeSwitch()
{
    AuthManager *auth = m_controller->authManager;
    // Without an AuthManager, no mode balloon is shown and the button states stay as they are.
    if (!auth)
        return;
    // A balloon is shown only for the Administrator and Operator modes. Any other mode changes
    // only the buttons.
    if (auth->currentUserMode() == AuthManager::Administrator)
        balloon(tr("Включен режим администратора"), QSystemTrayIcon::Warning);
    else if (auth->currentUserMode() == AuthManager::Operator)
        balloon(tr("Включен режим оператора"), QSystemTrayIcon::Information);
    // Starting or stopping needs both an initialised controller and the first permission bit. The
    // apply and password buttons each depend on a bit of their own.
    onOffButton->setEnabled(m_controller->isInitialized() && auth->isAllowed(0x1));
    applyBtn->setEnabled(auth->isAllowed(0x2));
    changeAdminPwdBtn->setEnabled(auth->isAllowed(0x4));
}

void KEL_Receiver::onRequestPasswordChange()
{
    // The message appears only when changePassword reports success. A refused or cancelled change
    // shows nothing here.
    if (AuthManager::changePassword())
        QMessageBox::information(this, tr("Внимание!"), tr("Новый пароль администратора успешно сохранен"),
                                 QMessageBox::Ok);
}

// --------------------------------------------------------------- windows

void KEL_Receiver::trayClicked(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick)
        showConfig();
}

void KEL_Receiver::showJournal()
{
    if (!mainLog) {
        qWarning() << "Окно журнала пока недоступно";
        return;
    }
    mainLog->show();
    mainLog->raise();
    mainLog->activateWindow();
}

void KEL_Receiver::showResources()
{
    if (!resourceWin) {
        qWarning() << "Окно ресурсов пока недоступно";
        return;
    }
    resourceWin->show();
    resourceWin->raise();
    resourceWin->activateWindow();
}

void KEL_Receiver::showConfig()
{
    AuthManager *auth = m_controller->authManager;
    // Outside administrator mode, the window opens only after a successful switch. If there is no
    // AuthManager at all, the window is shown directly.
    if (auth && auth->currentUserMode() != AuthManager::Administrator) {
        // A password prompt that is already open is not opened a second time, for example on a
        // repeated double click on the tray icon.
        if (auth->passwordPromptOpen)
            return;
        // When the switch is refused or cancelled, the window stays hidden.
        if (!auth->switchCurrentUserMode(AuthManager::Toggle))
            return;
        // Remembers that administrator mode was entered just for this window, so closeEvent can
        // return to operator mode. An administrator who was already in that mode is left as they
        // were.
        adminEnteredForConfig = true;
    }
    show();
    // raise and activateWindow bring the window to the front even when it is already shown behind
    // other windows.
    raise();
    activateWindow();
}

void KEL_Receiver::closeEvent(QCloseEvent *event)
{
    // Closing never destroys the window: the program lives in the tray.
    event->ignore();
    hide();
    // Only a mode entered through showConfig is dropped. The flag is cleared even when the
    // AuthManager is missing.
    if (adminEnteredForConfig) {
        if (m_controller->authManager)
            m_controller->authManager->switchCurrentUserMode(AuthManager::Operator);
        adminEnteredForConfig = false;
    }
}

void KEL_Receiver::reject()
{
    // Routes Escape and other rejections through close, so closeEvent hides the window and
    // restores operator mode instead of the dialog simply being hidden.
    close();
}

// ------------------------------------------------------------------ form

void KEL_Receiver::showEvent(QShowEvent *event)
{
    // Any edits left unsaved when the window closed are replaced by the stored values each time
    // the window is shown.
    loadForm();
    QDialog::showEvent(event);
}

void KEL_Receiver::loadForm()
{
    // Reads the fields directly without taking settingsLock. This runs on the GUI thread, and
    // checkNewValues also writes the settings from this thread.
    const Controller &c = *m_controller;
    receiverNumEdit->setText(QString::number(c.receiverNum));
    localUdpPortEdit->setText(QString::number(c.udpRcvPort));
    localTcpPortEdit->setText(QString::number(c.tcpLocalPort));
    remoteTcpPortEdit->setText(QString::number(c.tcpRemotePort));
    remoteIpEdit->setText(c.tcpRemoteIP.toString());
    transportType->setCurrentIndex(c.pcnTransport);
    protocolComboBox->setCurrentIndex(c.pcnProtocolType);
    comParityCombo->setCurrentIndex(c.comParity);
    sendAutoTest->setChecked(c.sendAutoTest);
    testInterEdit->setText(QString::number(c.testMsgInterval));
    useControlObject->setChecked(c.sendControlObjTests);
    // A control object number of 0 is shown as an empty field. checkNewValues reads an empty field
    // back as 0, so the value round-trips.
    controlObjNumberEdit->setText(c.controlObjectNumber == 0 ? QString() : QString::number(c.controlObjectNumber));
    controlObjIntervalEdit->setText(QString::number(c.controlObjectTestInterval));
    keyUooEdit->setText(QString::number(c.keyUooCode));
    mainLogRotateEdit->setText(QString::number(c.mainLogRotateInterval));
    disconnectIntervalEdit->setText(QString::number(c.disconnectInterval));
    panicRestoreEdit->setText(QString::number(c.panicRestoreInterval));
    useSeqAlarmFilterCheck->setChecked(c.useSeqAlarmFilter);
    seqAlarmFilterEdit->setText(QString::number(c.seqAlarmFilterTime));
    reserveCheck->setChecked(c.enableBackup);
    reservePathEdit->setText(c.backupPath);
    autoStartCheck->setChecked(c.autoStartReceiver);
    useMeian->setChecked(c.useMeian);
    meianPortEdit->setText(QString::number(c.meianPort));
    paramsPortEdit->setText(QString::number(c.paramsPort));

    sendDisconnectCheck->setChecked(c.sendDisconnectMessage);
    disconnectCode->setText(QString::number(c.disconnectCode));
    sendGroupArrived->setChecked(c.sendGroupArrived);
    groupArrivedCode->setText(QString::number(c.groupArrivedCode));
    sendStuffArrived->setChecked(c.sendStuffArrived);
    stuffArrivedCode->setText(QString::number(c.stuffArrivedCode));
    sendDeviceReplaced->setChecked(c.sendDeviceReplaced);
    deviceReplacedCode->setText(QString::number(c.deviceReplacedCode));
    sendKeyNotFoundCheck->setChecked(c.sendKeyNotFound);
    keyNotFoundEdit->setText(QString::number(c.keyNotFoundCode));
    sendRepeatPowerOn->setChecked(c.sendRepeatPowerOn);
    repeatPowerOnCode->setText(QString::number(c.repeatPowerOnCode));
    sendDisconnectKvrCheck->setChecked(c.sendKvrDisconnect);
    disconnectKvrCode->setText(QString::number(c.kvrDisconnectCode));
    sendKvrCaseOpenCheck->setChecked(c.sendKvrCaseOpen);
    kvrCaseOpenCode->setText(QString::number(c.kvrCaseOpenCode));
    sendKvrDuressCheck->setChecked(c.sendKvrDuress);
    kvrDuressCode->setText(QString::number(c.kvrDuressCode));
    sendKvrValidCheck->setChecked(c.sendKvrValidCode);
    kvrValidCode->setText(QString::number(c.kvrValidCode));
    sendKvrWrongCheck->setChecked(c.sendKvrWrongCode);
    kvrWrongCode->setText(QString::number(c.kvrWrongCode));
    sendDisconnectRieltaCheck->setChecked(c.sendRieltaDisconnect);
    disconnectRieltaCode->setText(QString::number(c.rieltaDisconnectCode));
    sendRieltaCaseOpenCheck->setChecked(c.sendRieltaCaseOpen);
    rieltaCaseOpenCode->setText(QString::number(c.rieltaCaseOpenCode));
    sendRieltaFailCheck->setChecked(c.sendRieltaFail);
    rieltaFailCode->setText(QString::number(c.rieltaFailCode));
    sendRieltaBatteryCheck->setChecked(c.sendRieltaBattery);
    rieltaBatteryCode->setText(QString::number(c.rieltaBatteryCode));
    smsCheckBox->setChecked(c.enableSmsNotifications);
    smsPortEdit->setText(QString::number(c.smsPort));

    // setCurrentIndex does not emit activated, which fires only on the user's choice. The enabled
    // state of the transport fields is therefore set here by hand.
    chooseTransportType(transportType->currentIndex());

    // Rebuilt on each showing, so ports plugged in or removed since the last showing are
    // reflected.
    comPortCombo->clear();
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        comPortCombo->addItem(port.portName());
    // findText returns -1 for a stored port this machine does not have, which leaves the combo
    // without a current item. checkNewValues then keeps the stored port.
    comPortCombo->setCurrentIndex(comPortCombo->findText(c.comPort, Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Bits, stop bits and baud rate are matched by their decimal text. A stored value that is not
    // in the list also leaves the combo at index -1.
    comBitsCombo->setCurrentIndex(comBitsCombo->findText(QString::number(c.comBits), Qt::MatchExactly));
    comStopBitsCombo->setCurrentIndex(comStopBitsCombo->findText(QString::number(c.comStopBits), Qt::MatchExactly));
    comBaudRateCombo->setCurrentIndex(comBaudRateCombo->findText(QString::number(c.comBaudRate), Qt::MatchExactly));
}

void KEL_Receiver::chooseTransportType(int index)
{
    // Index 0 enables only the TCP fields and index 1 only the serial fields. Any other index
    // disables both groups.
    const bool tcp = index == 0;
    const bool com = index == 1;
    localTcpPortEdit->setEnabled(tcp);
    remoteTcpPortEdit->setEnabled(tcp);
    remoteIpEdit->setEnabled(tcp);
    comPortCombo->setEnabled(com);
    comParityCombo->setEnabled(com);
    comBitsCombo->setEnabled(com);
    comStopBitsCombo->setEnabled(com);
    comBaudRateCombo->setEnabled(com);
}

bool KEL_Receiver::acceptBackupPath(const QString &path)
{
    // The same check is repeated in checkNewValues when the form is saved. Here it only decides
    // whether the chosen folder reaches the field.
    if (ResourceBackup::isProgramDir(path, m_controller->dataDir)) {
        QMessageBox::warning(this, tr("Внимание!"), tr("Нельзя резервировать БД в одну папку с ПО Приемник КЕЛ!"),
                             QMessageBox::Ok);
        return false;
    }
    reservePathEdit->setText(path);
    return true;
}

void KEL_Receiver::selectBackupPath()
{
    const QString path = QFileDialog::getExistingDirectory(this, tr("Выберите папку для резервирования"),
                                                           QString(), QFileDialog::ShowDirsOnly);
    // An empty result means the folder dialog was cancelled, and the field keeps its previous
    // text.
    if (path.isEmpty())
        return;
    // The result is not used: on refusal the warning has already been shown and the field is
    // unchanged.
    acceptBackupPath(path);
}

void KEL_Receiver::checkNewValues()
{
    // These limits are the largest values of the types the fields are stored as: quint16 for
    // ports, intervals and 16-bit codes, and qint32 for the control object's interval and number.
    const qint64 Port = 65535;
    const qint64 Word = 65535;
    const qint64 Code = 999;
    const qint64 Int32 = 2147483647;
    // In the order the form is read; the first bad field ends the save.
    const QList<NumberField> fields = {
        {keyUooEdit, tr("Код УОО для ввода ключей"), 0, 4294967295LL},
        {localUdpPortEdit, tr("Локальный порт UDP"), 1, Port},
        {paramsPortEdit, tr("Порт сервера параметров"), 1, Port},
        {localTcpPortEdit, tr("Локальный порт TCP"), 1, Port},
        {remoteTcpPortEdit, tr("Порт TCP на ПЦН"), 1, Port},
        {smsPortEdit, tr("Порт службы SMS"), 1, Port},
        {meianPortEdit, tr("Порт сервера охранных панелей"), 1, Port},
        {receiverNumEdit, tr("Номер приемника"), 0, 255},
        {testInterEdit, tr("Интервал автоматических тестов"), 0, Word},
        {disconnectCode, tr("Код сообщения Потеря связи с УОО"), 0, Code},
        {groupArrivedCode, tr("Код сообщения Прибытие группы"), 0, Code},
        {stuffArrivedCode, tr("Код сообщения Прибытие тех. персонала"), 0, Code},
        {panicRestoreEdit, tr("Интервал проверки восстановления КТС"), 0, Word},
        {mainLogRotateEdit, tr("Интервал разбиения архивов журнала"), 0, Word},
        {disconnectIntervalEdit, tr("Интервал определения потери связи с УОО"), 8, Word},
        {kvrCaseOpenCode, tr("Код сообщения Вскрытие корпуса КВР"), 0, Code},
        {disconnectKvrCode, tr("Код сообщения Потеря связи c КВР"), 0, Code},
        {kvrDuressCode, tr("Код сообщения Вход под принуждением"), 0, Code},
        {kvrValidCode, tr("Код сообщения Введен верный код"), 0, Code},
        {kvrWrongCode, tr("Код сообщения Введен неверный код"), 0, Code},
        {rieltaBatteryCode, tr("Код сообщения Разряд батареи датчика"), 0, Code},
        {rieltaCaseOpenCode, tr("Код сообщения Вскрытие(саботаж) датчика"), 0, Code},
        {disconnectRieltaCode, tr("Код сообщения Потеря связи c датчиком"), 0, Code},
        {rieltaFailCode, tr("Код сообщения Неисправность датчика"), 0, Code},
        {deviceReplacedCode, tr("Код сообщения о подмене устройства"), 0, Code},
        {keyNotFoundEdit, tr("Код сообщения о применении недействительного ключа"), 0, Code},
        {repeatPowerOnCode, tr("Код сообщения о повторном включении УОО"), 0, Code},
        {controlObjIntervalEdit, tr("Интервал тестов контрольного объекта"), 0, Int32},
        {seqAlarmFilterEdit, tr("Время фильтра последовательных тревог"), 0, Word},
        {controlObjNumberEdit, tr("Номер контрольного объекта"), 0, Int32},
    };

    // Each accepted value is stored here keyed by its edit. The lambda v reads from this map after
    // the loop, by which point every field has passed its checks.
    QHash<QLineEdit *, qint64> values;
    for (const NumberField &field : fields) {
        // Surrounding spaces are allowed. The rest must parse as a base-10 integer, so text such
        // as "12a" fails.
        QString text = field.edit->text().trimmed();
        // The control object number is the only field that may be left empty, and empty means 0.
        if (field.edit == controlObjNumberEdit && text.isEmpty())
            text = QStringLiteral("0");
        bool ok = false;
        const qint64 value = text.toLongLong(&ok, 10);
        if (!ok) {
            QMessageBox::warning(this, tr("Внимание!"), tr("Неверные значения введенных параметров!"),
                                 QMessageBox::Ok);
            return;
        }
        // Out of range is refused, not cut: the low bits of a wrong port
        // would silently be another port.
        if (value < field.min || value > field.max) {
            QMessageBox::warning(this, tr("Внимание!"),
                                 tr("Значение поля \"%1\" должно быть от %2 до %3")
                                     .arg(field.caption).arg(field.min).arg(field.max),
                                 QMessageBox::Ok);
            field.edit->setFocus();
            return;
        }
        values.insert(field.edit, value);
        // The remote address is checked when the loop reaches the alarm panel server's port field.
        // A bad number in any earlier field is therefore reported before a bad address.
        if (field.edit == meianPortEdit) {
            QHostAddress address;
            // An address that fails to parse, or that parses to the null address, is refused with
            // the general message and no focus change.
            if (!address.setAddress(remoteIpEdit->text()) || address.isNull()) {
                QMessageBox::warning(this, tr("Внимание!"), tr("Неверные значения введенных параметров!"),
                                     QMessageBox::Ok);
                return;
            }
        }
    }
    // Built again from the same text that passed the check inside the loop.
    const QHostAddress address(remoteIpEdit->text());

    const int transport = transportType->currentIndex();
    const int protocol = protocolComboBox->currentIndex();
    const bool autoStart = autoStartCheck->isChecked();
    const bool backup = reserveCheck->isChecked();
    const bool sms = smsCheckBox->isChecked();
    const QString path = reservePathEdit->text();
    // A folder is required only when backup is enabled. With backup off, the path is saved as it
    // stands, even when empty.
    if (backup && path.isEmpty()) {
        QMessageBox::warning(this, tr("Внимание!"), tr("Необходимо указать путь резервирования БД приемника"),
                             QMessageBox::Ok);
        return;
    }
    // Checked at save time as well as at selection, against the text that is actually being saved.
    if (backup && ResourceBackup::isProgramDir(path, m_controller->dataDir)) {
        QMessageBox::warning(this, tr("Внимание!"), tr("Нельзя резервировать БД в одну папку с ПО Приемник КЕЛ!"),
                             QMessageBox::Ok);
        return;
    }

    Controller &c = *m_controller;
    // A list without a current item (the stored value is not offered here,
    // e.g. a port this machine lacks) keeps the stored value instead of
    // storing an empty one.
    const QString port = comPortCombo->currentIndex() < 0 ? c.comPort : comPortCombo->currentText();
    const uint bits = comBitsCombo->currentIndex() < 0 ? c.comBits : comBitsCombo->currentText().toUInt();
    const uint stopBits = comStopBitsCombo->currentIndex() < 0 ? c.comStopBits
                                                                : comStopBitsCombo->currentText().toUInt();
    const uint baud = comBaudRateCombo->currentIndex() < 0 ? c.comBaudRate
                                                            : comBaudRateCombo->currentText().toUInt();
    // Parity is stored as the combo's index. The other serial settings are stored from the combo's
    // text parsed as a number.
    const int parity = comParityCombo->currentIndex() < 0 ? c.comParity : comParityCombo->currentIndex();

    // Returns 0 for an edit not in the map. Every field in the list is inserted before this point,
    // because any failure returns early.
    const auto v = [&](QLineEdit *edit) { return values.value(edit); };
    // The narrowing casts lose nothing because each field's range was checked above; for example,
    // the receiver number is limited to 0 to 255 before being cast to quint8. The address is
    // compared as text.
    const bool changed =
        c.keyUooCode != quint32(v(keyUooEdit)) || c.udpRcvPort != quint16(v(localUdpPortEdit))
        || c.paramsPort != quint16(v(paramsPortEdit)) || c.tcpLocalPort != quint16(v(localTcpPortEdit))
        || c.tcpRemotePort != quint16(v(remoteTcpPortEdit)) || c.smsPort != quint16(v(smsPortEdit))
        || c.meianPort != quint16(v(meianPortEdit)) || c.tcpRemoteIP.toString() != address.toString()
        || c.receiverNum != quint8(v(receiverNumEdit)) || c.testMsgInterval != quint16(v(testInterEdit))
        || c.disconnectCode != quint16(v(disconnectCode)) || c.groupArrivedCode != quint16(v(groupArrivedCode))
        || c.stuffArrivedCode != quint16(v(stuffArrivedCode))
        || c.panicRestoreInterval != quint16(v(panicRestoreEdit))
        || c.mainLogRotateInterval != quint16(v(mainLogRotateEdit))
        || c.disconnectInterval != quint16(v(disconnectIntervalEdit))
        || c.kvrCaseOpenCode != quint16(v(kvrCaseOpenCode)) || c.kvrDisconnectCode != quint16(v(disconnectKvrCode))
        || c.kvrDuressCode != quint16(v(kvrDuressCode)) || c.kvrValidCode != quint16(v(kvrValidCode))
        || c.kvrWrongCode != quint16(v(kvrWrongCode)) || c.rieltaBatteryCode != quint16(v(rieltaBatteryCode))
        || c.rieltaCaseOpenCode != quint16(v(rieltaCaseOpenCode))
        || c.rieltaDisconnectCode != quint16(v(disconnectRieltaCode))
        || c.rieltaFailCode != quint16(v(rieltaFailCode)) || c.deviceReplacedCode != quint16(v(deviceReplacedCode))
        || c.keyNotFoundCode != quint16(v(keyNotFoundEdit)) || c.repeatPowerOnCode != quint16(v(repeatPowerOnCode))
        || c.controlObjectTestInterval != qint32(v(controlObjIntervalEdit))
        || c.seqAlarmFilterTime != quint16(v(seqAlarmFilterEdit))
        || c.controlObjectNumber != qint32(v(controlObjNumberEdit))
        || c.pcnTransport != quint8(transport) || c.pcnProtocolType != quint8(protocol)
        || c.autoStartReceiver != autoStart || c.enableBackup != backup || c.enableSmsNotifications != sms
        || c.backupPath != path || c.sendDisconnectMessage != sendDisconnectCheck->isChecked()
        || c.sendGroupArrived != sendGroupArrived->isChecked() || c.sendStuffArrived != sendStuffArrived->isChecked()
        || c.sendAutoTest != sendAutoTest->isChecked() || c.useSeqAlarmFilter != useSeqAlarmFilterCheck->isChecked()
        || c.sendKvrDisconnect != sendDisconnectKvrCheck->isChecked()
        || c.sendKvrCaseOpen != sendKvrCaseOpenCheck->isChecked()
        || c.sendKvrWrongCode != sendKvrWrongCheck->isChecked()
        || c.sendKvrValidCode != sendKvrValidCheck->isChecked() || c.sendKvrDuress != sendKvrDuressCheck->isChecked()
        || c.sendRieltaDisconnect != sendDisconnectRieltaCheck->isChecked()
        || c.sendRieltaCaseOpen != sendRieltaCaseOpenCheck->isChecked()
        || c.sendRieltaBattery != sendRieltaBatteryCheck->isChecked()
        || c.sendRieltaFail != sendRieltaFailCheck->isChecked()
        || c.sendDeviceReplaced != sendDeviceReplaced->isChecked()
        || c.sendKeyNotFound != sendKeyNotFoundCheck->isChecked()
        || c.sendRepeatPowerOn != sendRepeatPowerOn->isChecked() || c.useMeian != useMeian->isChecked()
        || c.sendControlObjTests != useControlObject->isChecked() || c.comPort != port
        || c.comBits != quint8(bits) || c.comStopBits != quint8(stopBits) || c.comBaudRate != baud
        || c.comParity != quint8(parity) || c.useHttp || c.httpPort != 80;

    // With no difference, the window just closes without writing anything. If the controller is
    // not initialised, the values are written and the dialog accepted even when they are
    // unchanged.
    if (!changed && c.isInitialized()) {
        close();
        return;
    }

    {
        // One block under the lock: no reader in another thread sees half a set.
        QWriteLocker lock(&c.settingsLock);
        c.keyUooCode = quint32(v(keyUooEdit));
        c.udpRcvPort = quint16(v(localUdpPortEdit));
        c.paramsPort = quint16(v(paramsPortEdit));
        c.tcpLocalPort = quint16(v(localTcpPortEdit));
        c.tcpRemotePort = quint16(v(remoteTcpPortEdit));
        c.smsPort = quint16(v(smsPortEdit));
        c.meianPort = quint16(v(meianPortEdit));
        c.tcpRemoteIP = address;
        c.receiverNum = quint8(v(receiverNumEdit));
        c.testMsgInterval = quint16(v(testInterEdit));
        c.disconnectCode = quint16(v(disconnectCode));
        c.groupArrivedCode = quint16(v(groupArrivedCode));
        c.stuffArrivedCode = quint16(v(stuffArrivedCode));
        c.panicRestoreInterval = quint16(v(panicRestoreEdit));
        c.mainLogRotateInterval = quint16(v(mainLogRotateEdit));
        c.disconnectInterval = quint16(v(disconnectIntervalEdit));
        c.kvrCaseOpenCode = quint16(v(kvrCaseOpenCode));
        c.kvrDisconnectCode = quint16(v(disconnectKvrCode));
        c.kvrDuressCode = quint16(v(kvrDuressCode));
        c.kvrValidCode = quint16(v(kvrValidCode));
        c.kvrWrongCode = quint16(v(kvrWrongCode));
        c.rieltaBatteryCode = quint16(v(rieltaBatteryCode));
        c.rieltaCaseOpenCode = quint16(v(rieltaCaseOpenCode));
        c.rieltaDisconnectCode = quint16(v(disconnectRieltaCode));
        c.rieltaFailCode = quint16(v(rieltaFailCode));
        c.deviceReplacedCode = quint16(v(deviceReplacedCode));
        c.keyNotFoundCode = quint16(v(keyNotFoundEdit));
        c.repeatPowerOnCode = quint16(v(repeatPowerOnCode));
        c.controlObjectTestInterval = qint32(v(controlObjIntervalEdit));
        c.seqAlarmFilterTime = quint16(v(seqAlarmFilterEdit));
        c.controlObjectNumber = qint32(v(controlObjNumberEdit));
        c.pcnTransport = quint8(transport);
        c.pcnProtocolType = quint8(protocol);
        c.autoStartReceiver = autoStart;
        c.enableBackup = backup;
        c.enableSmsNotifications = sms;
        c.backupPath = path;
        c.sendDisconnectMessage = sendDisconnectCheck->isChecked();
        c.sendGroupArrived = sendGroupArrived->isChecked();
        c.sendStuffArrived = sendStuffArrived->isChecked();
        c.sendAutoTest = sendAutoTest->isChecked();
        c.useSeqAlarmFilter = useSeqAlarmFilterCheck->isChecked();
        c.sendKvrDisconnect = sendDisconnectKvrCheck->isChecked();
        c.sendKvrCaseOpen = sendKvrCaseOpenCheck->isChecked();
        c.sendKvrWrongCode = sendKvrWrongCheck->isChecked();
        c.sendKvrValidCode = sendKvrValidCheck->isChecked();
        c.sendKvrDuress = sendKvrDuressCheck->isChecked();
        c.sendRieltaDisconnect = sendDisconnectRieltaCheck->isChecked();
        c.sendRieltaCaseOpen = sendRieltaCaseOpenCheck->isChecked();
        c.sendRieltaBattery = sendRieltaBatteryCheck->isChecked();
        c.sendRieltaFail = sendRieltaFailCheck->isChecked();
        c.sendDeviceReplaced = sendDeviceReplaced->isChecked();
        c.sendKeyNotFound = sendKeyNotFoundCheck->isChecked();
        c.sendRepeatPowerOn = sendRepeatPowerOn->isChecked();
        c.useMeian = useMeian->isChecked();
        c.sendControlObjTests = useControlObject->isChecked();
        c.comPort = port;
        c.comBits = quint8(bits);
        c.comStopBits = quint8(stopBits);
        c.comBaudRate = baud;
        c.comParity = quint8(parity);
        // The form has no HTTP fields: each save turns HTTP off and sets its port to 80.
        c.useHttp = false;
        c.httpPort = 80;
    }
    // Closes the dialog with the Accepted result, once all settings have been written and the lock
    // released.
    accept();
}
