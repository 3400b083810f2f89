#ifndef GUARDTESTBED_H
#define GUARDTESTBED_H

#include <memory>

#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "journaldatabase.h"
#include "manualclock.h"
#include "recordingwriter.h"
#include "resourcefixture.h"
#include "scriptedrandom.h"

// A guard controller on a bare Controller with a temporary resource database,
// a manual clock, scripted randomness and recording writers. Fill the
// database through `db`, then call load(). useJournalDatabase() before load()
// sends the journal records to the real journal writer on a temporary
// database instead.
class GuardTestBed
{
public:
    GuardTestBed();
    ~GuardTestBed();

    // Builds the guard controller and loads devices, keys and objects.
    void load();

    // Journal records go to a real journal writer on its own thread; false
    // when its database could not be made. Call before load().
    bool useJournalDatabase();

    // The device of a code; fails the test when there is none.
    UOO *device(quint32 code) const;

    // Journal records handed over so far (flushes the delayed list first);
    // with the journal database, the rows stored in it.
    QList<KelLogMessage> journal();
    QList<int> journalCodes();

    ManualClock clock;
    ScriptedRandom random;
    ResourceFixture db;
    std::unique_ptr<Controller> controller;
    RecordingWriter writer;
    std::unique_ptr<JournalDatabase> journalDb;
    GuardController *guard = nullptr;   // owned by the controller
};

#endif // GUARDTESTBED_H
