/* End to end in plain C: a GenTL consumer that finds the producer library through GENICAM_GENTL64_PATH,
 * loads it with dlopen, resolves the GenTL functions with dlsym through our public header and drives
 * emulated sensors (the sensor-emulator program) from a network namespace of its own that holds only
 * loopback, so nothing the producer sends can leave the machine.
 *
 * usage: gentl_e2e MODE EMULATOR_PROGRAM
 *   acquire    two sensors open at once: identity, remote registers, GenDC deliveries with requeue, an id
 *              gap, buffers running out, the connections dropped and the device opened again
 *   soak       one sensor, ORT_E2E_SOAK_FRAMES frames (default 1000; 10000 for the full run), then
 *              threads, descriptors and memory back to their start counts
 *   trace      a short acquisition in a child process with "DEZOZUZORO_LOGGING" set: the calls traced
 *   discovery  a veth pair to a sensor namespace: the interface's device list and access states, and the
 *              listed device opened by its id (and refused, untouched, under another spelling of its
 *              address)
 *   identity   each sensor reached only through its own device: a lost sensor's device reaches no sensor
 *              that connects after it, and another spelling of an open sensor's address opens nothing
 *   memory     2048 x 1536 scans under an address-space limit (RLIMIT_AS) too low for a scan's buffer:
 *              the scans are dropped with a line naming their size, the process goes on, and once the
 *              limit is lifted the scans come again (normal build only: the sanitizers' runtimes reserve
 *              more address space than any useful limit); its log configuration goes under $APPDATA
 * Exit 0: passed; 1: a check failed; 77: skipped (no right to make network namespaces), with the reason. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/PollWait.h"
#include "vezer_izov/runtime/GenTL.h"

extern char** environ;

#define DECLARE_POINTER(name, params, args) static P##name p##name;
GENTL_FUNCTION_TABLE(DECLARE_POINTER)
#undef DECLARE_POINTER

#define SANITIZED (ORT_TEST_SLOWDOWN > 1)
/* Generous deadlines: a wait ends as soon as its event comes. */
static const int kWaitMs = (int)ORT_TEST_DEADLINE_MS;

static int failures = 0;
static const char* emulator_program = NULL;
static char loaded_path[4096];

static void fail(int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printf("FAIL line %d: ", line);
    vprintf(format, args);
    printf("\n");
    fflush(stdout);
    va_end(args);
    ++failures;
}
#define FAIL(...) fail(__LINE__, __VA_ARGS__)
#define EXPECT(cond)                                                                                         \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            FAIL("%s", #cond);                                                                               \
    } while (0)
/* A GenTL call that must succeed; the producer's last error text on failure. */
#define OK(call)                                                                                             \
    do {                                                                                                     \
        GC_ERROR ok_result_ = (call);                                                                        \
        if (ok_result_ != GC_ERR_SUCCESS)                                                                    \
            FAIL("%s returned %d: %s", #call, (int)ok_result_, last_error_text());                           \
    } while (0)
/* Ends the mode at once: what follows depends on it. */
#define REQUIRE(cond)                                                                                        \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            FAIL("%s (required; stopping)", #cond);                                                          \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

static const char* last_error_text(void)
{
    static char text[1024];
    GC_ERROR code = 0;
    size_t size = sizeof text;
    text[0] = '\0';
    if (pGCGetLastError != NULL)
        pGCGetLastError(&code, text, &size);
    return text;
}

static uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t le64(const uint8_t* p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* ---- CRC-32C (Castagnoli, reflected), the test's own, in the sensor's form: the register starts at all
 * ones and is not inverted at the end. ------------------------------------------------------------------- */

static uint32_t crc_table[8][256];

static void crc_init(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1u) ? 0x82F63B78u : 0u);
        crc_table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < 8; ++t)
            crc_table[t][i] = (crc_table[t - 1][i] >> 8) ^ crc_table[0][crc_table[t - 1][i] & 0xFFu];
}

