#ifndef PCNBASESERVER_H
#define PCNBASESERVER_H

#include <QObject>

class Controller;

// Base of the receiving servers (device UDP server, panel server, HTTP
// stub): the start/stop/restart protocol around three virtual operations.
// GUI thread.
class PcnBaseServer : public QObject
{
    Q_OBJECT

public:
    explicit PcnBaseServer(Controller *controller);
    ~PcnBaseServer() override;

    bool isRunning() const { return running; }

public slots:
    void start();
    void stop();
    void restart();

protected:
    virtual bool startImpl();
    virtual void stopImpl();
    virtual void restartImpl();

    QString serverName() const;

    Controller *controller;
    bool running = false;
};

#endif // PCNBASESERVER_H
