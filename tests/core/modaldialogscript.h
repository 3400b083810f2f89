#ifndef MODALDIALOGSCRIPT_H
#define MODALDIALOGSCRIPT_H

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

// Answers the modal dialogs that code under test opens, in order: each
// input dialog takes the next scripted answer (a text, or "<cancel>"),
// each message box is answered with its default Ok/Yes/No button as given
// by `boxAnswer` and its title and text are recorded.
class ModalDialogScript : public QObject
{
public:
    explicit ModalDialogScript(QStringList answers, QMessageBox::StandardButton boxAnswer = QMessageBox::Ok)
        : m_answers(answers)
        , m_boxAnswer(boxAnswer)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalDialogScript::poll);
        m_timer.start(5);
    }

    QStringList boxes;          // "title|text" of every message box seen
    QStringList inputTitles;    // window titles of the input dialogs seen
    int unanswered() const { return m_answers.size(); }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            QAbstractButton *button = box->button(m_boxAnswer);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
            else
                box->reject();
            return;
        }
        if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            inputTitles << input->windowTitle();
            const QString answer = m_answers.isEmpty() ? QStringLiteral("<cancel>") : m_answers.takeFirst();
            if (answer == QLatin1String("<cancel>")) {
                input->reject();
            } else {
                input->setTextValue(answer);
                input->accept();
            }
        }
    }

    QStringList m_answers;
    QMessageBox::StandardButton m_boxAnswer;
    QTimer m_timer;
};

#endif // MODALDIALOGSCRIPT_H
