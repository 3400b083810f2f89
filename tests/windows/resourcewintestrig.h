#ifndef RESOURCEWINTESTRIG_H
#define RESOURCEWINTESTRIG_H

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <QAbstractItemModel>
#include <QTableView>

#include <memory>

#include "core/authmanager.h"
#include "guardtestbed.h"
#include "resourcewin.h"

// Answers the modal dialogs that the code under test opens, one step per
// dialog, in order, and records what each showed. Steps:
//   "yes", "no", "ok", "yestoall"  press that button of a message box
//   "escape", "close"              leave any dialog with Escape / closing it
//   "cancel"                       reject an input dialog
//   anything else                  typed into an input dialog (keys, so the
//                                  field's validator applies), then accepted
class DialogScript : public QObject
{
public:
    explicit DialogScript(QStringList steps)
        : m_steps(steps)
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogScript::poll);
        m_timer.start(5);
    }

    QStringList boxes;      // "title|text" of every message box
    QStringList inputs;     // "title|label" of every input dialog
    int left() const { return m_steps.size(); }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_last || !modal->isVisible())
            return;
        if (m_steps.isEmpty())
            return;
        const QString step = m_steps.takeFirst();
        m_last = modal;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            QMessageBox::StandardButton which = QMessageBox::NoButton;
            if (step == QLatin1String("yes"))
                which = QMessageBox::Yes;
            else if (step == QLatin1String("no"))
                which = QMessageBox::No;
            else if (step == QLatin1String("ok"))
                which = QMessageBox::Ok;
            else if (step == QLatin1String("yestoall"))
                which = QMessageBox::YesToAll;
            if (QAbstractButton *button = which != QMessageBox::NoButton ? box->button(which) : nullptr)
                button->click();
            else
                leave(box, step);
            return;
        }
        if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            inputs << input->windowTitle() + QLatin1Char('|') + input->labelText().trimmed();
            if (step == QLatin1String("cancel") || step == QLatin1String("escape") || step == QLatin1String("close")) {
                leave(input, step);
                return;
            }
            QLineEdit *edit = input->findChild<QLineEdit *>();
            if (input->inputMode() == QInputDialog::TextInput) {
                input->setTextValue(step);
            } else if (edit) {
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Delete);
                QTest::keyClicks(edit, step);
            }
            input->accept();
            return;
        }
        leave(modal, step);
    }

    static void leave(QWidget *dialog, const QString &step)
    {
        if (step == QLatin1String("close"))
            dialog->close();
        else if (step == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (auto *d = qobject_cast<QDialog *>(dialog))
            d->reject();
        else
            dialog->close();
    }

    QStringList m_steps;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// A resource window on a guard layer with a temporary resource database:
// fill `bed.db`, then call open().
struct ResourceWinRig
{
    GuardTestBed bed;
    ResourceWin *window = nullptr;
    AuthManager *auth = nullptr;

    ~ResourceWinRig() { delete window; }

    void open(bool show = true)
    {
        bed.load();
        Controller *c = bed.controller.get();
        bed.guard->setRunningProbe([] { return true; });
        auth = new AuthManager(c);
        c->authManager = auth;
        QObject::connect(auth, &AuthManager::modeChanged, c, &Controller::userModeChanged);
        window = new ResourceWin(c, nullptr);
        emit c->initialized();
        if (show) {
            window->show();
            QTest::qWaitForWindowExposed(window);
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
            if (index.data().toUInt() != card)
                continue;
            window->cardList->scrollTo(index);
            QTest::mouseClick(window->cardList->viewport(), Qt::LeftButton, Qt::NoModifier,
                              window->cardList->visualRect(index).center());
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