static uint32_t crc32c(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        const uint32_t lo = le32(p) ^ c;
        const uint32_t hi = le32(p + 4);
        c = crc_table[7][lo & 0xFF] ^ crc_table[6][(lo >> 8) & 0xFF] ^ crc_table[5][(lo >> 16) & 0xFF] ^
            crc_table[4][lo >> 24] ^ crc_table[3][hi & 0xFF] ^ crc_table[2][(hi >> 8) & 0xFF] ^
            crc_table[1][(hi >> 16) & 0xFF] ^ crc_table[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        c = (c >> 8) ^ crc_table[0][(c ^ *p++) & 0xFFu];
    return c;
}

/* ---- GenDC containers ------------------------------------------------------------------------------- */

#define GENDC_SIGNATURE 0x43444E47u /* "GNDC" */
#define CHUNK_CRC 0x43523332u       /* "CR32": the CRC-32C of every byte in front of its data */

/* The container's id and size from its header; 0 when the bytes are no container of that size. */
static uint64_t container_size(const uint8_t* c, size_t available)
{
    if (available < 56 || le32(c) != GENDC_SIGNATURE)
        return 0;
    const uint64_t size = le64(c + 40) + le64(c + 32); /* DataOffset + DataSize */
    return size <= available ? size : 0;
}

/* Walks the chunks back from the end of the container (each chunk: data, id, length) to the CRC chunk and
 * checks its value; 1 when found and correct. */
static int crc_chunk_correct(const uint8_t* c, uint64_t size)
{
    const uint64_t descriptor = le32(c + 48);
    uint64_t end = size;
    for (int step = 0; step < 64 && end >= descriptor + 8; ++step) {
        const uint32_t id = le32(c + end - 8);
        const uint32_t length = le32(c + end - 4);
        if (length > end - 8 - descriptor)
            return 0;
        const uint64_t data = end - 8 - length;
        if (id == CHUNK_CRC)
            return length == 8 && le64(c + data) == crc32c(c, data);
        end = data;
    }
    return 0;
}

/* ---- Network namespace, processes ------------------------------------------------------------------- */

/* This thread (the only one yet) moves to a new network namespace whose loopback is up.  0 when it could
 * not; the reason is printed. */
static int enter_loopback_namespace(void)
{
    if (unshare(CLONE_NEWNET) != 0) {
        printf("SKIP: cannot make a network namespace (%s); the test needs root\n", strerror(errno));
        return 0;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strcpy(request.ifr_name, "lo");
    int up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0)
        close(s);
    if (!up)
        printf("SKIP: cannot bring up loopback in the new namespace (%s)\n", strerror(errno));
    return up;
}

static int shell(const char* format, ...)
{
    char command[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(command, sizeof command, format, args);
    va_end(args);
    char quiet[1100];
    snprintf(quiet, sizeof quiet, "%s >/dev/null 2>&1", command);
    const int status = system(quiet);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The emulator program, with its standard input for commands and its standard output for answers. */
typedef struct {
    pid_t pid;
    int to;   /* its standard input */
    int from; /* its standard output */
    char first_line[512];
} Emulator;

/* Emulators still running, ended when the program ends whichever way it returns. */
static pid_t running_emulators[8];

static void stop_running_emulators(void)
{
    for (size_t i = 0; i < sizeof running_emulators / sizeof running_emulators[0]; ++i) {
        if (running_emulators[i] > 0) {
            kill(running_emulators[i], SIGTERM);
            waitpid(running_emulators[i], NULL, 0);
            running_emulators[i] = 0;
        }
    }
}

static void track_emulator(pid_t pid, pid_t replace)
{
    for (size_t i = 0; i < sizeof running_emulators / sizeof running_emulators[0]; ++i) {
        if (running_emulators[i] == replace) {
            running_emulators[i] = pid;
            return;
        }
    }
}

/* Starts the emulator (through "ip netns exec NAME" when a namespace is named) with the given options
 * after "--address ADDRESS --stdin-commands --exit-at-input-end"; 1 once it says it listens. */
static int start_emulator(Emulator* e, const char* netns, const char* address, const char* const* options)
{
    memset(e, 0, sizeof *e);
    e->pid = -1;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return 0;
    const char* argv[40];
    int argc = 0;
    if (netns != NULL) {
        argv[argc++] = "ip";
        argv[argc++] = "netns";
        argv[argc++] = "exec";
        argv[argc++] = netns;
    }
    argv[argc++] = emulator_program;
    argv[argc++] = "--address";
    argv[argc++] = address;
    argv[argc++] = "--stdin-commands";
    /* It ends with this test however the test ends: only this process holds its input's other end. */
    argv[argc++] = "--exit-at-input-end";
    for (int i = 0; options[i] != NULL && argc < 39; ++i)
        argv[argc++] = options[i];
    argv[argc] = NULL;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&e->pid, argv[0], &actions, NULL, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    e->to = in[1];
    e->from = out[0];
    if (spawned != 0) {
        e->pid = -1;
        printf("cannot start %s: %s\n", argv[0], strerror(spawned));
        return 0;
    }
    track_emulator(e->pid, 0);
    if (!ort_test_read_line(e->from, e->first_line, sizeof e->first_line, kWaitMs) ||
        strncmp(e->first_line, "sensor-emulator: serial", 23) != 0) {
        printf("the emulator on %s did not start: %s\n", address, e->first_line);
        return 0;
    }
    return 1;
}

static void stop_emulator(Emulator* e)
{
    if (e->pid > 0) {
        kill(e->pid, SIGTERM);
        waitpid(e->pid, NULL, 0);
        track_emulator(0, e->pid);
        e->pid = -1;
    }
    if (e->to > 0)
        close(e->to);
    if (e->from > 0)
        close(e->from);
    e->to = e->from = -1;
}

/* Sends one command; its answer ("ok ..."), or NULL. */
static const char* emulator_command(Emulator* e, const char* command)
{
    static char answer[256];
    char line[128];
    const int n = snprintf(line, sizeof line, "%s\n", command);
    if (write(e->to, line, (size_t)n) != n || !ort_test_read_line(e->from, answer, sizeof answer, kWaitMs) ||
        strncmp(answer, "ok ", 3) != 0) {
        FAIL("emulator command \"%s\" failed: %s", command, answer);
        return NULL;
    }
    return answer;
}

/* The number of command lines the emulated sensor has received so far; -1 when it does not answer. */
static long emulator_commands(Emulator* e)
{
    const char* answer = emulator_command(e, "commands");
    return answer != NULL ? strtol(answer + strlen("ok commands "), NULL, 10) : -1;
}

/* ---- The producer ------------------------------------------------------------------------------------ */

/* Finds the first *.cti in the directories of GENICAM_GENTL64_PATH, loads it and resolves every GenTL
 * function; 1 on success. */
static int load_producer(void)
{
    const char* list = getenv("GENICAM_GENTL64_PATH");
    if (list == NULL || *list == '\0') {
        FAIL("GENICAM_GENTL64_PATH is not set");
        return 0;
    }
    char* copy = strdup(list);
    int directories = 0;
    int found_in = 0;
    for (char *save = NULL, *dir = strtok_r(copy, ":", &save); dir != NULL && found_in == 0;
         dir = strtok_r(NULL, ":", &save)) {
        ++directories;
        DIR* d = opendir(dir);
        if (d == NULL)
            continue;
        for (struct dirent* entry; (entry = readdir(d)) != NULL;) {
            const size_t length = strlen(entry->d_name);
            if (length > 4 && strcmp(entry->d_name + length - 4, ".cti") == 0) {
                snprintf(loaded_path, sizeof loaded_path, "%s/%s", dir, entry->d_name);
                found_in = directories;
                break;
            }
        }
        closedir(d);
    }
    free(copy);
    if (found_in == 0) {
        FAIL("no .cti file in the directories of GENICAM_GENTL64_PATH=%s", list);
        return 0;
    }
    /* The path holds an empty directory first: the search went on to the second. */
    EXPECT(found_in == 2);
    void* library = dlopen(loaded_path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        FAIL("cannot load %s: %s", loaded_path, dlerror());
        return 0;
    }
#define LOAD(name, params, args)                                                                             \
    *(void**)&p##name = dlsym(library, #name);                                                               \
    if (p##name == NULL) {                                                                                   \
        FAIL("%s is not exported", #name);                                                                   \
        return 0;                                                                                            \
    }
    GENTL_FUNCTION_TABLE(LOAD)
#undef LOAD
    return 1;
}

/* GCInitLib and the system; the library names the file it was loaded from. */
static TL_HANDLE open_system(void)
{
    TL_HANDLE tl = NULL;
    OK(pGCInitLib());
    char path[4096] = "";
    size_t size = sizeof path;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    OK(pGCGetInfo(TL_INFO_PATHNAME, &type, path, &size));
    char* expected = realpath(loaded_path, NULL);
    if (expected == NULL || strcmp(path, expected) != 0)
        FAIL("TL_INFO_PATHNAME is \"%s\", the loaded file \"%s\"", path, expected ? expected : loaded_path);
    free(expected);
    OK(pTLOpen(&tl));
    return tl;
}

/* The system's one interface, opened. */
static IF_HANDLE open_interface(TL_HANDLE tl)
{
    bool8_t changed = 0;
    OK(pTLUpdateInterfaceList(tl, &changed, 1000));
    uint32_t count = 0;
    OK(pTLGetNumInterfaces(tl, &count));
    if (count < 1) {
        FAIL("no interface listed");
        return NULL;
    }
    char id[256] = "";
    size_t size = sizeof id;
    OK(pTLGetInterfaceID(tl, 0, id, &size));
    IF_HANDLE itf = NULL;
    OK(pTLOpenInterface(tl, id, &itf));
    return itf;
}

static uint32_t read_u32(PORT_HANDLE port, uint64_t address, GC_ERROR* result)
{
    uint32_t value = 0xFFFFFFFFu;
    size_t size = sizeof value;
    *result = pGCReadPort(port, address, &value, &size);
    return value;
}
static uint32_t read_u32_ok(PORT_HANDLE port, uint64_t address)
{
    GC_ERROR result;
    const uint32_t value = read_u32(port, address, &result);
    if (result != GC_ERR_SUCCESS)
        FAIL("reading 0x%llx: %d %s", (unsigned long long)address, (int)result, last_error_text());
    return value;
}
static void write_u32(PORT_HANDLE port, uint64_t address, uint32_t value)
{
    size_t size = sizeof value;
    const GC_ERROR result = pGCWritePort(port, address, &value, &size);
    if (result != GC_ERR_SUCCESS)
        FAIL("writing %u to 0x%llx: %d %s", value, (unsigned long long)address, (int)result,
             last_error_text());
}

/* Remote device registers. */
#define REG_PAYLOAD_SIZE 0x50000014u
#define REG_ACQUISITION_START 0x50000018u
#define REG_ACQUISITION_STOP 0x5000001Cu
#define REG_GENDC_DESCRIPTOR_LEN 0x5000004Cu
#define REG_GENDC_DESCRIPTOR 0x50002000u
#define REG_EXPOSURE_TIME 0x50000054u
#define REG_DEVICE_SERIAL_NUMBER 0x50000190u /* 64 bytes */
/* Local device and data stream registers. */
#define REG_CONNECTION_STATUS 0x50000000u  /* 13001 */
#define REG_STREAM_LOST_FRAMES 0x50000000u /* 14001 */

/* Module event ids and the tag in front of each. */
#define MODULE_EVENT_TAG 0x7A6F7161u /* "aqoz" as a little-endian word: bytes 61 71 6F 7A */
#define EVENT_DEVICE_LOST 0xBBBBBB01u
#define EVENT_BUFFERS_DISCARDED 0xBBBBBB02u
#define EVENT_NEW_FRAME 0xDDDDDD01u

#define NUM_BUFFERS 8

/* One sensor, open down to its stream, with its events. */
typedef struct {
    const char* name;
    DEV_HANDLE dev;
    PORT_HANDLE remote;
    DS_HANDLE ds;
    EVENT_HANDLE new_buffer;
    EVENT_HANDLE stream_module;
    EVENT_HANDLE device_module;
    size_t payload;
    BUFFER_HANDLE buffers[NUM_BUFFERS];
    void* memory[NUM_BUFFERS];
    /* What the deliveries showed. */
    uint64_t last_id;
    size_t last_filled;
    uint64_t delivered;
    uint64_t new_frame_events;
    uint32_t discarded_device, discarded_producer; /* the last buffers-discarded event's counts */
    uint64_t discarded_events;
    uint64_t device_lost_events;
    /* When set, its scans come one at a time, each let through once the one before is delivered: the
     * producer's and the SDK's frame queues drop their oldest frame when a loaded machine falls behind,
     * and a sensor at a pace of its own could then lose an id. */
    Emulator* paced_by;
} Sensor;

/* Opens the sensor at "#ip#ADDRESS" (or by a listed id) with control access and checks its identity and
 * the remote registers; 1 on success. */
static int open_sensor(Sensor* s, IF_HANDLE itf, const char* id_to_open, const char* expected_id)
{
    memset(s->buffers, 0, sizeof s->buffers);
    s->dev = NULL;
    const GC_ERROR opened = pIFOpenDevice(itf, id_to_open, DEVICE_ACCESS_CONTROL, &s->dev);
    if (opened != GC_ERR_SUCCESS) {
        FAIL("IFOpenDevice(%s) returned %d: %s", id_to_open, (int)opened, last_error_text());
        return 0;
    }
    char id[256] = "";
    size_t size = sizeof id;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    OK(pDevGetInfo(s->dev, DEVICE_INFO_ID, &type, id, &size));
    if (expected_id != NULL && strcmp(id, expected_id) != 0)
        FAIL("%s: device id \"%s\", expected \"%s\" (model and serial)", s->name, id, expected_id);
    OK(pDevGetPort(s->dev, &s->remote));
    const uint32_t payload = read_u32_ok(s->remote, REG_PAYLOAD_SIZE);
    EXPECT(read_u32_ok(s->remote, REG_GENDC_DESCRIPTOR_LEN) == 544u);
    uint8_t descriptor[544];
    size = sizeof descriptor;
    OK(pGCReadPort(s->remote, REG_GENDC_DESCRIPTOR, descriptor, &size));
    EXPECT(size == sizeof descriptor && memcmp(descriptor, "GNDC", 4) == 0);
    EXPECT(read_u32_ok(s->dev, REG_CONNECTION_STATUS) == 1u);

    uint32_t streams = 0;
    OK(pDevGetNumDataStreams(s->dev, &streams));
    EXPECT(streams == 1);
    char stream_id[256] = "";
    size = sizeof stream_id;
    OK(pDevGetDataStreamID(s->dev, 0, stream_id, &size));
    OK(pDevOpenDataStream(s->dev, stream_id, &s->ds));
    /* The stream does not change the payload: its size is the remote device's PayloadSize. */
    bool8_t defines = 1;
    size = sizeof defines;
    OK(pDSGetInfo(s->ds, STREAM_INFO_DEFINES_PAYLOADSIZE, &type, &defines, &size));
    EXPECT(defines == 0);
    s->payload = payload;
    if (payload == 0)
        return 0;
    for (int i = 0; i < NUM_BUFFERS; ++i) {
        s->memory[i] = malloc(payload);
        OK(pDSAnnounceBuffer(s->ds, s->memory[i], payload, NULL, &s->buffers[i]));
        OK(pDSQueueBuffer(s->ds, s->buffers[i]));
    }
    OK(pGCRegisterEvent(s->ds, EVENT_NEW_BUFFER, &s->new_buffer));
    OK(pGCRegisterEvent(s->ds, EVENT_MODULE, &s->stream_module));
    OK(pGCRegisterEvent(s->dev, EVENT_MODULE, &s->device_module));
    s->last_id = 0;
    s->delivered = s->new_frame_events = s->discarded_events = s->device_lost_events = 0;
    s->discarded_device = s->discarded_producer = 0;
    return failures == 0;
}

static void start_sensor(Sensor* s)
{
    OK(pDSStartAcquisition(s->ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE));
    write_u32(s->remote, REG_ACQUISITION_START, 1);
}

static void stop_sensor(Sensor* s)
{
    write_u32(s->remote, REG_ACQUISITION_STOP, 1);
    OK(pDSStopAcquisition(s->ds, ACQ_STOP_FLAGS_DEFAULT));
}

/* Reads every module event the stream and the device have queued (waiting up to timeout_ms for the
 * first), counting them by id. */
static void drain_module_events(Sensor* s, EVENT_HANDLE event, uint64_t timeout_ms)
{
    for (;;) {
        uint8_t data[64];
        size_t size = sizeof data;
        const GC_ERROR got = pEventGetData(event, data, &size, timeout_ms);
        if (got == GC_ERR_TIMEOUT)
            return;
        if (got != GC_ERR_SUCCESS) {
            FAIL("%s: EventGetData on a module event returned %d: %s", s->name, (int)got, last_error_text());
            return;
        }
        timeout_ms = 0;
        if (size < 8 || le32(data) != MODULE_EVENT_TAG) {
            FAIL("%s: module event of %zu bytes without its tag", s->name, size);
            continue;
        }
        const uint32_t id = le32(data + 4);
        if (id == EVENT_NEW_FRAME && size == 8) {
            ++s->new_frame_events;
        } else if (id == EVENT_BUFFERS_DISCARDED && size == 16) {
            ++s->discarded_events;
            s->discarded_device = le32(data + 8);
            s->discarded_producer = le32(data + 12);
        } else if (id == EVENT_DEVICE_LOST && size == 8) {
            ++s->device_lost_events;
        } else {
            FAIL("%s: unexpected module event 0x%08X of %zu bytes", s->name, id, size);
        }
    }
}

/* Waits for the next delivered buffer and checks it: a GenDC container, its CRC chunk, its id one above
 * the previous one (any rise when gaps are allowed), the frame id and the filled size.  Requeues it when
 * asked.  Returns the container id, 0 on failure. */
static uint64_t next_frame(Sensor* s, int requeue, int allow_gap)
{
    if (s->paced_by != NULL) {
        char command[48];
        snprintf(command, sizeof command, "scan-limit %llu", (unsigned long long)s->delivered + 1);
        if (emulator_command(s->paced_by, command) == NULL)
            return 0;
    }
    EVENT_NEW_BUFFER_DATA data;
    size_t size = sizeof data;
    const GC_ERROR got = pEventGetData(s->new_buffer, &data, &size, (uint64_t)kWaitMs);
    if (got != GC_ERR_SUCCESS) {
        FAIL("%s: no buffer delivered: %d %s", s->name, (int)got, last_error_text());
        return 0;
    }
    ++s->delivered;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size_t payload_type = 0;
    size = sizeof payload_type;
    OK(pDSGetBufferInfo(s->ds, data.BufferHandle, BUFFER_INFO_PAYLOADTYPE, &type, &payload_type, &size));
    void* base = NULL;
    size = sizeof base;
    OK(pDSGetBufferInfo(s->ds, data.BufferHandle, BUFFER_INFO_BASE, &type, &base, &size));
    size_t filled = 0;
    size = sizeof filled;
    OK(pDSGetBufferInfo(s->ds, data.BufferHandle, BUFFER_INFO_SIZE_FILLED, &type, &filled, &size));
    uint64_t frame_id = 0;
    size = sizeof frame_id;
    OK(pDSGetBufferInfo(s->ds, data.BufferHandle, BUFFER_INFO_FRAMEID, &type, &frame_id, &size));

    /* Buffers carry no time stamp (the container's time-stamp chunk holds the send time). */
    uint64_t timestamp = 0;
    size = sizeof timestamp;
    EXPECT(pDSGetBufferInfo(s->ds, data.BufferHandle, BUFFER_INFO_TIMESTAMP, &type, &timestamp, &size) ==
           GC_ERR_NOT_AVAILABLE);
    uint64_t id = 0;
    if (payload_type != PAYLOAD_TYPE_GENDC)
        FAIL("%s: payload type %zu", s->name, payload_type);
    const uint8_t* c = (const uint8_t*)base;
    const uint64_t container = c != NULL ? container_size(c, s->payload) : 0;
    if (container == 0) {
        FAIL("%s: the buffer holds no GenDC container", s->name);
    } else {
        id = le64(c + 16);
        if (!crc_chunk_correct(c, container))
            FAIL("%s: container %llu: CRC chunk missing or wrong", s->name, (unsigned long long)id);
        if (filled != container)
            FAIL("%s: filled size %zu, container %llu bytes", s->name, filled, (unsigned long long)container);
        s->last_filled = filled;
        if (frame_id != id)
            FAIL("%s: frame id %llu, container id %llu", s->name, (unsigned long long)frame_id,
                 (unsigned long long)id);
        if (s->last_id != 0 && (allow_gap ? id <= s->last_id : id != s->last_id + 1))
            FAIL("%s: container id %llu after %llu", s->name, (unsigned long long)id,
                 (unsigned long long)s->last_id);
        s->last_id = id;
    }
    if (requeue)
        OK(pDSQueueBuffer(s->ds, data.BufferHandle));
    return failures == 0 ? (id != 0 ? id : 1) : 0;
}

/* Stream and device closed the way a consumer tidies up. */
static void close_sensor(Sensor* s)
{
    if (s->ds != NULL) {
        OK(pDSFlushQueue(s->ds, ACQ_QUEUE_ALL_DISCARD));
        OK(pGCUnregisterEvent(s->ds, EVENT_NEW_BUFFER));
        OK(pGCUnregisterEvent(s->ds, EVENT_MODULE));
        for (int i = 0; i < NUM_BUFFERS; ++i)
            if (s->buffers[i] != NULL)
                OK(pDSRevokeBuffer(s->ds, s->buffers[i], NULL, NULL));
        OK(pDSClose(s->ds));
    }
    if (s->dev != NULL) {
        OK(pGCUnregisterEvent(s->dev, EVENT_MODULE));
        OK(pDevClose(s->dev));
    }
    for (int i = 0; i < NUM_BUFFERS; ++i) {
        free(s->memory[i]);
        s->memory[i] = NULL;
        s->buffers[i] = NULL;
    }
    s->ds = s->dev = NULL;
}

/* The open sensor under another spelling of its address ("#ip#" and ADDRESS): refused as in use, with
 * nothing sent to the sensor, no device-lost event, the acquisition going on and ExposureTime as the
 * consumer set it (3333). */
static void expect_second_spelling_refused(Sensor* s, IF_HANDLE itf, Emulator* e, const char* id)
{
    const long commands = emulator_commands(e);
    DEV_HANDLE second = NULL;
    const GC_ERROR opened = pIFOpenDevice(itf, id, DEVICE_ACCESS_CONTROL, &second);
    if (opened != GC_ERR_RESOURCE_IN_USE)
        FAIL("%s: IFOpenDevice(%s) returned %d: %s", s->name, id, (int)opened, last_error_text());
    if (opened == GC_ERR_SUCCESS)
        OK(pDevClose(second));
    const long after = emulator_commands(e);
    if (after != commands)
        FAIL("%s: %ld commands reached the sensor", s->name, after - commands);
    for (int i = 0; i < 5 && failures == 0; ++i)
        next_frame(s, 1, 0);
    drain_module_events(s, s->device_module, 0);
    EXPECT(s->device_lost_events == 0);
    EXPECT(read_u32_ok(s->dev, REG_CONNECTION_STATUS) == 1u);
    EXPECT(read_u32_ok(s->remote, REG_EXPOSURE_TIME) == 3333u);
}

/* ---- Modes ------------------------------------------------------------------------------------------- */

/* Sensor A on 127.0.0.2 and sensor B on 127.0.0.3; false (with a failed check) when either did not start.
 * A pace every build keeps up with, so that ids rise by one: the SDK's frame queue keeps only the newest
 * scans when its consumer falls behind, and a sanitizer build on a loaded machine would. */
static int start_two_sensors(Emulator* emu_a, Emulator* emu_b)
{
    const char* options_a[] = {"--serial", "E2E0001",      "--model", "E2EA", "--rate",
                               "25",       "--probe-port", "0",       NULL};
    const char* options_b[] = {"--serial", "E2E0002",      "--model", "E2EB", "--rate",
                               "25",       "--probe-port", "0",       NULL};
    const int a_started = start_emulator(emu_a, NULL, "127.0.0.2", options_a);
    if (a_started && start_emulator(emu_b, NULL, "127.0.0.3", options_b))
        return 1;
    FAIL("the emulators did not start");
    stop_emulator(emu_a);
    if (a_started)
        stop_emulator(emu_b); /* made, but not running */
    return 0;
}

static void mode_acquire(void)
{
    Emulator emu_a, emu_b;
    if (!start_two_sensors(&emu_a, &emu_b))
        return;
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    REQUIRE(itf != NULL);
    /* Only loopback in this namespace, which discovery passes over: with no address to broadcast from the
     * update says so, and no device is listed. */
    bool8_t changed = 0;
    EXPECT(pIFUpdateDeviceList(itf, &changed, 1000) == GC_ERR_ERROR);
    EXPECT(strcmp(last_error_text(), "No devices found") == 0);
    uint32_t listed = 99;
    OK(pIFGetNumDevices(itf, &listed));
    EXPECT(listed == 0);

    /* Read-only access is not offered. */
    DEV_HANDLE read_only = NULL;
    EXPECT(pIFOpenDevice(itf, "#ip#127.0.0.3", DEVICE_ACCESS_READONLY, &read_only) == GC_ERR_NOT_IMPLEMENTED);

    Sensor a = {.name = "sensor A"}, b = {.name = "sensor B"};
    REQUIRE(open_sensor(&a, itf, "#ip#127.0.0.2", "E2EA_E2E0001"));
    /* The remote-device event can be registered, but nothing the sensor sends becomes one. */
    EVENT_HANDLE remote_event = NULL;
    OK(pGCRegisterEvent(a.dev, EVENT_REMOTE_DEVICE, &remote_event));
    REQUIRE(open_sensor(&b, itf, "#ip#127.0.0.3", "E2EB_E2E0002"));

    /* Both acquire at once, every buffer requeued. */
    start_sensor(&a);
    start_sensor(&b);
    for (int i = 0; i < 30 && failures == 0; ++i) {
        next_frame(&a, 1, 0);
        next_frame(&b, 1, 0);
    }
    REQUIRE(failures == 0);
    {
        uint8_t data[256];
        size_t size = sizeof data;
        EXPECT(pEventGetData(remote_event, data, &size, 0) == GC_ERR_TIMEOUT);
        OK(pGCUnregisterEvent(a.dev, EVENT_REMOTE_DEVICE));
    }

    /* A gap in the sensor's ids: a buffers-discarded event with the device's count, none of the producer. */
    drain_module_events(&a, a.stream_module, 0);
    EXPECT(a.discarded_events == 0);
    const char* answer = emulator_command(&emu_a, "id-gap 5");
    REQUIRE(answer != NULL);
    const uint64_t after_gap = strtoull(answer + strlen("ok id-gap "), NULL, 10);
    /* Every id up to the gap one above the last; then a jump over the five skipped ids. */
    for (uint64_t id = 0; failures == 0 && id < after_gap;) {
        const uint64_t previous = a.last_id;
        id = next_frame(&a, 1, 1);
        if (id != 0 && id != previous + (id == after_gap ? 6 : 1))
            FAIL("sensor A: container id %llu after %llu, the gap at %llu", (unsigned long long)id,
                 (unsigned long long)previous, (unsigned long long)after_gap);
    }
    REQUIRE(a.last_id == after_gap);
    drain_module_events(&a, a.stream_module, (uint64_t)kWaitMs);
    EXPECT(a.discarded_events == 1);
    EXPECT(a.discarded_device == 5 && a.discarded_producer == 0);
    EXPECT(read_u32_ok(a.ds, REG_STREAM_LOST_FRAMES) == 5u);

    /* Buffers not given back: the producer drops frames and says so with its own count. */
    const uint64_t discarded_before = a.discarded_events;
    for (int i = 0; i < NUM_BUFFERS && failures == 0; ++i)
        next_frame(&a, 0, 0);
    const int64_t deadline = now_ms() + kWaitMs;
    while (failures == 0 && a.discarded_producer < 3 && now_ms() < deadline)
        drain_module_events(&a, a.stream_module, 1000);
    EXPECT(a.discarded_producer >= 3);
    EXPECT(a.discarded_events > discarded_before);
    stop_sensor(&a);
    drain_module_events(&a, a.stream_module, 0);
    /* Every frame the producer took gave one new-frame event: the delivered ones and the dropped ones. */
    if (a.new_frame_events != a.delivered + a.discarded_producer)
        FAIL("sensor A: %llu new-frame events for %llu delivered and %u dropped frames",
             (unsigned long long)a.new_frame_events, (unsigned long long)a.delivered, a.discarded_producer);
    EXPECT(a.discarded_events == 1 + a.discarded_producer);
    const uint32_t lost = read_u32_ok(a.ds, REG_STREAM_LOST_FRAMES);
    if (lost != a.discarded_device + a.discarded_producer)
        FAIL("14001 reads %u, the events say %u + %u", lost, a.discarded_device, a.discarded_producer);

    /* Sensor B loses both connections: one device-lost event, the status 0, and the device still closes. */
    drain_module_events(&b, b.device_module, 0);
    EXPECT(b.device_lost_events == 0);
    REQUIRE(emulator_command(&emu_b, "drop-connections") != NULL);
    {
        uint8_t data[64];
        size_t size = sizeof data;
        OK(pEventGetData(b.device_module, data, &size, (uint64_t)kWaitMs));
        EXPECT(size == 8 && le32(data) == MODULE_EVENT_TAG && le32(data + 4) == EVENT_DEVICE_LOST);
        /* The connection check after the loss finds nothing more to report. */
        write_u32(b.dev, 0x50000004u, 1);
        size = sizeof data;
        EXPECT(pEventGetData(b.device_module, data, &size, 500) == GC_ERR_TIMEOUT);
    }
    EXPECT(read_u32_ok(b.dev, REG_CONNECTION_STATUS) == 0u);
    OK(pDSStopAcquisition(b.ds, ACQ_STOP_FLAGS_KILL));
    close_sensor(&b);

    /* Opened again, it acquires as before: no frame handle was left behind. */
    Sensor b2 = {.name = "sensor B again"};
    REQUIRE(open_sensor(&b2, itf, "#ip#127.0.0.3", "E2EB_E2E0002"));
    start_sensor(&b2);
    for (int i = 0; i < 15 && failures == 0; ++i)
        next_frame(&b2, 1, 0);
    EXPECT(b2.delivered == 15);
    stop_sensor(&b2);
    close_sensor(&b2);
    close_sensor(&a);
    OK(pIFClose(itf));
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    stop_emulator(&emu_a);
    stop_emulator(&emu_b);
}

static void mode_identity(void)
{
    Emulator emu_a, emu_b;
    if (!start_two_sensors(&emu_a, &emu_b))
        return;
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    REQUIRE(itf != NULL);

    /* Sensor A is lost (its emulator ends), then sensor B connects: the SDK may hand B the value of the
     * handle it freed for A. */
    Sensor a = {.name = "sensor A"}, b = {.name = "sensor B"};
    REQUIRE(open_sensor(&a, itf, "#ip#127.0.0.2", "E2EA_E2E0001"));
    stop_emulator(&emu_a);
    {
        uint8_t data[64];
        size_t size = sizeof data;
        OK(pEventGetData(a.device_module, data, &size, (uint64_t)kWaitMs));
        EXPECT(size == 8 && le32(data + 4) == EVENT_DEVICE_LOST);
    }
    REQUIRE(open_sensor(&b, itf, "#ip#127.0.0.3", "E2EB_E2E0002"));
    write_u32(b.remote, REG_EXPOSURE_TIME, 3333);
    start_sensor(&b);
    for (int i = 0; i < 5 && failures == 0; ++i)
        next_frame(&b, 1, 0);
    REQUIRE(failures == 0);

    /* A's reads and writes answer as for a sensor that is not connected, and B hears nothing of them. */
    const long commands = emulator_commands(&emu_b);
    char serial[64] = "";
    size_t size = sizeof serial;
    EXPECT(pGCReadPort(a.remote, REG_DEVICE_SERIAL_NUMBER, serial, &size) == GC_ERR_NOT_AVAILABLE);
    EXPECT(strcmp(last_error_text(), "Command GetDeviceSerialNumber failed with code -2 (NOT_CONNECTED)") ==
           0);
    EXPECT(strcmp(serial, "E2E0002") != 0);
    uint32_t exposure = 777;
    size = sizeof exposure;
    EXPECT(pGCWritePort(a.remote, REG_EXPOSURE_TIME, &exposure, &size) == GC_ERR_NOT_AVAILABLE);
    EXPECT(emulator_commands(&emu_b) == commands);
    EXPECT(read_u32_ok(b.remote, REG_EXPOSURE_TIME) == 3333u);

    /* B under another spelling of its address. */
    expect_second_spelling_refused(&b, itf, &emu_b, "#ip#127.000.000.003");

    /* Closing A leaves B delivering. */
    close_sensor(&a);
    for (int i = 0; i < 10 && failures == 0; ++i)
        next_frame(&b, 1, 0);
    stop_sensor(&b);
    close_sensor(&b);
    OK(pIFClose(itf));
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    stop_emulator(&emu_b);
}

static size_t count_entries(const char* dir_path)
{
    DIR* dir = opendir(dir_path);
    if (dir == NULL)
        return 0;
    size_t count = 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;)
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}
/* Without the listing's own descriptor. */
static size_t open_descriptors(void)
{
    return count_entries("/proc/self/fd") - 1;
}
static size_t running_threads(void)
{
    return count_entries("/proc/self/task");
}
/* The threads named `name`: the library's thread that frees the containers a closed device left for the
   next open ("ort-reserve") runs a moment after the close, then ends. */
static size_t threads_named(const char* name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == NULL)
        return 0;
    size_t count = 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_name[0] == '.')
            continue;
        char path[300], comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* file = fopen(path, "r");
        if (file == NULL)
            continue;
        if (fgets(comm, sizeof comm, file) != NULL) {
            comm[strcspn(comm, "\n")] = '\0';
            count += strcmp(comm, name) == 0;
        }
        fclose(file);
    }
    closedir(dir);
    return count;
}

