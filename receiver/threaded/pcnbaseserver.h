#ifndef PCNBASESERVER_H
#define PCNBASESERVER_H

#include <QObject>

class Controller;

// Base of the receiving servers (the UDP device server, the panel server and
// the HTTP stub). Lives in the GUI thread; start, stop and restart are
// called there only.
class PcnBaseServer : public QObject
{
    Q_OBJECT

public:
    // The Controller becomes the parent.
    explicit PcnBaseServer(Controller *controller);

    bool isRunning() const { return running; }

public slots:
    void start();
    void stop();
    void restart();

protected:
    // True when the server was opened or its opening was set going.
    virtual bool startImpl();
    virtual void stopImpl();
    virtual void restartImpl();

    Controller *controller = nullptr;
    bool running = false;
};

#endif // PCNBASESERVER_H
