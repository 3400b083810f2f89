#ifndef SMSUSERDIALOG_H
#define SMSUSERDIALOG_H

#include <QDialog>

#include "ui_smsuserdialog.h"

// One SMS recipient of an object: name, telephone number and the kinds of
// messages wanted. When editing, only the kinds may change.
class SmsUserDialog : public QDialog, public Ui::SmsUserDialog
{
    Q_OBJECT

public:
    explicit SmsUserDialog(QWidget *parent = nullptr);

    void setValues(const QString &fio, const QString &number, quint32 flags);
    // Bit 0 guard, 1 alarm, 2 fire, 3 panic, from the check boxes.
    quint32 flags() const;

    // Eleven decimal digits, the first an 8.
    static bool isValidNumber(const QString &number);

    bool editing = false;

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent *event) override;
};

#endif // SMSUSERDIALOG_H