static int no_reserve_thread(void* unused)
{
    (void)unused;
    return threads_named("ort-reserve") == 0;
}

/* The process's threads and descriptors as counted at rest, and no container kept. */
struct AtRest {
    size_t threads, descriptors;
};
static int back_at_rest(void* arg)
{
    const struct AtRest* rest = (const struct AtRest*)arg;
    return running_threads() == rest->threads && open_descriptors() == rest->descriptors &&
           threads_named("ort-reserve") == 0;
}

static size_t heap_in_use(void)
{
#if SANITIZED
    return 0; /* the sanitizers keep their own heap and find leaks themselves */
#else
    return mallinfo2().uordblks;
#endif
}

/* One short acquisition of `frames` frames from an open interface. */
static void acquire_frames(IF_HANDLE itf, const char* name, uint64_t frames)
{
    Sensor s = {.name = name};
    if (!open_sensor(&s, itf, "#ip#127.0.0.2", "E2EA_E2E0001")) {
        close_sensor(&s);
        return;
    }
    start_sensor(&s);
    for (uint64_t i = 0; i < frames && failures == 0; ++i) {
        next_frame(&s, 1, 1);
        if ((i & 63) == 0)
            drain_module_events(&s, s.stream_module, 0);
    }
    stop_sensor(&s);
    close_sensor(&s);
}

