#pragma once
// One thread-local slot per object, backed by a pthread key.  A destructor given at construction runs on
// each thread that ends while its slot holds a value, so per-thread records are freed with their thread.

#include <pthread.h>

namespace platform {

class ThreadLocalSlot {
public:
    using Destructor = void (*)(void* value);

    explicit ThreadLocalSlot(Destructor on_thread_exit = nullptr) noexcept;
    ~ThreadLocalSlot();
    ThreadLocalSlot(const ThreadLocalSlot&) = delete;
    ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

    // False when the system had no key left; Get then answers null and Set fails.
    bool Valid() const noexcept { return valid_; }
    void* Get() const noexcept;
    bool Set(void* value) noexcept;

private:
    pthread_key_t key_{};
    bool valid_ = false;
};

} // namespace platform
