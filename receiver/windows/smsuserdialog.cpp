/*
 * Edits one SMS recipient: setValues fills the name, number and four check boxes from a bit mask,
 * flags reads the mask back from the boxes, and accept closes the dialog only for a valid number
 * and at least one checked kind. The public editing field, set before the dialog is shown, decides
 * in showEvent whether the fields are cleared and whether name and number can be changed.
 */
#include "smsuserdialog.h"

#include <QMessageBox>

#include "dialogplacement.h"
#include "screenfit.h"

SmsUserDialog::SmsUserDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
{
    setupUi(this);
    DialogPlacement::keep(this);
    ScreenFit::keep(this);
}

void SmsUserDialog::setValues(const QString &fio, const QString &number, quint32 flags)
{
    fioEdit->setText(fio);
    numberEdit->setText(number);
    // Each check box takes one bit, so bits above 0x8 are dropped and flags() returns only the low
    // four.
    guardCheck->setChecked(flags & 0x1);
    alarmCheck->setChecked(flags & 0x2);
    fireCheck->setChecked(flags & 0x4);
    ktcCheck->setChecked(flags & 0x8);
}

quint32 SmsUserDialog::flags() const
{
    return (guardCheck->isChecked() ? 0x1u : 0u) | (alarmCheck->isChecked() ? 0x2u : 0u)
           | (fireCheck->isChecked() ? 0x4u : 0u) | (ktcCheck->isChecked() ? 0x8u : 0u);
}

bool SmsUserDialog::isValidNumber(const QString &number)
{
    // For example "8" followed by ten digits passes, while a leading "+7" or a twelfth character
    // fails here.
    if (number.size() != 11 || number.at(0) != QLatin1Char('8'))
        return false;
    for (const QChar c : number) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

void SmsUserDialog::accept()
{
    if (!isValidNumber(numberEdit->text())) {
        QMessageBox::warning(this, QStringLiteral("Внимание!"),
                             QStringLiteral("Номер телефона должен начинаться с 8 и содержать 11 цифр"));
        return;
    }
    if (flags() == 0) {
        QMessageBox::warning(this, QStringLiteral("Внимание!"),
                             QStringLiteral("Выберите хотя бы один тип SMS события"));
        return;
    }
    QDialog::accept();
}

void SmsUserDialog::showEvent(QShowEvent *event)
{
    // A new recipient starts from empty fields and no kinds, whatever the previous show left
    // behind.
    if (!editing)
        setValues(QString(), QString(), 0);
    fioEdit->setEnabled(!editing);
    numberEdit->setEnabled(!editing);
    QDialog::showEvent(event);
}
