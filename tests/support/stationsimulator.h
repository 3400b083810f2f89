#ifndef STATIONSIMULATOR_H
#define STATIONSIMULATOR_H

#include <QList>
#include <QObject>

#include "stationlinerecorder.h"

class QTcpServer;
class QTcpSocket;

// A central monitoring station on 127.0.0.1: accepts TCP connections,
// records every ContactID/Surgard line and answers each with ACK, NAK,
// garbage or nothing, as told.
class StationSimulator : public QObject
{
    Q_OBJECT

public:
    explicit StationSimulator(QObject *parent = nullptr);
    ~StationSimulator() override;

    // Listens on 127.0.0.1 (port 0: any free port).
    bool listen(quint16 port = 0);
    quint16 port() const;
    // Stops accepting; open connections stay.
    void stopListening();
    // Closes every open connection from the station's side.
    void closeConnections();

    void setAnswer(StationLineRecorder::Answer answer) { recorder.setAnswer(answer); }
    void queueAnswers(const QList<StationLineRecorder::Answer> &answers) { recorder.queueAnswers(answers); }
    void setGarbage(const QByteArray &bytes) { recorder.setGarbage(bytes); }
    // Sends raw bytes on every open connection.
    void send(const QByteArray &bytes);
    // Writes what send() left buffered without running the event loop, so
    // that nothing queued for this thread's other objects is delivered.
    bool waitForBytesWritten(int timeoutMs);

    QList<QByteArray> lines() const { return recorder.lines(); }
    QList<qint64> lineTimes() const { return recorder.lineTimes(); }
    int lineCount() const { return recorder.lineCount(); }
    void clearLines() { recorder.clear(); }

    int openConnections() const { return sockets.size(); }
    int acceptedConnections() const { return accepted; }

    // Spin the event loop until the condition holds or the time is up.
    bool waitForLines(int count, int timeoutMs = 3000);
    bool waitForConnections(int acceptedCount, int timeoutMs = 3000);

signals:
    void lineReceived(QByteArray line);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer *server;
    QList<QTcpSocket *> sockets;
    StationLineRecorder recorder;
    int accepted = 0;
};

#endif // STATIONSIMULATOR_H