static void mode_soak(void)
{
    const char* text = getenv("ORT_E2E_SOAK_FRAMES");
    const uint64_t frames = text != NULL && *text != '\0' ? strtoull(text, NULL, 10) : 1000;
    Emulator emu;
    const char* options[] = {"--serial", "E2E0001",      "--model", "E2EA", "--rate",
                             "500",      "--probe-port", "0",       NULL};
    if (!start_emulator(&emu, NULL, "127.0.0.2", options)) {
        FAIL("the emulator did not start");
        stop_emulator(&emu);
        return;
    }
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    REQUIRE(itf != NULL);
    /* A first open and close, so that what the library makes once for its life is there already. */
    acquire_frames(itf, "warm-up", 20);
    /* The containers a closed device leaves for the next open are kept a moment by a thread of their
       own, which ends once it has freed them: every count is taken with none kept. */
    if (!ort_test_wait(no_reserve_thread, NULL, kWaitMs))
        FAIL("the containers of the warm-up were still kept %d ms after its close", kWaitMs);
    const size_t threads = running_threads(), descriptors = open_descriptors(), heap = heap_in_use();

    acquire_frames(itf, "soak", frames);
    printf("soak: %llu frames\n", (unsigned long long)frames);

    /* The sensor's threads and sockets go when the device closes; wait for that, within a deadline. */
    struct AtRest rest = {threads, descriptors};
    ort_test_wait(back_at_rest, &rest, kWaitMs);
    if (running_threads() != threads)
        FAIL("threads: %zu before the soak, %zu after", threads, running_threads());
    if (open_descriptors() != descriptors)
        FAIL("descriptors: %zu before the soak, %zu after", descriptors, open_descriptors());
    const size_t heap_after = heap_in_use();
    /* Allocator bookkeeping aside, nothing of the soak stays: far less than one container. */
    if (heap_after > heap + 16384)
        FAIL("heap in use: %zu bytes before the soak, %zu after", heap, heap_after);
    OK(pIFClose(itf));
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    stop_emulator(&emu);
}

