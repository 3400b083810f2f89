/*
 * The resource window shows the objects from the resource database through ObjectProxyModel, and
 * for the selected object either a 10×10 grid of its devices or the page of its guard panel. It
 * lets the user add, rename, renumber and delete objects, clear the database or the journals, and
 * view guard statistics and network counters. The constructor wires the widgets that work before
 * the Controller is ready; initialize, run on Controller::initialized, creates the model, the grid
 * and the two refresh timers. selectCard sets selectedCard, lastCard and selectedUooCodes, which
 * updateGUI, the guard signals and the object operations all read. The busy flag, set by
 * beginLongOperation, and the rights checked through allowed keep operations from starting while
 * another runs or without permission.
 */
#include "resourcewin.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QShowEvent>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTimer>

#include "buttondefaults.h"
#include "core/authmanager.h"
#include "core/controller.h"
#include "core/kelutils.h"
#include "core/resourcetransaction.h"
#include "core/staffkeys.h"
#include "core/uoo_checkable.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "objectproxymodel.h"
#include "screenfit.h"
#include "tableexport.h"
#include "threaded/meianserverworker.h"
#include "uoobutton.h"
#include "uooparamdialog.h"

// The icons live in a static library: its resource data must be registered
// by name, outside any namespace.
static void initResourceWinResources()
{
    Q_INIT_RESOURCE(resourcewin);
}

namespace {

// The grid is 10 by 10, so there are 100 places numbered 0 to 99; place p sits at row p / 10 and
// column p % 10.
const int GridSide = 10;
const int PlaceCount = GridSide * GridSide;
// The device grid and panel page are refreshed every half second, and the statistics every three
// seconds.
const int GuiRefreshMs = 500;
const int StatisticsMs = 3000;
// This is the largest int, so any object code the input dialog accepts fits in the int
// selectedCard.
const int MaxObjectCode = 2147483647;
// During the bulk removals in clearDataBase, pending events are processed after every 100 objects,
// so the progress bar repaints.
const int RemovalsPerEventPass = 100;

// These are rights bits passed to allowed(); updateUserModeChanges enables buttons by them, and
// each handler checks them again before acting.
const int PermDeleteObject = 0x8;
const int PermChangeObject = 0x20;
const int PermPanelCommand = 0x100;   // the same right as a device's guard command
const int PermDeleteKeys = 0x800;
const int PermMaintenance = 0x1000;

// These are the command values panelCommand sends through sendMeianCommand for the arm, disarm and
// alarm-reset buttons.
enum PanelCommand { PanelArm = 1, PanelDisarm = 3, PanelAlarmReset = 4 };

// Puts the same number of blanks on both sides of the label to widen an input dialog; for example,
// 25 blanks around a label add 50 characters in total.
QString padded(const QString &label, int blanks)
{
    const QString pad(blanks, QLatin1Char(' '));
    return pad + label + pad;
}

// Yes/No warning with No as the default; true only for Yes.
bool confirm(QWidget *parent, const QString &text)
{
    return QMessageBox::warning(parent, ResourceWin::tr("Внимание!"), text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No)
        == QMessageBox::Yes;
}

} // namespace

// Wires only the widgets that work before the Controller is ready. The object model, the grid and
// the timers wait for initialize.
ResourceWin::ResourceWin(Controller *controller, QWidget *parent)
    : QDialog(parent)
    , controller(controller)
{
    initResourceWinResources();
    setupUi(this);
    ScreenFit::keep(this);
    // The form's minimum is a floor; with larger fonts the contents need
    // more, and the window must not be squeezed below what they need.
    layout()->setSizeConstraint(QLayout::SetMinimumSize);
    setWindowFlags(Qt::Window);
    // Arrow keys in the object list and Return or Escape in the search field go to eventFilter
    // first.
    cardList->installEventFilter(this);
    searchEdit->installEventFilter(this);

    connect(controller, &Controller::initialized, this, &ResourceWin::initialize);
    // The device parameter dialog is owned by this window and reused for every device opened from
    // the grid.
    uooParamDialog = new UooParamDialog(controller, this);

    connect(clearDBBtn, &QPushButton::clicked, this, &ResourceWin::clearDataBase);
    connect(clearLogsBtn, &QPushButton::clicked, this, &ResourceWin::clearLogs);
    connect(importFromFolderBtn, &QPushButton::clicked, this, &ResourceWin::importCardFromFolder);
    connect(importFromFileBtn, &QPushButton::clicked, this, &ResourceWin::importCardFromFile);
    connect(checkRedirectedKeysBtn, &QPushButton::clicked, this, &ResourceWin::checkRedirectedKeys);
    // All three panel buttons share one slot, which tells them apart by sender().
    for (QPushButton *button : {panelOnGuardBtn, panelOffGuardBtn, panelCancelBtn})
        connect(button, &QPushButton::clicked, this, &ResourceWin::panelCommand);
    connect(keyTableView, &QTableView::doubleClicked, this, &ResourceWin::editUserClicked);
    connect(smsTableView, &QTableView::doubleClicked, this, &ResourceWin::editSmsUser);
    keyTableView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(keyTableView, &QTableView::customContextMenuRequested, this,
            &ResourceWin::keyTableContextMenuRequested);
    // Any state button re-runs the proxy filter; which button is checked is read in
    // ObjectProxyModel::filterAcceptsRow.
    for (QPushButton *button : {allFilterOffBtn, guardFilterBtn, noGuardFilterBtn, alarmFilterBtn,
                                disconnectFilterBtn, noPowerFilterBtn, noBattFilterBtn, serviceModeFilterBtn})
        connect(button, &QPushButton::clicked, this, &ResourceWin::filterChanged);
    connect(controller, &Controller::userModeChanged, this, &ResourceWin::updateUserModeChanges);
    connect(switchUserModeBtn, &QPushButton::clicked, this, &ResourceWin::swicthUserModeRequest);
    connect(controller, &Controller::netStatsUpdate, this, &ResourceWin::updateNetStats);
    connect(controller, &Controller::smsBalance, smsBalanceLab, &QLabel::setText);

    // The progress bars stay hidden until a long operation shows them.
    deleteObjProgress->hide();
    importProgress->hide();
    // Titles and the menu arrow must fit whatever the font.
    for (QGroupBox *box : {groupBox_3, groupBox_8})
        box->setMaximumWidth(qMax(box->maximumWidth(), box->minimumSizeHint().width()));
    addObjectBtn->setMinimumWidth(qMax(addObjectBtn->minimumWidth(), addObjectBtn->sizeHint().width() + 16));
    // Tab titles are never cut or scrolled away: the bars claim their width.
    for (QTabWidget *tabs : {tabWidget, uooTabWidget, usersTabWidget}) {
        tabs->setUsesScrollButtons(false);
        tabs->setElideMode(Qt::ElideNone);
    }
    nextSearchBtn->setMaximumWidth(qMax(nextSearchBtn->maximumWidth(), nextSearchBtn->minimumSizeHint().width()));
    setWindowTitle(tr("Ресурсы КЕЛ (версия %1 - %2)").arg(Kel::version(), Kel::buildInfo()));
    setupKeysAndSms();
    // Also called after initialize and on each show, once new buttons exist or the window
    // reappears.
    clearButtonDefaults(this);
}

