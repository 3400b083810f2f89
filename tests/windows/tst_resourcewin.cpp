/*
 * Qt Test suite that drives the resource window through a test rig. It seeds a fixture database
 * with objects and devices, opens the window, clicks its controls and answers its message boxes
 * and prompts from scripted DialogScript answers. It then checks the widgets, the database rows
 * and the guard layer. Each test gets a fresh rig from init() and loses it in cleanup(), except
 * formWidgets and netStats, whose data rows share one window. Modal dialogs run their own event
 * loop, so whileOpen() must be armed before the call that opens one. Some tests start servers and
 * simulators on local ports, and several save screenshots beside the build directory.
 */
#include <QtTest>

#include <QGroupBox>
#include <QLCDNumber>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTableView>
#include <QThreadPool>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>

#include "../core/controllertestsupport.h"
#include "devicesimulator.h"
#include "layoutcheck.h"
#include "receiverinstallation.h"
#include "tableexport.h"
#include "threaded/kelthreadedserver.h"
#include "threaded/keludpserverworker.h"
#include "guard/periodicaltasksworker.h"
#include "panelsimulator.h"
#include "protocols/baseprotocol.h"
#include "resourcewintestrig.h"
#include "screenfit.h"
#include "threaded/meianthreadedserver.h"
#include "threaded/meianserverworker.h"
#include "uoobutton.h"
#include "uooparamdialog.h"

namespace {

// The middle stop of each state's gradient.
QColor stateColour(int state)
{
    // The six UooButton states map to fixed colours; any other value yields a default-constructed
    // QColor.
    switch (state) {
    case UooButton::NoDevice: return QColor(120, 122, 108);
    case UooButton::Idle: return QColor(134, 245, 132);
    case UooButton::Armed: return QColor(117, 157, 182);
    case UooButton::Alarm: return QColor(243, 108, 40);
    case UooButton::LinkDown: return QColor(221, 223, 64);
    case UooButton::OffService: return QColor(156, 69, 180);
    default: return QColor();
    }
}

// Two colours count as equal when each channel differs by at most 12, so gradient rounding does
// not fail the check; for example a sample of (130, 250, 140) against the idle colour (134, 245,
// 132) differs by 4, 5 and 8 and passes.
bool near(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) <= 12 && qAbs(a.green() - b.green()) <= 12 && qAbs(a.blue() - b.blue()) <= 12;
}

QString screenshotDir()
{
    // KEL_BINARY_DIR comes from the build. mkpath() creates the folder on every call if it is
    // missing, and the path is returned absolute so saved file names are complete.
    const QString dir = QStringLiteral(KEL_BINARY_DIR "/../screenshots");
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// Runs `checks` once the modal dialog is shown, then closes it if the checks
// left it open; a dialog that stays open is closed after 5 s.
void whileOpen(QDialog *dialog, std::function<void()> checks)
{
    // The zero-delay timer fires from inside the modal loop of the dialog opened after this call.
    // It waits up to 3 s for the dialog to become visible and runs the checks there; if the dialog
    // never shows, the checks are skipped. With the dialog as the timers' context, both timers are
    // dropped if the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [dialog, checks] {
        if (QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 3000))
            checks();
        // A failed QCOMPARE or QVERIFY inside the checks only returns from the lambda, so this
        // reject still runs and the modal loop ends instead of hanging the test.
        if (dialog->isVisible())
            dialog->reject();
    });
    // A second guard: a dialog that becomes visible only after the 3 s wait, or is shown again
    // later, is still closed at 5 s.
    QTimer::singleShot(5000, dialog, [dialog] {
        if (dialog->isVisible())
            dialog->reject();
    });
}

// The dialog of class `className` that the resource window owns.
QDialog *childDialog(ResourceWin *window, const QString &className)
{
    // Matches the exact class name from the meta-object rather than inherits(), so a subclass does
    // not match. The first match in findChildren() order is returned, or nullptr when there is
    // none.
    const QList<QDialog *> dialogs = window->findChildren<QDialog *>();
    for (QDialog *candidate : dialogs) {
        if (QLatin1String(candidate->metaObject()->className()) == className)
            return candidate;
    }
    return nullptr;
}

void saveShot(QWidget *widget, const QString &name)
{
    // grab() renders the widget into a pixmap even when it is covered; the result of save() is not
    // checked.
    widget->grab().save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace

// quiet and sandbox live for the whole run. rig holds the window and its test bed and is rebuilt
// for each test function or data row, except for the functions sharedWindowTest() names.
class TestResourceWin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase()
    {
        // The rig is released before the log capture, so the capture is still installed while the
        // window and its bed are destroyed.
        rig.reset();
        quiet.reset();
    }
    void init();
    void cleanup();

    void formWidgets_data();
    void formWidgets();
    void objectListAndFilters();
    void searchWrapsAround();
    void listKeyboard();
    void searchFieldKeys_data();
    void searchFieldKeys();
    void gridStatesAndColours();
    void selectionFollowsDevices();
    void addObject();
    void addObjectBadInput_data();
    void addObjectBadInput();
    void renameAndRenumber();
    void deleteObject();
    void deleteRefused_data();
    void deleteRefused();
    void privilegedSlotsAskTheMode();
    void modeSwitchEnablesControls();
    void statistics();
    void netStats_data();
    void netStats();
    void panelTab();
    void deviceDialogEmptyPlace();
    void deviceDialogRights();
    void deviceDialogStates_data();
    void deviceDialogStates();
    void deviceDialogDropsLastDevicesColours();
    void deviceDialogCommandReachesDevice();
    void deviceRemovedWhileDialogOpen();
    void deviceDialogKeepsItsWidth();
    void dialogsReopenWhereTheyWere_data();
    void dialogsReopenWhereTheyWere();
    void dialogsOpenOnTheScreen_data();
    void dialogsOpenOnTheScreen();
    void clearDatabase();
    void clearDatabaseReportsFailures_data();
    void clearDatabaseReportsFailures();
    void clicksDuringOperation();
    void clearJournals();
    void printObjectList();
    void layoutAndScreenshots();

private:
    void fillObjects();
    // Looks a device up by code in the bed; deleteObject treats a null result as the device being
    // gone from the guard layer.
    UOO *device(quint32 code) { return rig->bed.device(code); }

    // Installed in initTestCase and released last in cleanupTestCase.
    std::unique_ptr<LogCapture> quiet;
    // Created once; its reset() runs before each new rig is built.
    std::unique_ptr<ControllerSandbox> sandbox;
    // Replaced by init() and released by cleanup(), except during the two shared-window tables.
    std::unique_ptr<ResourceWinRig> rig;
};

void TestResourceWin::initTestCase()
{
    // Runs once: the sandbox, the log capture and the protocol type registration serve every test
    // function.
    sandbox.reset(new ControllerSandbox);
    quiet.reset(new LogCapture);
    registerProtocolTypes();
}

// Tables that only look at the window or set labels: one window serves all
// their rows.
static bool sharedWindowTest()
{
    // currentTestFunction() gives the bare function name, which is the same for every data row of
    // a table; this is what lets those rows share a window.
    const QLatin1String name(QTest::currentTestFunction());
    return name == QLatin1String("formWidgets") || name == QLatin1String("netStats");
}

void TestResourceWin::cleanup()
{
    // For the two shared tables the rig outlives the row, so the next row reuses its window. It is
    // dropped at the next non-shared init() or in cleanupTestCase.
    if (!sharedWindowTest())
        rig.reset();
}

void TestResourceWin::init()
{
    // A later row of a shared table keeps the window that an earlier row opened; rig->window is
    // set only once a row calls open().
    if (sharedWindowTest() && rig && rig->window)
        return;
    // The old rig is destroyed before the sandbox is reset, so no window or bed of the previous
    // test is alive during the reset.
    rig.reset();
    sandbox->reset();
    rig.reset(new ResourceWinRig);
    // Every test needs a working fixture database; without one the test stops here.
    QVERIFY(rig->bed.db.isValid());
}

void TestResourceWin::fillObjects()
{
    ResourceFixture &db = rig->bed.db;
    // Five objects, listed by code as 5, 7, 12, 120, 900. Object 900 gets a third argument of 1,
    // the panel type that addObject later reads back as objtype 1. Object 7 carries markup in its
    // name so tests can show names stay plain text.
    QVERIFY(db.addObject(5, QStringLiteral("Склад")));
    QVERIFY(db.addObject(12, QStringLiteral("Аптека на Ленина")));
    QVERIFY(db.addObject(120, QStringLiteral("Гараж")));
    QVERIFY(db.addObject(7, QStringLiteral("Магазин <b>Ромашка</b>")));
    QVERIFY(db.addObject(900, QStringLiteral("Банк"), 1));
    // Object 5: devices in every state; 12: one device; 120 and 7: none.
    QVERIFY(db.addUoo(1001, 5, 0, true));
    // addUoo takes the code, object, place and on-service state: 1002 at place 11 is the only
    // device off service, and 1006 uses place 99, the highest place here.
    QVERIFY(db.addUoo(1002, 5, 11, false));
    QVERIFY(db.addUoo(1003, 5, 22, true));
    QVERIFY(db.addUoo(1004, 5, 33, true));
    QVERIFY(db.addUoo(1005, 5, 44, true));
    QVERIFY(db.addUoo(1006, 5, 99, true));
    // 2001 at place 37 is the only device of object 12, so selecting 12 lists it alone.
    QVERIFY(db.addUoo(2001, 12, 37, true));
}

