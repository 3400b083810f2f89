#include "dialogplacement.h"

#include <QEvent>
#include <QWidget>

DialogPlacement::DialogPlacement(QWidget *dialog)
    : QObject(dialog)
{
    dialog->installEventFilter(this);
}

void DialogPlacement::keep(QWidget *dialog)
{
    new DialogPlacement(dialog);
}

bool DialogPlacement::eventFilter(QObject *watched, QEvent *event)
{
    // A position given by move() is kept for the next showing, and the frame
    // is still known while the dialog is being hidden.
    if (event->type() == QEvent::Hide && !event->spontaneous()) {
        auto *dialog = static_cast<QWidget *>(watched);
        dialog->move(dialog->pos());
    }
    return QObject::eventFilter(watched, event);
}