ResourceWin::~ResourceWin() = default;

bool ResourceWin::allowed(int bit) const
{
    // Without the mode keeper nothing privileged is allowed.
    return controller->authManager && controller->authManager->isAllowed(bit);
}

// Refuses to start while another long operation is running, including one reentered through the
// event processing in clearDataBase. Every call that returns true must be paired with
// endLongOperation, or the pages stay disabled and every handler that checks busy stays blocked.
bool ResourceWin::beginLongOperation()
{
    if (busy)
        return false;
    busy = true;
    // The window's own pages are blocked; the message boxes of the
    // operation, separate windows, stay usable.
    tabWidget->setEnabled(false);
    groupBox_2->setEnabled(false);
    return true;
}

void ResourceWin::endLongOperation()
{
    tabWidget->setEnabled(true);
    groupBox_2->setEnabled(true);
    busy = false;
}

// A second Controller::initialized finds objectsModel already set and returns, so the model, the
// grid and the timers are built only once.
void ResourceWin::initialize()
{
    if (objectsModel)
        return;
    qDebug() << "Инициализация окна ресурсов...";

    for (QPushButton *button : {clearDBBtn, clearLogsBtn})
        dbServiceLayout->setAlignment(button, Qt::AlignHCenter);
    for (QPushButton *button : {importFromFolderBtn, importFromFileBtn, checkRedirectedKeysBtn})
        importLayout->setAlignment(button, Qt::AlignHCenter);
    // These fixed minimum widths keep the centred service buttons the same size: 400 px for the
    // database page and 150 px for the key page.
    for (QPushButton *button : {clearDBBtn, clearLogsBtn, importFromFolderBtn, importFromFileBtn, checkRedirectedKeysBtn})
        button->setMinimumWidth(400);
    groupKeysLayout->setAlignment(addGroupBtn, Qt::AlignLeft);
    staffKeysLayout->setAlignment(addStuffBtn, Qt::AlignLeft);
    groupKeysLayout->setAlignment(delGroupBtn, Qt::AlignRight);
    staffKeysLayout->setAlignment(delStuffBtn, Qt::AlignRight);
    for (QPushButton *button : {addGroupBtn, addStuffBtn, delGroupBtn, delStuffBtn})
        button->setMinimumWidth(150);

    // The model must exist before reloadObjects, which skips the query while objectsModel is null.
    objectsModel = new QSqlQueryModel(this);
    reloadObjects();
    // The proxy gets this window as its parent; its filter reads this window's buttons and
    // controller for every row.
    objectProxy = new ObjectProxyModel(this);
    objectProxy->setSourceModel(objectsModel);
    cardList->setModel(objectProxy);
    // Wide enough for seven digits, so common object numbers are not cut.
    cardList->setColumnWidth(0, qMax(40, cardList->fontMetrics().horizontalAdvance(QStringLiteral("00000000")) + 8));

    // Activation and a single click both only select the object. A double click also opens its
    // device, when it has exactly one.
    connect(cardList, &QTableView::activated, this, &ResourceWin::selectCard);
    connect(cardList, &QTableView::clicked, this, &ResourceWin::selectCard);
    connect(cardList, &QTableView::doubleClicked, this, &ResourceWin::selectCardAndOpenUoo);

    addObjectMenu = new QMenu(this);
    // Both menu actions go to addNewCard, which compares sender() with addPanelObjectAction to
    // choose the object type.
    addUooObjectAction = addObjectMenu->addAction(tr("Объект с УОО"));
    addPanelObjectAction = addObjectMenu->addAction(tr("Объект с охранной панелью"));
    connect(addUooObjectAction, &QAction::triggered, this, &ResourceWin::addNewCard);
    connect(addPanelObjectAction, &QAction::triggered, this, &ResourceWin::addNewCard);
    addObjectBtn->setMenu(addObjectMenu);

    connectFormSignals();
    buildUooGrid();
    clearButtonDefaults(this);

    // Fonts larger than the form was drawn for need more room than its
    // initial size; the height stays what the contents need at least.
    resize(qMax(width(), sizeHint().width()), qMax(height(), minimumSizeHint().height()));

    // The timers start last, so their first ticks find the model and the grid in place.
    guiTimer = new QTimer(this);
    connect(guiTimer, &QTimer::timeout, this, &ResourceWin::updateGUI);
    guiTimer->start(GuiRefreshMs);
    statisticsTimer = new QTimer(this);
    connect(statisticsTimer, &QTimer::timeout, this, &ResourceWin::updateStatistics);
    statisticsTimer->start(StatisticsMs);
}

