/* Portable wait events for consumers of the producer library: a manual-reset or auto-reset event that
   threads set, reset and wait on, with a time-out in milliseconds.  The library exports these functions
   for its users and never calls them itself.  Usable from C and C++. */
#ifndef VEZER_IZOV_API_PORTABLE_EVENTS_H
#define VEZER_IZOV_API_PORTABLE_EVENTS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PORTABLE_EVENTS_API __attribute__((visibility("default")))

/* Opaque event; only the functions below touch it. */
typedef struct PortableEvent PortableEvent;

/* Wait for ever. */
#define PORTABLE_EVENT_WAIT_INFINITE UINT64_MAX

/* A new event, set or not; a manual-reset event stays set until ResetEvent, an auto-reset event is
   reset by the one wait that takes it.  Null when it cannot be made. */
PORTABLE_EVENTS_API PortableEvent* CreateEvent(bool manualReset, bool initialState);
/* Frees the event; no thread may be waiting on it or use it afterwards.  0, or EINVAL for null. */
PORTABLE_EVENTS_API int DestroyEvent(PortableEvent* event);
/* Waits until the event is set: 0 when it is (an auto-reset event is then reset), ETIMEDOUT when the
   time ran out first, EINVAL for null.  0 milliseconds only tests the event. */
PORTABLE_EVENTS_API int WaitForEvent(PortableEvent* event, uint64_t milliseconds);
/* Sets the event: a manual-reset event releases every waiter, an auto-reset event exactly one (or the
   next wait, when none waits).  0, or EINVAL for null. */
PORTABLE_EVENTS_API int SetEvent(PortableEvent* event);
/* Clears the event.  0, or EINVAL for null. */
PORTABLE_EVENTS_API int ResetEvent(PortableEvent* event);

#ifdef __cplusplus
}
#endif

#endif /* VEZER_IZOV_API_PORTABLE_EVENTS_H */
