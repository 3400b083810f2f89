#ifndef STATIONLINERECORDER_H
#define STATIONLINERECORDER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

// The monitoring station's side of the line exchange, independent of the
// transport: splits incoming bytes into lines (a line ends with CR for
// ContactID or DC4 for Surgard and the link test), records them with their
// arrival time and chooses each line's answer.
class StationLineRecorder
{
public:
    enum Answer { Ack, Nak, Silence, Garbage };

    StationLineRecorder();

    // Feeds received bytes; returns the bytes to answer with (may be empty).
    QByteArray feed(const QByteArray &bytes);

    void setAnswer(Answer answer) { m_answer = answer; }
    // One-shot answers, used before the standing answer.
    void queueAnswers(const QList<Answer> &answers) { m_queued += answers; }
    void setGarbage(const QByteArray &bytes) { m_garbage = bytes; }

    QList<QByteArray> lines() const { return m_lines; }
    // Milliseconds since the recorder was made, one per line.
    QList<qint64> lineTimes() const { return m_times; }
    int lineCount() const { return m_lines.size(); }
    void clear() { m_lines.clear(); m_times.clear(); m_buffer.clear(); }

private:
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
    QList<qint64> m_times;
    QList<Answer> m_queued;
    Answer m_answer = Ack;
    QByteArray m_garbage = QByteArray("\x41\x42", 2);
    QElapsedTimer m_clock;
};

#endif // STATIONLINERECORDER_H