// The guard signals are connected only if the guard layer exists when initialize runs; a guard
// created later is not connected here.
void ResourceWin::connectFormSignals()
{
    connect(DelObjectBtn, &QPushButton::clicked, this, &ResourceWin::deleteCard);
    connect(changeObjNameBtn, &QPushButton::clicked, this, &ResourceWin::changeCard);
    // One slot serves both buttons; changeCard chooses between renaming and renumbering by
    // sender().
    connect(changeObjCodeBtn, &QPushButton::clicked, this, &ResourceWin::changeCard);
    if (GuardController *guard = controller->guard) {
        connect(guard, &GuardController::uooEnableTriggered, this, &ResourceWin::uooEnableChanged);
        connect(guard, &GuardController::uooRemoved, this, &ResourceWin::uooRemoveTrigger);
    }
    for (QPushButton *button : {addUserBtn, addGroupBtn, addStuffBtn})
        connect(button, &QPushButton::clicked, this, &ResourceWin::addNewUser);
    connect(editUserBtn, &QPushButton::clicked, this, &ResourceWin::editUser);
    connect(delUserBtn, &QPushButton::clicked, this, &ResourceWin::deleteUser);
    // Both delete buttons share deleteStuff.
    connect(delGroupBtn, &QPushButton::clicked, this, &ResourceWin::deleteStuff);
    connect(delStuffBtn, &QPushButton::clicked, this, &ResourceWin::deleteStuff);
    connect(searchEdit, &QLineEdit::textChanged, this, &ResourceWin::searchTextChanged);
    connect(nextSearchBtn, &QPushButton::clicked, this, &ResourceWin::nextSearchTriggered);
    connect(objPrintBtn, &QPushButton::clicked, this, &ResourceWin::printObjects);
    // Printing and saving to PDF share printObjects, which picks the output by sender().
    connect(saveObjToPDFBtn, &QPushButton::clicked, this, &ResourceWin::printObjects);
    connect(addSmsUserBtn, &QPushButton::clicked, this, &ResourceWin::addNewSmsUser);
    connect(delSmsUserBtn, &QPushButton::clicked, this, &ResourceWin::deleteSmsUser);
    connect(editSmsUserBtn, &QPushButton::clicked, this, &ResourceWin::editSmsUser);
    connect(tabWidget, &QTabWidget::currentChanged, this, &ResourceWin::resourceTabChanged);
}

// ------------------------------------------------------------ object list

void ResourceWin::reloadObjects()
{
    // Before initialize the model is null and only the guard's object map is rebuilt. After the
    // model exists, the map is rebuilt after every reload.
    if (objectsModel) {
        objectsModel->setQuery(QStringLiteral("SELECT card, name FROM objects"), controller->resourceDb);
        // Everything at once: filter, search, printing and the count see every object.
        while (objectsModel->canFetchMore())
            objectsModel->fetchMore();
        objectsModel->setHeaderData(0, Qt::Horizontal, tr("Код"));
        objectsModel->setHeaderData(1, Qt::Horizontal, tr("Название"));
    }
    if (controller->guard)
        controller->guard->initObjectsMap();
}

// invalidate() runs filterAcceptsRow again for every source row with the buttons' new states.
void ResourceWin::filterChanged()
{
    if (objectProxy)
        objectProxy->invalidate();
}

// An invalid index clears the selection (selectedCard becomes -1). A code above MaxObjectCode,
// which only stored data can hold, also leaves selectedCard at -1 while lastCard keeps the real
// value.
void ResourceWin::selectCard(QModelIndex index)
{
    selectedUooCodes.clear();
    if (!index.isValid() || !index.model()) {
        selectedCard = -1;
        selectedName.clear();
    } else {
        const quint32 card = index.sibling(index.row(), 0).data().toUInt();
        selectedCard = card <= quint32(MaxObjectCode) ? int(card) : -1;
        lastCard = card;
        selectedName = index.sibling(index.row(), 1).data().toString();
        objNameEdit->setText(selectedName);
        objNameEdit->setCursorPosition(0);
        objCodeEdit->setText(QString::number(card));
        // A panel object has only tab 2 and leaves selectedUooCodes empty. Other objects get the
        // grid and settings tabs, and their device codes and key and SMS tables are loaded.
        if (controller->guard && controller->guard->isPanelObject(card)) {
            uooTabWidget->setTabEnabled(2, true);
            uooTabWidget->setTabEnabled(0, false);
            uooTabWidget->setTabEnabled(1, false);
        } else {
            uooTabWidget->setTabEnabled(0, true);
            uooTabWidget->setTabEnabled(1, true);
            uooTabWidget->setTabEnabled(2, false);
            // Coming from a panel object the tab bar moved past the grid.
            if (uooTabWidget->currentIndex() == 2)
                uooTabWidget->setCurrentIndex(0);
            // With argument 0 this returns the object's device codes; selectCardAndOpenUoo passes
            // 1 and treats the result as grid places.
            selectedUooCodes = controller->getUooFromCard(card, 0);
            updateKeysTable();
            updateSmsTable();
        }
    }
    refreshKeysAndSms();
    // The grid reset is deferred to the event loop. There resetAllUooButtons blanks all 100
    // buttons and updateGUI paints the devices of the newly selected object.
    QTimer::singleShot(1, this, &ResourceWin::resetAllUooButtons);
}

