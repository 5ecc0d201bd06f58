/*
 * The SDK's public header from a C11 program, end to end through the producer library: connect to an
 * emulated sensor, text access, status, frames by polling and by callback with the accessors, and
 * disconnect. Usage: sdk_api_c11 SENSOR_EMULATOR_PROGRAM (it starts the emulator on a loopback address
 * of its own) or sdk_api_c11 --address IPv4 (a sensor already running there).
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sdk/control/OrtivaneSDK.h"
#include "tests/support/PollWait.h"

extern char** environ;

static int failures = 0;

#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

static atomic_int callbackCalls;
static atomic_int callbackFailures;

static void onFrame(FrameHandle_t* frame, void* user)
{
    uint64_t id = 0;
    int32_t components = 0;
    if (Ortivane_FrameGetID(frame, &id) != 0 || Ortivane_FrameGetNrComponents(frame, &components) != 0 ||
        components < 3 || user != (void*)&callbackCalls)
        atomic_fetch_add(&callbackFailures, 1);
    if (Ortivane_ReleaseFrame(frame) != 0)
        atomic_fetch_add(&callbackFailures, 1);
    atomic_fetch_add(&callbackCalls, 1);
}

static int callbacksAtLeast(void* arg)
{
    return atomic_load(&callbackCalls) >= *(const int*)arg;
}

static void exercise(const char* address)
{
    SensorHandle_t* sensor = Ortivane_Connect(address, 2000);
    CHECK(sensor != NULL);
    if (sensor == NULL)
        return;
    CHECK(Ortivane_Connect(address, 2000) == sensor);

    uint32_t status = 0;
    CHECK(Ortivane_GetSensorStatus(sensor, &status) == 0 && status == 1u);
    char text[64];
    CHECK(Ortivane_GetVersion(text, sizeof text) == 0 && strcmp(text, "1.0.0") == 0);
    CHECK(Ortivane_ReadData(sensor, "GetWidth", text, sizeof text) == 0 && atoi(text) >= 64);
    CHECK(Ortivane_WriteData(sensor, "SmoothingFilter=1") == 0);
    CHECK(Ortivane_WriteData(sensor, "SmoothingFilter=0") == 0);
    CHECK(Ortivane_WriteData(sensor, "SetAcquisitionStart") == 0);

    /* polling */
    FrameHandle_t* frame = NULL;
    CHECK(Ortivane_GetFrame(sensor, &frame, 3000) == 0 && frame != NULL);
    if (frame != NULL) {
        uint64_t size = 0;
        ComponentInfo_t info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        CHECK(Ortivane_FrameGetDataSizeBytes(frame, &size) == 0 && size > 0);
        CHECK(Ortivane_FrameGetComponentInfo(frame, ORTIVANE_PIXEL_FORMAT_COORD3D_ABC32F, &info) == 0);
        CHECK(info.size == ORTIVANE_COMPONENT_INFO_SIZE &&
              strcmp(info.pixelFormatName, "Coord3D_ABC32f") == 0);
        size_t bytes = (size_t)info.sizeX * info.sizeY * 12u;
        float* points = malloc(bytes);
        CHECK(points != NULL && Ortivane_FrameGetRange(frame, points, (uint32_t)bytes) == 0);
        free(points);
        CHECK(Ortivane_ReleaseFrame(frame) == 0);
        CHECK(Ortivane_ReleaseFrame(frame) == -103);
    }

    /* callbacks */
    CHECK(Ortivane_RegisterFrameCallback(sensor, onFrame, &callbackCalls) == 0);
    int wanted = 10;
    ort_test_wait(callbacksAtLeast, &wanted, ORT_TEST_DEADLINE_MS);
    CHECK(Ortivane_UnregisterFrameCallback(sensor) == 0);
    int calls = atomic_load(&callbackCalls);
    CHECK(calls >= 10);
    CHECK(atomic_load(&callbackFailures) == 0);
    /* No call comes once the callback is unregistered: a tenth of a second for a late one to show. */
    wanted = calls + 1;
    CHECK(!ort_test_wait(callbacksAtLeast, &wanted, 100));

    CHECK(Ortivane_Disconnect(sensor) == 0);
    CHECK(Ortivane_Disconnect(sensor) == -1);
    CHECK(Ortivane_GetSensorStatus(sensor, &status) == -1);
    CHECK(Ortivane_WriteData(sensor, "SetAcquisitionStop") == -1);
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--address") == 0) {
        exercise(argv[2]);
    } else if (argc == 2) {
        /* An address of this process's own, away from 127.0.0.x. */
        char address[32];
        const unsigned pid = (unsigned)getpid();
        snprintf(address, sizeof address, "127.%u.%u.77", 200u + pid % 50u, 1u + (pid / 50u) % 250u);
        char* child[] = {argv[1], "--address", address, "--rate", "200", NULL};
        /* The emulator says on its standard output when it listens; it writes nothing more there until
           it stops, so the pipe is read once and then left open. */
        int out[2];
        pid_t emulator;
        posix_spawn_file_actions_t actions;
        if (pipe(out) != 0 || posix_spawn_file_actions_init(&actions) != 0) {
            fprintf(stderr, "could not make the emulator's pipe\n");
            return 2;
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&emulator, argv[1], &actions, NULL, child, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            fprintf(stderr, "could not start %s\n", argv[1]);
            return 2;
        }
        char line[256];
        if (ort_test_read_line(out[0], line, sizeof line, ORT_TEST_DEADLINE_MS) &&
            strncmp(line, "sensor-emulator: serial", 23) == 0)
            exercise(address);
        else
            CHECK(!"the emulator said it listens");
        kill(emulator, SIGTERM);
        waitpid(emulator, NULL, 0);
        close(out[0]);
    } else {
        fprintf(stderr, "usage: %s SENSOR_EMULATOR | --address IPv4\n", argv[0]);
        return 2;
    }
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
