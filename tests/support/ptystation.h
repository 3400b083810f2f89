#ifndef PTYSTATION_H
#define PTYSTATION_H

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include "stationlinerecorder.h"

class QSocketNotifier;

// A monitoring station wired to a serial port, made of a pseudo-terminal
// pair: the link under test opens the slave side (through a stable symlink,
// portPath()), the station reads and answers on the master side.
class PtyStation : public QObject
{
    Q_OBJECT

public:
    explicit PtyStation(QObject *parent = nullptr);
    ~PtyStation() override;

    // Makes the pair and the symlink; false when the system has no ptys.
    bool open();
    // The name to use as ComPort.
    QString portPath() const;
    // The device disappears (as a pulled USB adapter): the master side closes.
    void hangUp();
    // A new pair behind the same portPath(), as a re-plugged adapter.
    bool replug();

    void setAnswer(StationLineRecorder::Answer answer) { recorder.setAnswer(answer); }
    void queueAnswers(const QList<StationLineRecorder::Answer> &answers) { recorder.queueAnswers(answers); }
    void send(const QByteArray &bytes);

    QList<QByteArray> lines() const { return recorder.lines(); }
    int lineCount() const { return recorder.lineCount(); }
    bool waitForLines(int count, int timeoutMs = 3000);

private:
    bool makePair();
    void closeMaster();
    void onReadable();

    QTemporaryDir dir;
    int masterFd = -1;
    QSocketNotifier *notifier = nullptr;
    StationLineRecorder recorder;
};

#endif // PTYSTATION_H
