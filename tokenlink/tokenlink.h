#ifndef TOKENLINK_H
#define TOKENLINK_H

// The key-reader library's exported C interface: reads the 1-Wire identity
// of iButton keys on a DS2490 USB adapter, stops a waiting read, and sets
// up a SHA-1 key (DS1961S/DS2432).
//
// Result codes: 0 success, 2 a key set-up step failed, 3 stopped by
// StopAll1WireOperations, 4 bad argument, 5 more than one key on the reader.
// One adapter is open at a time. StopAll1WireOperations may be called from
// any thread; every read or set-up that starts arms the run flag again.

#if defined(TOKENLINK_BUILDING)
#  define TOKENLINK_EXPORT __attribute__((visibility("default")))
#else
#  define TOKENLINK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receiver of the non-blocking read's report. The host installs it; when a
// read queued by Read1WireNonBlocking ends, a library thread calls it with
// the window handle and message given to that call, wParam 0 and lParam =
// the read's result (0, 3 or 5). With no receiver installed the report is
// dropped.
typedef void (*TokenLinkReceiver)(void *window, unsigned int message, long wParam, long lParam);
TOKENLINK_EXPORT void TokenLinkSetReceiver(TokenLinkReceiver receiver);

// Number of DS2490 adapters present (0..49; 0 also on failure).
TOKENLINK_EXPORT int Enum1WirePorts(void);
// Opens and initialises adapter n: the port index n, or -1 when n > 10,
// the open fails, or an adapter is already open.
TOKENLINK_EXPORT int Open1WirePort(unsigned int n);
// 0 after the adapter was released; 4 for a port index outside 0..10.
TOKENLINK_EXPORT int Close1WirePort(int port);
// Waits until a key lies on the reader: 0 with its 8-byte identity (family,
// serial least significant byte first, CRC-8) in rom; 3, 4 or 5.
TOKENLINK_EXPORT int Read1WireBlocking(int port, unsigned char *rom);
// Queues a read on a library thread: 0, or 4 for a bad port, a null window
// or serial buffer, or a message below 0x8000. On success the 6 serial
// bytes go to serial (which must stay valid until the report) before the
// receiver is called.
TOKENLINK_EXPORT int Read1WireNonBlocking(int port, void *window, unsigned int message, unsigned char *serial);
// Clears the run flag: a waiting read or set-up ends with 3. Returns 0.
TOKENLINK_EXPORT int StopAll1WireOperations(void);
// Sets up the one SHA-1 key on the reader and fills the 40-byte record:
// identity (8), secret (8), page (1), challenge (3), the key's MAC (20).
// 0, 2, 3, 4 or 5.
TOKENLINK_EXPORT int Setup1WireSHAKeyBlocking(int port, unsigned char *record);

#ifdef __cplusplus
}
#endif

#endif // TOKENLINK_H
