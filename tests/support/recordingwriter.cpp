/*
 * Flattens the per-call journal lists into one list, keeping arrival order.
 */
#include "recordingwriter.h"

QList<KelLogMessage> RecordingWriter::allRecords() const
{
    QList<KelLogMessage> all;
    for (const QList<KelLogMessage> &call : logCalls)
        all += call;
    return all;
}
