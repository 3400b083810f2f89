#ifndef KEL_RECEIVER_H
#define KEL_RECEIVER_H

#include <QDialog>
#include <QSystemTrayIcon>

class Controller;

// The configurator window, root of the user interface: it owns the one
// Controller and schedules its initialisation, and carries the tray icon.
// This first form only shows itself; the journal and resource windows are
// not there yet. GUI thread.
class KEL_Receiver : public QDialog
{
    Q_OBJECT

public:
    explicit KEL_Receiver(QWidget *parent = nullptr);
    ~KEL_Receiver() override;

    Controller *controller() const { return m_controller; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }

public slots:
    void quitRequested();
    void onControllerStart();
    void onControllerStop();
    void newLogEvent(QString text);
    void showTrayPopupWarning(QString text, bool critical);
    void showTrayPopupWarning(QString text);
    void trayClicked(QSystemTrayIcon::ActivationReason reason);
    void showJournal();
    void showResources();
    void showConfig();

private:
    void initializeController();

    QSystemTrayIcon *m_trayIcon = nullptr;
    Controller *m_controller = nullptr;
};

#endif // KEL_RECEIVER_H
