#include "tokenlink.h"

#include <memory>

#include "keyreader.h"
#include "libusbtransport.h"

namespace {

// Process-wide, created on first use; nothing happens at load time. It is
// never destroyed: a host thread may still wait in a read while the process
// exits, and the system releases the adapter then.
KeyReader &reader()
{
    static KeyReader *const instance = new KeyReader(std::make_unique<LibusbTransport>());
    return *instance;
}

} // namespace

extern "C" {

void TokenLinkSetReceiver(TokenLinkReceiver receiver)
{
    reader().setReceiver(receiver);
}

int Enum1WirePorts(void)
{
    return reader().enumerate();
}

int Open1WirePort(unsigned int n)
{
    return reader().open(n);
}

int Close1WirePort(int port)
{
    return reader().close(port);
}

int Read1WireBlocking(int port, unsigned char *rom)
{
    return reader().readBlocking(port, rom);
}

int Read1WireNonBlocking(int port, void *window, unsigned int message, unsigned char *serial)
{
    return reader().readNonBlocking(port, window, message, serial);
}

int StopAll1WireOperations(void)
{
    return reader().stop();
}

int Setup1WireSHAKeyBlocking(int port, unsigned char *record)
{
    return reader().setupShaKey(port, record);
}

} // extern "C"
