#include "tokenlink.h"

// Placeholder bodies until the adapter layer exists: no adapter is ever found.

extern "C" {

void TokenLinkSetReceiver(TokenLinkReceiver) {}
int Enum1WirePorts(void) { return 0; }
int Open1WirePort(unsigned int) { return -1; }
int Close1WirePort(int port) { return port < 0 ? 4 : 0; }
int Read1WireBlocking(int, unsigned char *) { return 4; }
int Read1WireNonBlocking(int, void *, unsigned int, unsigned char *) { return 4; }
int StopAll1WireOperations(void) { return 0; }
int Setup1WireSHAKeyBlocking(int, unsigned char *) { return 4; }

}
