/*
 * Wraps event delivery so that an exception escaping a handler ends the program in a defined way
 * rather than unwinding through Qt.
 */
#include "exceptionstableapp.h"

#include <QDebug>

#include <exception>

ExceptionStableApp::ExceptionStableApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool ExceptionStableApp::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        qCritical() << "ERROR: Обнаружено исключение времени выполнения: " << e.what()
                    << ". Попытка перезапуска...";
        // exit() only asks the event loop to end with this code; the return false below is what
        // this delivery then returns.
        exit(ExceptionExitCode);
    } catch (...) {
        // qFatal does not return; it ends the process.
        qFatal("UNKNOWN EXCEPTION OCCURED. Application will terminate. "
               "Consider contacting developpers to resolve this issue.");
    }
    return false;
}