void TestResourceWin::formWidgets_data()
{
    // One row per form widget: its object name, a class it must inherit and, when not empty, the
    // text it must show.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("text");
    const QList<QStringList> rows = {
        {"tabWidget", "QTabWidget", ""},
        {"objectsTab", "QWidget", ""},
        {"keysTab", "QWidget", ""},
        {"tab", "QWidget", ""},
        {"groupBox", "QGroupBox", "Объекты"},
        {"objGroupBox", "QGroupBox", "Свойства объекта"},
        {"groupBox_2", "QGroupBox", "Статистика"},
        {"addObjectBtn", "QToolButton", "Добавить..."},
        {"DelObjectBtn", "QPushButton", "Удалить"},
        {"saveObjToPDFBtn", "QPushButton", ""},
        {"objPrintBtn", "QPushButton", ""},
        {"cardList", "QTableView", ""},
        {"searchEdit", "QLineEdit", ""},
        {"nextSearchBtn", "QPushButton", ">>"},
        {"changeObjCodeBtn", "QPushButton", "Изменить..."},
        {"changeObjNameBtn", "QPushButton", "Изменить..."},
        {"objCodeEdit", "QLineEdit", ""},
        {"objNameEdit", "QLineEdit", ""},
        {"uooTabWidget", "QTabWidget", ""},
        {"usersTabWidget", "QTabWidget", ""},
        {"addUserBtn", "QPushButton", "Добавить"},
        {"editUserBtn", "QPushButton", "Редактировать"},
        {"delUserBtn", "QPushButton", "Удалить"},
        {"keyTableView", "QTableView", ""},
        {"addSmsUserBtn", "QPushButton", "Добавить"},
        {"editSmsUserBtn", "QPushButton", "Редактировать"},
        {"delSmsUserBtn", "QPushButton", "Удалить"},
        {"smsTableView", "QTableView", ""},
        {"panelConectStateEdit", "QLineEdit", ""},
        {"panelIpEdit", "QLineEdit", ""},
        {"panelOnGuardBtn", "QPushButton", "Поставить под охрану"},
        {"panelOffGuardBtn", "QPushButton", "Снять с охраны"},
        {"panelCancelBtn", "QPushButton", "Сброс тревоги"},
        {"addGroupBtn", "QPushButton", "Добавить"},
        {"delGroupBtn", "QPushButton", "Удалить"},
        {"groupKeyTableView", "QTableView", ""},
        {"addStuffBtn", "QPushButton", "Добавить"},
        {"delStuffBtn", "QPushButton", "Удалить"},
        {"stuffKeyTableView", "QTableView", ""},
        {"deleteObjProgress", "QProgressBar", ""},
        {"clearDBBtn", "QPushButton", "Полностью очистить базу данных приемника КЕЛ"},
        {"clearLogsBtn", "QPushButton", "Очистить журналы и текущий архив"},
        {"importFromFolderBtn", "QPushButton", "Импорт карточек из папки"},
        {"importFromFileBtn", "QPushButton", "Импорт карточки из файла"},
        {"checkRedirectedKeysBtn", "QPushButton", "Проверить переданные ключи"},
        {"importProgress", "QProgressBar", ""},
        {"switchUserModeBtn", "QPushButton", "Перейти в режим администратора"},
        {"obCountLabel", "QLabel", "0"},
        {"txCounterLabel", "QLabel", "0/0"},
        {"rxCounterLabel", "QLabel", "0/0"},
        {"smsBalanceLab", "QLabel", "Н/Д"},
        {"ipAddrList", "QListWidget", ""},
        {"freeCodesList", "QListWidget", ""},
    };
    // The object name also names the data row, so a failure points at the widget.
    for (const QStringList &row : rows)
        QTest::newRow(qPrintable(row.at(0))) << row.at(0) << row.at(1) << row.at(2);
}

void TestResourceWin::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, cls);
    QFETCH(QString, text);
    // Only the first row opens the window; later rows reuse it through sharedWindowTest().
    if (!rig->window)
        rig->open();
    QWidget *w = rig->window->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    // inherits() also accepts subclasses of the named class.
    QVERIFY(w->inherits(qPrintable(cls)));
    if (!text.isEmpty()) {
        // Only buttons, labels and group boxes are read. For any other class shown stays empty, so
        // a text given for such a row would fail the comparison.
        QString shown;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            shown = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w))
            shown = l->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            shown = g->title();
        QCOMPARE(shown, text);
    }
}

void TestResourceWin::objectListAndFilters()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // Only the start of the title is fixed; the text after the dash is not checked.
    QVERIFY(w->windowTitle().startsWith(QStringLiteral("Ресурсы КЕЛ (версия 2.08 - ")));
    QCOMPARE(w->cardList->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Код"));
    QCOMPARE(w->cardList->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Название"));
    // shownCards() lists codes in row order, which is ascending by number: 7 comes before 12 and
    // 120.
    QCOMPARE(rig->shownCards(), (QList<quint32>{5, 7, 12, 120, 900}));
    QVERIFY(w->allFilterOffBtn->isChecked());

    // States of the devices; the periodic pass makes the object sets.
    UOO *armed = device(1003);
    armed->flags |= UOO::FlagLinkUp | UOO::FlagArmed;
    UOO *alarm = device(1004);
    alarm->flags |= UOO::FlagLinkUp | UOO::FlagSeen | UOO::FlagAlarm | UOO::FlagMainsFailure;
    UOO *other = device(2001);
    other->flags |= UOO::FlagLinkUp | UOO::FlagSeen | UOO::FlagService | UOO::FlagBatteryLow;
    // calculateStatistics() rebuilds the per-object sets the filter buttons use; processEvents()
    // lets queued updates reach the window before the clicks.
    PeriodicalTasksWorker worker(rig->bed.controller.get());
    worker.calculateStatistics();
    QCoreApplication::processEvents();

    struct Case {
        QPushButton *button;
        QList<quint32> cards;
    };
    // The test expects these rows from the flags set above. 1004's alarm and mains failure put 5
    // under the alarm and no-power filters, and the armed 1003 puts 5 under guard. 2001's battery
    // and service flags put 12 under the battery and service filters. The objects without an armed
    // device fall under no-guard.
    const QList<Case> cases = {
        {w->alarmFilterBtn, {5}},
        {w->guardFilterBtn, {5}},
        {w->noGuardFilterBtn, {7, 12, 120, 900}},
        {w->noPowerFilterBtn, {5}},
        {w->noBattFilterBtn, {12}},
        {w->serviceModeFilterBtn, {12}},
        {w->allFilterOffBtn, {5, 7, 12, 120, 900}},
    };
    for (const Case &c : cases) {
        QTest::mouseClick(c.button, Qt::LeftButton);
        QVERIFY(c.button->isChecked());
        // The filter buttons act as one exclusive group: after each click exactly one checkable
        // button in the group box is checked.
        int checked = 0;
        for (QPushButton *b : w->groupBox->findChildren<QPushButton *>())
            checked += b->isCheckable() && b->isChecked();
        QCOMPARE(checked, 1);
        QVERIFY2(rig->shownCards() == c.cards, qPrintable(c.button->objectName()));
    }

    // The list does not follow later state changes until a button is clicked.
    QTest::mouseClick(w->alarmFilterBtn, Qt::LeftButton);
    // The alarm is cleared and the sets are recalculated, yet the list keeps object 5. A second
    // click reapplies the filter and now finds no alarm object.
    alarm->flags &= ~UOO::FlagAlarm;
    worker.calculateStatistics();
    QCoreApplication::processEvents();
    QCOMPARE(rig->shownCards(), (QList<quint32>{5}));
    QTest::mouseClick(w->alarmFilterBtn, Qt::LeftButton);
    QCOMPARE(rig->shownCards(), (QList<quint32>{}));

    // The statistics count every object whatever the filter.
    w->updateStatistics();
    // The fixture holds five objects, although the alarm filter last showed none.
    QCOMPARE(w->obCountLabel->text(), QStringLiteral("5"));

    // A name with markup is shown as it was typed.
    QTest::mouseClick(w->allFilterOffBtn, Qt::LeftButton);
    // select() must find the row, so the filter is switched back to all first.
    QVERIFY(rig->select(7));
    QCOMPARE(w->objNameEdit->text(), QStringLiteral("Магазин <b>Ромашка</b>"));
    QCOMPARE(w->objCodeEdit->text(), QStringLiteral("7"));
    saveShot(w, QStringLiteral("resourcewin_objects"));
}

void TestResourceWin::searchWrapsAround()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // The next button is enabled only while the search field holds text.
    QVERIFY(!w->nextSearchBtn->isEnabled());
    // '12' matches the codes 12 and 120 by their start, and the first match in row order is taken.
    // The rows are 5, 7, 12, 120, so 120 is row 3, and the next click wraps from the last match
    // back to 12.
    QTest::keyClicks(w->searchEdit, QStringLiteral("12"));
    QVERIFY(w->nextSearchBtn->isEnabled());
    QCOMPARE(w->currentCard(), 12);
    QTest::mouseClick(w->nextSearchBtn, Qt::LeftButton);
    QCOMPARE(w->currentCard(), 120);
    QCOMPARE(w->cardList->currentIndex().row(), 3);
    QTest::mouseClick(w->nextSearchBtn, Qt::LeftButton);
    QCOMPARE(w->currentCard(), 12);

    // No number begins with it: the names are searched, in any letter case.
    w->searchEdit->clear();
    QVERIFY(!w->nextSearchBtn->isEnabled());
    w->searchEdit->setText(QStringLiteral("гар"));
    QCOMPARE(w->currentCard(), 120);
    QCOMPARE(w->objNameEdit->text(), QStringLiteral("Гараж"));
    // Nothing matches: the selection stays.
    w->searchEdit->setText(QStringLiteral("нет такого"));
    // The selection stays on 120, the previous match.
    QCOMPARE(w->currentCard(), 120);
    // Markup in the search text is only text.
    w->searchEdit->setText(QStringLiteral("<b>"));
    // Only object 7's name contains the literal characters '<b>'.
    QCOMPARE(w->currentCard(), 7);
}

void TestResourceWin::listKeyboard()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // The keys go to the table view, which needs the focus.
    w->cardList->setFocus();
    QVERIFY(rig->select(5));
    // Up on the first row (5) and Down on the last (900) leave the selection where it is, and a
    // letter key or Enter does not move it either.
    QTest::keyClick(w->cardList, Qt::Key_Up);
    QCOMPARE(w->currentCard(), 5);
    QTest::keyClick(w->cardList, Qt::Key_Down);
    QCOMPARE(w->currentCard(), 7);
    QTest::keyClick(w->cardList, Qt::Key_A);
    QCOMPARE(w->currentCard(), 7);
    QTest::keyClick(w->cardList, Qt::Key_Enter);
    QCOMPARE(w->currentCard(), 7);
    QVERIFY(rig->select(900));
    QTest::keyClick(w->cardList, Qt::Key_Down);
    QCOMPARE(w->currentCard(), 900);
}

void TestResourceWin::searchFieldKeys_data()
{
    QTest::addColumn<bool>("deleteClickedBefore");
    QTest::newRow("fresh window") << false;
    QTest::newRow("after a refused deletion") << true;
}

