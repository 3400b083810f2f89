#include "recordingwriter.h"

QList<KelLogMessage> RecordingWriter::allRecords() const
{
    QList<KelLogMessage> all;
    for (const QList<KelLogMessage> &call : logCalls)
        all += call;
    return all;
}

QList<int> RecordingWriter::recordCodes() const
{
    QList<int> codes;
    for (const KelLogMessage &record : allRecords())
        codes.append(record.message);
    return codes;
}
