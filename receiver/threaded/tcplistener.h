#ifndef TCPLISTENER_H
#define TCPLISTENER_H

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTcpSocket;
class QTimer;

// Owns one listening TCP socket and hands out each connection accepted on it.
//
// QTcpServer keeps the first accept() error it ever met: after a descriptor
// shortage it pauses after every later round of connections, and once it has
// accepted anything a later shortage goes unreported while its notifier
// keeps firing. Here every accept() is judged on its own: when the system
// refuses one (no descriptors, no memory) accepting pauses, acceptFailed is
// emitted once for the whole shortage, and accepting resumes every
// retryIntervalMs; connections waiting in the backlog stay there meanwhile.
// Lives and is used in one thread.
class TcpListener : public QObject
{
    Q_OBJECT

public:
    explicit TcpListener(QObject *parent = nullptr);
    ~TcpListener() override;

    // Binds as QTcpServer::listen() does (address reuse; QHostAddress::Any
    // takes both IP versions). Closes a previous listening socket first.
    bool listen(const QHostAddress &address, quint16 port);
    void close();
    bool isListening() const { return descriptor >= 0; }
    quint16 serverPort() const { return port; }
    void setRetryInterval(int ms);

signals:
    // A connected socket, child of this listener; whoever takes it may
    // reparent it. Handlers may close or delete the listener.
    void newConnection(QTcpSocket *socket);
    // The first refused accept() since the last accepted connection.
    void acceptFailed(QAbstractSocket::SocketError error, const QString &errorText);

private:
    void acceptPending();
    void pause(int error);
    void resume();

    int descriptor = -1;
    quint16 port = 0;
    QSocketNotifier *notifier = nullptr;
    QTimer *retryTimer;
    bool failing = false;
};

#endif // TCPLISTENER_H
