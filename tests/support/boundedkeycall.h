#ifndef BOUNDEDKEYCALL_H
#define BOUNDEDKEYCALL_H

#include <chrono>
#include <future>

#include "keyreader.h"

// Runs a waiting key-reader call on its own thread so that a test never
// waits without limit: when the call has not ended within `limit`, the
// reader is stopped and the result is -1.
template<typename Call>
int callWithin(KeyReader &reader, std::chrono::milliseconds limit, Call call)
{
    std::future<int> result = std::async(std::launch::async, call);
    if (result.wait_for(limit) == std::future_status::ready)
        return result.get();
    reader.stop();
    result.wait_for(std::chrono::seconds(5));
    return -1;
}

#endif // BOUNDEDKEYCALL_H
