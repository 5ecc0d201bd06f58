/* The one way a test waits for what another thread or process brings about, in plain C so that the C
 * test programs wait as the C++ ones do (WaitUntil.h wraps it for C++).  Where the event can be slept on
 * (a line another process writes), the wait sleeps on it.  Where it can only be looked at (a count in
 * /proc, a counter, a file's text), the wait looks until it holds: soon at first, then less often, so a
 * long wait costs the machine little.  Either way it ends as soon as the event has come and fails only
 * at a generous deadline, so no pass or failure depends on the machine's speed.
 *
 * A C file that includes this defines _POSIX_C_SOURCE (or _GNU_SOURCE) before its first include, for the
 * POSIX clock, pause and poll these use. */
#ifndef ORT_TESTS_SUPPORT_POLL_WAIT_H
#define ORT_TESTS_SUPPORT_POLL_WAIT_H

#include <poll.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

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

/* A line written by another process (a program's "ready" line): 1 once a whole line has come from `fd`
 * within `deadline_ms`, in `line` without its end and cut to `capacity` (at least 1); 0 when the deadline
 * passed or the writer closed its end first.  It sleeps in poll until bytes come. */
static inline int ort_test_read_line(int fd, char* line, size_t capacity, long deadline_ms)
{
    const long long end = ort_test_now_ns() + (long long)deadline_ms * 1000000LL;
    size_t n = 0;
    for (;;) {
        const long long left_ms = (end - ort_test_now_ns()) / 1000000LL;
        struct pollfd ready = {fd, POLLIN, 0};
        char c;
        if (left_ms <= 0 || poll(&ready, 1, (int)left_ms) != 1 || read(fd, &c, 1) != 1)
            break;
        if (c == '\n') {
            line[n] = '\0';
            return 1;
        }
        if (n + 1 < capacity)
            line[n++] = c;
    }
    line[n] = '\0';
    return 0;
}

#endif
