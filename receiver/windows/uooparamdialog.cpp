/*
 * Shows and controls the device registered at one card and place of an object. openUoo looks the
 * device up, resets the view and runs the dialog modally; from then on a one-second timer and
 * user-mode changes call updateGui, which looks the device up again by its stored code, so a
 * device removed elsewhere is noticed and the dialog closes. The buttons enable, disable, delete,
 * arm and request state through the guard controller, each checked against the auth manager's
 * permission bits, and most end in resetView, which blanks the fields and queues a fresh
 * updateGui. holdWidth sizes labels and buttons for their widest text so the layout keeps one
 * width.
 */
#include "uooparamdialog.h"

#include <QEvent>
#include <QHostAddress>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>

#include "buttondefaults.h"
#include "core/authmanager.h"
#include "core/controller.h"
#include "core/uoo_checkable.h"
#include "dialogplacement.h"
#include "screenfit.h"
#include "guard/guardcontroller.h"

namespace {

const int TickMs = 1000;
// The input dialog for a new code accepts 0 up to this value.
const int MaxUooCode = 999999;

const int PermEnable = 0x40;
const int PermDisableOrDelete = 0x80;
const int PermGuard = 0x100;
const int PermServiceMode = 0x2000;

// Service mode shows the button's text larger, bold and underlined.
QFont maintenanceFont(QFont font, bool service)
{
    // All other attributes of the given font are kept; outside service mode the text is 8-point,
    // normal weight and not underlined.
    font.setPointSize(service ? 9 : 8);
    font.setWeight(service ? QFont::Bold : QFont::Normal);
    font.setUnderline(service);
    return font;
}

} // namespace

UooParamDialog::UooParamDialog(Controller *controller, QWidget *parent)
    : QDialog(parent)
    , controller(controller)
    , timer(new QTimer(this))
{
    ui.setupUi(this);
    DialogPlacement::keep(this);
    ScreenFit::keep(this);
    clearButtonDefaults(this);
    // Widths are measured once the ui texts exist, before any device is shown.
    holdWidth();

    // Colours go through the palette, so that the alert palette can replace them.
    const QList<QLabel *> values = {ui.ipAddrLabel, ui.versionLab, ui.powerLabel, ui.battLabel,
                                    ui.guardLabel, ui.alarmLabel, ui.ktcLabel, ui.qualityLabel};
    for (QLabel *label : values) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        label->setPalette(palette);
    }
    QPalette uniquePalette = ui.uniqueLabel->palette();
    uniquePalette.setColor(QPalette::WindowText, QColor(0, 0, 127));
    ui.uniqueLabel->setPalette(uniquePalette);
    // Taken after the labels were set to blue, so leaving the alert state restores blue and not
    // the default colour.
    normalPalette = ui.alarmLabel->palette();
    alertPalette = normalPalette;
    // Set for every colour group, so the red also shows while the window is inactive.
    alertPalette.setBrush(QPalette::All, QPalette::WindowText, QBrush(Qt::red, Qt::SolidPattern));

    connect(ui.pushButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui.enableBtn, &QPushButton::clicked, this, &UooParamDialog::uooEnableClicked);
    connect(ui.delUooBtn, &QPushButton::clicked, this, &UooParamDialog::uooDeleteClicked);
    connect(ui.guardBtn, &QPushButton::clicked, this, &UooParamDialog::switchGuardMode);
    connect(ui.getStateBtn, &QPushButton::clicked, this, &UooParamDialog::getUooState);
    connect(ui.maintenanceModeBtn, &QPushButton::clicked, this, &UooParamDialog::switchMaintenanceMode);
    // Permissions depend on the user mode, so a mode change refreshes which buttons are enabled.
    connect(controller, &Controller::userModeChanged, this, &UooParamDialog::updateGui);
    connect(timer, &QTimer::timeout, this, &UooParamDialog::updateGui);
    // The timer also ticks while the dialog is hidden; updateGui then only blanks the code
    // display.
    timer->start(TickMs);
}

UooParamDialog::~UooParamDialog() = default;

bool UooParamDialog::allowed(int bit) const
{
    // Without the mode keeper nothing privileged is allowed.
    return controller->authManager && controller->authManager->isAllowed(bit);
}

UOO_Checkable *UooParamDialog::currentDevice() const
{
    // Only the code is kept, never the pointer: each call looks the device up anew, so a removed
    // device gives null rather than a stale pointer.
    if (!hasDevice || !controller->guard)
        return nullptr;
    return controller->guard->findUoo(deviceCode);
}