/* The child of the trace mode: a short acquisition; the tracing lines go to its standard error. */
static void mode_trace_child(void)
{
    Emulator emu;
    const char* options[] = {"--serial", "E2E0001",      "--model", "E2EA", "--rate",
                             "100",      "--probe-port", "0",       NULL};
    if (!start_emulator(&emu, NULL, "127.0.0.2", options)) {
        FAIL("the emulator did not start");
        stop_emulator(&emu);
        return;
    }
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    if (itf != NULL) {
        acquire_frames(itf, "traced", 5);
        OK(pIFClose(itf));
    }
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    stop_emulator(&emu);
}

static void mode_trace(char* self)
{
    const char* temp = getenv("TMPDIR");
    char log_name[512];
    snprintf(log_name, sizeof log_name, "%s/gentl_e2e_trace_XXXXXX", temp != NULL && *temp ? temp : "/tmp");
    const int log = mkstemp(log_name);
    REQUIRE(log >= 0);
    unlink(log_name);
    /* This process's environment with the tracing switched on (read when the library loads). */
    size_t n = 0;
    while (environ[n] != NULL)
        ++n;
    char** envp = calloc(n + 3, sizeof *envp);
    size_t m = 0;
    for (size_t i = 0; i < n; ++i)
        if (strncmp(environ[i], "DEZOZUZORO_", 11) != 0)
            envp[m++] = environ[i];
    envp[m++] = "DEZOZUZORO_LOGGING=1";
    envp[m++] = "DEZOZUZORO_LOG_LEVEL=4";
    envp[m] = NULL;
    char* argv[] = {self, "trace-child", (char*)emulator_program, NULL};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, NULL, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    free(envp);
    REQUIRE(spawned == 0);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        FAIL("the traced child failed (status %d)", status);
    const off_t size = lseek(log, 0, SEEK_END);
    char* text = calloc((size_t)size + 1, 1);
    REQUIRE(text != NULL && pread(log, text, (size_t)size, 0) == size);
    close(log);
    /* Each call of the consumer's sequence, with its return. */
    const char* calls[] = {
        "GCInitLib",         "TLOpen",           "IFOpenDevice",    "DevGetPort",        "GCReadPort",
        "DevOpenDataStream", "DSAnnounceBuffer", "DSQueueBuffer",   "GCRegisterEvent",   "DSStartAcquisition",
        "GCWritePort",       "EventGetData",     "DSGetBufferInfo", "DSStopAcquisition", "DSRevokeBuffer",
        "DSClose",           "DevClose",         "GCCloseLib"};
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        char needle[64];
        snprintf(needle, sizeof needle, "Called %s", calls[i]);
        if (strstr(text, needle) == NULL)
            FAIL("no trace line \"%s\"", needle);
    }
    if (strstr(text, "...returned 0") == NULL)
        FAIL("no trace line with a call's return");
    if (failures != 0)
        printf("the child's standard error:\n%.4000s\n", text);
    free(text);
}