void TestResourceWin::searchFieldKeys()
{
    QFETCH(bool, deleteClickedBefore);
    fillObjects();
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(120));
    if (deleteClickedBefore) {
        // The button keeps the focus it took: it would be the one Return presses.
        DialogScript script({"no"});
        // The 'no' answer refuses the deletion; the row then checks whether Return can reach that
        // button later.
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    // No push button whose top-level window is the resource window may be default or auto-default;
    // the window() check leaves out buttons inside child dialogs.
    const QList<QPushButton *> buttons = w->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->window() == w)
            QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->objectName()));
    }

    w->searchEdit->setFocus();
    QTest::keyClicks(w->searchEdit, QStringLiteral("12"));
    QCOMPARE(w->currentCard(), 12);
    // Two answers that nobody should use: if Return or Enter reached a button such as the delete
    // button, a box would take one.
    DialogScript script({"no", "no"});
    // Return and the keypad Enter act like the next button: 12 goes to 120 and then back to 12.
    QTest::keyClick(w->searchEdit, Qt::Key_Return);
    QCOMPARE(w->currentCard(), 120);
    QTest::keyClick(w->searchEdit, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(w->currentCard(), 12);
    // Gives any queued box a chance to appear before the script is read.
    QTest::qWait(30);
    QVERIFY2(script.boxes.isEmpty(), qPrintable(script.boxes.join(QLatin1Char('\n'))));
    // Both answers still left, no box seen and all five objects still present show that neither
    // key triggered anything else.
    QCOMPARE(script.left(), 2);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects"), 5);

    // Escape clears the search first and closes the window only then.
    QTest::keyClick(w->searchEdit, Qt::Key_Escape);
    QVERIFY(w->searchEdit->text().isEmpty());
    QVERIFY(!w->nextSearchBtn->isEnabled());
    QVERIFY(w->isVisible());
    QTest::keyClick(w->searchEdit, Qt::Key_Escape);
    QVERIFY(!w->isVisible());
}

void TestResourceWin::gridStatesAndColours()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // A fixed size keeps the button geometry, and so the sampled pixel, the same between runs.
    w->resize(1044, 721);
    // 1001 idle, 1002 off service, 1003 armed, 1004 alarm and armed,
    // 1005 link down though armed, 1006 panic.
    device(1001)->flags |= UOO::FlagLinkUp;
    // 1002 gets no flags: it is off service in the fixture, which is the state checked for place
    // 11.
    device(1003)->flags |= UOO::FlagLinkUp | UOO::FlagArmed;
    device(1004)->flags |= UOO::FlagLinkUp | UOO::FlagArmed | UOO::FlagAlarm;
    device(1005)->flags |= UOO::FlagArmed | UOO::FlagAlarm;
    device(1006)->flags |= UOO::FlagLinkUp | UOO::FlagPanic;
    QVERIFY(rig->select(5));
    // The first refresh of the grid does not happen at once, so the check is retried until place 0
    // shows its state.
    QTRY_COMPARE(w->uooButton(0)->currentState(), int(UooButton::Idle));
    // Place numbers paired with their expected states. 1005 lacks the link flag and shows LinkDown
    // despite its armed and alarm flags, while the panic of 1006 shows as Alarm. Places 1 and 50
    // hold no device.
    const QList<QPair<int, int>> expected = {
        {0, UooButton::Idle},      {11, UooButton::OffService}, {22, UooButton::Armed},
        {33, UooButton::Alarm},    {44, UooButton::LinkDown},   {99, UooButton::Alarm},
        {1, UooButton::NoDevice},  {50, UooButton::NoDevice},
    };
    for (const auto &e : expected) {
        UooButton *b = w->uooButton(e.first);
        QCOMPARE(b->text(), QString::number(e.first));
        QCOMPARE(b->currentState(), e.second);
        const QImage image = b->grab().toImage();
        // The sample is taken three pixels in, at 34.4633 % of the height, the middle gradient
        // stop: for a 40 px button that is int(13.785), row 13.
        const QColor sample = image.pixelColor(3, int(image.height() * 0.344633));
        // The button image is saved under its place number before the verify, so the wrong colour
        // can be inspected.
        if (!near(sample, stateColour(e.second)))
            image.save(screenshotDir() + QStringLiteral("/failed_place_%1.png").arg(e.first));
        QVERIFY2(near(sample, stateColour(e.second)),
                 qPrintable(QStringLiteral("place %1: %2").arg(e.first).arg(sample.name())));
    }
    saveShot(w, QStringLiteral("resourcewin_grid"));
    saveShot(w->uooTabWidget, QStringLiteral("resourcewin_grid_states"));

    // Another object: every place grey, then its own device.
    QVERIFY(rig->select(12));
    // Place 0 belongs to object 5's device, so under object 12 it shows no device. 2001 lacks the
    // link flag and shows LinkDown.
    QCOMPARE(w->uooButton(0)->currentState(), int(UooButton::NoDevice));
    QCOMPARE(w->uooButton(37)->currentState(), int(UooButton::LinkDown));
    device(2001)->flags |= UOO::FlagLinkUp;
    // Only the flag changes here; the retried compare shows the window refreshes the grid by
    // itself.
    QTRY_COMPARE(w->uooButton(37)->currentState(), int(UooButton::Idle));
    QCOMPARE(w->uooButton(0)->currentState(), int(UooButton::NoDevice));
}

void TestResourceWin::selectionFollowsDevices()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(12));
    // currentUooCodes() lists the devices of the selected object.
    QCOMPARE(w->currentUooCodes(), (QList<quint32>{2001}));
    // A device removed elsewhere: its place turns grey.
    device(2001)->flags |= UOO::FlagLinkUp;
    // updateGUI() is called once to show the new flag; the removal below shows without such a
    // call.
    w->updateGUI();
    QCOMPARE(w->uooButton(37)->currentState(), int(UooButton::Idle));
    rig->bed.guard->removeUoo(2001);
    QCOMPARE(w->uooButton(37)->currentState(), int(UooButton::NoDevice));
    QVERIFY(w->currentUooCodes().isEmpty());
    // A device of another object removed or put on service changes nothing here.
    rig->bed.guard->removeUoo(1001);
    // setUooEnabled takes the code, object, place and new state. Both 1001 and 1002 belong to
    // object 5, so places 0 and 11 of object 12 stay grey.
    rig->bed.guard->setUooEnabled(1002, 5, 11, true);
    QVERIFY(w->currentUooCodes().isEmpty());
    QCOMPARE(w->uooButton(0)->currentState(), int(UooButton::NoDevice));
    QCOMPARE(w->uooButton(11)->currentState(), int(UooButton::NoDevice));

    // Panel objects: only the panel page; others: not the panel page.
    QVERIFY(rig->select(900));
    // Tab 2 is the panel page; tabs 0 and 1 are device pages.
    QVERIFY(w->uooTabWidget->isTabEnabled(2));
    QVERIFY(!w->uooTabWidget->isTabEnabled(0));
    QVERIFY(!w->uooTabWidget->isTabEnabled(1));
    QVERIFY(rig->select(120));
    QVERIFY(!w->uooTabWidget->isTabEnabled(2));
    QVERIFY(w->uooTabWidget->isTabEnabled(0));

    // No selection: fields emptied, properties disabled.
    w->selectCard(QModelIndex());
    w->updateGUI();
    // currentCard() reports -1 when no row is selected.
    QCOMPARE(w->currentCard(), -1);
    QVERIFY(w->objCodeEdit->text().isEmpty());
    QVERIFY(!w->objGroupBox->isEnabled());
}