void UooParamDialog::setDevice(UOO_Checkable *device)
{
    hasDevice = device != nullptr;
    // hasDevice tells "no device" apart from a device with code 0, which askNewUooCode allows.
    deviceCode = device ? device->code() : 0;
}

int UooParamDialog::openUoo(int card, int place)
{
    this->card = card;
    this->place = place;
    ui.objectLCD->display(card);
    ui.groupLCD->display(place);
    // A negative card or place means no device; the quint32 casts happen only after that check.
    setDevice(controller->guard && card >= 0 && place >= 0
                  ? controller->guard->findUooByPlace(quint32(card), quint32(place))
                  : nullptr);
    // resetView queues updateGui, which therefore runs inside exec once the dialog is visible.
    resetView();
    clearButtonDefaults(this);
    return exec();
}

void UooParamDialog::holdWidth()
{
    // Every text a field or button can show takes its room from the start,
    // so the dialog keeps one width from device to device and tick to tick.
    const QString none = tr("Н/Д");
    const QList<QPair<QLabel *, QStringList>> values = {
        {ui.ipAddrLabel, {none, QStringLiteral("255.255.255.255:65535")}},
        {ui.versionLab, {none, QStringLiteral("-128.-128.-128")}},
        {ui.powerLabel, {none, tr("ЕСТЬ 220В"), tr("НЕТ 220В")}},
        {ui.battLabel, {none, tr("БАТАРЕЯ В НОРМЕ"), tr("НЕТ БАТАРЕИ")}},
        {ui.guardLabel, {none, tr("НА ОХРАНЕ"), tr("СНЯТ С ОХРАНЫ")}},
        {ui.alarmLabel, {none, tr("ТРЕВОГА"), tr("НЕТ ТРЕВОГИ")}},
        {ui.ktcLabel, {none, tr("ВЫЗОВ"), tr("НЕТ")}},
        {ui.qualityLabel, {none, QStringLiteral("100%")}},
        {ui.uniqueLabel, {none, tr("Уникальный ID: %1").arg(QStringLiteral("DDDDDDDD")),
                          tr("Уникальный ID: %1").arg(none)}},
    };
    for (const auto &value : values) {
        QLabel *label = value.first;
        const QString shown = label->text();
        int width = 0;
        for (const QString &text : value.second) {
            label->setText(text);
            width = qMax(width, label->minimumSizeHint().width());
        }
        label->setText(shown);
        label->setMinimumWidth(width);
    }

    const QString shownText = ui.enableBtn->text();
    int enableWidth = 0;
    for (const QString &text : {tr("Установить на обслуживание"), tr("Снять с обслуживания")}) {
        ui.enableBtn->setText(text);
        enableWidth = qMax(enableWidth, ui.enableBtn->sizeHint().width());
    }
    ui.enableBtn->setText(shownText);
    ui.enableBtn->setMinimumWidth(enableWidth);

    QPushButton *service = ui.maintenanceModeBtn;
    const QFont shownFont = service->font();
    // WA_SetFont tells whether the button had a font of its own; if not, QFont() is set so it goes
    // on taking the dialog's font instead of keeping a copy.
    const bool ownFont = service->testAttribute(Qt::WA_SetFont);
    service->setFont(maintenanceFont(shownFont, true));
    const int serviceWidth = service->sizeHint().width();
    service->setFont(ownFont ? shownFont : QFont());
    // The minimum covers both the service look and the normal look, since updateGui switches
    // between them on every tick.
    service->setMinimumWidth(qMax(serviceWidth, service->sizeHint().width()));
}

void UooParamDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // A font change alters every text width, so widths are measured again; the flag keeps a font
    // change raised during holdWidth from starting it once more.
    if (event->type() == QEvent::FontChange && !holdingWidth) {
        holdingWidth = true;
        holdWidth();
        holdingWidth = false;
    }
}

