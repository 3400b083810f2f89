/*
 * Binds each of the five std::function members to the key-reader library function that plays its
 * role.
 */
#include "tokenlinkfunctions.h"

#include "tokenlink.h"

TokenLinkFunctions TokenLinkFunctions::library()
{
    TokenLinkFunctions functions;
    functions.enumPorts = Enum1WirePorts;
    functions.openPort = Open1WirePort;
    functions.readBlocking = Read1WireBlocking;
    functions.closePort = Close1WirePort;
    functions.stopAll = StopAll1WireOperations;
    return functions;
}
