#ifndef USERDIALOG_H
#define USERDIALOG_H

#include <QByteArray>
#include <QDialog>
#include <QFutureWatcher>

#include <atomic>

#include "tokenlinkfunctions.h"
#include "ui_userdialog.h"

class Controller;
class QEventLoop;
class QTimer;

// The dialog in which one key is entered: a subscriber key of an object with
// its key-holder number and places, or (in staff mode) a key of the
// rapid-response group or of the technicians. The key is typed, touched on
// the key-entry device, or read from the USB reader on the thread pool.
// Each setup runs the dialog modally until the entry passes its checks or is
// cancelled, and then emits its signal; the receiver reads the fields.
//
// Threads: GUI thread, except readKey(), which runs on the global pool and
// touches only `reading` (read) and `usbKey` (write). A read belongs to the
// run of the dialog that started it: closing the dialog stops it, and a
// key it yields later is not taken.
class UserDialog : public QDialog, public Ui::UserDialog
{
    Q_OBJECT

public:
    enum StaffMode { Subscribers = 0, GroupStaff = 1, Technicians = 2 };

    explicit UserDialog(Controller *controller, QWidget *parent = nullptr);
    ~UserDialog() override;

    // Mode 1 or 2 hides the places and names the number a staff number.
    void setStaffMode(int mode);
    // The object the subscriber keys belong to.
    void setCard(qint32 card) { m_card = card; }
    // Tests read keys through a simulated adapter; only while no read runs.
    void setTokenLink(const TokenLinkFunctions &functions) { m_tokenLink = functions; }

    void setupAddUser();
    void setupAddGroupKey();
    void setupAddStaffKey();
    void setupEditUser();
    // What an edit starts from: the row's number, its key (0 too, so that a
    // key of an earlier run is never saved) and its places.
    void setEditValues(quint32 number, quint64 key, const QByteArray &map);

    // Shows the key text; does not store the key.
    void setKeyCode(quint64 key);

    // 1 key read, -1 stopped or no consistent key, -2 no adapter, -3 the
    // adapter did not open. Thread pool.
    int readKey();
    // From the start of a read until readFinished() has taken its result.
    bool isReading() const { return m_readActive; }

    bool editing = false;
    QByteArray placeMap;
    quint64 keyCode = 0;
    quint32 uid = 0;
    quint8 groupId = 0;
    Controller *controller;
    std::atomic<bool> reading{false};
    QFutureWatcher<int> readWatcher;
    quint64 usbKey = 0;
    QByteArray uooKey;

public slots:
    void enterKeyText();
    void enterKeyDevice();
    void readFinished();
    void waitUooKey();
    void uooKeyReceived(QByteArray key);
    void setAllUooChecked();
    void clearAllUooChecked();
    void updateUserModeChanges();
    void done(int result) override;

signals:
    void acceptedValues();
    void acceptedGroupValues();
    void acceptedStuffValues();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setupAddStaff(int group);
    void beginRun();
    bool allowed() const;
    void stopRead();
    void setPlacesChecked(bool checked);
    QByteArray checkedMap(char notValid) const;
    void warn(const QString &text);
    void setReadControlsEnabled(bool enabled);

    TokenLinkFunctions m_tokenLink;
    qint32 m_card = -1;
    int m_staffMode = Subscribers;
    // Counts the runs of the dialog; a read remembers the run it began in.
    int m_run = 0;
    int m_readRun = -1;
    bool m_readActive = false;
    bool m_stopping = false;
    QTimer *m_stopRepeater;
    QEventLoop *m_uooWait = nullptr;
};

#endif // USERDIALOG_H