void UooParamDialog::resetView()
{
    ui.delUooBtn->setEnabled(false);
    ui.guardBtn->setEnabled(false);
    ui.getStateBtn->setEnabled(false);
    ui.maintenanceModeBtn->setEnabled(false);
    ui.enableBtn->setText(tr("Установить на обслуживание"));
    const QString none = tr("Н/Д");
    for (QLabel *label : {ui.ipAddrLabel, ui.guardLabel, ui.alarmLabel, ui.qualityLabel, ui.versionLab,
                          ui.powerLabel, ui.battLabel, ui.ktcLabel, ui.uniqueLabel})
        label->setText(none);
    // The alarm colour belongs to the device shown last, not to "Н/Д".
    for (QLabel *label : {ui.alarmLabel, ui.ktcLabel, ui.qualityLabel})
        label->setPalette(normalPalette);
    // With zero delay updateGui runs after the caller returns; from openUoo that is inside exec,
    // where isVisible is true, so the fields fill at once rather than on the first tick.
    QTimer::singleShot(0, this, &UooParamDialog::updateGui);
}

void UooParamDialog::updateGui()
{
    ui.enableBtn->setEnabled(allowed(PermEnable));
    UOO_Checkable *device = currentDevice();
    // setDevice(nullptr) comes before the message box because the box runs an event loop whose
    // timer ticks call updateGui again; with hasDevice false those ticks give no second warning.
    if (hasDevice && !device && isVisible()) {
        // Removed elsewhere (another window, a remote client) while shown.
        const quint32 code = deviceCode;
        setDevice(nullptr);
        ui.codeLCD->display(QStringLiteral("- - -"));
        QMessageBox::warning(this, tr("Внимание!"), tr("УОО с кодом %1 удален из системы.").arg(code),
                             QMessageBox::Ok);
        reject();
        return;
    }
    if (!device || !isVisible()) {
        ui.codeLCD->display(QStringLiteral("- - -"));
        return;
    }
    ui.codeLCD->display(int(device->code()));
    // For a device off service only the code is shown and deleting is offered; the other fields
    // stay as resetView left them.
    if (!device->isEnabled()) {
        ui.delUooBtn->setEnabled(allowed(PermDisableOrDelete));
        return;
    }
    ui.delUooBtn->setEnabled(false);
    ui.enableBtn->setText(tr("Снять с обслуживания"));
    ui.enableBtn->setEnabled(allowed(PermDisableOrDelete));

    const quint32 ip = device->ipAddress();
    // An address of 0 counts as unknown.
    ui.ipAddrLabel->setText(ip != 0 ? QStringLiteral("%1:%2").arg(QHostAddress(ip).toString()).arg(device->port())
                                    : tr("Н/Д"));
    ui.guardLabel->setText(device->isArmed() ? tr("НА ОХРАНЕ") : tr("СНЯТ С ОХРАНЫ"));
    const bool alarm = device->isAlarm();
    ui.alarmLabel->setText(alarm ? tr("ТРЕВОГА") : tr("НЕТ ТРЕВОГИ"));
    const int quality = device->linkQuality();
    // A negative quality means unknown; a quality of 0 turns the label red below.
    ui.qualityLabel->setText(quality >= 0 ? QStringLiteral("%1%").arg(quality) : tr("Н/Д"));
    const bool online = device->isOnline();
    // Arming is refused while a previous guard command is still pending, so a second press sends
    // nothing.
    ui.guardBtn->setEnabled(online && !device->isGuardCommandPending() && allowed(PermGuard));
    ui.getStateBtn->setEnabled(online && !device->isStateRequestPending());
    ui.versionLab->setText(device->versionString());
    const bool panic = device->isPanic();
    ui.ktcLabel->setText(panic ? tr("ВЫЗОВ") : tr("НЕТ"));
    ui.powerLabel->setText(!online ? tr("Н/Д") : device->isPowerOk() ? tr("ЕСТЬ 220В") : tr("НЕТ 220В"));
    ui.battLabel->setText(!online ? tr("Н/Д") : device->isBatteryOk() ? tr("БАТАРЕЯ В НОРМЕ") : tr("НЕТ БАТАРЕИ"));
    ui.uniqueLabel->setText(tr("Уникальный ID: %1").arg(device->uniqueNumberString()));

    const bool service = device->isServiceMode();
    ui.maintenanceModeBtn->setEnabled(allowed(PermServiceMode));
    ui.maintenanceModeBtn->setChecked(service);
    ui.maintenanceModeBtn->setFont(maintenanceFont(ui.maintenanceModeBtn->font(), service));

    ui.alarmLabel->setPalette(alarm ? alertPalette : normalPalette);
    ui.ktcLabel->setPalette(panic ? alertPalette : normalPalette);
    ui.qualityLabel->setPalette(quality == 0 ? alertPalette : normalPalette);
}

