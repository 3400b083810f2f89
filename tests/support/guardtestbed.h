#ifndef GUARDTESTBED_H
#define GUARDTESTBED_H

#include <memory>

#include "core/controller.h"
#include "guard/guardcontroller.h"
#include "guard/uoo.h"
#include "manualclock.h"
#include "recordingwriter.h"
#include "resourcefixture.h"
#include "scriptedrandom.h"

// A guard controller on a bare Controller with a temporary resource database,
// a manual clock, scripted randomness and recording writers. Fill the
// database through `db`, then call load().
class GuardTestBed
{
public:
    GuardTestBed();
    ~GuardTestBed();

    // Builds the guard controller and loads devices, keys and objects.
    void load();

    // The device of a code; fails the test when there is none.
    UOO *device(quint32 code) const;

    // Journal records handed over so far (flushes the delayed list first).
    QList<KelLogMessage> journal();
    QList<int> journalCodes();

    ManualClock clock;
    ScriptedRandom random;
    ResourceFixture db;
    std::unique_ptr<Controller> controller;
    RecordingWriter writer;
    GuardController *guard = nullptr;   // owned by the controller
};

#endif // GUARDTESTBED_H