void TestResourceWin::addObject()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    {
        // 12 is taken: asked again from 12; 0 is possible.
        DialogScript script({"12", "ok", "0", "Новый <i>объект</i>"});
        // Answers in order: code 12, which is taken, 'ok' on the warning, code 0, then the name.
        // In inputs, index 0 is the first code prompt, index 1 the repeated code prompt and index
        // 2 the name prompt.
        w->uooObjectAction()->trigger();
        QCOMPARE(script.left(), 0);
        QCOMPARE(script.boxes, QStringList{"Внимание!|Объект с кодом 12 уже существует!"});
        QCOMPARE(script.inputs.at(0), QStringLiteral("Новый объект|Введите код объекта:"));
        QCOMPARE(script.inputs.at(2), QStringLiteral("Новый объект|Введите название объекта:"));
    }
    QCOMPARE(w->currentCard(), 0);
    QCOMPARE(w->objNameEdit->text(), QStringLiteral("Новый <i>объект</i>"));
    // The plain object action stores objtype 0.
    QCOMPARE(rig->bed.db.value("SELECT objtype FROM objects WHERE card=0").toInt(), 0);
    {
        // The largest number, a panel object, an empty name.
        DialogScript script({"2147483647", ""});
        // The panel action stores objtype 1; the guard layer then reports the card as a panel
        // object and the panel page is enabled. 2147483647 is the largest signed 32-bit value.
        w->panelObjectAction()->trigger();
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(w->currentCard(), 2147483647);
    QCOMPARE(rig->bed.db.value("SELECT objtype FROM objects WHERE card=2147483647").toInt(), 1);
    QVERIFY(rig->bed.guard->isPanelObject(2147483647u));
    QVERIFY(w->uooTabWidget->isTabEnabled(2));
    {
        // Cancel at the name prompt leaves no object 44 behind, although its code was accepted.
        DialogScript script({"44", "cancel"});
        w->uooObjectAction()->trigger();
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects WHERE card=44"), 0);
    // A name of 10 000 characters is kept whole and shown.
    const QString longName(10000, QChar(0x0416));
    {
        DialogScript script({"45", longName});
        w->uooObjectAction()->trigger();
        // The retried compare waits until both answers have been used.
        QTRY_COMPARE(script.left(), 0);
    }
    // Both the database and the name field keep all 10000 characters.
    QCOMPARE(rig->bed.db.value("SELECT name FROM objects WHERE card=45").toString().size(), 10000);
    QCOMPARE(w->objNameEdit->text().size(), 10000);
    saveShot(w, QStringLiteral("resourcewin_long_name"));
}

void TestResourceWin::addObjectBadInput_data()
{
    // The code as typed and the card the test expects stored. Non-digits are dropped ('12a3' gives
    // 123, 'abc' gives 0), a value past 2147483647 is stored as 2147483647, and the minus sign is
    // dropped ('-5' gives 5).
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("stored");
    QTest::newRow("letters after digits") << "12a3" << qint64(123);
    QTest::newRow("letters only") << "abc" << qint64(0);
    QTest::newRow("beyond the range") << "21474836479" << qint64(2147483647);
    QTest::newRow("negative") << "-5" << qint64(5);
}

void TestResourceWin::addObjectBadInput()
{
    QFETCH(QString, typed);
    QFETCH(qint64, stored);
    // No fillObjects(): the database starts empty, so the new object must be its only row.
    rig->open();
    DialogScript script({typed, "x"});
    rig->window->uooObjectAction()->trigger();
    QTRY_COMPARE(script.left(), 0);
    // Reads the stored card through a query as a 64-bit value, so the comparison sees the column
    // itself rather than a 32-bit conversion.
    QSqlQuery query(rig->bed.db.database());
    QVERIFY(query.exec("SELECT card FROM objects"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toLongLong(), stored);
    QVERIFY(!query.next());
}

void TestResourceWin::renameAndRenumber()
{
    fillObjects();
    QVERIFY(rig->bed.db.addSms(12, "Иванов", "89001234567", 1));
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(12));
    {
        // The same name: nothing changes, the list is not reloaded.
        QSignalSpy reset(w->cardList->model(), &QAbstractItemModel::modelReset);
        // Renaming to the current name resets no model: the spy shows the list is not reloaded.
        DialogScript script({"Аптека на Ленина"});
        QTest::mouseClick(w->changeObjNameBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
        QCOMPARE(script.inputs.at(0), QStringLiteral("Изменение объекта|Введите новое название объекта:"));
        QCOMPARE(reset.size(), 0);
    }
    {
        DialogScript script({"Аптека №2"});
        QTest::mouseClick(w->changeObjNameBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(w->currentCard(), 12);
    QCOMPARE(w->objNameEdit->text(), QStringLiteral("Аптека №2"));
    QCOMPARE(rig->bed.db.value("SELECT name FROM objects WHERE card=12").toString(), QStringLiteral("Аптека №2"));
    {
        // Its own number is taken like any other; then 13.
        DialogScript script({"12", "ok", "13"});
        // The answers are 12, 'ok' on the warning, then 13.
        QTest::mouseClick(w->changeObjCodeBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
        QCOMPARE(script.inputs.at(0), QStringLiteral("Изменить объект|Введите код объекта:"));
        QCOMPARE(script.boxes, QStringList{"Внимание!|Объект с кодом 12 уже существует!"});
    }
    QCOMPARE(w->currentCard(), 13);
    QCOMPARE(w->objCodeEdit->text(), QStringLiteral("13"));
    // Renumbering moves the device row, the SMS row added above and the in-memory device to card
    // 13; the selection and the device list follow.
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM uoo WHERE card=13"), 1);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM sms WHERE card=13"), 1);
    QCOMPARE(device(2001)->card, 13u);
    QCOMPARE(w->currentUooCodes(), (QList<quint32>{2001}));
}

void TestResourceWin::deleteObject()
{
    fillObjects();
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    // Nothing selected: nothing happens.
    {
        // With no row selected the click shows nothing, so after the short wait the 'yes' answer
        // is still left.
        DialogScript script({"yes"});
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QTest::qWait(30);
        QCOMPARE(script.left(), 1);
    }
    QVERIFY(rig->select(12));
    {
        // 2001 is still on service, so the click only warns and the object stays.
        DialogScript script({"ok"});
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QCOMPARE(script.boxes, QStringList{"Внимание!|Объект 12 содержит УОО, установленные на обслуживание! "
                                           "Перед удалением необходимо снять с обслуживания все УОО."});
    }
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects WHERE card=12"), 1);
    // The device is taken off service both in the guard layer and in its table row, so the two
    // agree before the deletion.
    rig->bed.guard->setUooEnabled(2001, 12, 37, false);
    QVERIFY(rig->bed.db.exec("UPDATE uoo SET enabled='false' WHERE code=2001"));
    // An SMS recipient and a key are attached, so the deletion has to clear rows in every table
    // tied to card 12.
    QVERIFY(rig->bed.db.addSms(12, "Иванов", "89001234567", 1));
    QVERIFY(rig->bed.db.addKey(12, ResourceFixture::placeMap({37}), 0x1234, 1, 0) > 0);
    {
        DialogScript script({"yes"});
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QCOMPARE(script.boxes, QStringList{"Внимание!|Вы уверены, что хотите удалить объект 12"});
    }
    // After deletion no row in objects, uoo, keys or sms has card 12, the device is gone from the
    // guard layer and the selection is cleared.
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects WHERE card=12"), 0);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM uoo WHERE card=12"), 0);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM keys WHERE card=12"), 0);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM sms WHERE card=12"), 0);
    QVERIFY(!device(2001));
    QCOMPARE(w->currentCard(), -1);
    QCOMPARE(rig->shownCards(), (QList<quint32>{5, 7, 120, 900}));
}

void TestResourceWin::deleteRefused_data()
{
    // Three ways of refusing the confirmation: the No button, the Escape key and closing the box.
    QTest::addColumn<QString>("answer");
    QTest::newRow("No") << "no";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("closed") << "close";
}

void TestResourceWin::deleteRefused()
{
    QFETCH(QString, answer);
    fillObjects();
    rig->open();
    rig->administrator();
    QVERIFY(rig->select(120));
    // The single answer is used up in every row; the object and the selection remain.
    DialogScript script({answer});
    QTest::mouseClick(rig->window->DelObjectBtn, Qt::LeftButton);
    QCOMPARE(script.left(), 0);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects WHERE card=120"), 1);
    QCOMPARE(rig->window->currentCard(), 120);
}

void TestResourceWin::privilegedSlotsAskTheMode()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(120));
    // An operator's calls of the slots themselves change nothing and ask nothing.
    DialogScript script({"yes", "yes", "77"});
    // Operator mode: the three answers are what confirmations would use, and all three must
    // remain. invokeMethod calls the slots directly and bypasses the disabled buttons, so the
    // slots themselves have to refuse.
    QMetaObject::invokeMethod(w, "deleteCard");
    QMetaObject::invokeMethod(w, "clearDataBase");
    QMetaObject::invokeMethod(w, "clearLogs");
    // click() on a disabled button does nothing in Qt, so this call cannot reach the handler.
    QMetaObject::invokeMethod(w->changeObjCodeBtn, "click");
    // Enabled by hand, the button delivers its click, and the handler must still refuse in
    // operator mode.
    w->changeObjCodeBtn->setEnabled(true);
    QTest::mouseClick(w->changeObjCodeBtn, Qt::LeftButton);
    QTest::qWait(30);
    QCOMPARE(script.left(), 3);
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects"), 5);
}

void TestResourceWin::modeSwitchEnablesControls()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(120));
    // Controls an operator may not use; the 'always' list holds those enabled in both modes.
    const QList<QWidget *> adminOnly = {w->DelObjectBtn,   w->changeObjCodeBtn,    w->changeObjNameBtn,
                                        w->delGroupBtn,    w->delStuffBtn,         w->delUserBtn,
                                        w->clearDBBtn,     w->clearLogsBtn,        w->importFromFileBtn,
                                        w->importFromFolderBtn, w->checkRedirectedKeysBtn};
    const QList<QWidget *> always = {w->addUserBtn, w->editUserBtn, w->addGroupBtn, w->addStuffBtn, w->addObjectBtn,
                                     w->addSmsUserBtn, w->delSmsUserBtn, w->switchUserModeBtn};
    QCOMPARE(w->switchUserModeBtn->text(), QStringLiteral("Перейти в режим администратора"));
    for (QWidget *c : adminOnly)
        QVERIFY2(!c->isEnabled(), qPrintable(c->objectName()));
    for (QWidget *c : always)
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));
    // The switch must emit userModeChanged exactly once.
    QSignalSpy changed(rig->bed.controller.get(), &Controller::userModeChanged);
    QTest::mouseClick(w->switchUserModeBtn, Qt::LeftButton);
    QCOMPARE(rig->auth->currentUserMode(), AuthManager::Administrator);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(w->switchUserModeBtn->text(), QStringLiteral("Перейти в режим оператора"));
    for (QWidget *c : adminOnly)
        QVERIFY2(c->isEnabled(), qPrintable(c->objectName()));

    // A change made elsewhere shows when the window is shown again.
    w->hide();
    // With signals blocked the window does not hear the change: its button keeps the
    // administrator-mode text until the window is shown again and rereads the mode.
    rig->auth->blockSignals(true);
    rig->operatorMode();
    rig->auth->blockSignals(false);
    QCOMPARE(w->switchUserModeBtn->text(), QStringLiteral("Перейти в режим оператора"));
    w->show();
    QCOMPARE(w->switchUserModeBtn->text(), QStringLiteral("Перейти в режим администратора"));
    QVERIFY(!w->clearDBBtn->isEnabled());

    // With a password the switch asks for it; a wrong one changes nothing.
    ControllerSandbox::setUser("Data/DATA1", AuthManager::passwordDigest(QStringLiteral("pw")));
    {
        DialogScript script({"cancel"});
        // 'cancel' at the password prompt keeps operator mode, and the clear button stays off.
        QTest::mouseClick(w->switchUserModeBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(rig->auth->currentUserMode(), AuthManager::Operator);
    QVERIFY(!w->clearDBBtn->isEnabled());
}

void TestResourceWin::statistics()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // Field to label mapping: enabledCount goes to groupCountLabel, averageLevel to
    // meanQualityLabel, and so on as listed below. obCountLabel is not fed from this struct and
    // shows the five fixture objects.
    GuardLayerStatistics s;
    s.enabledCount = 11;
    s.averageLevel = 87;
    s.armedCount = 3;
    s.disarmedCount = 8;
    s.alarmCount = 2;
    s.disconnectedCount = 4;
    s.powerProblemCount = 5;
    s.batteryProblemCount = 6;
    s.directCount = 9;
    s.groupCount = 1;
    s.networks = QStringList{"10.0.0.0/24", "192.168.1.0/24"};
    // Markup in a free-code range stays literal text in the list.
    s.freeCodes = QStringList{"1 - 999", "<b>1001</b> - 2000"};
    rig->bed.guard->updateStatistics(s);
    // Hidden: nothing is refreshed.
    w->hide();
    // While the window is hidden, updateStatistics() leaves the labels at their initial '0'.
    w->updateStatistics();
    QCOMPARE(w->groupCountLabel->text(), QStringLiteral("0"));
    w->show();
    w->updateStatistics();
    const QList<QPair<QLabel *, QString>> expected = {
        {w->obCountLabel, "5"},     {w->groupCountLabel, "11"},  {w->meanQualityLabel, "87"},
        {w->guardCountLabel, "3"},  {w->noGuardCountLabel, "8"}, {w->alarmCountLabel, "2"},
        {w->connCountLabel, "4"},   {w->powerCountLabel, "5"},   {w->reservCountLabel, "6"},
        {w->singleCountLabel, "9"}, {w->groupKOCountLabel, "1"},
    };
    for (const auto &e : expected)
        QCOMPARE(e.first->text(), e.second);
    QCOMPARE(w->ipAddrList->count(), 2);
    QCOMPARE(w->ipAddrList->item(1)->text(), QStringLiteral("192.168.1.0/24"));
    QCOMPARE(w->freeCodesList->item(1)->text(), QStringLiteral("<b>1001</b> - 2000"));
    // The SMS balance arrives through the controller's signal and is shown as received.
    emit rig->bed.controller->smsBalance(QStringLiteral("123.45 руб."));
    QCOMPARE(w->smsBalanceLab->text(), QStringLiteral("123.45 руб."));
    saveShot(w->groupBox_2, QStringLiteral("resourcewin_statistics"));
}

