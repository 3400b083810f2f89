#ifndef TOKENLINK_H
#define TOKENLINK_H

// The key-reader library's exported C interface. Every function returns int;
// see the result codes beside each declaration.

#if defined(TOKENLINK_BUILDING)
#  define TOKENLINK_EXPORT __attribute__((visibility("default")))
#else
#  define TOKENLINK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receiver of the non-blocking read's report: the host installs it once;
// the read calls it from a pool thread with the handle and message number it
// was given and the read's result as lParam.
typedef void (*TokenLinkReceiver)(void *handle, unsigned int message, long wParam, long lParam);
TOKENLINK_EXPORT void TokenLinkSetReceiver(TokenLinkReceiver receiver);

TOKENLINK_EXPORT int Enum1WirePorts(void);
TOKENLINK_EXPORT int Open1WirePort(unsigned int n);
TOKENLINK_EXPORT int Close1WirePort(int port);
TOKENLINK_EXPORT int Read1WireBlocking(int port, unsigned char *rom);
TOKENLINK_EXPORT int Read1WireNonBlocking(int port, void *window, unsigned int message, unsigned char *serial);
TOKENLINK_EXPORT int StopAll1WireOperations(void);
TOKENLINK_EXPORT int Setup1WireSHAKeyBlocking(int port, unsigned char *record);

#ifdef __cplusplus
}
#endif

#endif // TOKENLINK_H