// The row is a proxy row, so it refers to the filtered list as shown. The view is scrolled and
// marked before selectCard loads the object.
void ResourceWin::selectRow(int row)
{
    const QModelIndex index = objectProxy->index(row, 0);
    cardList->scrollTo(index);
    cardList->setCurrentIndex(index);
    cardList->selectRow(row);
    selectCard(index);
}

// Scans the filtered rows for lastCard. If a filter hides it, nothing is selected and the previous
// selection stays; changeCard checks for that case afterwards.
void ResourceWin::restoreLastSelection()
{
    if (!objectProxy)
        return;
    for (int row = 0; row < objectProxy->rowCount(); ++row) {
        const QVariant value = objectProxy->index(row, 0).data();
        if (value.isValid() && value.toUInt() == lastCard) {
            selectRow(row);
            return;
        }
    }
}

// Opens the device dialog only when the object has exactly one device, and only if its first place
// falls inside the grid (below 100).
void ResourceWin::selectCardAndOpenUoo(QModelIndex)
{
    if (busy || selectedCard < 0 || selectedUooCodes.size() != 1)
        return;
    const QList<quint32> places = controller->getUooFromCard(quint32(selectedCard), 1);
    if (!places.isEmpty() && places.first() < quint32(PlaceCount))
        uooParamDialog->openUoo(selectedCard, int(places.first()));
}

// In the object list, Up and Down move one row and select it, Enter is swallowed, and any other
// key reselects the current row and is consumed. On the first or last row, the sibling is invalid
// and nothing changes.
bool ResourceWin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == searchEdit && event->type() == QEvent::KeyPress)
        return searchKeyPressed(static_cast<QKeyEvent *>(event));
    if (watched != cardList || event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Focus still moves on with Tab.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
        return QDialog::eventFilter(watched, event);
    const QModelIndex current = cardList->currentIndex();
    QModelIndex target;
    switch (key) {
    case Qt::Key_Down:
        target = current.sibling(current.row() + 1, current.column());
        break;
    case Qt::Key_Up:
        target = current.sibling(current.row() - 1, current.column());
        break;
    case Qt::Key_Enter:
        return true;
    default:
        target = current;
        break;
    }
    if (target.isValid() && target.model()) {
        cardList->setCurrentIndex(target);
        selectCard(target);
    }
    return true;
}

// Searches every proxy row once, starting at searchRow and wrapping around. With 5 rows and
// searchRow 3, the order is 3, 4, 0, 1, 2. Matching ignores case and returns -1 when no row
// matches.
int ResourceWin::findRow(int column, const QString &text, bool prefix) const
{
    const int rows = objectProxy->rowCount();
    const int start = searchRow >= 0 && searchRow < rows ? searchRow : 0;
    for (int i = 0; i < rows; ++i) {
        const int row = (start + i) % rows;
        const QString value = objectProxy->index(row, column).data().toString();
        if (prefix ? value.startsWith(text, Qt::CaseInsensitive) : value.contains(text, Qt::CaseInsensitive))
            return row;
    }
    return -1;
}

// Tries a prefix of the code first and then a substring of the name. The hit becomes searchRow, so
// the next search starts from it.
void ResourceWin::searchTextChanged(QString text)
{
    nextSearchBtn->setEnabled(!text.isEmpty());
    if (text.isEmpty())
        searchRow = 0;
    if (!objectProxy || objectProxy->rowCount() == 0 || text.isEmpty())
        return;
    int row = findRow(0, text, true);
    if (row < 0)
        row = findRow(1, text, false);
    if (row < 0)
        return;
    searchRow = row;
    selectRow(row);
}

// Moves one row past the last hit (back to 0 after the last row) and searches again, so repeated
// presses walk through all the matches.
void ResourceWin::nextSearchTriggered()
{
    if (!objectProxy)
        return;
    ++searchRow;
    if (searchRow >= objectProxy->rowCount())
        searchRow = 0;
    searchTextChanged(searchEdit->text());
}

// Returns true when the key is consumed. Escape in an empty field is passed on, so the dialog
// itself handles it.
bool ResourceWin::searchKeyPressed(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Never on to the window: a default button would delete an object.
        if (!searchEdit->text().isEmpty())
            nextSearchTriggered();
        return true;
    case Qt::Key_Escape:
        if (searchEdit->text().isEmpty())
            return false;
        searchEdit->clear();
        return true;
    default:
        return false;
    }
}

