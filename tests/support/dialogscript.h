#ifndef DIALOGSCRIPT_H
#define DIALOGSCRIPT_H

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

// Answers the modal dialogs that the code under test opens, one step per
// dialog, in order, and records what each showed. Steps:
//   "yes", "no", "ok", "yestoall"  press that button of a message box
//   "escape", "close"              leave any dialog with Escape / closing it
//   "cancel"                       reject an input dialog
//   anything else                  typed into an input dialog (keys, so a
//                                  number field's validator applies) or chosen
//                                  as the file of a file dialog, then accepted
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
    // Called with "title|text" of each message box before it is answered.
    std::function<void(const QString &)> seen;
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
            if (seen)
                seen(boxes.last());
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
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            inputs << files->windowTitle() + QLatin1Char('|') + files->nameFilters().join(QLatin1Char(';'));
            if (step == QLatin1String("cancel") || step == QLatin1String("escape") || step == QLatin1String("close")) {
                leave(files, step);
                return;
            }
            files->selectFile(step);
            static_cast<QDialog *>(files)->accept();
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

#endif // DIALOGSCRIPT_H
