#ifndef DIALOGPLACEMENT_H
#define DIALOGPLACEMENT_H

#include <QObject>

class QWidget;

// Makes a dialog that is shown again reopen where it was last, whether it
// was placed there by Qt, the window manager or the user. Without it each
// showing centres the dialog anew over its parent from a guess of the
// window frame, and under some window managers it creeps down the screen.
// GUI thread.
class DialogPlacement : public QObject
{
public:
    // Watches `dialog`; the watcher is the dialog's child.
    static void keep(QWidget *dialog);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit DialogPlacement(QWidget *dialog);
};

#endif // DIALOGPLACEMENT_H
