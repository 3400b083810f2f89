#ifndef KEL_RECEIVER_H
#define KEL_RECEIVER_H

#include <QDialog>
#include <QSystemTrayIcon>

#include "ui_kel_receiver.h"

class Controller;
class MainLog;
class QAction;
class QCloseEvent;
class QShowEvent;

// The configurator window and the root of the user interface: it creates
// the one Controller as its child, the resource and journal windows and the
// tray icon; shown, it edits every setting the user may change, stores them
// into the Controller's fields and (through accepted()) into the settings
// store, and starts and stops the station. Closing only hides it.
// GUI thread only.
class KEL_Receiver : public QDialog, public Ui::KEL_Receiver
{
    Q_OBJECT

public:
    explicit KEL_Receiver(QWidget *parent = nullptr);
    ~KEL_Receiver() override;

    Controller *controller() const { return m_controller; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    // The text of the last tray message, kept also when there is no tray.
    QString lastTrayMessage() const { return m_lastTrayMessage; }

    // A launcher request: 0x8001 the configurator, 0x8002 the journal,
    // 0x8003 the resource window. True (handled) for every number from
    // 0x8001 upwards.
    bool launcherMessage(quint32 message);

    // Takes `path` as the backup folder unless it is the program directory
    // (which a backup would overwrite); false after telling the user.
    bool acceptBackupPath(const QString &path);

public slots:
    void quitRequested();
    void checkNewValues();
    void onControllerStart();
    void onControllerStop();
    void chooseTransportType(int index);
    void newLogEvent(QString text);
    void showTrayPopupWarning(QString text, bool info);
    void showTrayPopupWarning(QString text);
    void trayClicked(QSystemTrayIcon::ActivationReason reason);
    void onControllerInitialized();
    void onControllerError();
    void onUserModeSwitch();
    void onCurrentArchiveClearFailed(QString path);
    void onRequestPasswordChange();
    void showJournal();
    void showResources();
    void showConfig();
    void selectBackupPath();
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void loadForm();
    void balloon(const QString &text, QSystemTrayIcon::MessageIcon icon);

    QSystemTrayIcon *m_trayIcon = nullptr;
    Controller *m_controller = nullptr;
    QString m_lastTrayMessage;
    QWidget *resourceWin = nullptr;     // TODO(merge): ResourceWin
    MainLog *mainLog = nullptr;
    bool adminEnteredForConfig = false;
    QAction *resourcesAction = nullptr;
    QAction *journalAction = nullptr;
};

#endif // KEL_RECEIVER_H
