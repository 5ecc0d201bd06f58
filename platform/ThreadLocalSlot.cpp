#include "platform/ThreadLocalSlot.h"

namespace platform {

ThreadLocalSlot::ThreadLocalSlot(Destructor on_thread_exit) noexcept
    : valid_(pthread_key_create(&key_, on_thread_exit) == 0)
{
}

ThreadLocalSlot::~ThreadLocalSlot()
{
    // Deleting the key does not run the destructors of values still stored: their owner frees them.
    if (valid_)
        pthread_key_delete(key_);
}

void* ThreadLocalSlot::Get() const noexcept
{
    return valid_ ? pthread_getspecific(key_) : nullptr;
}

bool ThreadLocalSlot::Set(void* value) noexcept
{
    return valid_ && pthread_setspecific(key_, value) == 0;
}

} // namespace platform
