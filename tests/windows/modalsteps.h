#ifndef MODALSTEPS_H
#define MODALSTEPS_H

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

// Drives the modal dialogs that code under test runs: each message box is
// recorded as "title|text" and answered with Ok (or Yes); each other modal
// widget gets the next scripted step, which closes it; with no steps left
// it is rejected.
class ModalSteps : public QObject
{
public:
    using Step = std::function<void(QWidget *)>;

    explicit ModalSteps(QList<Step> steps = {})
        : m_steps(steps)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalSteps::poll);
        m_timer.start(5);
    }

    QStringList boxes;
    int pending() const { return m_steps.size(); }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            QAbstractButton *button = box->button(QMessageBox::Ok);
            if (!button)
                button = box->button(QMessageBox::Yes);
            if (button)
                button->click();
            else
                box->reject();
            return;
        }
        if (m_steps.isEmpty()) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            return;
        }
        const Step step = m_steps.takeFirst();
        step(modal);
    }

    QList<Step> m_steps;
    QTimer m_timer;
};

#endif // MODALSTEPS_H
