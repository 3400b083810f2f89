#ifndef EXCEPTIONSTABLEAPP_H
#define EXCEPTIONSTABLEAPP_H

#include <QApplication>

// The application object. A standard exception that escapes an event handler
// is logged and ends the event loop with -10, after which the entry point
// starts the program again; any other exception is fatal. GUI thread.
class ExceptionStableApp : public QApplication
{
    Q_OBJECT

public:
    enum { ExceptionExitCode = -10 };

    ExceptionStableApp(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

#endif // EXCEPTIONSTABLEAPP_H
