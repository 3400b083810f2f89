#ifndef UOOBUTTON_H
#define UOOBUTTON_H

#include <QPushButton>

// One place of an object's device grid; its colour tells the state of the
// device registered there. GUI thread.
class UooButton : public QPushButton
{
    Q_OBJECT

public:
    enum UooButtonState {
        Constructed = 0,    // default look, no style sheet
        NoDevice = 1,       // grey
        Idle = 2,           // on service, link up, not armed: green
        Armed = 3,          // blue with a blue border
        Alarm = 4,          // alarm or panic: red
        LinkDown = 5,       // yellow
        OffService = 6      // purple
    };

    explicit UooButton(QWidget *parent = nullptr);
    UooButton(const QString &text, QWidget *parent = nullptr);
    ~UooButton() override;

    // Applies the style sheet of states 1..6; the same state again is a
    // no-op, so the periodic refresh costs no style recomputation.
    void setState(int state);
    int currentState() const { return state; }

private:
    int state = Constructed;
};

#endif // UOOBUTTON_H