// Each time the window is shown, the mode-dependent buttons are refreshed and the controller is
// asked to show the current mode again.
void ResourceWin::showEvent(QShowEvent *event)
{
    if (event->type() == QEvent::Show) {
        clearButtonDefaults(this);
        updateUserModeChanges();
        controller->forceUserModeInfoShowup();
    }
    QDialog::showEvent(event);
}

// ------------------------------------------------------------ device grid

void ResourceWin::buildUooGrid()
{
    // The button text is the place number, 10 × row + column; row 3, column 7 gives "37".
    // showUooParamDialog parses that text back into a place.
    for (int row = 0; row < GridSide; ++row) {
        for (int column = 0; column < GridSide; ++column) {
            auto *button = new UooButton(QString::number(GridSide * row + column), uooTab);
            button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
            // The style sheets drop the style's own button size: keep room
            // for two digits whatever the font.
            button->setMinimumSize(button->fontMetrics().horizontalAdvance(QStringLiteral("00")) + 14,
                                   button->fontMetrics().height() + 8);
            connect(button, &QPushButton::clicked, this, &ResourceWin::showUooParamDialog);
            uooGridLayout->addWidget(button, row, column);
        }
    }
    resetAllUooButtons();
}

// The inverse of the grid numbering: place 37 is at row 3, column 7. Places outside 0 to 99 give
// null.
UooButton *ResourceWin::uooButton(int place) const
{
    if (place < 0 || place >= PlaceCount)
        return nullptr;
    QLayoutItem *item = uooGridLayout->itemAtPosition(place / GridSide, place % GridSide);
    return item ? qobject_cast<UooButton *>(item->widget()) : nullptr;
}

// All 100 buttons are blanked first, so devices of the previous object do not stay lit; updateGUI
// then paints the selected object's devices again.
void ResourceWin::resetAllUooButtons()
{
    for (int place = 0; place < PlaceCount; ++place) {
        if (UooButton *button = uooButton(place))
            button->setState(UooButton::NoDevice);
    }
    updateGUI();
}

// The first matching condition wins, in this order: off service, link down, alarm or panic, armed,
// otherwise idle. An armed device in alarm therefore shows Alarm.
void ResourceWin::updateUooButton(UOO_Checkable *device)
{
    UooButton *button = uooButton(device->place());
    if (!button)
        return;
    int state = UooButton::Idle;
    if (!device->isEnabled())
        state = UooButton::OffService;
    else if (!device->isLinkUp())
        state = UooButton::LinkDown;
    else if (device->isAlarm() || device->isPanic())
        state = UooButton::Alarm;
    else if (device->isArmed())
        state = UooButton::Armed;
    button->setState(state);
}

// With no object selected, the fields are cleared and the first tabs restored. A hidden window
// only enables the group box. Tab 0 repaints the devices and tab 2 the panel link; tab 1 is not
// touched here.
void ResourceWin::updateGUI()
{
    if (selectedCard < 0) {
        panelIpEdit->clear();
        panelConectStateEdit->clear();
        objNameEdit->clear();
        objCodeEdit->clear();
        objGroupBox->setEnabled(false);
        uooTabWidget->setCurrentIndex(0);
        usersTabWidget->setCurrentIndex(0);
        return;
    }
    objGroupBox->setEnabled(true);
    if (!isVisible())
        return;
    const int page = uooTabWidget->currentIndex();
    if (page == 0) {
        GuardController *guard = controller->guard;
        if (!guard)
            return;
        for (quint32 code : qAsConst(selectedUooCodes)) {
            if (UOO_Checkable *device = guard->findUoo(code))
                updateUooButton(device);
        }
    } else if (page == 2) {
        // Without the panel worker, the link fields are empty and all three command buttons are
        // disabled.
        MeianServerWorker *panels = controller->meianWorker;
        if (!panels) {
            panelConectStateEdit->clear();
            panelIpEdit->clear();
            for (QPushButton *button : {panelOnGuardBtn, panelOffGuardBtn, panelCancelBtn})
                button->setEnabled(false);
            return;
        }
        // The command buttons are enabled only while the panel is connected, and panelCommand
        // checks the same condition again.
        const bool connected = panels->isClientConnected(quint32(selectedCard));
        panelConectStateEdit->setText(connected ? tr("ЕСТЬ СВЯЗЬ") : tr("НЕТ СВЯЗИ"));
        panelIpEdit->setText(panels->clientAddress(quint32(selectedCard)));
        for (QPushButton *button : {panelOnGuardBtn, panelOffGuardBtn, panelCancelBtn})
            button->setEnabled(connected);
    }
}

// Only one device dialog is open at a time; another click raises the open dialog instead of
// switching devices.
void ResourceWin::showUooParamDialog()
{
    if (uooParamDialog->isVisible()) {
        uooParamDialog->raise();
        uooParamDialog->activateWindow();
        return;
    }
    auto *button = qobject_cast<UooButton *>(sender());
    if (!button || busy || selectedCard < 0)
        return;
    bool ok = false;
    const uint place = button->text().toUInt(&ok);
    if (ok && place < uint(PlaceCount))
        uooParamDialog->openUoo(selectedCard, int(place));
}

// A device that has just been enabled and belongs to the shown object is added to
// selectedUooCodes, so the timer keeps repainting it. Devices of other objects are ignored.
void ResourceWin::uooEnableChanged(quint32 code)
{
    GuardController *guard = controller->guard;
    UOO *device = guard ? guard->uoo(code) : nullptr;
    // Only a device of the shown object belongs in its grid.
    if (!device || selectedCard < 0 || device->card != quint32(selectedCard))
        return;
    if (!selectedUooCodes.contains(code))
        selectedUooCodes.append(code);
    updateUooButton(device);
}

