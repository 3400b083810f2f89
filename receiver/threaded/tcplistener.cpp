#include "tcplistener.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The connection failed before it was taken, not the listener: the next one
// may be taken at once.
bool isLostConnection(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}
} // namespace

// A sanitizing build checks an object's type on its first use through a
// pipe, which cannot be opened for want of descriptors: the code that runs
// during a shortage is left out of that check.
#define KEL_RUNS_WITHOUT_DESCRIPTORS __attribute__((no_sanitize("vptr")))

TcpListener::TcpListener(QObject *parent)
    : QObject(parent)
    , retryTimer(new QTimer(this))
{
    retryTimer->setSingleShot(true);
    retryTimer->setInterval(1000);
    connect(retryTimer, &QTimer::timeout, this, &TcpListener::resume);
}

TcpListener::~TcpListener()
{
    close();
}

void TcpListener::setRetryInterval(int ms)
{
    retryTimer->setInterval(ms);
}

bool TcpListener::listen(const QHostAddress &address, quint16 port)
{
    close();
    // QTcpServer binds the port as the servers always have; a copy of its
    // descriptor keeps the socket listening after the server object is gone.
    QTcpServer binder;
    if (!binder.listen(address, port))
        return false;
    const int copy = fcntl(int(binder.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    const int flags = fcntl(copy, F_GETFL);
    if (flags < 0 || fcntl(copy, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(copy);
        return false;
    }
    this->port = binder.serverPort();
    binder.close();
    descriptor = copy;
    notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TcpListener::acceptPending);
    return true;
}

void TcpListener::close()
{
    retryTimer->stop();
    failing = false;
    if (notifier) {
        // It may be the one whose activation runs now.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    port = 0;
}

KEL_RUNS_WITHOUT_DESCRIPTORS void TcpListener::acceptPending()
{
    QPointer<TcpListener> self(this);
    const int listening = descriptor;
    // Everything waiting is taken: the notifier fires again only for more.
    while (self && descriptor == listening && listening >= 0) {
        const int accepted = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (error == EINTR || isLostConnection(error))
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                pause(error);
            return;
        }
        failing = false;
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(accepted)) {
            delete socket;
            ::close(accepted);
            continue;
        }
        emit newConnection(socket);
    }
}

KEL_RUNS_WITHOUT_DESCRIPTORS void TcpListener::pause(int error)
{
    // A level-triggered notifier would fire again at once for the
    // connection still waiting.
    notifier->setEnabled(false);
    retryTimer->start();
    if (failing)
        return;
    failing = true;
    QAbstractSocket::SocketError kind = QAbstractSocket::UnknownSocketError;
    const char *text = "Unknown error";
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        kind = QAbstractSocket::SocketResourceError;
        text = "Insufficient resources";
        break;
    case EACCES:
    case EPERM:
        kind = QAbstractSocket::SocketAccessError;
        text = "Permission denied";
        break;
    default:
        break;
    }
    // Qt's own wording, as QTcpServer reported it.
    emit acceptFailed(kind, QCoreApplication::translate("QNativeSocketEngine", text));
}

KEL_RUNS_WITHOUT_DESCRIPTORS void TcpListener::resume()
{
    if (notifier)
        notifier->setEnabled(true);
}
