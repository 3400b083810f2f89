#include "guardtestbed.h"

GuardTestBed::GuardTestBed()
    : controller(new Controller)
{
    controller->resourceDb = db.database();
}

GuardTestBed::~GuardTestBed()
{
    controller.reset();
}

void GuardTestBed::load()
{
    guard = new GuardController(controller.get());
    controller->guard = guard;
    controller->guardCaches = guard;
    guard->setJournalWriter(&writer);
    guard->setStateWriter(&writer);
    guard->initGuardControlLayer();
    guard->initObjectsMap();
}

UOO *GuardTestBed::device(quint32 code) const
{
    return guard ? guard->uoo(code) : nullptr;
}

QList<KelLogMessage> GuardTestBed::journal()
{
    if (guard)
        guard->flushDelayedLogMsg();
    return writer.allRecords();
}

QList<int> GuardTestBed::journalCodes()
{
    if (guard)
        guard->flushDelayedLogMsg();
    return writer.recordCodes();
}
