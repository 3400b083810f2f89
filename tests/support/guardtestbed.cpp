/*
 * Wires a GuardController into a test Controller. The destructor detaches the guard from the
 * journal database before that database is destroyed, and destroys the database before the
 * controller it points at.
 */
#include "guardtestbed.h"

#include <QTest>

GuardTestBed::GuardTestBed()
    : controller(new Controller)
{
    // The controller reads its resources from the fixture's database connection.
    controller->resourceDb = db.database();
}

GuardTestBed::~GuardTestBed()
{
    // The journal writer reads the controller until its thread ends; what
    // the guard still holds goes to it before.
    if (journalDb && guard) {
        guard->flushDelayedLogMsg();
        guard->setJournalWriter(nullptr);
    }
    // Reset before the controller, which the journal database uses until it ends.
    journalDb.reset();
    controller.reset();
}

bool GuardTestBed::useJournalDatabase()
{
    journalDb.reset(new JournalDatabase(controller.get()));
    return journalDb->isValid();
}

void GuardTestBed::load()
{
    guard = new GuardController(controller.get());
    controller->guard = guard;
    controller->guardCaches = guard;
    guard->setJournalWriter(journalDb ? journalDb->writer() : &writer);
    // State confirmations always go to the recording writer, even with the journal database.
    guard->setStateWriter(&writer);
    guard->initGuardControlLayer();
    guard->initObjectsMap();
}

UOO *GuardTestBed::device(quint32 code) const
{
    // Null before load().
    return guard ? guard->uoo(code) : nullptr;
}

QList<KelLogMessage> GuardTestBed::journal()
{
    if (guard)
        guard->flushDelayedLogMsg();
    if (journalDb) {
        if (!journalDb->sync())
            QTest::qFail("journal writer did not answer in time", __FILE__, __LINE__);
        return journalDb->rows();
    }
    return writer.allRecords();
}

QList<int> GuardTestBed::journalCodes()
{
    QList<int> codes;
    for (const KelLogMessage &record : journal())
        codes.append(record.message);
    return codes;
}
