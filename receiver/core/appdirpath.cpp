/*
 * Starts as "." so paths resolve against the working directory.
 */
#include "appdirpath.h"

QString appDirPath = QStringLiteral(".");
