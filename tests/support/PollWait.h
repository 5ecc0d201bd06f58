/* The one way a test waits for what another thread or process brings about, in plain C so that the C
 * test programs wait as the C++ ones do (WaitUntil.h wraps it for C++).  A wait looks at the event until it
 * holds or a generous deadline passes: soon at first, then less often, so a long wait costs the machine
 * little.  Nothing here bounds how fast a pass must be.
 *
 * A C file that includes this defines _POSIX_C_SOURCE (or _GNU_SOURCE) before its first include: the wait
 * needs clock_gettime and nanosleep. */
#ifndef ORT_TESTS_SUPPORT_POLL_WAIT_H
#define ORT_TESTS_SUPPORT_POLL_WAIT_H

#include <time.h>

/* How many times longer everything takes under the sanitizers. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORT_TEST_SLOWDOWN 4
#else
#define ORT_TEST_SLOWDOWN 1
#endif

/* The default deadline in milliseconds: far beyond any event a passing test waits for. */
#define ORT_TEST_DEADLINE_MS (30000L * ORT_TEST_SLOWDOWN)

static inline long long ort_test_now_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* 1 once `holds(arg)` returns nonzero; 0 when `deadline_ms` passed first. */
static inline int ort_test_wait(int (*holds)(void*), void* arg, long deadline_ms)
{
    const long long end = ort_test_now_ns() + (long long)deadline_ms * 1000000LL;
    long step_ns = 50000;
    while (!holds(arg)) {
        if (ort_test_now_ns() >= end)
            return 0;
        struct timespec pause = {0, step_ns};
        nanosleep(&pause, NULL);
        if (step_ns < 5000000)
            step_ns *= 2;
    }
    return 1;
}

#endif
