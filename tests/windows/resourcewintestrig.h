/*
 * Builds a ResourceWin on a GuardTestBed's controller for window tests. open() loads the bed,
 * installs an AuthManager whose mode changes reach the controller, and then creates and optionally
 * shows the window. select() and shownCards() work the window's card list through its model and
 * real mouse clicks.
 */
#ifndef RESOURCEWINTESTRIG_H
#define RESOURCEWINTESTRIG_H

#include <QTest>

#include <QAbstractItemModel>
#include <QTableView>

#include <memory>

#include "core/authmanager.h"
#include "dialogscript.h"
#include "guardtestbed.h"
#include "resourcewin.h"

// A resource window on a guard layer with a temporary resource database:
// fill `bed.db`, then call open().
struct ResourceWinRig
{
    GuardTestBed bed;
    ResourceWin *window = nullptr;
    AuthManager *auth = nullptr;

    // Only the window is deleted here.
    ~ResourceWinRig() { delete window; }

    void open(bool show = true)
    {
        bed.load();
        Controller *c = bed.controller.get();
        // The guard's running probe always reports true.
        bed.guard->setRunningProbe([] { return true; });
        auth = new AuthManager(c);
        c->authManager = auth;
        // This connection carries mode switches made through administrator() and operatorMode() to
        // the controller's userModeChanged.
        QObject::connect(auth, &AuthManager::modeChanged, c, &Controller::userModeChanged);
        window = new ResourceWin(c, nullptr);
        // The signal is emitted after the window exists, so connections the window made to
        // initialized receive it.
        emit c->initialized();
        if (show) {
            window->show();
            // A window that is never exposed only logs a warning, and open() goes on.
            if (!QTest::qWaitForWindowExposed(window))
                qWarning("the resource window was never exposed");
        }
    }
    void administrator() { auth->switchCurrentUserMode(AuthManager::Administrator); }
    void operatorMode() { auth->switchCurrentUserMode(AuthManager::Operator); }
    // Selects the object in the list and lets the grid catch up.
    bool select(quint32 card)
    {
        QAbstractItemModel *model = window->cardList->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            // Rows are matched on the number in column 0.
            if (index.data().toUInt() != card)
                continue;
            window->cardList->scrollTo(index);
            QTest::mouseClick(window->cardList->viewport(), Qt::LeftButton, Qt::NoModifier,
                              window->cardList->visualRect(index).center());
            // The short wait and updateGUI let the window act on the click before currentCard is
            // checked. The method returns false when the card is not listed or the click did not
            // select it.
            QTest::qWait(5);
            window->updateGUI();
            return window->currentCard() == int(card);
        }
        return false;
    }
    // Object numbers shown in the list, in its order.
    QList<quint32> shownCards() const
    {
        QList<quint32> cards;
        QAbstractItemModel *model = window->cardList->model();
        for (int row = 0; row < model->rowCount(); ++row)
            cards << model->index(row, 0).data().toUInt();
        return cards;
    }
};

#endif // RESOURCEWINTESTRIG_H