// The third argument is the grid place whose button is blanked; the second argument is not used.
void ResourceWin::uooRemoveTrigger(quint32 code, quint32, quint32 place)
{
    if (!selectedUooCodes.contains(code))
        return;
    selectedUooCodes.removeAll(code);
    if (UooButton *button = uooButton(int(place)))
        button->setState(UooButton::NoDevice);
}

// ------------------------------------------------------ object operations

int ResourceWin::askObjectCode(int current)
{
    // Keeps asking until it gets a code that is free and not reserved; cancelling returns -1.
    // current is -1 for a new object, and a refused number is offered again as the default.
    const QString title = current == -1 ? tr("Новый объект") : tr("Изменить объект");
    int value = current == -1 ? 0 : current;
    for (;;) {
        bool ok = false;
        const int number = QInputDialog::getInt(this, title, tr("Введите код объекта:"), value, 0, MaxObjectCode,
                                                1, &ok);
        if (!ok || number < 0)
            return -1;
        // The staff keys carry this number: an object under it would take them for its own.
        if (quint32(number) == StaffKeys::Card) {
            QMessageBox::warning(this, tr("Внимание!"),
                                 tr("Код %1 зарезервирован для ключей ГБР и технического персонала! "
                                    "Выберите другой код объекта.")
                                     .arg(number),
                                 QMessageBox::Ok);
        } else if (!controller->objectAlreadyExists(quint32(number))) {
            return number;
        } else {
            QMessageBox::warning(this, tr("Внимание!"), tr("Объект с кодом %1 уже существует!").arg(number),
                                 QMessageBox::Ok);
        }
        value = number;
    }
}

