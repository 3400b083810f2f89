#include "buttondefaults.h"

#include <QPushButton>

void clearButtonDefaults(QWidget *window)
{
    const QList<QPushButton *> buttons = window->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        // A dialog owned by the window keeps its own OK button.
        if (button->window() != window)
            continue;
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}
