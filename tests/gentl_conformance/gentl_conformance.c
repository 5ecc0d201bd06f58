/* A GenTL consumer in plain C: it loads a producer library by path, finds all 64 GenTL functions with
 * dlsym through the library's public header and checks what a consumer relies on: the answers before
 * GCInitLib, bad handles, null pointers, small buffers, per-thread last errors and, with --sequence, a
 * consumer's standard sequence down to the data stream.  The producer's "TLErr" log lines (standard error,
 * log level 2) are captured to check the failure texts.  Exit 0: all checks passed; 1: a check failed;
 * 77: the checks passed but the standard sequence could not run to its end (reported on stdout). */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vezer_izov/runtime/GenTL.h"

/* For GCInitLib this expands to "static PGCInitLib pGCInitLib;". The p prefix keeps the variables
   apart from the functions the header declares, and LOAD in main fills them by the same naming
   rule. */
#define DECLARE_POINTER(name, params, args) static P##name p##name;
GENTL_FUNCTION_TABLE(DECLARE_POINTER)
#undef DECLARE_POINTER

static int failures = 0;
/* The same open file as standard error once main has called dup2, so what the producer logs can be
   read back here. */
static int capture_fd = -1;
/* File offset up to which the log has been consumed; new_log moves it forward, and later reads
   start there. */
static off_t capture_seen = 0;
/* Holds the result of new_log, so a returned text is valid until the next call of that function. */
static char capture_text[1 << 16];

/* The log written since the last call of this function. */
static const char* new_log(void)
{
    /* Descriptor 2 shares this file offset, because dup2 duplicates the descriptor and not the
       open file. Seeking to the end leaves the offset where the producer's next line belongs;
       moving it back to read would make later log lines overwrite earlier ones. */
    off_t end = lseek(capture_fd, 0, SEEK_END);
    size_t n = (size_t)(end - capture_seen);
    /* One byte is kept for the terminator. Of 70000 new bytes, the first 65535 are returned and
       the rest is skipped, since capture_seen still moves to the end. */
    if (n >= sizeof capture_text)
        n = sizeof capture_text - 1;
    /* pread takes its own position and leaves the shared offset alone. A failed or empty read
       gives an empty string. */
    ssize_t got = pread(capture_fd, capture_text, n, capture_seen);
    capture_text[got > 0 ? got : 0] = '\0';
    capture_seen = end;
    return capture_text;
}

/* Judges one finished call: its code, and the log text it must have caused unless text is null. A
   call that misses both adds two to failures. It must run on the main thread, as the counter and
   the capture state have no lock. */
static void check(const char* what, int line, GC_ERROR got, GC_ERROR want, const char* text)
{
    /* Taken even when no text is expected, so that this call's lines cannot satisfy the text check
       of the next one. */
    const char* log = new_log();
    if (got != want) {
        printf("FAIL line %d: %s returned %d, expected %d\n", line, what, (int)got, (int)want);
        ++failures;
    }
    if (text != NULL && strstr(log, text) == NULL) {
        printf("FAIL line %d: %s: no log line with \"%s\"; log was:\n%s\n", line, what, text, log);
        ++failures;
    }
}
/* The call is an argument, so it has run and logged before check reads the log. #call and __LINE__
   make the report show the source text and place of the use. */
#define CHECK(call, want, text) check(#call, __LINE__, (call), (want), (text))
/* Leaves the captured log untouched, so a direct call whose lines should not reach the next CHECK
   needs its own new_log. The do/while form makes the macro one statement. */
#define TRUE_OR_FAIL(cond)                                                                                   \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            printf("FAIL line %d: %s\n", __LINE__, #cond);                                                   \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* These texts are searched for with strstr, byte for byte, so their spelling has to stay equal to
   what the producer logs. */
static const char kUninit[] = "Attempt to perform operations on an uninitialized library.";
static const char kCloseUninit[] =
    "Close/Unregister: attempt to use a close handle operation with uninitialized library.";
static const char kParentUninit[] =
    "GetParent: attempt to use a get-parent opreration with uninitialized library.";
static const char kNotFound[] = "Requested handle not found in the pool";
static const char kWrongKind[] = "Requested handle is of unexpected type";

/* Every function but GCInitLib on a library that is not initialized: -1002 with its text.  h is any
 * handle value (none is valid here). */