void TestResourceWin::netStats_data()
{
    // Received packets, bytes and kernel drops, with the expected received label. Bytes become
    // kilobytes by dividing by 1000, but any nonzero amount under 1000 shows as 1: 999 gives
    // '3/1', 2999 gives 2, and drops append a note.
    QTest::addColumn<int>("packets");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("drops");
    QTest::addColumn<QString>("text");
    QTest::newRow("1500 bytes") << 7 << 1500 << 0 << "7/1";
    QTest::newRow("999 bytes") << 3 << 999 << 0 << "3/1";
    QTest::newRow("nothing") << 0 << 0 << 0 << "0/0";
    QTest::newRow("2999 bytes") << 20 << 2999 << 0 << "20/2";
    QTest::newRow("kernel drops") << 20 << 2999 << 12 << "20/2 (потеряно 12)";
}

void TestResourceWin::netStats()
{
    QFETCH(int, packets);
    QFETCH(int, bytes);
    QFETCH(int, drops);
    QFETCH(QString, text);
    if (!rig->window) {
        // Only the first row opens the window and checks the label before any signal has arrived.
        rig->open(false);
        QCOMPARE(rig->window->rxCounterLabel->text(), QStringLiteral("0/0"));
    }
    NetworkStats stats;
    stats.rxPackets = packets;
    stats.rxBytes = bytes;
    // Transmit figures are derived from the row, so one signal checks both labels.
    stats.txPackets = packets + 1;
    stats.txBytes = bytes * 2;
    stats.kernelDrops = drops;
    // Also while the window is hidden.
    emit rig->bed.controller->netStatsUpdate(stats);
    QCOMPARE(rig->window->rxCounterLabel->text(), text);
    // Same rounding as for received bytes: with bytes 999, txBytes is 1998 and shows 1; 0 bytes
    // stay 0; any value from 1 to 999 shows as 1.
    const int kb = stats.txBytes / 1000 == 0 && stats.txBytes > 0 ? 1 : stats.txBytes / 1000;
    QCOMPARE(rig->window->txCounterLabel->text(), QStringLiteral("%1/%2").arg(packets + 1).arg(kb));
}

void TestResourceWin::panelTab()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    Controller *c = rig->bed.controller.get();
    QVERIFY(rig->select(900));
    w->uooTabWidget->setCurrentIndex(2);
    // No panel server: empty fields, buttons off.
    w->updateGUI();
    QVERIFY(w->panelConectStateEdit->text().isEmpty());
    QVERIFY(w->panelIpEdit->text().isEmpty());
    QVERIFY(!w->panelCancelBtn->isEnabled());

    // Port 0 lets the socket bind any free port; listeningPort() turns nonzero once it listens.
    c->meianPort = 0;
    c->protocols.insert(8, createProtocol(8, c));
    // The server gets the guard layer as panel registry and event target before start(); stop()
    // ends it at the end of the test.
    auto *server = new MeianThreadedServer(c);
    server->setPanelRegistry(rig->bed.guard);
    server->setEventTarget(rig->bed.guard);
    server->start();
    QVERIFY(c->meianWorker);
    QTRY_VERIFY(c->meianWorker->listeningPort() != 0);
    w->updateGUI();
    QCOMPARE(w->panelConectStateEdit->text(), QStringLiteral("НЕТ СВЯЗИ"));
    QVERIFY(w->panelIpEdit->text().isEmpty());
    QVERIFY(!w->panelOnGuardBtn->isEnabled());

    PanelSimulator panel;
    QVERIFY(panel.connectTo(c->meianWorker->listeningPort()));
    // The panel registers as object 900. The 12-byte answer is cleared, so each command check sees
    // only its own frame.
    panel.send(PanelSimulator::registrationFrame(900));
    QVERIFY(panel.waitForReceived(12));
    panel.clearReceived();
    QTRY_VERIFY(c->meianWorker->isClientConnected(900));
    w->updateGUI();
    QCOMPARE(w->panelConectStateEdit->text(), QStringLiteral("ЕСТЬ СВЯЗЬ"));
    QVERIFY(w->panelIpEdit->text().startsWith(QStringLiteral("127.0.0.1:")));
    saveShot(w->uooTabWidget, QStringLiteral("resourcewin_panel"));

    // Each button must send one 12-byte frame with exactly these bytes, compared as hex.
    const QList<QPair<QPushButton *, QString>> commands = {
        {w->panelOnGuardBtn, "22990400000000a800000000"},
        {w->panelOffGuardBtn, "22990400000000a802000000"},
        {w->panelCancelBtn, "22990400000000a803000000"},
    };
    for (const auto &command : commands) {
        QVERIFY(command.first->isEnabled());
        QTest::mouseClick(command.first, Qt::LeftButton);
        QVERIFY(panel.waitForReceived(12));
        QCOMPARE(panel.received().toHex(), command.second.toLatin1());
        panel.clearReceived();
    }

    // Deleting the object of a connected panel asks twice.
    rig->administrator();
    {
        // Two boxes: the first warns of the connected panel and gets 'yes', the second
        // confirmation gets 'no', so the object stays.
        DialogScript script({"yes", "no"});
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        QCOMPARE(script.boxes.size(), 2);
        QCOMPARE(script.boxes.at(0), QStringLiteral("Внимание!|Объект 900 содержит Охранную панель на связи! "
                                                    "Вы уверены что хотите удалить этот объект?"));
    }
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM objects WHERE card=900"), 1);

    // After the client disconnects, the state text turns back and the command buttons go off.
    panel.disconnectFromServer();
    QTRY_VERIFY(!c->meianWorker->isClientConnected(900));
    w->updateGUI();
    QCOMPARE(w->panelConectStateEdit->text(), QStringLiteral("НЕТ СВЯЗИ"));
    QVERIFY(!w->panelOffGuardBtn->isEnabled());
    server->stop();
}

void TestResourceWin::deviceDialogEmptyPlace()
{
    fillObjects();
    QVERIFY(rig->bed.db.addUoo(555, 120, 3, false));
    rig->open();
    ResourceWin *w = rig->window;
    // deviceDialog() gives the window's device dialog, which a click on a place opens modally;
    // whileOpen() is armed first.
    UooParamDialog *d = w->deviceDialog();
    QVERIFY(rig->select(12));
    {
        // Place 50 is empty; 2001 is taken anywhere; 999999 is free.
        DialogScript script({"2001", "ok", "1234567", "close"});
        // The script is read after the dialog closes. Code 2001 gets the 'already installed'
        // warning and 'ok', then 1234567 is typed.
        whileOpen(d, [&] {
            QCOMPARE(d->ui.codeLCD->value(), 0.0);
            QCOMPARE(d->ui.objectLCD->intValue(), 12);
            QCOMPARE(d->ui.groupLCD->intValue(), 50);
            QCOMPARE(d->ui.guardLabel->text(), QStringLiteral("Н/Д"));
            QVERIFY(!d->ui.delUooBtn->isEnabled());
            QVERIFY(!d->ui.guardBtn->isEnabled());
            QVERIFY(d->ui.enableBtn->isEnabled());
            saveShot(d, QStringLiteral("uooparamdialog_empty"));
            // Putting an empty place on service asks for a device code.
            QTest::mouseClick(d->ui.enableBtn, Qt::LeftButton);
        });
        QTest::mouseClick(w->uooButton(50), Qt::LeftButton);
        QCOMPARE(script.boxes, QStringList{"Внимание!|УОО с кодом 2001 уже установлен в системе!"});
        QCOMPARE(script.inputs.at(0), QStringLiteral("Новый код УОО|Введите код УОО:"));
    }
    // Typed beyond the range: the field keeps 123456.
    UOO *added = device(123456);
    QVERIFY(added);
    QCOMPARE(added->card, 12u);
    QCOMPARE(int(added->place()), 50);
    QVERIFY(added->isEnabled());
    QVERIFY(w->currentUooCodes().contains(123456u));
    // The new device is on service but not linked, so place 50 shows LinkDown.
    QCOMPARE(w->uooButton(50)->currentState(), int(UooButton::LinkDown));
}

