#ifndef UOOPARAMDIALOG_H
#define UOOPARAMDIALOG_H

#include <QDialog>
#include <QPalette>

#include "ui_uooparamdialog.h"

class Controller;
class QTimer;
class UOO_Checkable;

// The modal dialog "Параметры УОО" for the device at one place of one
// object: shows its state and commands it. It keeps the device's code, not
// a pointer, and looks the device up whenever it uses it, so a device
// removed elsewhere is noticed on the next tick. GUI thread.
class UooParamDialog : public QDialog
{
    Q_OBJECT

public:
    UooParamDialog(Controller *controller, QWidget *parent = nullptr);
    ~UooParamDialog() override;

    // Shows the place modally; returns what exec() returns.
    int openUoo(int card, int place);

    int shownCard() const { return card; }
    int shownPlace() const { return place; }
    // The code of the shown device, -1 for an empty place.
    qint64 shownCode() const { return hasDevice ? qint64(deviceCode) : -1; }

    Ui::UooParamDialog ui;

public slots:
    void uooEnableClicked();
    void uooDeleteClicked();
    void switchGuardMode();
    void getUooState();
    void updateGui();
    void switchMaintenanceMode(bool checked);

protected:
    void changeEvent(QEvent *event) override;

private:
    void resetView();
    // Sets the minimum widths of the state fields and buttons to their
    // widest texts.
    void holdWidth();
    // A free device code from the operator, -1 when cancelled.
    int askNewUooCode();
    UOO_Checkable *currentDevice() const;
    bool allowed(int bit) const;
    void setDevice(UOO_Checkable *device);

    Controller *controller;
    quint32 deviceCode = 0;
    bool hasDevice = false;
    int card = 0;
    int place = 0;
    QPalette normalPalette;
    QPalette alertPalette;
    QTimer *timer;
    bool holdingWidth = false;
};

#endif // UOOPARAMDIALOG_H
