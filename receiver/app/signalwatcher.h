#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QList>
#include <QObject>

class QSocketNotifier;

// Turns the session's termination signals (SIGTERM, SIGINT, SIGHUP) into a
// Qt signal in the event loop: the handler only writes the signal number
// into a pipe, which a socket notifier reads in the GUI thread. One watcher
// per process.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(const QList<int> &signalNumbers, QObject *parent = nullptr);
    ~SignalWatcher() override;

    bool isValid() const { return m_notifier != nullptr; }
    static QString signalName(int signalNumber);

signals:
    void signalReceived(int signalNumber);

private:
    void readPipe();

    QList<int> m_signals;
    QSocketNotifier *m_notifier = nullptr;
};

#endif // SIGNALWATCHER_H
