#ifndef BUTTONDEFAULTS_H
#define BUTTONDEFAULTS_H

class QWidget;

// In a window with many buttons, Return in a field must press none of them:
// no push button of `window` (its child dialogs aside) stays a default or
// auto-default button.
// Called when the window is built and again when it is shown, for the
// buttons added since. GUI thread.
void clearButtonDefaults(QWidget *window);

#endif // BUTTONDEFAULTS_H
