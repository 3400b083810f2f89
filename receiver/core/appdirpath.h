#ifndef APPDIRPATH_H
#define APPDIRPATH_H

#include <QString>

// The directory of the program file. "." until start-up sets it, which
// happens once before any other thread exists; read-only afterwards, from
// any thread. The log, the databases and the archives live here.
extern QString appDirPath;

#endif // APPDIRPATH_H
