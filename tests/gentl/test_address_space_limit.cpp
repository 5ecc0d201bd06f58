// Memory the system cannot give, through the exported functions of the test producer as a consumer calls
// them, in a child process whose address space is capped: an allocate-and-announce beyond the cap answers
// -1021 and announces nothing, the process goes on, and a start whose twenty auxiliary buffers cannot be
// had starts without them and delivers.  The sanitizers' runtimes reserve more address space than any
// useful cap: there the child asks for 2^62 bytes instead and leaves the auxiliary buffers out.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vezer_izov/runtime/GenTL.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCapped = false;
#else
constexpr bool kCapped = true;
#endif

// Each auxiliary buffer is as large as the payload; twenty of them are far beyond the cap's headroom.
constexpr uint64_t kPayload = uint64_t{64} << 20;
constexpr uint64_t kHeadroom = uint64_t{512} << 20;

struct ProducerFunctions {
#define ORT_LIMIT_TEST_POINTER(name, params, args) P##name name = nullptr;
    GENTL_FUNCTION_TABLE(ORT_LIMIT_TEST_POINTER)
#undef ORT_LIMIT_TEST_POINTER

    bool Load(void* library)
    {
        bool all = true;
#define ORT_LIMIT_TEST_LOOKUP(name, params, args)                                                            \
    name = reinterpret_cast<P##name>(dlsym(library, #name));                                                 \
    all = all && name != nullptr;
        GENTL_FUNCTION_TABLE(ORT_LIMIT_TEST_LOOKUP)
#undef ORT_LIMIT_TEST_LOOKUP
        return all;
    }
};

// The address space the process holds now, in bytes.
uint64_t AddressSpaceInUse()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// The child's part; returns 0 or the number of the step that went wrong (told on standard error).
int RunConsumer()
{
    int step = 0;
    auto expect = [&step](bool ok, const char* what) {
        ++step;
        if (!ok)
            std::fprintf(stderr, "step %d failed: %s\n", step, what);
        return ok;
    };
#define ORT_EXPECT(condition)                                                                                \
    if (!expect((condition), #condition))                                                                    \
    return step

    if (kCapped)
        setenv("ORT_TEST_PRODUCER_PAYLOAD_SIZE", std::to_string(kPayload).c_str(), 1);
    void* library = dlopen(GENTL_TEST_PRODUCER, RTLD_NOW | RTLD_LOCAL);
    ORT_EXPECT(library != nullptr);
    ProducerFunctions p;
    ORT_EXPECT(p.Load(library));
    ORT_EXPECT(p.GCInitLib() == GC_ERR_SUCCESS);
    TL_HANDLE tl = nullptr;
    ORT_EXPECT(p.TLOpen(&tl) == GC_ERR_SUCCESS);
    ORT_EXPECT(p.TLUpdateInterfaceList(tl, nullptr, 0) == GC_ERR_SUCCESS);
    char id[256];
    size_t size = sizeof id;
    ORT_EXPECT(p.TLGetInterfaceID(tl, 0, id, &size) == GC_ERR_SUCCESS);
    IF_HANDLE itf = nullptr;
    ORT_EXPECT(p.TLOpenInterface(tl, id, &itf) == GC_ERR_SUCCESS);
    ORT_EXPECT(p.IFUpdateDeviceList(itf, nullptr, 0) == GC_ERR_SUCCESS);
    size = sizeof id;
    ORT_EXPECT(p.IFGetDeviceID(itf, 0, id, &size) == GC_ERR_SUCCESS);
    DEV_HANDLE dev = nullptr;
    ORT_EXPECT(p.IFOpenDevice(itf, id, DEVICE_ACCESS_CONTROL, &dev) == GC_ERR_SUCCESS);
    size = sizeof id;
    ORT_EXPECT(p.DevGetDataStreamID(dev, 0, id, &size) == GC_ERR_SUCCESS);
    DS_HANDLE ds = nullptr;
    ORT_EXPECT(p.DevOpenDataStream(dev, id, &ds) == GC_ERR_SUCCESS);
    BUFFER_HANDLE buffer = nullptr;
    ORT_EXPECT(p.DSAllocAndAnnounceBuffer(ds, kCapped ? kPayload : 1024, nullptr, &buffer) == GC_ERR_SUCCESS);
    auto announced = [&] {
        size_t count = 0;
        size_t count_size = sizeof count;
        INFO_DATATYPE type;
        return p.DSGetInfo(ds, STREAM_INFO_NUM_ANNOUNCED, &type, &count, &count_size) == GC_ERR_SUCCESS
                   ? count
                   : size_t{99};
    };
    ORT_EXPECT(announced() == 1);

    uint64_t beyond = uint64_t{1} << 62;
    if (kCapped) {
        const uint64_t in_use = AddressSpaceInUse();
        ORT_EXPECT(in_use != 0);
        const rlimit cap{in_use + kHeadroom, in_use + kHeadroom};
        ORT_EXPECT(setrlimit(RLIMIT_AS, &cap) == 0);
        beyond = 4 * kHeadroom;
    }
    BUFFER_HANDLE refused = nullptr;
    ORT_EXPECT(p.DSAllocAndAnnounceBuffer(ds, beyond, nullptr, &refused) == GC_ERR_OUT_OF_MEMORY);
    ORT_EXPECT(refused == nullptr);
    ORT_EXPECT(announced() == 1);

    if (kCapped) {
        const uint32_t twenty = 20;
        size = sizeof twenty;
        // The stream's auxiliary buffer count register.
        ORT_EXPECT(p.GCWritePort(ds, 0x20000010, &twenty, &size) == GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ORT_EXPECT(p.GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event) == GC_ERR_SUCCESS);
    ORT_EXPECT(p.DSQueueBuffer(ds, buffer) == GC_ERR_SUCCESS);
    ORT_EXPECT(p.DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE) == GC_ERR_SUCCESS);
    EVENT_NEW_BUFFER_DATA data{};
    size = sizeof data;
    ORT_EXPECT(p.EventGetData(event, &data, &size, 60000) == GC_ERR_SUCCESS);
    ORT_EXPECT(data.BufferHandle == buffer);
    ORT_EXPECT(p.DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT) == GC_ERR_SUCCESS);
    ORT_EXPECT(p.GCCloseLib() == GC_ERR_SUCCESS);
#undef ORT_EXPECT
    return 0;
}

TEST(AddressSpaceLimit, AnnouncementBeyondItAnswersOutOfMemoryAndTheStartGoesOn)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
        _exit(RunConsumer());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the consumer process did not survive (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the consumer's step that failed (see its standard error)";
}

} // namespace
