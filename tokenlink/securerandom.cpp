/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "securerandom.h"

#include <cerrno>
#include <sys/random.h>

namespace SecureRandom {

bool fill(uint8_t *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t got = getrandom(data + done, length - done, 0);
        if (got < 0) {
            // An interrupted call is retried; any other error fails.
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

} // namespace SecureRandom
