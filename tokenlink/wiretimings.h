#ifndef WIRETIMINGS_H
#define WIRETIMINGS_H

// Pauses and limits of the adapter and 1-Wire layers, in milliseconds. The
// defaults are the ones the adapter and the keys need; tests shorten the
// long limits so that faults are exercised quickly.
struct WireTimings
{
    int resetSettle = 5;        // after a reset at normal speed
    int senseFailPause = 300;   // before recovering from a failed reset sense
    int blockLimit = 200;       // status polling per block chunk
    int searchPoll = 25;        // status polling interval of a search
    int searchLimit = 2000;     // status polling limit of a search
    int stopPullupLimit = 300;
    int idlePause = 50;         // between search passes while no key lies on the reader
    int secretLoadWait = 20;    // Load First Secret programming time
    int macComputeWait = 2;     // the key computes its MAC
    int copyWait = 12;          // Copy Scratchpad programming time
};

#endif // WIRETIMINGS_H