void TestResourceWin::deviceDialogRights()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    UooParamDialog *d = w->deviceDialog();
    UOO *dev = device(2001);
    // Online with a known address, kind 1 and level 0, so the quality reads 0% in red.
    dev->flags |= UOO::FlagLinkUp;
    dev->ipv4 = 0x0a000005;
    dev->udpPort = 4001;
    dev->flags |= UOO::FlagSeen;
    dev->flags &= ~UOO::FlagWaitFirst;
    dev->kind = 1;
    dev->level = 0;
    QVERIFY(rig->select(12));
    whileOpen(d, [&] {
        // updateGui() rereads the device, whose fields were changed before the dialog opened.
        d->updateGui();
        QCOMPARE(d->ui.codeLCD->intValue(), 2001);
        QCOMPARE(d->ui.enableBtn->text(), QStringLiteral("Снять с обслуживания"));
        // An operator may not take it off service nor delete it.
        QVERIFY(!d->ui.enableBtn->isEnabled());
        // Calling the handler directly in operator mode still leaves the device on service.
        d->uooEnableClicked();
        QVERIFY(dev->isEnabled());
        QCOMPARE(d->ui.ipAddrLabel->text(), QStringLiteral("10.0.0.5:4001"));
        QCOMPARE(d->ui.qualityLabel->text(), QStringLiteral("0%"));
        QCOMPARE(d->ui.qualityLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
        QVERIFY(d->ui.guardBtn->isEnabled());
        QVERIFY(d->ui.maintenanceModeBtn->isEnabled());
        QCoreApplication::processEvents();
        {
            // Layout is checked at the default font and at 10 pt.
            const QStringList onlineProblems = LayoutCheck::problemsAtDefaultAnd10pt(d);
            QVERIFY2(onlineProblems.isEmpty(), qPrintable(onlineProblems.join(QLatin1Char('\n'))));
        }
        saveShot(d, QStringLiteral("uooparamdialog_online"));
        // Service mode: an operator is asked.
        {
            // 'no' keeps service mode off, and the button is unchecked again once the dialog
            // refreshes; the 'yes' block then turns it on, checked and underlined.
            DialogScript script({"no"});
            QTest::mouseClick(d->ui.maintenanceModeBtn, Qt::LeftButton);
            QCOMPARE(script.left(), 0);
            QVERIFY(!dev->isServiceMode());
            d->updateGui();
            QVERIFY(!d->ui.maintenanceModeBtn->isChecked());
        }
        {
            DialogScript script({"yes"});
            QTest::mouseClick(d->ui.maintenanceModeBtn, Qt::LeftButton);
            QCOMPARE(script.left(), 0);
            QVERIFY(dev->isServiceMode());
            QVERIFY(d->ui.maintenanceModeBtn->isChecked());
            QVERIFY(d->ui.maintenanceModeBtn->font().underline());
        }
        // Switching it off never asks.
        QTest::mouseClick(d->ui.maintenanceModeBtn, Qt::LeftButton);
        // Switching service mode off uses no script and asks nothing.
        QVERIFY(!dev->isServiceMode());

        // Switching to administrator while the dialog is open enables the button at once.
        rig->administrator();
        QVERIFY(d->ui.enableBtn->isEnabled());
        QTest::mouseClick(d->ui.enableBtn, Qt::LeftButton);
        // Off service, the device can be deleted; after deletion the dialog shows no device and
        // shownCode() is -1.
        QVERIFY(!dev->isEnabled());
        d->updateGui();
        QVERIFY(d->ui.delUooBtn->isEnabled());
        QTest::mouseClick(d->ui.delUooBtn, Qt::LeftButton);
        QVERIFY(!rig->bed.guard->findUoo(2001));
        d->updateGui();
        QCOMPARE(d->shownCode(), qint64(-1));
        QVERIFY(!d->ui.delUooBtn->isEnabled());
        // The checks close the dialog themselves, so whileOpen finds it hidden.
        d->reject();
    });
    QTest::mouseClick(w->uooButton(37), Qt::LeftButton);
    QVERIFY(!d->isVisible());
    QCOMPARE(rig->bed.db.count("SELECT COUNT(*) FROM uoo WHERE code=2001"), 0);
    QCOMPARE(w->uooButton(37)->currentState(), int(UooButton::NoDevice));
}

void TestResourceWin::deviceRemovedWhileDialogOpen()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    UooParamDialog *d = w->deviceDialog();
    QVERIFY(rig->select(12));
    DialogScript script({"ok"});
    // The zero timer runs inside the modal loop of the dialog that the double click below opens,
    // and removes the device while the dialog shows.
    QTimer::singleShot(0, d, [&] {
        QTRY_VERIFY(d->isVisible());
        rig->bed.guard->removeUoo(2001);
    });
    // Closes the dialog if the removal does not.
    QTimer::singleShot(5000, d, [d] { d->reject(); });
    // Double click: the object has one device, whose dialog opens.
    const QModelIndex index = w->cardList->currentIndex();
    // Double click at the centre of the current row, object 12.
    QTest::mouseDClick(w->cardList->viewport(), Qt::LeftButton, Qt::NoModifier,
                       w->cardList->visualRect(index).center());
    // The removal shows one box, whose 'ok' is used, and the dialog closes.
    QVERIFY(!d->isVisible());
    QCOMPARE(script.boxes, QStringList{"Внимание!|УОО с кодом 2001 удален из системы."});
}

void TestResourceWin::deviceDialogKeepsItsWidth()
{
    fillObjects();
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    UooParamDialog *d = w->deviceDialog();
    // 1003 on line with the longest texts it can show, 1001 off line, place 50 empty.
    UOO *dev = device(1003);
    dev->flags |= UOO::FlagSeen | UOO::FlagLinkUp | UOO::FlagArmed | UOO::FlagAlarm | UOO::FlagPanic;
    dev->flags &= ~UOO::FlagWaitFirst;
    dev->ipv4 = 0xdfdfdfdf;
    dev->udpPort = 65535;
    dev->version = QByteArray("\x9c\x9c\x9c", 3);
    dev->uniqueNumber = 0xdddd;
    QVERIFY(rig->select(5));
    QList<int> widths;
    // Empty, online, offline, then back again, so a width grown by one state would show in a later
    // opening.
    for (int place : {50, 22, 0, 22, 50}) {
        whileOpen(d, [&] {
            d->updateGui();
            // A short wait lets the layout settle before the width is read.
            QTest::qWait(20);
            widths << d->width();
            const QStringList problems = LayoutCheck::problems(d);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        });
        QTest::mouseClick(w->uooButton(place), Qt::LeftButton);
    }
    // All five openings must report the first width.
    QCOMPARE(widths.size(), 5);
    for (int width : widths)
        QCOMPARE(width, widths.first());
}

void TestResourceWin::dialogsReopenWhereTheyWere_data()
{
    QTest::addColumn<QString>("dialogClass");
    QTest::newRow("device") << "UooParamDialog";
    QTest::newRow("key holder") << "UserDialog";
    QTest::newRow("SMS recipient") << "SmsUserDialog";
}

void TestResourceWin::dialogsReopenWhereTheyWere()
{
    QFETCH(QString, dialogClass);
    rig->open();
    QDialog *dialog = childDialog(rig->window, dialogClass);
    QVERIFY(dialog);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Placed elsewhere on the screen, as a window manager or the user would;
    // the offscreen screen is narrower than some dialogs.
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    // The target is offset by (37, 53) from the top left of the available area, then fitted inside
    // that area.
    const QPoint placed = ScreenFit::inside(QRect(room.topLeft() + QPoint(37, 53), dialog->frameGeometry().size()), {room});
    // A target equal to the current position would pass the checks without any move.
    QVERIFY(placed != dialog->pos());
    // The frame position is set on the window handle; pos() follows once the platform applies it.
    dialog->windowHandle()->setFramePosition(placed);
    QTRY_COMPARE(dialog->pos(), placed);
    // Three hide and show rounds; each one must reopen at the placed position.
    for (int round = 0; round < 3; ++round) {
        dialog->hide();
        QTest::qWait(10);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(10);
        QCOMPARE(dialog->pos(), placed);
    }
    dialog->hide();
}

void TestResourceWin::dialogsOpenOnTheScreen_data()
{
    QTest::addColumn<QString>("dialogClass");
    QTest::addColumn<bool>("fromBottomRight");
    QTest::addColumn<QPoint>("offset");
    // A start corner and an offset push each dialog partly off the available area: above the top,
    // to the left, or past the bottom right.
    QTest::newRow("device above the top") << "UooParamDialog" << false << QPoint(30, -80);
    QTest::newRow("device past the bottom right") << "UooParamDialog" << true << QPoint(-60, -40);
    QTest::newRow("key holder above and left") << "UserDialog" << false << QPoint(-120, -50);
    QTest::newRow("key holder under the panel") << "UserDialog" << true << QPoint(-400, -30);
    QTest::newRow("SMS recipient above the top") << "SmsUserDialog" << false << QPoint(10, -40);
    QTest::newRow("SMS recipient past the right") << "SmsUserDialog" << true << QPoint(-50, -300);
}

void TestResourceWin::dialogsOpenOnTheScreen()
{
    QFETCH(QString, dialogClass);
    QFETCH(bool, fromBottomRight);
    QFETCH(QPoint, offset);
    rig->open();
    QDialog *dialog = childDialog(rig->window, dialogClass);
    QVERIFY(dialog);
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    // Moved before show(), so the dialog must correct its position when it appears.
    dialog->move((fromBottomRight ? room.bottomRight() : room.topLeft()) + offset);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Retried, because the correction may come after the window is exposed; the message lists what
    // is off screen.
    QTRY_VERIFY2(LayoutCheck::offScreen(dialog).isEmpty(), qPrintable(LayoutCheck::offScreen(dialog)));
    dialog->hide();
}