void UooParamDialog::uooEnableClicked()
{
    GuardController *guard = controller->guard;
    if (!guard)
        return;
    // With a device the button switches it on or off service; without one it registers a new code
    // at this card and place.
    if (UOO_Checkable *device = currentDevice()) {
        const bool enable = !device->isEnabled();
        // Putting a device on service needs PermEnable, and taking it off needs
        // PermDisableOrDelete.
        if (!allowed(enable ? PermEnable : PermDisableOrDelete))
            return;
        guard->setUooEnabled(device->code(), quint32(card), quint32(place), enable);
        resetView();
        return;
    }
    if (!allowed(PermEnable))
        return;
    const int code = askNewUooCode();
    if (code >= 0) {
        guard->setUooEnabled(quint32(code), quint32(card), quint32(place), true);
        // Success is checked by looking the code up afterwards; if it is missing, setDevice leaves
        // the dialog without a device.
        UOO_Checkable *added = guard->findUoo(quint32(code));
        setDevice(added);
        if (!added)
            QMessageBox::warning(this, tr("Ошибка!"), tr("Не удалось добавить новый код УОО."), QMessageBox::Ok);
    }
    resetView();
}

int UooParamDialog::askNewUooCode()
{
    for (;;) {
        bool ok = false;
        // The value starts at 0 and steps by 1; ok stays false when the user cancels.
        const int code = QInputDialog::getInt(this, tr("Новый код УОО"), tr("Введите код УОО:"), 0, 0,
                                              MaxUooCode, 1, &ok);
        // Returns only a free code, or -1 when the user cancels; a taken code brings a warning and
        // the question again.
        if (!ok)
            return -1;
        if (controller->guard && controller->guard->isUooCodeFree(quint32(code)))
            return code;
        QMessageBox::warning(this, tr("Внимание!"), tr("УОО с кодом %1 уже установлен в системе!").arg(code),
                             QMessageBox::Ok);
    }
}

void UooParamDialog::uooDeleteClicked()
{
    UOO_Checkable *device = currentDevice();
    // Only a device off service may go.
    if (!device || device->isEnabled() || !allowed(PermDisableOrDelete))
        return;
    const quint32 code = device->code();
    // currentDevice returned a device, so controller->guard was set.
    controller->guard->removeUoo(code);
    // Removal is checked by looking the code up again; a device still found stays current and the
    // error is shown.
    UOO_Checkable *left = controller->guard->findUoo(code);
    setDevice(left);
    if (left)
        QMessageBox::warning(this, tr("Ошибка!"), tr("Не удалось удалить код УОО."), QMessageBox::Ok);
    resetView();
}

void UooParamDialog::switchGuardMode()
{
    UOO_Checkable *device = currentDevice();
    if (!device || !allowed(PermGuard) || !device->isEnabled() || !device->isOnline()
        || device->isGuardCommandPending())
        return;
    device->switchGuardMode();
    // The button stays off until a tick finds no command pending and enables it again.
    ui.guardBtn->setEnabled(false);
}

void UooParamDialog::getUooState()
{
    UOO_Checkable *device = currentDevice();
    if (!device || !device->isEnabled() || !device->isOnline() || device->isStateRequestPending())
        return;
    device->requestUooState();
    // The same holds for the state request: the next tick enables the button once the request is
    // no longer pending.
    ui.getStateBtn->setEnabled(false);
}

void UooParamDialog::switchMaintenanceMode(bool)
{
    UOO_Checkable *device = currentDevice();
    // Refused: the button is refreshed from the device's state.
    if (!device || !allowed(PermServiceMode)) {
        updateGui();
        return;
    }
    // Leaving service mode asks nothing.
    if (device->isServiceMode()) {
        device->toggleServiceMode();
        updateGui();
        return;
    }
    AuthManager *auth = controller->authManager;
    // An administrator enters service mode without being asked.
    if (auth && auth->currentUserMode() == AuthManager::Administrator) {
        device->toggleServiceMode();
        updateGui();
        return;
    }
    const QMessageBox::StandardButton answer = QMessageBox::warning(
        this, tr("Внимание!"),
        tr("При включении Сервисного режима сообщения от данного УОО не будут передаваться на ПЦН. "
           "Включить Сервисный режим?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The question ran an event loop: the device may be gone meanwhile.
    device = currentDevice();
    // Service mode may have been switched on meanwhile, and toggling it then would switch it off
    // again.
    if (device && !device->isServiceMode())
        device->toggleServiceMode();
    updateGui();
}