static void check_uninitialized(void* h)
{
    /* The arguments are usable ones, so that the missing initialization is the reason for the
       refusal and not a null pointer or an empty buffer. */
    INFO_DATATYPE type;
    char buf[64];
    size_t size = sizeof buf;
    uint32_t n;
    bool8_t changed;
    void* out;
    GC_ERROR code;
    PORT_REGISTER_STACK_ENTRY entries[1];
    size_t num_entries = 1;
    const GC_ERROR NI = GC_ERR_NOT_INITIALIZED;

    CHECK(pGCGetInfo(TL_INFO_ID, &type, buf, &size), NI, "GetLibInfo: the library is not initialized.");
    CHECK(pGCGetLastError(&code, buf, &size), NI, "Library not properly initialized");
    CHECK(pGCCloseLib(), NI, "CloseLib: attempt to close library, that is not initialized.");
    CHECK(pGCReadPort(h, 0, buf, &size), NI, kUninit);
    CHECK(pGCWritePort(h, 0, buf, &size), NI, kUninit);
    CHECK(pGCGetPortURL(h, buf, &size), NI, kUninit);
    CHECK(pGCGetPortInfo(h, PORT_INFO_VENDOR, &type, buf, &size), NI, kUninit);
    CHECK(pGCRegisterEvent(h, EVENT_ERROR, &out), NI, kUninit);
    CHECK(pGCUnregisterEvent(h, EVENT_ERROR), NI, kUninit);
    CHECK(pEventGetData(h, buf, &size, 0), NI, kUninit);
    CHECK(pEventGetDataInfo(h, buf, 4, EVENT_DATA_ID, &type, buf, &size), NI, kUninit);
    CHECK(pEventGetInfo(h, EVENT_EVENT_TYPE, &type, buf, &size), NI, kUninit);
    CHECK(pEventFlush(h), NI, kUninit);
    CHECK(pEventKill(h), NI, kUninit);
    CHECK(pTLOpen(&out), NI, "SysOpen: attempt to open a system handle with uninitialized library.");
    CHECK(pTLClose(h), NI, kCloseUninit);
    CHECK(pTLGetInfo(h, TL_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pTLGetNumInterfaces(h, &n), NI, kUninit);
    CHECK(pTLGetInterfaceID(h, 0, buf, &size), NI, kUninit);
    CHECK(pTLGetInterfaceInfo(h, "IF0", INTERFACE_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pTLOpenInterface(h, "IF0", &out), NI, kUninit);
    CHECK(pTLUpdateInterfaceList(h, &changed, 0), NI, kUninit);
    CHECK(pIFClose(h), NI, kCloseUninit);
    CHECK(pIFGetInfo(h, INTERFACE_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pIFGetNumDevices(h, &n), NI, kUninit);
    CHECK(pIFGetDeviceID(h, 0, buf, &size), NI, kUninit);
    CHECK(pIFUpdateDeviceList(h, &changed, 0), NI, kUninit);
    CHECK(pIFGetDeviceInfo(h, "D", DEVICE_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pIFOpenDevice(h, "D", DEVICE_ACCESS_CONTROL, &out), NI, kUninit);
    CHECK(pDevGetPort(h, &out), NI, kUninit);
    CHECK(pDevGetNumDataStreams(h, &n), NI, kUninit);
    CHECK(pDevGetDataStreamID(h, 0, buf, &size), NI, kUninit);
    CHECK(pDevOpenDataStream(h, "S", &out), NI, kUninit);
    CHECK(pDevGetInfo(h, DEVICE_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pDevClose(h), NI, kCloseUninit);
    CHECK(pDSAnnounceBuffer(h, buf, sizeof buf, NULL, &out), NI, kUninit);
    CHECK(pDSAllocAndAnnounceBuffer(h, 64, NULL, &out), NI, kUninit);
    CHECK(pDSFlushQueue(h, ACQ_QUEUE_ALL_DISCARD), NI, kUninit);
    CHECK(pDSStartAcquisition(h, ACQ_START_FLAGS_DEFAULT, 1), NI, kUninit);
    CHECK(pDSStopAcquisition(h, ACQ_STOP_FLAGS_DEFAULT), NI, kUninit);
    CHECK(pDSGetInfo(h, STREAM_INFO_ID, &type, buf, &size), NI, kUninit);
    CHECK(pDSGetBufferID(h, 0, &out), NI, kUninit);
    CHECK(pDSClose(h), NI, kCloseUninit);
    CHECK(pDSRevokeBuffer(h, h, &out, &out), NI, kUninit);
    CHECK(pDSQueueBuffer(h, h), NI, kUninit);
    CHECK(pDSGetBufferInfo(h, h, BUFFER_INFO_BASE, &type, buf, &size), NI, kUninit);
    CHECK(pGCGetNumPortURLs(h, &n), NI, kUninit);
    CHECK(pGCGetPortURLInfo(h, 0, URL_INFO_URL, &type, buf, &size), NI, kUninit);
    CHECK(pGCReadPortStacked(h, entries, &num_entries), NI, kUninit);
    /* The entry count is input and output: it says how many entries were processed, which is 0 for
       a refused call. */
    TRUE_OR_FAIL(num_entries == 0);
    /* Set back to 1, or the zero left by the stacked read would make the check after the stacked
       write pass by itself. */
    num_entries = 1;
    CHECK(pGCWritePortStacked(h, entries, &num_entries), NI, kUninit);
    TRUE_OR_FAIL(num_entries == 0);
    CHECK(pDSGetBufferChunkData(h, h, NULL, &size), NI, kUninit);
    CHECK(pIFGetParentTL(h, &out), NI, kParentUninit);
    CHECK(pDevGetParentIF(h, &out), NI, kParentUninit);
    CHECK(pDSGetParentDev(h, &out), NI, kParentUninit);
    CHECK(pDSGetNumBufferParts(h, h, &n), NI, kUninit);
    CHECK(pDSGetBufferPartInfo(h, h, 0, BUFFER_PART_INFO_BASE, &type, buf, &size), NI, kUninit);
    void* segments[1] = {buf};
    size_t sizes[1] = {sizeof buf};
    CHECK(pDSAnnounceCompositeBuffer(h, 1, segments, sizes, NULL, &out), NI, kUninit);
    DS_BUFFER_INFO_STACKED stacked[1];
    memset(stacked, 0, sizeof stacked);
    CHECK(pDSGetBufferInfoStacked(h, h, stacked, 1), NI, kUninit);
    DS_BUFFER_PART_INFO_STACKED part_stacked[1];
    memset(part_stacked, 0, sizeof part_stacked);
    CHECK(pDSGetBufferPartInfoStacked(h, h, part_stacked, 1), NI, kUninit);
    CHECK(pDSGetNumFlows(h, &n), NI, kUninit);
    CHECK(pDSGetFlowInfo(h, 0, FLOW_INFO_SIZE, &type, buf, &size), NI, kUninit);
    CHECK(pDSGetNumBufferSegments(h, h, &n), NI, kUninit);
    CHECK(pDSGetBufferSegmentInfo(h, h, 0, SEGMENT_INFO_BASE, &type, buf, &size), NI, kUninit);
}

/* Handles that are not in the pool, and pooled handles of the wrong kind: -1006 before any argument is
 * looked at (the pointers given are null). */
static void check_bad_handles(void* tl)
{
    /* The address of a live local variable cannot be the address of an object the producer holds,
       so it is a non-null handle that is certain to be unknown. */
    int not_pooled_object = 0;
    void* bad = &not_pooled_object;
    const GC_ERROR IH = GC_ERR_INVALID_HANDLE;
    CHECK(pTLGetInfo(bad, TL_INFO_ID, NULL, NULL, NULL), IH, kNotFound);
    CHECK(pTLGetNumInterfaces(bad, NULL), IH, kNotFound);
    CHECK(pGCReadPort(bad, 0, NULL, NULL), IH, kNotFound);
    CHECK(pGCGetPortInfo(bad, PORT_INFO_VENDOR, NULL, NULL, NULL), IH, kNotFound);
    CHECK(pEventGetData(bad, NULL, NULL, 0), IH, kNotFound);
    CHECK(pGCRegisterEvent(bad, EVENT_ERROR, NULL), IH, kNotFound);
    CHECK(pIFGetInfo(bad, INTERFACE_INFO_ID, NULL, NULL, NULL), IH, kNotFound);
    CHECK(pDevGetInfo(bad, DEVICE_INFO_ID, NULL, NULL, NULL), IH, kNotFound);
    CHECK(pDSGetInfo(bad, STREAM_INFO_ID, NULL, NULL, NULL), IH, kNotFound);
    CHECK(pDSAnnounceBuffer(bad, NULL, 0, NULL, NULL), IH, kNotFound);
    CHECK(pDSGetNumBufferSegments(bad, bad, NULL), IH, kNotFound);
    /* Starts above 0 so that the reset is visible: the count must be cleared although the handle
       is refused and the entries pointer is null. */
    size_t num_entries = 3;
    CHECK(pGCReadPortStacked(bad, NULL, &num_entries), IH, kNotFound);
    TRUE_OR_FAIL(num_entries == 0);
    CHECK(pTLClose(bad), IH, "Close/Unregister: requested handle not found in the pool");
    CHECK(pDSClose(bad), IH, "Close/Unregister: requested handle not found in the pool");
    void* parent = NULL;
    CHECK(pIFGetParentTL(bad, &parent), IH, "GetParent: requested handle not found in the pool");
    /* The system's handle where another kind is expected. */
    CHECK(pIFGetInfo(tl, INTERFACE_INFO_ID, NULL, NULL, NULL), IH, kWrongKind);
    /* The system handle is in the pool, so the lookup succeeds and the refusal comes from the kind
       of object found, with a different text. */
    CHECK(pDevGetPort(tl, NULL), IH, kWrongKind);
    CHECK(pDSQueueBuffer(tl, NULL), IH, kWrongKind);
    CHECK(pEventKill(tl), IH, kWrongKind);
    /* Only the start of the text is compared. The refused close must also leave the system open,
       because the following checks and the final TLClose use the same handle. */
    CHECK(pDevClose(tl), IH, "Close/Unregister:");
}

/* Needs an initialized library and an open system. The order matters near the end, where the last
   error read back is the one left by the small-buffer calls. */
static void check_null_pointers_and_small_buffers(void* tl)
{
    const GC_ERROR IP = GC_ERR_INVALID_PARAMETER;
    INFO_DATATYPE type;
    char buf[256];
    size_t size = 0;
    CHECK(pTLGetNumInterfaces(tl, NULL), IP, "GetNumInterfaces: invalid num_interfaces pointer");
    /* A system is already open here, so this answer, and not GC_ERR_RESOURCE_IN_USE, shows that
       the pointer is examined before the second open is refused. */
    CHECK(pTLOpen(NULL), IP, NULL);
    CHECK(pGCReadPort(tl, 0, NULL, &size), IP, "ReadPort: invalid buffer/size pointer");
    TRUE_OR_FAIL(size == 0);
    size = 4;
    CHECK(pGCReadPort(tl, 0, buf, NULL), IP, "ReadPort: invalid buffer/size pointer");
    /* A read that fails at the register leaves the size at 0. */
    size = 4;
    /* Called directly because any failure code is accepted; new_log then drops whatever it logged. */
    GC_ERROR failed_read = pGCReadPort(tl, 0x7FFFFFF0u, buf, &size);
    new_log();
    TRUE_OR_FAIL(failed_read != GC_ERR_SUCCESS && size == 0);
    size = 4;
    CHECK(pGCWritePort(tl, 0, NULL, &size), IP, "WritePort: invalid buffer/size pointer");
    /* Unlike the failed read, a write refused for its null buffer leaves the size as given. */
    TRUE_OR_FAIL(size == 4);
    CHECK(pTLGetInfo(tl, TL_INFO_ID, &type, buf, NULL), IP, NULL);
    CHECK(pGCGetInfo(TL_INFO_ID, &type, buf, NULL), IP, NULL);
    CHECK(pGCGetLastError(NULL, buf, &size), IP,
          "The parameter specifying the error code value destintation was invalid.");

    /* Small buffers: -1016 and the size left as it was. */
    size_t needed = 0;
    /* A null buffer asks for the size, terminator included. For the id "Ortivane_GenTL_1_6" of 18
       characters needed is 19, so the calls below offer 18 bytes and must be refused. */
    CHECK(pTLGetInfo(tl, TL_INFO_ID, &type, NULL, &needed), GC_ERR_SUCCESS, NULL);
    TRUE_OR_FAIL(needed > 1);
    size = needed - 1;
    CHECK(pTLGetInfo(tl, TL_INFO_ID, &type, buf, &size), GC_ERR_BUFFER_TOO_SMALL, NULL);
    TRUE_OR_FAIL(size == needed - 1);
    size = needed - 1;
    /* Reuses the size learned through the system handle, so it relies on both calls giving an id
       of the same length. */
    CHECK(pGCGetInfo(TL_INFO_ID, &type, buf, &size), GC_ERR_BUFFER_TOO_SMALL, NULL);
    TRUE_OR_FAIL(size == needed - 1);
    /* No size query is made for the URL; one byte has room for the terminator alone. */
    size = 1;
    CHECK(pGCGetPortURL(tl, buf, &size), GC_ERR_BUFFER_TOO_SMALL, NULL);
    TRUE_OR_FAIL(size == 1);
    /* The last error is the small-buffer failure; a one byte too small text buffer keeps it. */
    GC_ERROR code = 0;
    /* The size of the error text is also asked for with a null buffer, and this query must not
       clear the error it describes. */
    size_t text_size = 0;
    CHECK(pGCGetLastError(&code, NULL, &text_size), GC_ERR_SUCCESS, NULL);
    TRUE_OR_FAIL(code == GC_ERR_BUFFER_TOO_SMALL && text_size > 1);
    size = text_size - 1;
    CHECK(pGCGetLastError(&code, buf, &size), GC_ERR_BUFFER_TOO_SMALL,
          "The passed buffer was too small to hold the requested information.");
    TRUE_OR_FAIL(size == text_size - 1);
    size = sizeof buf;
    /* Cleared so that the check below sees a value written by this call and not the one from the
       first query. */
    code = 0;
    CHECK(pGCGetLastError(&code, buf, &size), GC_ERR_SUCCESS, NULL);
    TRUE_OR_FAIL(code == GC_ERR_BUFFER_TOO_SMALL && size == text_size && strlen(buf) + 1 == text_size);
}

/* Each thread reads back its own last error. */
struct ThreadResult {
    void* tl;
    /* 0 makes no failing call, 1 passes a null pointer, 2 passes an unknown handle. */
    int fail_kind;
    /* The thread's last error, or 1 when it could not be read; GenTL errors are negative and
       success is 0, so 1 matches no expected result. */
    GC_ERROR code;
    char text[256];
};

/* Stores its findings in its own ThreadResult and leaves the judging to the main thread, because
   CHECK would share the failure counter and the log position between threads. */
static void* thread_body(void* arg)
{
    struct ThreadResult* r = (struct ThreadResult*)arg;
    if (r->fail_kind == 1) {
        pTLGetNumInterfaces(r->tl, NULL);
    } else if (r->fail_kind == 2) {
        int bad = 0;
        pTLGetInfo(&bad, TL_INFO_ID, NULL, NULL, NULL);
    }
    size_t size = sizeof r->text;
    if (pGCGetLastError(&r->code, r->text, &size) != GC_ERR_SUCCESS)
        r->code = 1;
    return NULL;
}

static void check_last_error_per_thread(void* tl)
{
    struct ThreadResult results[3];
    pthread_t threads[3];
    for (int i = 0; i < 3; ++i) {
        memset(&results[i], 0, sizeof results[i]);
        results[i].tl = tl;
        results[i].fail_kind = i;
        TRUE_OR_FAIL(pthread_create(&threads[i], NULL, thread_body, &results[i]) == 0);
    }
    /* The results live on this stack and the threads write into them, so they are read, and the
       log is dropped, after the joins. */
    for (int i = 0; i < 3; ++i)
        pthread_join(threads[i], NULL);
    new_log();
    /* The first thread made no failing call. It must read "No Error" although the main thread and
       perhaps the other two have failed before, which a shared last error would reveal. */
    TRUE_OR_FAIL(results[0].code == GC_ERR_SUCCESS && strcmp(results[0].text, "No Error") == 0);
    TRUE_OR_FAIL(results[1].code == GC_ERR_INVALID_PARAMETER &&
                 strstr(results[1].text, "GetNumInterfaces: invalid num_interfaces pointer") != NULL);
    TRUE_OR_FAIL(results[2].code == GC_ERR_INVALID_HANDLE && strstr(results[2].text, kNotFound) != NULL);
}

/* A consumer's standard sequence; 77 when the producer cannot yet go all the way. */
static int run_sequence(void* tl)
{
    int incomplete = 0;
    bool8_t changed = 0;
    /* The list is filled by the update; a count taken before it can be 0. */
    CHECK(pTLUpdateInterfaceList(tl, &changed, 1000), GC_ERR_SUCCESS, NULL);
    uint32_t num = 0;
    CHECK(pTLGetNumInterfaces(tl, &num), GC_ERR_SUCCESS, NULL);
    TRUE_OR_FAIL(num >= 1);
    char id[256];
    /* The id calls replace size with the length they wrote, so it is set back to the full buffer
       before the next one. */
    size_t size = sizeof id;
    CHECK(pTLGetInterfaceID(tl, 0, id, &size), GC_ERR_SUCCESS, NULL);
    void* itf = NULL;
    CHECK(pTLOpenInterface(tl, id, &itf), GC_ERR_SUCCESS, NULL);
    void* parent = NULL;
    CHECK(pIFGetParentTL(itf, &parent), GC_ERR_SUCCESS, NULL);
    TRUE_OR_FAIL(parent == tl);

    /* Called outside CHECK because two answers are acceptable: success goes on,
       GC_ERR_NOT_IMPLEMENTED ends the sequence at the interface. The CHECK on err below only
       compares the stored code. */
    GC_ERROR err = pIFUpdateDeviceList(itf, &changed, 1000);
    new_log();
    if (err == GC_ERR_NOT_IMPLEMENTED) {
        printf("INCOMPLETE: the interface's device list is not available; the sequence stops at the "
               "interface\n");
        incomplete = 1;
    } else {
        CHECK(err, GC_ERR_SUCCESS, NULL);
        size = sizeof id;
        CHECK(pIFGetDeviceID(itf, 0, id, &size), GC_ERR_SUCCESS, NULL);
        void* dev = NULL;
        CHECK(pIFOpenDevice(itf, id, DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS, NULL);
        void* remote = NULL;
        CHECK(pDevGetPort(dev, &remote), GC_ERR_SUCCESS, NULL);
        size = sizeof id;
        CHECK(pDevGetDataStreamID(dev, 0, id, &size), GC_ERR_SUCCESS, NULL);
        void* ds = NULL;
        CHECK(pDevOpenDataStream(dev, id, &ds), GC_ERR_SUCCESS, NULL);
        void* buffers[4] = {0};
        for (int i = 0; i < 4; ++i) {
            /* 4096 bytes hold the test producer's default payload of 1024. */
            CHECK(pDSAllocAndAnnounceBuffer(ds, 4096, NULL, &buffers[i]), GC_ERR_SUCCESS, NULL);
            CHECK(pDSQueueBuffer(ds, buffers[i]), GC_ERR_SUCCESS, NULL);
        }
        void* evt = NULL;
        /* Registered before the start, so the event is there to receive the first filled buffer. */
        CHECK(pGCRegisterEvent(ds, EVENT_NEW_BUFFER, &evt), GC_ERR_SUCCESS, NULL);
        err = pDSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
        new_log();
        if (err == GC_ERR_NOT_IMPLEMENTED) {
            printf("INCOMPLETE: acquisition start is not available; the sequence skips the deliveries\n");
            incomplete = 1;
        } else {
            CHECK(err, GC_ERR_SUCCESS, NULL);
            /* 100 deliveries from 4 buffers work because each delivered buffer is queued again;
               without that the engine would run dry after four and the next wait would time out
               after 5000 ms. */
            for (int i = 0; i < 100; ++i) {
                EVENT_NEW_BUFFER_DATA data;
                size = sizeof data;
                CHECK(pEventGetData(evt, &data, &size, 5000), GC_ERR_SUCCESS, NULL);
                CHECK(pDSQueueBuffer(ds, data.BufferHandle), GC_ERR_SUCCESS, NULL);
            }
            CHECK(pDSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS, NULL);
        }
        /* Takes the buffers out of the queues before they are revoked, as some are still queued
           after the last round. */
        CHECK(pDSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS, NULL);
        CHECK(pGCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS, NULL);
        /* The memory belongs to the producer, which allocated it, so no pointers are asked back
           and nothing is freed here. */
        for (int i = 0; i < 4; ++i)
            CHECK(pDSRevokeBuffer(ds, buffers[i], NULL, NULL), GC_ERR_SUCCESS, NULL);
        /* Closed from the inside out: stream, device, then interface; main closes the system last. */
        CHECK(pDSClose(ds), GC_ERR_SUCCESS, NULL);
        CHECK(pDevClose(dev), GC_ERR_SUCCESS, NULL);
    }
    CHECK(pIFClose(itf), GC_ERR_SUCCESS, NULL);
    return incomplete;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PRODUCER [--sequence]\n", argv[0]);
        return 2;
    }
    const int sequence = argc > 2 && strcmp(argv[2], "--sequence") == 0;
    /* Failure lines only; the variables are read when the library loads. */
    setenv("DEZOZUZORO_LOG_LEVEL", "2", 1);
    /* The variable counts as set even when its value is empty, so it has to be removed. */
    unsetenv("DEZOZUZORO_LOGGING");
    const char* temp = getenv("TMPDIR");
    char capture_name[512];
    snprintf(capture_name, sizeof capture_name, "%s/gentl_conformance_XXXXXX",
             temp != NULL && *temp ? temp : "/tmp");
    capture_fd = mkstemp(capture_name);
    /* From here on standard error goes to the capture file, which is why this program reports on
       standard output. */
    if (capture_fd < 0 || dup2(capture_fd, 2) < 0)
        return 2;
    /* The open descriptors keep the file alive; with its name gone, it disappears when the process
       ends, on any exit path. */
    unlink(capture_name);

    /* RTLD_NOW makes an unresolved symbol fail here and not in the middle of a check; RTLD_LOCAL
       keeps the library's names out of the global scope. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
/* Expands inside main, so its return ends the program at the first function that is missing. */
#define LOAD(name, params, args)                                                                             \
    *(void**)&p##name = dlsym(library, #name); /* the POSIX way to a function pointer */                     \
    if (p##name == NULL) {                                                                                   \
        printf("FAIL: %s is not exported\n", #name);                                                         \
        return 1;                                                                                            \
    }
    GENTL_FUNCTION_TABLE(LOAD)
#undef LOAD
    new_log();

    int dummy = 0;
    check_uninitialized(&dummy);
    CHECK(pGCInitLib(), GC_ERR_SUCCESS, NULL);
    CHECK(pGCInitLib(), GC_ERR_RESOURCE_IN_USE,
          "InitLib: attempt to initialize library, that is already initialized.");
    void* tl = NULL;
    CHECK(pTLOpen(&tl), GC_ERR_SUCCESS, NULL);
    void* tl2 = NULL;
    /* The refused open leaves the first handle valid, and tl2 needs no close. */
    CHECK(pTLOpen(&tl2), GC_ERR_RESOURCE_IN_USE, "Open/Register: requested object is already in use");
    check_bad_handles(tl);
    check_null_pointers_and_small_buffers(tl);
    check_last_error_per_thread(tl);
    int incomplete = 0;
    if (sequence) {
        /* The test producer's system throws on two custom commands: no exception leaves the call. */
        INFO_DATATYPE type;
        char buf[16];
        size_t size = sizeof buf;
        /* 1001 throws std::bad_alloc and 1002 std::runtime_error in the test producer. One goes
           through the system handle and the other through GCGetInfo, so both paths are seen
           turning an exception into a code. A producer without these commands fails here. */
        CHECK(pTLGetInfo(tl, (TL_INFO_CMD)1001, &type, buf, &size), GC_ERR_OUT_OF_MEMORY,
              "GC_ERR_OUT_OF_MEMORY");
        CHECK(pGCGetInfo((TL_INFO_CMD)1002, &type, buf, &size), GC_ERR_ERROR, "unexpected exception");
        /* An ordinary query after the two exceptions shows that the system still answers. */
        CHECK(pTLGetInfo(tl, TL_INFO_ID, &type, NULL, &size), GC_ERR_SUCCESS, NULL);
        incomplete = run_sequence(tl);
    }
    CHECK(pTLClose(tl), GC_ERR_SUCCESS, NULL);
    CHECK(pGCCloseLib(), GC_ERR_SUCCESS, NULL);
    /* Closed again: the same answers as before the first GCInitLib. */
    check_uninitialized(&dummy);
    /* A failed check outranks an incomplete sequence: the exit code is then 1, not 77. */
    if (failures != 0) {
        printf("%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return incomplete ? 77 : 0;
}