void TestResourceWin::clearDatabase()
{
    ResourceFixture &db = rig->bed.db;
    // One transaction for 750 inserts: each card gets an object, a device at place 0 and a key.
    QVERIFY(db.database().transaction());
    for (quint32 card = 1; card <= 250; ++card) {
        QVERIFY(db.addObject(card, QStringLiteral("Объект %1").arg(card)));
        QVERIFY(db.addUoo(card, card, 0, false));
        QVERIFY(db.addKey(card, ResourceFixture::placeMap({0}), card, 1, 0) > 0);
    }
    // A key on card 65536, which has no object, with an empty place map; it survives the clear and
    // is the one key row left.
    QVERIFY(db.addKey(65536, QByteArray(), 0x77, 1, 10) > 0);
    QVERIFY(db.database().commit());
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    QCOMPARE(rig->bed.guard->uooCount(), 250);
    {
        // 'no' refuses, and all 250 objects remain.
        DialogScript script({"no"});
        QTest::mouseClick(w->clearDBBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(db.count("SELECT COUNT(*) FROM objects"), 250);
    QSignalSpy progress(w->deleteObjProgress, &QProgressBar::valueChanged);
    // 'yes' confirms and 'ok' closes the result box. The progress bar ends at 100 and hidden, the
    // guard layer and the list are empty, and the window leaves its busy state.
    DialogScript script({"yes", "ok"});
    QTest::mouseClick(w->clearDBBtn, Qt::LeftButton);
    QCOMPARE(script.boxes.last(), QStringLiteral("Внимание!|База данных приемника КЕЛ очищена. Удалены все объекты и УОО."));
    QCOMPARE(w->deleteObjProgress->value(), 100);
    QVERIFY(!w->deleteObjProgress->isVisible());
    QCOMPARE(db.count("SELECT COUNT(*) FROM objects"), 0);
    QCOMPARE(db.count("SELECT COUNT(*) FROM uoo"), 0);
    QCOMPARE(db.count("SELECT COUNT(*) FROM keys"), 1);
    QCOMPARE(rig->bed.guard->uooCount(), 0);
    QCOMPARE(rig->bed.guard->objectCards().size(), 0);
    QVERIFY(rig->shownCards().isEmpty());
    QVERIFY(!w->isBusy());
}

void TestResourceWin::clearDatabaseReportsFailures_data()
{
    QTest::addColumn<QString>("raise");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QList<quint32>>("kept");

    // ABORT and FAIL end the one statement: the other objects go. ROLLBACK
    // ends the whole transaction, as an I/O error, a full disk or a lack of
    // memory does: nothing goes, and nothing after it may go on its own.
    QTest::newRow("statement aborted") << "ABORT" << 4 << QList<quint32>{3};
    QTest::newRow("statement failed") << "FAIL" << 4 << QList<quint32>{3};
    QTest::newRow("transaction rolled back") << "ROLLBACK" << 0 << QList<quint32>{1, 2, 3, 4, 5};
}

void TestResourceWin::clearDatabaseReportsFailures()
{
    QFETCH(QString, raise);
    QFETCH(int, removed);
    QFETCH(QList<quint32>, kept);

    ResourceFixture &db = rig->bed.db;
    // Five objects, each with a device coded 100 plus its card.
    for (quint32 card = 1; card <= 5; ++card) {
        QVERIFY(db.addObject(card, QStringLiteral("Объект %1").arg(card)));
        QVERIFY(db.addUoo(100 + card, card, 0, false));
    }
    // Object 3 cannot be deleted.
    QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER keep3 BEFORE DELETE ON objects WHEN OLD.card = 3 "
                                   "BEGIN SELECT RAISE(%1, 'kept'); END").arg(raise)));
    // The trigger fires only when card 3 is deleted, so the outcome depends on how the RAISE kind
    // ends the clear.
    rig->open();
    rig->administrator();
    DialogScript script({"yes", "ok"});
    QTest::mouseClick(rig->window->clearDBBtn, Qt::LeftButton);
    // The result box reports how many of the five objects went: 4 for ABORT and FAIL, 0 for
    // ROLLBACK.
    QCOMPARE(script.boxes.last(),
             QStringLiteral("Внимание!|Ошибка очистки БД. Смотрите системный журнал. Удалено %1 объектов из 5")
                 .arg(removed));
    // Expected device codes are 100 plus each kept card, for example {103} when only 3 stays.
    QList<quint32> codes;
    for (quint32 card : kept)
        codes << 100 + card;
    QCOMPARE(db.count("SELECT COUNT(*) FROM objects"), kept.size());
    QCOMPARE(db.count("SELECT COUNT(*) FROM uoo"), kept.size());
    // The guard layer follows the database exactly.
    QList<quint32> guardCodes = rig->bed.guard->uooCodes();
    // Sorted, because the order the guard layer lists codes in is not under test.
    std::sort(guardCodes.begin(), guardCodes.end());
    QCOMPARE(guardCodes, codes);
    QList<quint32> shown = rig->shownCards();
    std::sort(shown.begin(), shown.end());
    QCOMPARE(shown, kept);
}

void TestResourceWin::clicksDuringOperation()
{
    ResourceFixture &db = rig->bed.db;
    // 300 objects, so the clear reports progress several times while it runs.
    for (quint32 card = 1; card <= 300; ++card)
        QVERIFY(db.addObject(card, QStringLiteral("Объект %1").arg(card)));
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    QVERIFY(rig->select(1));
    bool sawBusy = false;
    int boxesWhileBusy = 0;
    // While the clean-up runs, the window is blocked and its slots refuse.
    connect(w->deleteObjProgress, &QProgressBar::valueChanged, this, [&](int value) {
        // Acts on the first nonzero progress value only. It records whether the window is busy
        // with its tabs disabled, then tries a deletion, a second clear and a new object.
        if (value == 0 || sawBusy)
            return;
        sawBusy = w->isBusy() && !w->tabWidget->isEnabled();
        QTest::mouseClick(w->DelObjectBtn, Qt::LeftButton);
        w->clearDataBase();
        w->uooObjectAction()->trigger();
        boxesWhileBusy = QApplication::activeModalWidget() ? 1 : 0;
    });
    DialogScript script({"yes", "ok"});
    QTest::mouseClick(w->clearDBBtn, Qt::LeftButton);
    QVERIFY(sawBusy);
    QCOMPARE(boxesWhileBusy, 0);
    // Only the confirmation and the result box appeared; the attempts during the clear asked
    // nothing.
    QCOMPARE(script.boxes.size(), 2);
    QCOMPARE(db.count("SELECT COUNT(*) FROM objects"), 0);
    QVERIFY(w->tabWidget->isEnabled());
}

void TestResourceWin::layoutAndScreenshots()
{
    fillObjects();
    rig->open();
    rig->administrator();
    ResourceWin *w = rig->window;
    // Devices in several states, so the screenshots show more than one colour.
    device(1001)->flags |= UOO::FlagLinkUp;
    device(1003)->flags |= UOO::FlagLinkUp | UOO::FlagArmed;
    device(1004)->flags |= UOO::FlagLinkUp | UOO::FlagAlarm;
    QVERIFY(rig->select(5));
    // No layout problems are allowed at the default font or at 10 pt.
    const QStringList problems = LayoutCheck::problemsAtDefaultAnd10pt(w);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    w->uooTabWidget->setCurrentIndex(0);
    w->updateGUI();
    QVERIFY(!LayoutCheck::saveScreenshots(w, QStringLiteral("resourcewin")).isEmpty());

    UooParamDialog *d = w->deviceDialog();
    UOO *dev = device(1003);
    dev->flags |= UOO::FlagSeen;
    dev->flags &= ~UOO::FlagWaitFirst;
    dev->ipv4 = 0xc0a80a17;
    dev->udpPort = 10501;
    whileOpen(d, [&] {
        d->updateGui();
        const QStringList dialogProblems = LayoutCheck::problemsAtDefaultAnd10pt(d);
        QVERIFY2(dialogProblems.isEmpty(), qPrintable(dialogProblems.join(QLatin1Char('\n'))));
        QVERIFY(!LayoutCheck::saveScreenshots(d, QStringLiteral("uooparamdialog")).isEmpty());
    });
    // Place 22 holds 1003, whose dialog the armed checks capture.
    QTest::mouseClick(w->uooButton(22), Qt::LeftButton);
}

