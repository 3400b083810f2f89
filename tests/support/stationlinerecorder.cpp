/*
 * feed() buffers bytes and ends a line at each CR or DC4, keeping the terminator in the line. It
 * stamps each line's time and picks its answer, taking queued answers before the standing one.
 */
#include "stationlinerecorder.h"

StationLineRecorder::StationLineRecorder()
{
    m_clock.start();
}

QByteArray StationLineRecorder::feed(const QByteArray &bytes)
{
    QByteArray reply;
    for (char c : bytes) {
        m_buffer += c;
        if (c != 0x0d && c != 0x14)
            continue;
        m_lines.append(m_buffer);
        m_times.append(m_clock.elapsed());
        m_buffer.clear();
        const Answer answer = m_queued.isEmpty() ? m_answer : m_queued.takeFirst();
        switch (answer) {
        case Ack: reply += char(0x06); break;
        case Nak: reply += char(0x15); break;
        case Garbage: reply += m_garbage; break;
        case Silence: break;
        }
    }
    return reply;
}