void ResourceWin::addNewCard()
{
    if (busy)
        return;
    // The panel action creates a panel object, which addNewObject receives as type 1. A name may
    // be left empty.
    const bool panelObject = sender() && sender() == addPanelObjectAction;
    const int number = askObjectCode(-1);
    if (number < 0)
        return;
    bool ok = false;
    const QString name = QInputDialog::getText(this, tr("Новый объект"), padded(tr("Введите название объекта:"), 25),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return;
    if (!controller->addNewObject(quint32(number), name, panelObject ? 1 : 0))
        return;
    // After the reload, lastCard points at the new code, so the new object is selected if the
    // current filter shows it.
    reloadObjects();
    lastCard = quint32(number);
    restoreLastSelection();
}

// The sender decides between renaming and renumbering. After a successful change, the list is
// reloaded and lastCard is selected again; the controller is then told about the object's device
// states under its current code.
void ResourceWin::changeCard()
{
    if (busy || !allowed(PermChangeObject) || selectedCard < 0)
        return;
    const QObject *source = sender();
    const quint32 card = quint32(selectedCard);
    bool done = false;
    if (source == changeObjNameBtn) {
        bool ok = false;
        const QString name = QInputDialog::getText(this, tr("Изменение объекта"),
                                                   padded(tr("Введите новое название объекта:"), 21),
                                                   QLineEdit::Normal, selectedName, &ok);
        if (!ok || name == selectedName)
            return;
        done = controller->updateObjectName(card, name);
    } else if (source == changeObjCodeBtn) {
        const int number = askObjectCode(selectedCard);
        if (number < 0 || number == selectedCard)
            return;
        done = controller->updateObjectCode(card, quint32(number));
        if (done)
            lastCard = quint32(number);
    }
    if (!done)
        return;
    reloadObjects();
    restoreLastSelection();
    if (selectedCard < 0 || quint32(selectedCard) != lastCard)
        selectCard(QModelIndex());      // renumbered out of the current filter
    controller->notifyCardUooStates(lastCard);
}

// Works on the list's current row, not on selectedCard. A connected panel needs a confirmation, an
// enabled device blocks the deletion, and a final Yes is required in every case.
void ResourceWin::deleteCard()
{
    if (busy || !allowed(PermDeleteObject))
        return;
    const QModelIndex current = cardList->currentIndex();
    if (!current.isValid())
        return;
    const quint32 card = current.sibling(current.row(), 0).data().toUInt();
    MeianServerWorker *panels = controller->meianWorker;
    if (panels && panels->isClientConnected(card)
        && !confirm(this, tr("Объект %1 содержит Охранную панель на связи! Вы уверены что хотите удалить этот объект?")
                              .arg(card)))
        return;
    // The stored flag may lag behind a device just put on service, so the
    // live devices are asked too.
    bool enabledDevice = controller->objectHasEnabledUoo(card);
    // The loop goes through every device of the object, even after one is found enabled.
    if (!enabledDevice && controller->guard) {
        for (quint32 code : controller->getUooFromCard(card, 0)) {
            UOO *device = controller->guard->uoo(code);
            enabledDevice = enabledDevice || (device && device->isEnabled());
        }
    }
    if (enabledDevice) {
        QMessageBox::warning(this, tr("Внимание!"),
                             tr("Объект %1 содержит УОО, установленные на обслуживание! Перед удалением необходимо "
                                "снять с обслуживания все УОО.")
                                 .arg(card),
                             QMessageBox::Ok);
        return;
    }
    if (!confirm(this, tr("Вы уверены, что хотите удалить объект %1").arg(card)))
        return;
    controller->removeObject(card);
    reloadObjects();
    selectCard(QModelIndex());
}

// Needs the panel-command right, a selected object, a known button and a connected panel;
// otherwise it returns without sending anything.
void ResourceWin::panelCommand()
{
    if (busy || !allowed(PermPanelCommand) || selectedCard < 0)
        return;
    const QObject *source = sender();
    quint32 command = 0;
    if (source == panelOnGuardBtn)
        command = PanelArm;
    else if (source == panelOffGuardBtn)
        command = PanelDisarm;
    else if (source == panelCancelBtn)
        command = PanelAlarmReset;
    GuardController *guard = controller->guard;
    MeianServerWorker *panels = controller->meianWorker;
    if (command == 0 || !guard || !panels || !panels->isClientConnected(quint32(selectedCard)))
        return;
    // Reaches the panel worker's thread queued.
    emit guard->sendMeianCommand(quint32(selectedCard), command);
}

// ------------------------------------------------------------- statistics

void ResourceWin::updateStatistics()
{
    // Nothing is computed while the window is hidden. The object count comes from the unfiltered
    // model, so it counts every object, not only the rows shown.
    if (!isVisible() || !controller->guard)
        return;
    const GuardLayerStatistics stats = controller->guard->statistics();
    obCountLabel->setText(QString::number(objectsModel ? objectsModel->rowCount() : 0));
    groupCountLabel->setText(QString::number(stats.enabledCount));
    meanQualityLabel->setText(QString::number(stats.averageLevel));
    guardCountLabel->setText(QString::number(stats.armedCount));
    noGuardCountLabel->setText(QString::number(stats.disarmedCount));
    alarmCountLabel->setText(QString::number(stats.alarmCount));
    connCountLabel->setText(QString::number(stats.disconnectedCount));
    powerCountLabel->setText(QString::number(stats.powerProblemCount));
    reservCountLabel->setText(QString::number(stats.batteryProblemCount));
    singleCountLabel->setText(QString::number(stats.directCount));
    groupKOCountLabel->setText(QString::number(stats.groupCount));
    ipAddrList->clear();
    ipAddrList->addItems(stats.networks);
    freeCodesList->clear();
    freeCodesList->addItems(stats.freeCodes);
}

void ResourceWin::updateNetStats(NetworkStats stats)
{
    // Converts to units of 1000 bytes, rounding a non-zero amount below 1 kB up to 1: 500 bytes
    // gives 1, 1500 gives 1, and 0 gives 0. Both counters are shown as packets/kB.
    const auto kilobytes = [](qint32 bytes) {
        const qint32 kb = bytes / 1000;
        return kb == 0 && bytes > 0 ? 1 : kb;
    };
    QString received = QStringLiteral("%1/%2").arg(stats.rxPackets).arg(kilobytes(stats.rxBytes));
    // Datagrams the kernel dropped on the port since the server started:
    // shown once there are any, so that a loss is never silent.
    if (stats.kernelDrops > 0)
        received += tr(" (потеряно %1)").arg(stats.kernelDrops);
    rxCounterLabel->setText(received);
    txCounterLabel->setText(QStringLiteral("%1/%2").arg(stats.txPackets).arg(kilobytes(stats.txBytes)));
}

// -------------------------------------------------- database page, modes

void ResourceWin::clearLogs()
{
    if (busy || !allowed(PermMaintenance))
        return;
    if (!confirm(this, tr("Вы уверены, что хотите удалить все записи из объектовых журналов и текущего архива?")))
        return;
    if (!beginLongOperation())
        return;
    // The controller is stopped while the journals are cleared, and started again only if it was
    // running before.
    const bool wasRunning = controller->isRunning();
    if (wasRunning)
        controller->stop();
    if (controller->clearMainLog())
        QMessageBox::information(this, tr("Внимание!"),
                                 tr("Все записи из объектовых журналов и текущего архива успешно удалены."),
                                 QMessageBox::Ok);
    else
        QMessageBox::warning(this, tr("Внимание!"),
                             tr("Ошибка удаления записей журналов. Смотрите системный журнал."), QMessageBox::Ok);
    // endLongOperation is reached on both the success and the failure paths, so the pages are
    // enabled again either way.
    endLongOperation();
    if (wasRunning)
        controller->start();
}

void ResourceWin::clearDataBase()
{
    if (busy || !allowed(PermMaintenance))
        return;
    if (!confirm(this, tr("Вы уверены, что хотите полностью удалить ВСЕ объекты и УОО из базы данных?")))
        return;
    if (!beginLongOperation())
        return;
    const bool wasRunning = controller->isRunning();
    if (wasRunning)
        controller->stop();

    deleteObjProgress->setValue(0);
    deleteObjProgress->show();
    // Device codes are read per object before anything is removed, because the guard caches are
    // told about them only after the rows are gone.
    const QList<quint32> cards = controller->getAllCards();
    QHash<quint32, QList<quint32>> codesByCard;
    {
        QSqlQuery query(controller->resourceDb);
        if (query.exec(QStringLiteral("SELECT card, code FROM uoo"))) {
            while (query.next())
                codesByCard[query.value(0).toUInt()].append(query.value(1).toUInt());
        }
    }

    // One transaction for all objects; the guard layer follows only what
    // was committed, so it is kept away from the single removals.
    QList<quint32> removedCards;
    bool committed = false;
    {
        // guardCaches is null inside this block and restored when the block ends, so removeObject
        // leaves the caches alone during the transaction.
        QScopedValueRollback<GuardCaches *> detached(controller->guardCaches, nullptr);
        ResourceTransaction transaction(controller->resourceDb, QStringLiteral("clear_database"));
        bool lost = false;
        if (transaction.isActive()) {
            // A failed removal inside a transaction that is still open skips only that object; the
            // loop goes on with the next one.
            for (int i = 0; i < cards.size() && !lost; ++i) {
                if (controller->removeObject(cards.at(i))) {
                    removedCards.append(cards.at(i));
                } else if (!transaction.isOpen()) {
                    // SQLite has rolled back every removal so far; going on
                    // would commit each later object on its own.
                    lost = true;
                    removedCards.clear();
                }
                // Percent done, computed in 64 bits: 250 removed of 1000 gives 25. cards is never
                // empty inside the loop.
                deleteObjProgress->setValue(int(qint64(removedCards.size()) * 100 / cards.size()));
                if (removedCards.size() % RemovalsPerEventPass == 0)
                    QApplication::processEvents();
            }
            // Counts as committed only if no removal was lost and the commit succeeds. Otherwise
            // removedCards is cleared below, so the report says none were removed.
            committed = !lost && transaction.commit();
        }
        if (lost)
            qWarning().noquote() << "SQL error in clearDataBase: "
                                 << "транзакция отменена базой данных, очистка остановлена";
        else if (!committed)
            qWarning().noquote() << "SQL error in clearDataBase: " << transaction.errorText();
    }
    // After a commit, the guard caches forget each removed object and its devices. The caches are
    // read again here, after the rollback restored them.
    if (!committed) {
        removedCards.clear();
    } else if (GuardCaches *caches = controller->guardCaches) {
        // The device rows are gone already; the guard's own deletes of them
        // run in one transaction instead of one per device.
        ResourceTransaction follow(controller->resourceDb, QStringLiteral("clear_database_devices"));
        int done = 0;
        for (quint32 card : qAsConst(removedCards)) {
            for (quint32 code : codesByCard.value(card))
                caches->removeUoo(code);
            caches->removeObject(card);
            if (++done % RemovalsPerEventPass == 0)
                QApplication::processEvents();
        }
        follow.commit();
    }

    deleteObjProgress->hide();
    reloadObjects();
    selectCard(QModelIndex());
    const int removed = removedCards.size();
    // With an empty database, 0 removed of 0 counts as success.
    if (removed == cards.size())
        QMessageBox::information(this, tr("Внимание!"),
                                 tr("База данных приемника КЕЛ очищена. Удалены все объекты и УОО."), QMessageBox::Ok);
    else
        QMessageBox::warning(this, tr("Внимание!"),
                             tr("Ошибка очистки БД. Смотрите системный журнал.")
                                 + tr(" Удалено %1 объектов из %2").arg(removed).arg(cards.size()),
                             QMessageBox::Ok);
    endLongOperation();
    if (wasRunning)
        controller->start();
}

// Prints or saves the table as it is shown, so only the rows that pass the current filter are
// included.
void ResourceWin::printObjects()
{
    if (busy || !objectProxy || objectProxy->rowCount() == 0)
        return;
    if (sender() == saveObjToPDFBtn) {
        QString name = QFileDialog::getSaveFileName(this, tr("Укажите название целевого файла"),
                                                    QDir::currentPath(), tr("PDF Files (*.pdf)"));
        // A name typed without its suffix still gets a PDF file named as one.
        if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty())
            name += QStringLiteral(".pdf");
        if (!name.isEmpty())
            printTableView(cardList, name);
        return;
    }
    if (QMessageBox::question(this, tr("Печать объектов"),
                              tr("Вывести на печать %1 объектов?").arg(objectProxy->rowCount()),
                              QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes)
        printTableView(cardList, QString());
}

void ResourceWin::updateUserModeChanges()
{
    AuthManager *auth = controller->authManager;
    // Without a mode keeper the window shows operator mode, and allowed() turns every privileged
    // button off.
    const bool operatorMode = !auth || auth->currentUserMode() == AuthManager::Operator;
    switchUserModeBtn->setText(operatorMode ? tr("Перейти в режим администратора") : tr("Перейти в режим оператора"));
    DelObjectBtn->setEnabled(allowed(PermDeleteObject));
    for (QPushButton *button : {changeObjCodeBtn, changeObjNameBtn})
        button->setEnabled(allowed(PermChangeObject));
    for (QPushButton *button : {delGroupBtn, delStuffBtn, delUserBtn})
        button->setEnabled(allowed(PermDeleteKeys));
    for (QPushButton *button : {clearDBBtn, clearLogsBtn, importFromFileBtn, importFromFolderBtn, checkRedirectedKeysBtn})
        button->setEnabled(allowed(PermMaintenance));
    refreshKeysAndSms();
}

void ResourceWin::swicthUserModeRequest()
{
    // Toggle switches between operator and administrator. The buttons update when the controller
    // emits userModeChanged.
    if (AuthManager *auth = controller->authManager)
        auth->switchCurrentUserMode(AuthManager::Toggle);
}

void ResourceWin::resourceTabChanged(int index)
{
    // The staff key tables on tab 1 are reloaded each time that tab is opened.
    if (index == 1)
        updateStuffKeysTables();
}