void TestResourceWin::printObjectList()
{
    fillObjects();
    rig->open();
    ResourceWin *w = rig->window;
    // Alarm on 1004 and panic on 2001: the alarm filter then shows both object 5 and object 12.
    device(1004)->flags |= UOO::FlagLinkUp | UOO::FlagAlarm;
    device(2001)->flags |= UOO::FlagLinkUp | UOO::FlagPanic;
    PeriodicalTasksWorker worker(rig->bed.controller.get());
    worker.calculateStatistics();
    QCoreApplication::processEvents();
    QTest::mouseClick(w->alarmFilterBtn, Qt::LeftButton);
    QCOMPARE(rig->shownCards(), (QList<quint32>{5, 12}));
    {
        // The question counts the rows shown; No prints nothing.
        DialogScript script({"no"});
        // The question counts the two rows shown.
        QTest::mouseClick(w->objPrintBtn, Qt::LeftButton);
        QCOMPARE(script.boxes, QStringList{"Печать объектов|Вывести на печать 2 объектов?"});
    }
    {
        // Yes opens the printer choice; leaving it prints nothing.
        DialogScript script({"yes", "escape"});
        // 'yes', then Escape on the printer choice.
        QTest::mouseClick(w->objPrintBtn, Qt::LeftButton);
        QTRY_COMPARE(script.left(), 0);
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("objects.pdf"));
    {
        DialogScript script({"cancel"});
        // The file prompt is recorded as its title and filter; cancel writes no file.
        QTest::mouseClick(w->saveObjToPDFBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
        QCOMPARE(script.inputs, QStringList{"Укажите название целевого файла|PDF Files (*.pdf)"});
    }
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    {
        // A full path is answered; the file appears later, so the check waits up to 10 s and then
        // reads the PDF signature.
        DialogScript script({file});
        QTest::mouseClick(w->saveObjToPDFBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 10000);
    QFile pdf(file);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    QVERIFY(pdf.read(4) == "%PDF");
    // A name typed without its suffix gets one.
    const QString bare = dir.filePath(QStringLiteral("objects-bare"));
    {
        DialogScript script({bare});
        QTest::mouseClick(w->saveObjToPDFBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(bare + QStringLiteral(".pdf")), 10000);
    // Waiting for the global thread pool means no running task can still create the bare name
    // after the check.
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(!QFile::exists(bare));
    // What goes to paper is what the list shows.
    const QString html = tableViewHtml(w->cardList);
    // The HTML comes from the filtered view: objects 5 and 12 are in it, 120 is not.
    QVERIFY(html.contains(QStringLiteral("Склад")));
    QVERIFY(html.contains(QStringLiteral("Аптека на Ленина")));
    QVERIFY(!html.contains(QStringLiteral("Гараж")));
    // An empty list prints nothing and asks nothing.
    QTest::mouseClick(w->guardFilterBtn, Qt::LeftButton);
    // No object is armed here, so the guard filter leaves an empty list.
    DialogScript script({"yes"});
    QTest::mouseClick(w->objPrintBtn, Qt::LeftButton);
    QTest::qWait(30);
    // The 'yes' answer is still left: nothing was asked.
    QCOMPARE(script.left(), 1);
}

void TestResourceWin::deviceDialogCommandReachesDevice()
{
    fillObjects();
    rig->open();
    Controller *c = rig->bed.controller.get();
    // A free port for the receiver's UDP socket; protocols 1 and 2 are registered before the
    // server starts.
    c->udpRcvPort = ReceiverInstallation::freePort();
    c->protocols.insert(1, createProtocol(1, c));
    c->protocols.insert(2, createProtocol(2, c));
    auto *server = new KelThreadedServer(c);
    server->setGuardLayer(rig->bed.guard);
    server->start();
    // The test waits until the socket is bound, then makes the guard layer treat the server as
    // valid only while it stays bound.
    QTRY_VERIFY(KelUdpServerWorker::isBound());
    rig->bed.guard->setServerValidProbe([] { return KelUdpServerWorker::isBound(); });

    DeviceSimulator sim;
    QVERIFY(sim.open());
    UOO *dev = device(2001);
    // The device points at the simulator's loopback socket and is online, so the guard command can
    // be sent.
    dev->ipv4 = DeviceSimulator::loopbackIpv4();
    dev->udpPort = sim.localPort();
    dev->flags |= UOO::FlagLinkUp | UOO::FlagSeen;
    dev->flags &= ~UOO::FlagWaitFirst;
    QVERIFY(rig->select(12));
    UooParamDialog *d = rig->window->deviceDialog();
    whileOpen(d, [&] {
        d->updateGui();
        QVERIFY(d->ui.guardBtn->isEnabled());
        // Two quick clicks: one command.
        QTest::mouseClick(d->ui.guardBtn, Qt::LeftButton);
        // The first click disables the button, so the second click is ignored.
        QVERIFY(!d->ui.guardBtn->isEnabled());
        QTest::mouseClick(d->ui.guardBtn, Qt::LeftButton);
        QVERIFY(sim.waitForDatagrams(1, 3000));
        // An extra 400 ms, long enough for a second datagram to have arrived.
        QTest::qWait(400);
        const QList<QByteArray> datagrams = sim.received();
        QCOMPARE(datagrams.size(), 1);
        SimReply reply;
        // The one datagram parses with code 2001 and type 2.
        QVERIFY(DeviceSimulator::parseReply(datagrams.first(), &reply));
        QCOMPARE(reply.code, 2001u);
        QCOMPARE(int(reply.type), 2);
    });
    // Place 37 opens the dialog for 2001 and so runs the armed checks.
    QTest::mouseClick(rig->window->uooButton(37), Qt::LeftButton);
    server->stop();
}

void TestResourceWin::clearJournals()
{
    // The journal database must be in use for events to be stored and cleared.
    QVERIFY(rig->bed.useJournalDatabase());
    rig->open();
    rig->administrator();
    Controller *c = rig->bed.controller.get();
    // One event leaves one record in the journal.
    rig->bed.guard->logEvent(5, 0, 20, QByteArray(), QString());
    QCOMPARE(rig->bed.journal().size(), 1);
    // After this call isRunning() is true, as checked after the refused clear.
    c->setLifecycleFlags(true, true);
    {
        DialogScript script({"no"});
        QTest::mouseClick(rig->window->clearLogsBtn, Qt::LeftButton);
        QCOMPARE(script.left(), 0);
    }
    QCOMPARE(rig->bed.journal().size(), 1);
    QVERIFY(c->isRunning());

    QStringList runningAtBox;
    DialogScript script({"yes", "ok"});
    // The callback runs for each box and records the controller state at that moment: running at
    // the question, stopped at the result.
    script.seen = [&](const QString &) { runningAtBox << (c->isRunning() ? "running" : "stopped"); };
    QTest::mouseClick(rig->window->clearLogsBtn, Qt::LeftButton);
    QCOMPARE(script.boxes.last(),
             QStringLiteral("Внимание!|Все записи из объектовых журналов и текущего архива успешно удалены."));
    // Stopped while the result is on the screen, started again after it.
    QCOMPARE(runningAtBox, (QStringList{"running", "stopped"}));
    QVERIFY(c->isRunning());
    QCOMPARE(rig->bed.journal().size(), 0);

    // Stopped before, stopped after.
    c->stop();
    // A controller stopped beforehand is not started by the clear.
    DialogScript again({"yes", "ok"});
    QTest::mouseClick(rig->window->clearLogsBtn, Qt::LeftButton);
    QCOMPARE(again.left(), 0);
    QVERIFY(!c->isRunning());
}
void TestResourceWin::deviceDialogStates_data()
{
    // Each row gives the on-service state, the whole flag set, the level, the address and the
    // expected texts.
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<int>("level");
    QTest::addColumn<uint>("ipv4");
    QTest::addColumn<QStringList>("texts");   // enableBtn, ip, guard, alarm, ktc, power, battery, quality
    QTest::addColumn<QString>("alert");       // labels in the alert colour
    const uint seen = UOO::FlagSeen;
    QTest::newRow("off service")
        << false << uint(UOO::FlagLinkUp | UOO::FlagArmed) << 50 << 0x0a000001u
        << QStringList{"Установить на обслуживание", "Н/Д", "Н/Д", "Н/Д", "Н/Д", "Н/Д", "Н/Д", "Н/Д"} << "";
    // Seen but without a link: the address shows, while power, battery and quality are not
    // available.
    QTest::newRow("on service, offline")
        << true << seen << -1 << 0x0a000001u
        << QStringList{"Снять с обслуживания", "10.0.0.1:4000", "СНЯТ С ОХРАНЫ", "НЕТ ТРЕВОГИ", "НЕТ", "Н/Д", "Н/Д", "Н/Д"}
        << "";
    QTest::newRow("online, armed, alarm and panic")
        << true << uint(seen | UOO::FlagLinkUp | UOO::FlagArmed | UOO::FlagAlarm | UOO::FlagPanic) << 77 << 0x0a000001u
        << QStringList{"Снять с обслуживания", "10.0.0.1:4000", "НА ОХРАНЕ", "ТРЕВОГА", "ВЫЗОВ", "ЕСТЬ 220В",
                       "БАТАРЕЯ В НОРМЕ", "77%"}
        << "alarm ktc";
    // Address 0 shows the not-available text even when online; level 0 turns the quality red.
    QTest::newRow("online, no address, mains and battery lost, quality 0")
        << true << uint(seen | UOO::FlagLinkUp | UOO::FlagMainsFailure | UOO::FlagBatteryLow) << 0 << 0u
        << QStringList{"Снять с обслуживания", "Н/Д", "СНЯТ С ОХРАНЫ", "НЕТ ТРЕВОГИ", "НЕТ", "НЕТ 220В", "НЕТ БАТАРЕИ",
                       "0%"}
        << "quality";
}

void TestResourceWin::deviceDialogStates()
{
    QFETCH(bool, enabled);
    QFETCH(uint, flags);
    QFETCH(int, level);
    QFETCH(uint, ipv4);
    QFETCH(QStringList, texts);
    QFETCH(QString, alert);
    fillObjects();
    rig->open();
    UOO *dev = device(2001);
    // Flags are assigned whole, replacing those from the fixture.
    dev->enabled = enabled;
    dev->flags = flags;
    dev->kind = 1;          // the link quality is the reported level
    dev->level = level;
    dev->ipv4 = ipv4;
    dev->udpPort = 4000;
    UooParamDialog *d = rig->window->deviceDialog();
    whileOpen(d, [&] {
        d->updateGui();
        const QList<QWidget *> shown = {d->ui.enableBtn,  d->ui.ipAddrLabel, d->ui.guardLabel, d->ui.alarmLabel,
                                        d->ui.ktcLabel,   d->ui.powerLabel,  d->ui.battLabel,  d->ui.qualityLabel};
        for (int i = 0; i < shown.size(); ++i) {
            const QString text = qobject_cast<QAbstractButton *>(shown.at(i))
                                     ? qobject_cast<QAbstractButton *>(shown.at(i))->text()
                                     : qobject_cast<QLabel *>(shown.at(i))->text();
            QCOMPARE(text, texts.at(i));
        }
        const QColor red(Qt::red);
        QCOMPARE(d->ui.alarmLabel->palette().color(QPalette::WindowText) == red, alert.contains("alarm"));
        QCOMPARE(d->ui.ktcLabel->palette().color(QPalette::WindowText) == red, alert.contains("ktc"));
        QCOMPARE(d->ui.qualityLabel->palette().color(QPalette::WindowText) == red, alert.contains("quality"));
        // The guard command needs the device online; off service it may be deleted (not by an operator).
        QCOMPARE(d->ui.guardBtn->isEnabled(), enabled && (flags & UOO::FlagLinkUp) != 0);
        // Only the two online rows enable the guard button; the test runs in operator mode, so
        // delete stays off in every row.
        QVERIFY(!d->ui.delUooBtn->isEnabled());
    });
    // Opens the dialog for object 12, place 37 directly; whileOpen was armed before this call.
    d->openUoo(12, 37);
}

void TestResourceWin::deviceDialogDropsLastDevicesColours()
{
    fillObjects();
    rig->open();
    UOO *dev = device(2001);
    // Alarm, panic and level 0 turn all three labels red.
    dev->flags = UOO::FlagSeen | UOO::FlagLinkUp | UOO::FlagAlarm | UOO::FlagPanic;
    dev->kind = 1;
    dev->level = 0;
    UooParamDialog *d = rig->window->deviceDialog();
    const QColor red(Qt::red);
    // Returns the object names of those of the three labels whose text colour is pure red.
    const auto redLabels = [d, red] {
        QStringList out;
        for (QLabel *label : {d->ui.alarmLabel, d->ui.ktcLabel, d->ui.qualityLabel}) {
            if (label->palette().color(QPalette::WindowText) == red)
                out << label->objectName();
        }
        return out;
    };
    whileOpen(d, [&] {
        d->updateGui();
        QCOMPARE(redLabels().size(), 3);
    });
    // The first opening leaves the red colours set.
    d->openUoo(12, 37);
    // An empty place shown next: "Н/Д" in the alarm colour would read as an alarm.
    whileOpen(d, [&] {
        QTest::qWait(20);
        QCOMPARE(d->ui.alarmLabel->text(), QStringLiteral("Н/Д"));
        QCOMPARE(redLabels(), QStringList());
    });
    // Place 50 of object 12 holds no device.
    d->openUoo(12, 50);
    // The same device taken off service shows nothing in the alarm colour either.
    dev->enabled = false;
    whileOpen(d, [&] {
        QTest::qWait(20);
        QCOMPARE(redLabels(), QStringList());
    });
    // The device is now off service, and reopening place 37 must show no red label.
    d->openUoo(12, 37);
}

// QTEST_MAIN creates the QApplication that the widget tests need and runs every private slot in
// order.
QTEST_MAIN(TestResourceWin)
#include "tst_resourcewin.moc"
