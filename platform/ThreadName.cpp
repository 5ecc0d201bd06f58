/*
 * Names the calling thread from a zero-filled 16-byte copy, so a cut name stays terminated.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace platform {

bool NameThisThread(const char* name) noexcept
{
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    return pthread_setname_np(pthread_self(), kept) == 0;
}

} // namespace platform
