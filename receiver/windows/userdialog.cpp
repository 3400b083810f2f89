/*
 * Runs the key-entry dialog. Each setup method calls exec() in a loop, shows the dialog again
 * after every failed check, and fills keyCode, uid, groupId and placeMap before it emits its
 * signal. A key reaches keyCode in one of three ways: as typed text; as a six-byte key the
 * controller delivers while waitUooKey() spins a local event loop; or from readKey(), which runs
 * on the thread pool and whose result readFinished() collects. m_run grows when a run starts and
 * when the dialog closes, so a read's key is taken only if neither happened while it ran.
 * updateUserModeChanges() enables the controls from the permission check and the read flags.
 */
#include "userdialog.h"

#include <QDebug>
#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <cstring>

#include "core/authmanager.h"
#include "core/controller.h"
#include "core/keycode.h"
#include "dialogplacement.h"
#include "screenfit.h"

namespace {

// Texts of the reader button, switched by enterKeyDevice(), stopRead() and readFinished().
const char ReadButtonText[] = "Считывание кода (устройство ввода ключа)";
const char StopButtonText[] = "Остановить считывание";
const char NoKeyText[] = "Серийный код ключа не введен!";
const char TakenNumberText[] =
    "Такой номер ключа на ПЦН уже существует, либо недопустим! Номер ключа должен начинаться с 1.";
// The library re-arms its run flag when a read starts, so a stop that falls
// just before a read is repeated until the read has ended.
const int StopRepeatMs = 20;

} // namespace