static char sensor_namespace[64];

/* Deleting the namespace removes the veth pair with it. */
static void delete_sensor_namespace(void)
{
    stop_running_emulators();
    if (sensor_namespace[0] != '\0')
        shell("ip netns del %s", sensor_namespace);
    sensor_namespace[0] = '\0';
}

/* A sensor namespace joined to this one by a veth pair; the emulator there answers discovery. */
static void mode_discovery(void)
{
    char* ns = sensor_namespace;
    snprintf(sensor_namespace, sizeof sensor_namespace, "orte2e%d", (int)getpid());
    char host_link[32], sensor_link[32];
    snprintf(host_link, sizeof host_link, "oe%dh", (int)getpid());
    snprintf(sensor_link, sizeof sensor_link, "oe%ds", (int)getpid());
    if (!shell("ip netns add %s", ns)) {
        printf("SKIP: 'ip netns add' failed (no permission or no iproute2)\n");
        exit(77);
    }
    atexit(delete_sensor_namespace);
    int ready = shell("ip link add %s type veth peer name %s netns %s", host_link, sensor_link, ns) &&
                shell("ip addr add 192.0.2.1/24 dev %s", host_link) &&
                shell("ip link set %s up", host_link) && shell("ip -n %s link set lo up", ns) &&
                shell("ip -n %s addr add 192.0.2.10/24 dev %s", ns, sensor_link) &&
                shell("ip -n %s link set %s up", ns, sensor_link);
    if (!ready) {
        FAIL("the veth pair to the sensor namespace could not be set up");
        return;
    }
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    if (itf == NULL)
        return;

    struct {
        const char* what;
        const char* options[12];
        int32_t access;
    } cases[] = {
        {"free, with the probe listener",
         {"--serial", "E2E0009", "--discovery", "--discovery-any", "--probe-port", "80", "--rate", "100",
          NULL},
         DEVICE_ACCESS_STATUS_READWRITE},
        {"in use by another host",
         {"--serial", "E2E0009", "--discovery", "--discovery-any", "--probe-port", "80", "--connected-to",
          "192.0.2.77", NULL},
         DEVICE_ACCESS_STATUS_BUSY},
        {"without the probe listener",
         {"--serial", "E2E0009", "--discovery", "--discovery-any", "--probe-port", "0", NULL},
         DEVICE_ACCESS_STATUS_NOACCESS},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Emulator emu;
        if (!start_emulator(&emu, ns, "192.0.2.10", cases[i].options)) {
            FAIL("%s: the emulator did not start in the sensor namespace", cases[i].what);
            stop_emulator(&emu);
            continue;
        }
        bool8_t changed = 0;
        OK(pIFUpdateDeviceList(itf, &changed, 3000));
        uint32_t count = 0;
        OK(pIFGetNumDevices(itf, &count));
        if (count != 1) {
            FAIL("%s: %u devices listed", cases[i].what, count);
            stop_emulator(&emu);
            continue;
        }
        char id[256] = "";
        size_t size = sizeof id;
        OK(pIFGetDeviceID(itf, 0, id, &size));
        int32_t access = -1;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        size = sizeof access;
        OK(pIFGetDeviceInfo(itf, id, DEVICE_INFO_ACCESS_STATUS, &type, &access, &size));
        if (access != cases[i].access)
            FAIL("%s: access status %d, expected %d", cases[i].what, access, cases[i].access);
        if (i == 0) {
            /* Opened by the id it is listed under, it acquires. */
            Sensor s = {.name = "discovered sensor", .paced_by = &emu};
            if (open_sensor(&s, itf, id, NULL) && emulator_command(&emu, "scan-limit 1") != NULL) {
                write_u32(s.remote, REG_EXPOSURE_TIME, 3333);
                start_sensor(&s);
                for (int f = 0; f < 12 && failures == 0; ++f)
                    next_frame(&s, 1, 0);
                EXPECT(s.delivered == 12);
                /* Another spelling of its address finds the listed device, open: no second device, no
                 * second connection. */
                expect_second_spelling_refused(&s, itf, &emu, "#ip#192.0.2.010");
                OK(pIFGetNumDevices(itf, &count));
                EXPECT(count == 1);
                stop_sensor(&s);
            }
            close_sensor(&s);
        }
        stop_emulator(&emu);
    }
    OK(pIFClose(itf));
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    delete_sensor_namespace();
}

