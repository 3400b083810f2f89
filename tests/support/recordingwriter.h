#ifndef RECORDINGWRITER_H
#define RECORDINGWRITER_H

#include <QList>
#include <QObject>

#include "core/keltypes.h"

// Stands in for the journal writer and the device-state writer: records
// every list and state handed to it by name.
class RecordingWriter : public QObject
{
    Q_OBJECT

public:
    explicit RecordingWriter(QObject *parent = nullptr) : QObject(parent) {}

    QList<QList<KelLogMessage>> logCalls;
    QList<KelUooState> states;

    // All journal records received, in order.
    QList<KelLogMessage> allRecords() const;

public slots:
    void putLogMessageList(QList<KelLogMessage> records) { logCalls.append(records); }
    void saveUooState(KelUooState state) { states.append(state); }
};

#endif // RECORDINGWRITER_H