// placeMap starts as 100 'F' bytes, the unchecked marker an addition uses. The list gets 100
// checkable items numbered 0 to 99, so an item's row equals its place number; checkedMap() and
// setEditValues() rely on that.
UserDialog::UserDialog(Controller *controller, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , placeMap(100, 'F')
    , controller(controller)
    , m_tokenLink(TokenLinkFunctions::library())
    , m_stopRepeater(new QTimer(this))
{
    setupUi(this);
    DialogPlacement::keep(this);
    ScreenFit::keep(this);
    uvkLab->hide();
    uooList->clear();
    for (int place = 0; place < 100; ++place) {
        auto *item = new QListWidgetItem(QString::number(place), uooList);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }

    // With no controller nothing is connected, and allowed() returns false, so every input button
    // stays disabled.
    if (controller) {
        connect(controller, &Controller::newKeyFromUooReceived, this, &UserDialog::uooKeyReceived);
        connect(controller, &Controller::userModeChanged, this, &UserDialog::updateUserModeChanges);
    }
    connect(waitUooKeyBtn, &QPushButton::clicked, this, &UserDialog::waitUooKey);
    connect(enterKeyTextBtn, &QPushButton::clicked, this, &UserDialog::enterKeyText);
    connect(enterKeyDeviceBtn, &QPushButton::clicked, this, &UserDialog::enterKeyDevice);
    connect(checkAllBtn, &QPushButton::clicked, this, &UserDialog::setAllUooChecked);
    connect(clearAllBtn, &QPushButton::clicked, this, &UserDialog::clearAllUooChecked);
    connect(&readWatcher, &QFutureWatcher<int>::finished, this, &UserDialog::readFinished);
    // While a stop is pending, stopRead() starts this timer and readFinished() stops it, so
    // stopAll is called every 20 ms in between.
    connect(m_stopRepeater, &QTimer::timeout, this, [this] {
        if (m_tokenLink.stopAll)
            m_tokenLink.stopAll();
    });
    m_stopRepeater->setInterval(StopRepeatMs);
}

// Clearing reading makes readKey() return -1 at its next attempt. The loop keeps calling stopAll
// until the pool task has left, because its lambda holds this.
UserDialog::~UserDialog()
{
    // The pool thread uses this object until its read returns.
    reading = false;
    while (readWatcher.isRunning()) {
        if (m_tokenLink.stopAll)
            m_tokenLink.stopAll();
        QThread::msleep(StopRepeatMs);
    }
    readWatcher.waitForFinished();
}

void UserDialog::setStaffMode(int mode)
{
    // Any other value, Subscribers included, does nothing, so places hidden once stay hidden.
    if (mode != GroupStaff && mode != Technicians)
        return;
    m_staffMode = mode;
    label_3->hide();
    checkAllBtn->hide();
    clearAllBtn->hide();
    uooList->hide();
    label->setText(QStringLiteral("Номер ключа персонала:"));
    resize(sizeHint());
}

bool UserDialog::allowed() const
{
    // Without a controller or its auth manager nothing is allowed. Otherwise the permission bit
    // asked of the auth manager depends on whether an edit or an addition runs.
    if (!controller || !controller->authManager)
        return false;
    return controller->authManager->isAllowed(editing ? 0x400 : 0x200);
}

void UserDialog::beginRun()
{
    // Starts a new run number, so readFinished() ignores the result of a read that began in an
    // earlier run.
    ++m_run;
}

void UserDialog::warn(const QString &text)
{
    QMessageBox::warning(this, QStringLiteral("Внимание"), text, QMessageBox::Ok);
}

void UserDialog::setupAddUser()
{
    // A second call while the dialog is shown only raises it, so exec() is never nested.
    if (isVisible()) {
        activateWindow();
        return;
    }
    editing = false;
    setWindowTitle(QStringLiteral("Добавление абонента"));
    userNumber->setValue(uid == 0 ? 1 : int(uid));
    setKeyCode(0);
    keyCode = 0;
    setPlacesChecked(false);
    // The checks run in order: a key is present, the key is not yet used in object m_card, and the
    // number is nonzero and free. For example, a number of 0 shows the warning and shows the
    // dialog again with the entered values kept.
    for (;;) {
        beginRun();
        if (exec() != QDialog::Accepted)
            return;
        if (keyCode == 0) {
            warn(QString::fromUtf8(NoKeyText));
            continue;
        }
        if (controller->keyCodeExistInObject(keyCode, m_card)) {
            warn(QStringLiteral("Данный серийный код ключа уже зарегистрирован для текущего объекта! "
                                "Ключи абонентов должны быть уникальными."));
            continue;
        }
        uid = quint32(userNumber->value());
        if (uid == 0 || controller->keyUserExists(uid, m_card)) {
            warn(QString::fromUtf8(TakenNumberText));
            continue;
        }
        break;
    }
    groupId = 0;
    // Checked places become 'E' and the others 'F'. For example, only place 3 checked gives map[3]
    // == 'E' and 'F' everywhere else.
    placeMap = checkedMap('F');
    emit acceptedValues();
}

// The places are cleared first. A map whose length is not 100 leaves them all unchecked, and only
// 'E' bytes check a place.
void UserDialog::setEditValues(quint32 number, quint64 key, const QByteArray &map)
{
    uid = number;
    keyCode = key;
    setKeyCode(key);
    setPlacesChecked(false);
    if (map.size() == 100) {
        for (int place = 0; place < 100; ++place) {
            if (map.at(place) == 'E')
                uooList->item(place)->setCheckState(Qt::Checked);
        }
    }
}

void UserDialog::setupEditUser()
{
    if (isVisible()) {
        activateWindow();
        return;
    }
    // The key is not checked for uniqueness here. The number may stay the row's own, even though
    // keyUserExists() would find it; any other number must be nonzero and free.
    editing = true;
    userNumber->setValue(int(uid));
    const quint32 oldNumber = uid;
    setWindowTitle(QStringLiteral("Редактирование абонента"));
    for (;;) {
        beginRun();
        if (exec() != QDialog::Accepted)
            return;
        if (keyCode == 0) {
            warn(QString::fromUtf8(NoKeyText));
            continue;
        }
        uid = quint32(userNumber->value());
        if (uid != 0 && (uid == oldNumber || !controller->keyUserExists(uid, m_card)))
            break;
        warn(QString::fromUtf8(TakenNumberText));
    }
    groupId = 0;
    // Unchecked places become zero bytes here, not 'F' as when adding.
    placeMap = checkedMap('\0');
    emit acceptedValues();
}

void UserDialog::setupAddGroupKey()
{
    setupAddStaff(10);
}

void UserDialog::setupAddStaffKey()
{
    setupAddStaff(20);
}

// The group decides the title, the warning and the signal: 10 emits acceptedGroupValues(), any
// other value emits acceptedStuffValues(). The key must be new to the whole base, and the number
// must be free within that group.
void UserDialog::setupAddStaff(int group)
{
    resize(sizeHint());
    if (isVisible()) {
        activateWindow();
        return;
    }
    editing = false;
    setWindowTitle(group == 10 ? QStringLiteral("Добавление ключа группы")
                               : QStringLiteral("Добавление ключа тех. персонала"));
    userNumber->setValue(1);
    setKeyCode(0);
    keyCode = 0;
    for (;;) {
        beginRun();
        if (exec() != QDialog::Accepted)
            return;
        if (keyCode == 0) {
            warn(QString::fromUtf8(NoKeyText));
            continue;
        }
        if (controller->keyCodeExistInBase(keyCode)) {
            warn(QStringLiteral("Данный серийный код ключа уже зарегистрирован в БД! "
                                "Ключи персонала должны быть уникальными."));
            continue;
        }
        uid = quint32(userNumber->value());
        if (uid == 0 || controller->keyStuffExists(uid, group)) {
            warn(group == 10 ? QStringLiteral("Такой номер ключа группы уже существует, либо недопустим! "
                                              "Номер ключа должен начинаться с 1.")
                             : QStringLiteral("Такой номер ключа тех. персонала уже существует, либо "
                                              "недопустим! Номер ключа должен начинаться с 1."));
            continue;
        }
        break;
    }
    groupId = quint8(group);
    if (group == 10)
        emit acceptedGroupValues();
    else
        emit acceptedStuffValues();
}

void UserDialog::setKeyCode(quint64 key)
{
    keyCodeLable->setText(KeyCode::text(key));
}

void UserDialog::enterKeyText()
{
    // Cancelling leaves the key unchanged. Text that KeyCode::fromTyped() rejects shows a warning
    // and also leaves the key unchanged.
    bool ok = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Ввод ключа"),
                                               QStringLiteral("Введите код ключа, как он отображен в журнале:"),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return;
    quint64 key = 0;
    if (!KeyCode::fromTyped(text, &key)) {
        warn(QStringLiteral("Введен некорректный код ключа!"));
        return;
    }
    keyCode = key;
    setKeyCode(key);
}

void UserDialog::waitUooKey()
{
    // Cleared so that a report left from before this wait is not taken as the key.
    uooKey.clear();
    QProgressDialog progress(QStringLiteral("Приложите ключ к считывателю, подключенному к УОО"),
                             QStringLiteral("Отмена"), 0, 0);
    progress.setWindowTitle(QStringLiteral("Ожидание"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    progress.show();

    // The loop ends either on Cancel or when uooKeyReceived() quits it with a six-byte key.
    // m_uooWait is set only during this wait.
    QEventLoop loop;
    connect(&progress, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
    m_uooWait = &loop;
    loop.exec();
    m_uooWait = nullptr;

    quint64 key = 0;
    // After a cancel the bytes received are ignored. Bytes that fromDeviceBytes() rejects leave
    // the key unchanged.
    if (!progress.wasCanceled() && KeyCode::fromDeviceBytes(uooKey, &key)) {
        keyCode = key;
        setKeyCode(key);
    }
}

void UserDialog::uooKeyReceived(QByteArray key)
{
    // Every report is stored, even outside a wait.
    uooKey = key;
    // A device that reports another length is no key: keep waiting.
    if (m_uooWait && key.size() == 6)
        m_uooWait->quit();
}

// Toggles the controls a running read must not change. The read button is left out because it
// serves as the stop button.
void UserDialog::setReadControlsEnabled(bool enabled)
{
    buttonBox->setEnabled(enabled);
    checkAllBtn->setEnabled(enabled);
    clearAllBtn->setEnabled(enabled);
    uooList->setEnabled(enabled);
    userNumber->setEnabled(enabled);
}

void UserDialog::enterKeyDevice()
{
    if (m_readActive) {
        // The button stops the running read; another one starts only once
        // it has ended.
        if (reading)
            stopRead();
        return;
    }
    // Records the current run, so readFinished() can tell whether the dialog has been closed or
    // run again since.
    enterKeyDeviceBtn->setText(QString::fromUtf8(StopButtonText));
    setReadControlsEnabled(false);
    reading = true;
    m_readActive = true;
    m_stopping = false;
    m_readRun = m_run;
    uvkLab->show();
    // The lambda captures this, which is why the destructor waits for the task.
    readWatcher.setFuture(QtConcurrent::run([this] { return readKey(); }));
}

void UserDialog::stopRead()
{
    // Repeated calls do nothing until readFinished() clears the flags. The read button stays
    // disabled until then, and OK is enabled again so the entry can be accepted during the stop.
    if (!m_readActive || m_stopping)
        return;
    reading = false;
    m_stopping = true;
    if (m_tokenLink.stopAll)
        m_tokenLink.stopAll();
    m_stopRepeater->start();
    enterKeyDeviceBtn->setText(QString::fromUtf8(ReadButtonText));
    enterKeyDeviceBtn->setEnabled(false);
    buttonBox->setEnabled(true);
}

// Makes three attempts. A failed attempt is logged and skipped. The first good read becomes the
// reference, and a later good read whose bytes 1 to 6 differ from it ends with -1. For example,
// good, failed, good with equal bytes gives 1, and three failed attempts give -1. Each return
// after the port opened closes it.
int UserDialog::readKey()
{
    if (m_tokenLink.enumPorts() <= 0) {
        qDebug() << "1WIRE Error: устройства считывания ключей не обнаружены";
        return -2;
    }
    const int port = m_tokenLink.openPort(0);
    if (port < 0) {
        qDebug() << "1WIRE Error: Ошибка открытия порта устройства СТМ";
        return -3;
    }
    unsigned char reference[8] = {};
    bool haveReference = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!reading) {
            m_tokenLink.closePort(port);
            return -1;
        }
        unsigned char rom[8] = {};
        const int result = m_tokenLink.readBlocking(port, rom);
        if (result != 0) {
            qDebug().noquote() << "1WIRE Error: Ошибка чтения устройсва СТМ, код ошибки " << result;
            continue;
        }
        if (!haveReference) {
            std::memcpy(reference, rom, sizeof reference);
            haveReference = true;
        } else if (std::memcmp(reference + 1, rom + 1, 6) != 0) {
            m_tokenLink.closePort(port);
            return -1;
        }
    }
    m_tokenLink.closePort(port);
    if (!haveReference)
        return -1;
    // Only bytes 1 to 6 of the reference form the key.
    usbKey = KeyCode::fromReaderSerial(reference + 1);
    return 1;
}

void UserDialog::readFinished()
{
    m_stopRepeater->stop();
    const int result = readWatcher.result();
    // The result is taken only if the dialog is still visible in the run that started the read.
    const bool sameRun = m_readRun == m_run && isVisible();
    enterKeyDeviceBtn->setText(QString::fromUtf8(ReadButtonText));
    setReadControlsEnabled(true);
    reading = false;
    m_readActive = false;
    m_stopping = false;
    uvkLab->hide();
    updateUserModeChanges();

    if (!sameRun)
        return;
    if (result == 1) {
        keyCode = usbKey;
        setKeyCode(keyCode);
    } else if (result < -1) {
        QMessageBox::critical(nullptr, QStringLiteral("Ошибка"),
                              QStringLiteral("Устройство чтения ключей не найдено. Если устройство уже "
                                             "подключено, проверьте, установлен ли драйвер."));
    }
}

void UserDialog::setPlacesChecked(bool checked)
{
    for (int place = 0; place < uooList->count(); ++place)
        uooList->item(place)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void UserDialog::setAllUooChecked()
{
    setPlacesChecked(true);
}

void UserDialog::clearAllUooChecked()
{
    setPlacesChecked(false);
}

// Returns 100 bytes of notValid with 'E' at each checked place, bounded by both 100 and the list's
// length.
QByteArray UserDialog::checkedMap(char notValid) const
{
    QByteArray map(100, notValid);
    for (int place = 0; place < 100 && place < uooList->count(); ++place) {
        if (uooList->item(place)->checkState() == Qt::Checked)
            map[place] = 'E';
    }
    return map;
}

void UserDialog::updateUserModeChanges()
{
    const bool on = allowed();
    const bool idle = !m_readActive;
    checkAllBtn->setEnabled(on && idle);
    clearAllBtn->setEnabled(on && idle);
    uooList->setEnabled(on && idle);
    userNumber->setEnabled(on && idle);
    // The read button stays enabled during a read so that it can stop it, and is disabled only
    // while a stop is pending.
    enterKeyDeviceBtn->setEnabled(on && !m_stopping);
    enterKeyTextBtn->setEnabled(on);
    waitUooKeyBtn->setEnabled(on);
}

void UserDialog::done(int result)
{
    // Closing ends the run: a read still going is stopped and whatever it
    // yields later belongs to no entry.
    stopRead();
    ++m_run;
    QDialog::done(result);
}

void UserDialog::showEvent(QShowEvent *event)
{
    // The enabled state is worked out again on every show.
    if (event->type() == QEvent::Show)
        updateUserModeChanges();
    QDialog::showEvent(event);
}
