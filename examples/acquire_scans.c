/*
 * Acquires scans from one sensor through the Ortivane SDK's C interface:
 *
 *     acquire_scans [IPv4 address] [number of scans]
 *
 * It connects, prints the sensor's identity, switches the median smoothing filter on, registers a frame
 * callback, acquires the scans, prints per scan its id, size and number of valid points and at the end
 * the frame rate, releases every frame and disconnects.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sdk/control/OrtivaneSDK.h"

/* Shared by main and by onFrame on the stream thread. While frames arrive, both threads use
   received, so it is atomic; main sets the other fields before it registers the callback. */
typedef struct Acquisition {
    atomic_int received;
    int wanted;
    float* points; /* room for one point cloud, used on the stream thread only */
    uint32_t pointBytes;
} Acquisition;

static double nowSeconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs on the SDK's stream thread; the frame is ours until released. */
static void onFrame(FrameHandle_t* frame, void* user)
{
    Acquisition* acquisition = (Acquisition*)user;
    uint64_t id = 0, size = 0;
    /* The count is tested first, so frames beyond the wanted number are neither read nor printed.
       A frame whose id, size or range cannot be read is not counted. */
    if (atomic_load(&acquisition->received) < acquisition->wanted && Ortivane_FrameGetID(frame, &id) == 0 &&
        Ortivane_FrameGetDataSizeBytes(frame, &size) == 0 &&
        Ortivane_FrameGetRange(frame, acquisition->points, acquisition->pointBytes) == 0) {
        /* A point is three floats: 640 x 480 points make 3686400 bytes, which gives 307200 here
           again. */
        const uint32_t count = acquisition->pointBytes / (3u * sizeof(float));
        uint32_t valid = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const float* p = acquisition->points + 3u * i;
            /* One nonzero coordinate is enough: (0, 0, 1.5) is valid, (0, 0, 0) is not. */
            if (p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f)
                ++valid;
        }
        printf("scan %llu: %llu bytes, %u valid points of %u\n", (unsigned long long)id,
               (unsigned long long)size, valid, count);
        /* Counted after the printing, so main cannot see the last scan as received before its line
           is out. */
        atomic_fetch_add(&acquisition->received, 1);
    }
    /* Outside the condition, so that skipped and surplus frames are given back too. */
    Ortivane_ReleaseFrame(frame);
}

static int readText(SensorHandle_t* sensor, const char* name, char* out, int32_t size)
{
    int32_t rc = Ortivane_ReadData(sensor, name, out, size);
    /* A failed read leaves printable text in out, so main can go on without testing each result. */
    if (rc != 0)
        snprintf(out, (size_t)size, "(not available: %d)", (int)rc);
    return rc;
}

int main(int argc, char** argv)
{
    const char* address = argc > 1 ? argv[1] : "127.0.0.2";
    /* Text that is no number gives 0 and so ends in the usage message, like a negative count. */
    const int wanted = argc > 2 ? atoi(argv[2]) : 50;
    if (wanted <= 0) {
        fprintf(stderr, "usage: %s [IPv4 address] [number of scans]\n", argv[0]);
        return 2;
    }

    SensorHandle_t* sensor = Ortivane_Connect(address, 5000);
    if (sensor == NULL) {
        fprintf(stderr, "could not connect to %s\n", address);
        return 1;
    }

    char model[128], serial[128], firmware[128], width[32], height[32];
    readText(sensor, "DeviceModelName", model, sizeof model);
    readText(sensor, "DeviceSerialNumber", serial, sizeof serial);
    readText(sensor, "DeviceFirmwareVersion", firmware, sizeof firmware);
    readText(sensor, "GetWidth", width, sizeof width);
    readText(sensor, "GetHeight", height, sizeof height);
    printf("connected to %s: %s, serial %s, firmware %s, %s x %s\n", address, model, serial, firmware, width,
           height);

    Acquisition acquisition;
    atomic_init(&acquisition.received, 0);
    acquisition.wanted = wanted;
    /* If width or height could not be read, its text starts with "(", atoi gives 0 and pointBytes
       becomes 0, which the check below refuses. */
    acquisition.pointBytes = (uint32_t)(atoi(width) * atoi(height) * 3 * (int)sizeof(float));
    acquisition.points = malloc(acquisition.pointBytes > 0 ? acquisition.pointBytes : 1);
    if (acquisition.points == NULL || acquisition.pointBytes == 0) {
        fprintf(stderr, "could not read the scan size\n");
        Ortivane_Disconnect(sensor);
        return 1;
    }

    int status = 0;
    /* A refused filter is only reported; the scans are still acquired and status stays 0. */
    if (Ortivane_WriteData(sensor, "SmoothingFilter=1") != 0)
        fprintf(stderr, "could not switch the smoothing filter on\n");
    /* The callback is registered before the start, so the first frames find it in place; if
       registering fails, the start is never sent. */
    if (Ortivane_RegisterFrameCallback(sensor, onFrame, &acquisition) != 0 ||
        Ortivane_WriteData(sensor, "SetAcquisitionStart") != 0) {
        fprintf(stderr, "could not start the acquisition\n");
        status = 1;
    } else {
        const double start = nowSeconds();
        int lastCount = 0;
        double lastProgress = start;
        while (atomic_load(&acquisition.received) < wanted) {
            struct timespec pause = {0, 5000000L};
            nanosleep(&pause, NULL);
            const int count = atomic_load(&acquisition.received);
            /* The 5 s run from the last change of the count, not from the start, so a long
               acquisition goes on while scans keep coming. Frames that onFrame could not read do
               not extend the wait. */
            if (count != lastCount) {
                lastCount = count;
                lastProgress = nowSeconds();
            } else if (nowSeconds() - lastProgress > 5.0) {
                fprintf(stderr, "no scan for 5 s\n");
                status = 1;
                break;
            }
        }
        /* Taken before the stop, so shutting down does not lower the rate. After a time-out it
           includes the idle seconds. */
        const double elapsed = nowSeconds() - start;
        Ortivane_WriteData(sensor, "SetAcquisitionStop");
        Ortivane_UnregisterFrameCallback(sensor);
        const int count = atomic_load(&acquisition.received);
        printf("%d scans in %.3f s: %.1f scans per second\n", count, elapsed,
               elapsed > 0 ? count / elapsed : 0.0);
    }

    Ortivane_Disconnect(sensor);
    /* Freed only after the disconnect, because onFrame writes into this buffer. */
    free(acquisition.points);
    return status;
}
