#ifndef RESOURCEWIN_H
#define RESOURCEWIN_H

#include <QDialog>
#include <QList>
#include <QModelIndex>
#include <QString>

#include "core/keltypes.h"
#include "ui_resourcewin.h"

class Controller;
class KeyUserModel;
class ObjectProxyModel;
class QAction;
class QMenu;
class QSqlQueryModel;
class QTimer;
class QKeyEvent;
class SmsUserDialog;
class SmsUsersModel;
class UOO_Checkable;
class UooButton;
class UooParamDialog;
class UserDialog;

// The operator's window onto the resource database and the live device
// states: the object list with filters and search, the selected object's
// device grid, key holders, SMS recipients and panel, the staff keys, the
// database operations and the statistics panel.
//
// GUI thread only. Until Controller::initialized it has no models, no device
// buttons and no timers. Every slot that changes data asks AuthManager
// itself (a disabled button is not a permission check) and does nothing
// while a long operation of the window runs.
//
// The slots of keys, key-holder dialog, SMS recipients and card import are
// defined in resourcewin_keys.cpp; the window connects the form's buttons and
// views to them, that file builds the dialogs and models of those parts.
class ResourceWin : public QDialog, public Ui::ResourceWin
{
    Q_OBJECT

public:
    ResourceWin(Controller *controller, QWidget *parent = nullptr);
    ~ResourceWin() override;

    // Object number of the selected object, -1 when none is selected.
    int currentCard() const { return selectedCard; }
    QString currentName() const { return selectedName; }
    QList<quint32> currentUooCodes() const { return selectedUooCodes; }
    Controller *mainController() const { return controller; }
    UooParamDialog *deviceDialog() const { return uooParamDialog; }
    // The two entries of the menu of addObjectBtn; null before initialize().
    QAction *uooObjectAction() const { return addUooObjectAction; }
    QAction *panelObjectAction() const { return addPanelObjectAction; }
    // True while a long operation (clearing the database or the journals,
    // an import) runs; the window is blocked meanwhile.
    bool isBusy() const { return busy; }

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Loads the whole object list again and brings the guard layer's
    // objects cache in step.
    void reloadObjects();
    // Recolours the grid button at the device's place.
    void updateUooButton(UOO_Checkable *device);
    // The grid button of a place 0..99, or null.
    UooButton *uooButton(int place) const;
    // A free object number from the operator (current -1: a new object),
    // -1 when cancelled.
    int askObjectCode(int current);

public slots:
    void initialize();
    void uooEnableChanged(quint32 code);
    void uooRemoveTrigger(quint32 code, quint32 card, quint32 place);
    void updateUserModeChanges();
    void updateNetStats(NetworkStats stats);
    void updateGUI();
    void selectCard(QModelIndex index);
    void selectCardAndOpenUoo(QModelIndex index);
    void deleteCard();
    void addNewCard();
    void changeCard();
    void resetAllUooButtons();
    void restoreLastSelection();
    void showUooParamDialog();
    void swicthUserModeRequest();
    void addNewUser();
    void addNewSmsUser();
    void editUser();
    void editSmsUser();
    void deleteUser();
    void deleteSmsUser();
    void deleteStuff();
    void acceptNewUser();
    void acceptNewStuff();
    void updateKeysTable();
    void updateSmsTable();
    void updateStuffKeysTables();
    void searchTextChanged(QString text);
    void nextSearchTriggered();
    void updateStatistics();
    void resourceTabChanged(int index);
    void editUserClicked(QModelIndex index);
    void clearDataBase();
    void clearLogs();
    void importCardFromFolder();
    void importCardFromFile();
    void checkRedirectedKeys();
    void filterChanged();
    void printObjects();
    void keyTableContextMenuRequested(QPoint pos);
    void panelCommand();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Keys, SMS recipients and card import (resourcewin_keys.cpp): builds
    // their dialogs and models and connects the dialogs (end of the
    // constructor); follows a change of the selected object or user mode.
    void setupKeysAndSms();
    void refreshKeysAndSms();
    // Imports card files, each committed on its own, and reports.
    void importCards(const QStringList &files, bool processEvents);

    bool allowed(int bit) const;
    // Blocks the window for a long operation; false when one runs already.
    bool beginLongOperation();
    void endLongOperation();
    void buildUooGrid();
    void connectFormSignals();
    // Return or Enter goes to the next hit, Escape clears a search first;
    // true when the key was used.
    bool searchKeyPressed(QKeyEvent *event);
    // Selects proxy row `row` in cardList and makes it the selected object.
    void selectRow(int row);
    int findRow(int column, const QString &text, bool prefix) const;

    Controller *controller;
    UooParamDialog *uooParamDialog = nullptr;
    UserDialog *userDialog = nullptr;
    UserDialog *staffDialog = nullptr;
    SmsUserDialog *smsUserDialog = nullptr;
    QSqlQueryModel *objectsModel = nullptr;
    ObjectProxyModel *objectProxy = nullptr;
    KeyUserModel *keysModel = nullptr;
    KeyUserModel *groupKeysModel = nullptr;
    KeyUserModel *staffKeysModel = nullptr;
    SmsUsersModel *smsModel = nullptr;
    int selectedCard = -1;
    QString selectedName;
    QList<quint32> selectedUooCodes;
    quint32 lastCard = 0;
    int searchRow = 0;
    int editedKeyId = -1;
    QAction *addUooObjectAction = nullptr;
    QAction *addPanelObjectAction = nullptr;
    QMenu *addObjectMenu = nullptr;
    QTimer *guiTimer = nullptr;
    QTimer *statisticsTimer = nullptr;
    bool busy = false;
};

#endif // RESOURCEWIN_H
