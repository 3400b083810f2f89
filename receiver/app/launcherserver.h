#ifndef LAUNCHERSERVER_H
#define LAUNCHERSERVER_H

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// The running instance's end of the launcher link: a local socket of the
// user, named after the shared-memory key. A launcher connects, writes one
// message number (4 bytes, little-endian) and goes. GUI thread.
class LauncherServer : public QObject
{
    Q_OBJECT

public:
    enum Message { ShowConfig = 0x8001, ShowJournal = 0x8002, ShowResources = 0x8003 };

    explicit LauncherServer(QObject *parent = nullptr);

    // Removes a socket file that a killed instance left behind; call only
    // after the single-instance claim succeeded.
    bool listen(const QString &name);
    QString errorString() const;

    // The configurator's slot for a message, as the window handles it:
    // 0x8001 showConfig, 0x8002 showJournal, 0x8003 showResources; null for
    // any other number.
    static const char *slotFor(quint32 message);

signals:
    // Every number from 0x8001 upwards; lower ones are ignored.
    void messageReceived(quint32 message);

private:
    void onNewConnection();
    void readMessage(QLocalSocket *socket);

    QLocalServer *m_server;
};

#endif // LAUNCHERSERVER_H