/* The process's address space in use (VmSize), in bytes; 0 when it cannot be read. */
static uint64_t address_space_in_use(void)
{
    FILE* status = fopen("/proc/self/status", "re");
    if (status == NULL)
        return 0;
    char line[256];
    uint64_t kib = 0;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmSize: %" SCNu64 " kB", &kib) == 1)
            break;
    fclose(status);
    return kib * 1024;
}

/* How often the SDK's log file holds the text. */
static size_t count_in_file(const char* path, const char* text)
{
    FILE* file = fopen(path, "re");
    if (file == NULL)
        return 0;
    size_t count = 0;
    char line[1024];
    while (fgets(line, sizeof line, file) != NULL)
        if (strstr(line, text) != NULL)
            ++count;
    fclose(file);
    return count;
}

/* At least `at_least` lines of `path` hold `text`. */
struct TextCount {
    const char* path;
    const char* text;
    size_t at_least;
};
static int file_holds(void* arg)
{
    const struct TextCount* wanted = (const struct TextCount*)arg;
    return count_in_file(wanted->path, wanted->text) >= wanted->at_least;
}

static void mode_memory(void)
{
    if (SANITIZED) {
        printf("SKIP: the sanitizers' runtimes reserve more address space than any useful limit\n");
        exit(77);
    }
    /* Every thread allocates from the one heap the limit below bounds.  A thread's own heap has its
     * whole reserve mapped already (64 MiB, inaccessible until used), so under an address-space limit
     * the allocator would still cut a scan's container out of it when the mapping the size asks for is
     * refused, and whether the first scans fit would depend on which heap their thread was given. */
    REQUIRE(mallopt(M_ARENA_MAX, 1) == 1);
    /* The SDK's log goes to a file of this run: its debug configuration under the run's own APPDATA,
     * which the runner makes and removes (tests/support/with_appdata.sh). */
    const char* appdata = getenv("APPDATA");
    REQUIRE(appdata != NULL && *appdata != '\0');
    char path[512];
    snprintf(path, sizeof path, "%s/zentrov", appdata);
    REQUIRE(mkdir(path, 0700) == 0 || errno == EEXIST);
    snprintf(path, sizeof path, "%s/zentrov/ortivanesdk", appdata);
    REQUIRE(mkdir(path, 0700) == 0 || errno == EEXIST);
    snprintf(path, sizeof path, "%s/zentrov/ortivanesdk/OrtivaneDebug.txt", appdata);
    FILE* config = fopen(path, "we");
    REQUIRE(config != NULL);
    fprintf(config, "activatedebugfile=1\nactivatedebugterminal=0\nfilename=memory.log\n");
    fclose(config);
    char log_path[512];
    snprintf(log_path, sizeof log_path, "%s/zentrov/ortivanesdk/memory.log", appdata);

    Emulator emu;
    const char* options[] = {"--serial", "E2E0001",  "--model", "E2EA",         "--rate", "20", "--width",
                             "2048",     "--height", "1536",    "--probe-port", "0",      NULL};
    if (!start_emulator(&emu, NULL, "127.0.0.2", options)) {
        FAIL("the emulator did not start");
        stop_emulator(&emu);
        return;
    }
    TL_HANDLE tl = open_system();
    IF_HANDLE itf = open_interface(tl);
    REQUIRE(itf != NULL);
    Sensor s = {.name = "large scans"};
    REQUIRE(open_sensor(&s, itf, "#ip#127.0.0.2", "E2EA_E2E0001"));
    /* Far more than a scan's container (about 48 MiB) must not fit under the limit, a thread's stack
     * and the little a scan's path needs besides must. */
    REQUIRE(s.payload > (32u << 20));
    OK(pDSStartAcquisition(s.ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE));
    struct rlimit before;
    REQUIRE(getrlimit(RLIMIT_AS, &before) == 0);
    const uint64_t in_use = address_space_in_use();
    REQUIRE(in_use != 0);
    struct rlimit capped = before;
    capped.rlim_cur = (rlim_t)(in_use + (24u << 20));
    REQUIRE(setrlimit(RLIMIT_AS, &capped) == 0);
    write_u32(s.remote, REG_ACQUISITION_START, 1);

    /* Scans come, and each is dropped with its size named; nothing is delivered meanwhile. */
    const char* dropped = "- dropped - no memory for its ";
    struct TextCount three_dropped = {log_path, dropped, 3};
    ort_test_wait(file_holds, &three_dropped, kWaitMs);
    const size_t dropped_lines = count_in_file(log_path, dropped);
    {
        EVENT_NEW_BUFFER_DATA data;
        size_t size = sizeof data;
        EXPECT(pEventGetData(s.new_buffer, &data, &size, 0) == GC_ERR_TIMEOUT);
    }
    setrlimit(RLIMIT_AS, &before);
    if (dropped_lines < 3)
        FAIL("%zu lines \"%s\" in the SDK's log under the limit", dropped_lines, dropped);

    /* The limit lifted, the stream goes on: scans are delivered again, whole and checked, their ids past
     * the dropped ones, and the dropped ones were of their size. */
    for (int i = 0; i < 5 && failures == 0; ++i)
        next_frame(&s, 1, 1);
    EXPECT(s.delivered == 5);
    EXPECT(s.last_id > dropped_lines);
    char sized[128];
    snprintf(sized, sizeof sized, "%s%zu bytes", dropped, s.last_filled);
    if (count_in_file(log_path, sized) < dropped_lines)
        FAIL("the lines of the dropped scans do not all name their size (\"%s\")", sized);
    stop_sensor(&s);
    close_sensor(&s);
    OK(pIFClose(itf));
    OK(pTLClose(tl));
    OK(pGCCloseLib());
    stop_emulator(&emu);
    if (failures != 0) {
        /* The folder goes with the run: the log's end is shown here instead. */
        printf("the end of the SDK's log:\n");
        fflush(stdout);
        char command[640];
        snprintf(command, sizeof command, "tail -n 40 '%s'", log_path);
        if (system(command) != 0)
            printf("(no log)\n");
    }
}

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s acquire|soak|trace|discovery|identity|memory EMULATOR_PROGRAM\n", argv[0]);
        return 2;
    }
    const char* mode = argv[1];
    emulator_program = argv[2];
    crc_init();
    atexit(stop_running_emulators);
    /* Nothing this process or its children open may reach a real network.  (The trace child inherits
     * the namespace of its parent.) */
    if (strcmp(mode, "trace-child") != 0 && !enter_loopback_namespace())
        return 77;
    /* The trace mode's child loads the library, with the tracing switched on. */
    if (strcmp(mode, "trace") != 0 && !load_producer())
        return 1;
    if (strcmp(mode, "acquire") == 0)
        mode_acquire();
    else if (strcmp(mode, "soak") == 0)
        mode_soak();
    else if (strcmp(mode, "trace") == 0)
        mode_trace(argv[0]);
    else if (strcmp(mode, "trace-child") == 0)
        mode_trace_child();
    else if (strcmp(mode, "discovery") == 0)
        mode_discovery();
    else if (strcmp(mode, "identity") == 0)
        mode_identity();
    else if (strcmp(mode, "memory") == 0)
        mode_memory();
    else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (failures != 0) {
        printf("%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
