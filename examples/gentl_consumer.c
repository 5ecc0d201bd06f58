/*
 * Acquires GenDC containers from one sensor through the GenTL producer, as any GenTL consumer does:
 *
 *     gentl_consumer [IPv4 address] [number of buffers]
 *
 * The producer is found the standard way, as the first *.cti file in the directories of
 * GENICAM_GENTL64_PATH (separated by ':'), loaded with dlopen and its functions looked up with dlsym.
 * The sensor is opened directly by its address ("#ip#" followed by the address), so no device discovery
 * is broadcast on the network.  The program prints each buffer's frame id and filled size, and at the end
 * the frame rate.
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vezer_izov/runtime/GenTL.h"

#define DECLARE_POINTER(name, params, args) static P##name p##name;
GENTL_FUNCTION_TABLE(DECLARE_POINTER)
#undef DECLARE_POINTER

/* Registers of the sensor's remote device, as its GenApi document gives them. */
#define REG_PAYLOAD_SIZE 0x50000014u      /* PayloadSize */
#define REG_ACQUISITION_START 0x50000018u /* AcquisitionStart */
#define REG_ACQUISITION_STOP 0x5000001Cu  /* AcquisitionStop */

#define NUM_BUFFERS 8

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The first producer file in GENICAM_GENTL64_PATH, loaded with all its functions; 0 on failure. */
static int load_producer(char* path, size_t capacity)
{
    const char* list = getenv("GENICAM_GENTL64_PATH");
    if (list == NULL) {
        fprintf(stderr, "GENICAM_GENTL64_PATH is not set\n");
        return 0;
    }
    path[0] = '\0';
    char* copy = strdup(list);
    char* save = NULL;
    for (char* dir = strtok_r(copy, ":", &save); dir != NULL && path[0] == '\0';
         dir = strtok_r(NULL, ":", &save)) {
        DIR* d = opendir(dir);
        if (d == NULL)
            continue;
        for (struct dirent* entry; (entry = readdir(d)) != NULL;) {
            const size_t length = strlen(entry->d_name);
            if (length > 4 && strcmp(entry->d_name + length - 4, ".cti") == 0) {
                snprintf(path, capacity, "%s/%s", dir, entry->d_name);
                break;
            }
        }
        closedir(d);
    }
    free(copy);
    if (path[0] == '\0') {
        fprintf(stderr, "no GenTL producer (*.cti) in %s\n", list);
        return 0;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 0;
    }
#define LOAD(name, params, args)                                                                             \
    *(void**)&p##name = dlsym(library, #name);                                                               \
    if (p##name == NULL) {                                                                                   \
        fprintf(stderr, "%s does not export %s\n", path, #name);                                             \
        return 0;                                                                                            \
    }
    GENTL_FUNCTION_TABLE(LOAD)
#undef LOAD
    return 1;
}

/* Prints the failed call with the producer's last error; returns 0 so that callers can chain. */
static int check(GC_ERROR result, const char* call)
{
    if (result == GC_ERR_SUCCESS)
        return 1;
    char text[1024] = "";
    size_t size = sizeof text;
    GC_ERROR code = result;
    pGCGetLastError(&code, text, &size);
    fprintf(stderr, "%s failed: %d %s\n", call, (int)result, text);
    return 0;
}
#define CHECK(call) check((call), #call)

int main(int argc, char** argv)
{
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";
    const int wanted = argc > 2 ? atoi(argv[2]) : 50;
    if (wanted <= 0) {
        fprintf(stderr, "usage: %s [IPv4 address] [number of buffers > 0]\n", argv[0]);
        return 2;
    }
    char path[4096];
    if (!load_producer(path, sizeof path))
        return 1;
    printf("producer: %s\n", path);

    int ok = CHECK(pGCInitLib());
    TL_HANDLE tl = NULL;
    IF_HANDLE itf = NULL;
    DEV_HANDLE dev = NULL;
    PORT_HANDLE remote = NULL;
    DS_HANDLE ds = NULL;
    EVENT_HANDLE new_buffer = NULL;
    BUFFER_HANDLE buffers[NUM_BUFFERS] = {0};
    char id[256];
    size_t size = sizeof id;
    bool8_t changed = 0;
    ok = ok && CHECK(pTLOpen(&tl)) && CHECK(pTLUpdateInterfaceList(tl, &changed, 1000)) &&
         CHECK(pTLGetInterfaceID(tl, 0, id, &size)) && CHECK(pTLOpenInterface(tl, id, &itf));

    /* Opened by address: the interface probes the sensor there, nothing is broadcast. */
    char device_name[64];
    snprintf(device_name, sizeof device_name, "#ip#%s", address);
    ok = ok && CHECK(pIFOpenDevice(itf, device_name, DEVICE_ACCESS_CONTROL, &dev));
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size = sizeof id;
    ok = ok && CHECK(pDevGetInfo(dev, DEVICE_INFO_ID, &type, id, &size)) && CHECK(pDevGetPort(dev, &remote));
    if (ok)
        printf("device: %s at %s\n", id, address);

    uint32_t payload = 0;
    size = sizeof payload;
    ok = ok && CHECK(pGCReadPort(remote, REG_PAYLOAD_SIZE, &payload, &size));
    size = sizeof id;
    ok = ok && CHECK(pDevGetDataStreamID(dev, 0, id, &size)) && CHECK(pDevOpenDataStream(dev, id, &ds));
    for (int i = 0; ok && i < NUM_BUFFERS; ++i)
        ok = CHECK(pDSAllocAndAnnounceBuffer(ds, payload, NULL, &buffers[i])) &&
             CHECK(pDSQueueBuffer(ds, buffers[i]));
    ok = ok && CHECK(pGCRegisterEvent(ds, EVENT_NEW_BUFFER, &new_buffer)) &&
         CHECK(pDSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE));
    const uint32_t one = 1;
    size = sizeof one;
    ok = ok && CHECK(pGCWritePort(remote, REG_ACQUISITION_START, &one, &size));

    /* Each delivered buffer: its frame id and filled size, then back into the queue. */
    int received = 0;
    double first = 0.0, last = 0.0;
    while (ok && received < wanted) {
        EVENT_NEW_BUFFER_DATA data;
        size = sizeof data;
        if (!CHECK(pEventGetData(new_buffer, &data, &size, 5000)))
            break;
        last = now_seconds();
        if (received == 0)
            first = last;
        uint64_t frame_id = 0;
        size_t filled = 0;
        size = sizeof frame_id;
        ok = CHECK(pDSGetBufferInfo(ds, data.BufferHandle, BUFFER_INFO_FRAMEID, &type, &frame_id, &size));
        size = sizeof filled;
        ok = ok &&
             CHECK(pDSGetBufferInfo(ds, data.BufferHandle, BUFFER_INFO_SIZE_FILLED, &type, &filled, &size));
        if (ok)
            printf("buffer %d: frame %llu, %zu bytes\n", received + 1, (unsigned long long)frame_id, filled);
        ok = ok && CHECK(pDSQueueBuffer(ds, data.BufferHandle));
        ++received;
    }
    if (received > 1 && last > first)
        printf("%d buffers, %.1f frames per second\n", received, (received - 1) / (last - first));

    /* Stop and tidy up whatever was opened. */
    if (remote != NULL) {
        size = sizeof one;
        pGCWritePort(remote, REG_ACQUISITION_STOP, &one, &size);
    }
    if (ds != NULL) {
        pDSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT);
        pDSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD);
        if (new_buffer != NULL)
            pGCUnregisterEvent(ds, EVENT_NEW_BUFFER);
        for (int i = 0; i < NUM_BUFFERS; ++i)
            if (buffers[i] != NULL)
                pDSRevokeBuffer(ds, buffers[i], NULL, NULL);
        pDSClose(ds);
    }
    if (dev != NULL)
        pDevClose(dev);
    if (itf != NULL)
        pIFClose(itf);
    if (tl != NULL)
        pTLClose(tl);
    pGCCloseLib();
    return ok && received == wanted ? 0 : 1;
}
