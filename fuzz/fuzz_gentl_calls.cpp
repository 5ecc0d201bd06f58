// A consumer calls the exported GenTL functions in any order with any arguments: the input is a sequence
// of calls, each a byte that picks the function followed by the bytes its arguments are taken from
// (handles picked from those the sequence opened, register addresses, sizes, info commands and flags).
// The producer is the test producer (one interface with one device whose stream fills every buffer it
// is given).  Memory handed to it is always the target's own, as large as the size passed.
// None of it may reach an internal error (the default handler aborts), touch memory it was not given
// (the sanitizers watch), end at the exports' exception barrier or end a thread of the library at its
// last guard (the test producer counts both), or break what a consumer relies on: a call that fails
// leaves its failure as the thread's last error, and the library always closes.  The two TL information
// commands that throw on purpose are never asked.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tests/support/GenTLCallSequence.h"

// The test producer's count of what its last guards caught.
extern "C" void TestProducerGuardedFaults(uint64_t* escapedCalls, uint64_t* endedThreads);

namespace {

// Reads the input front to back; past its end every value is 0.
class InputSource : public gentlcalls::Source {
public:
    InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t Any() override
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | Byte();
        return v;
    }
    uint64_t Below(uint64_t bound) override
    {
        if (bound <= 1)
            return 0;
        // As few bytes as the bound needs.
        uint64_t v = 0;
        for (uint64_t reach = 1; reach < bound && reach != 0; reach <<= 8)
            v = (v << 8) | Byte();
        return v % bound;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The ids under which the test producer lists its one interface and device.
constexpr const char* kInterface = "DEZOZUZORO_ITF_IF0";
constexpr const char* kDevice = "DEZOZUZORO_DEV_DEV0";

// The call of CallDriver that asks for the last error.
constexpr uint32_t kGetLastError = 40;

// Traps when a last guard caught something since the previous look: `after` names what ran meanwhile.
void CheckGuards(const char* after)
{
    static uint64_t seenCalls = 0;
    static uint64_t seenThreads = 0;
    uint64_t calls = 0;
    uint64_t threads = 0;
    TestProducerGuardedFaults(&calls, &threads);
    if (calls != seenCalls || threads != seenThreads) {
        std::fprintf(stderr,
                     "%s: %llu calls answered at the exception barrier, %llu threads ended at a fault\n",
                     after, static_cast<unsigned long long>(calls - seenCalls),
                     static_cast<unsigned long long>(threads - seenThreads));
        __builtin_trap();
    }
}

gentlcalls::Functions LinkedFunctions()
{
    gentlcalls::Functions f;
#define ORT_FUZZ_LINK(name, params, args) f.name = &::name;
    GENTL_FUNCTION_TABLE(ORT_FUZZ_LINK)
#undef ORT_FUZZ_LINK
    return f;
}

// The modules a sequence starts with, so that short inputs reach the stream: the first byte says how
// deep (0: not even GCInitLib).
void OpenDown(const gentlcalls::Functions& f, gentlcalls::Slots& slots, uint8_t depth)
{
    if (depth == 0 || f.GCInitLib() != GC_ERR_SUCCESS)
        return;
    void* h = nullptr;
    if (depth < 2 || f.TLOpen(&h) != GC_ERR_SUCCESS)
        return;
    slots.system = h;
    bool8_t changed = 0;
    if (depth < 3 || f.TLUpdateInterfaceList(h, &changed, 0) != GC_ERR_SUCCESS ||
        f.TLOpenInterface(slots.system, kInterface, &h) != GC_ERR_SUCCESS)
        return;
    slots.interfaces[0] = h;
    if (depth < 4 || f.IFUpdateDeviceList(slots.interfaces[0], &changed, 0) != GC_ERR_SUCCESS ||
        f.IFOpenDevice(slots.interfaces[0], kDevice, DEVICE_ACCESS_CONTROL, &h) != GC_ERR_SUCCESS)
        return;
    slots.devices[0] = h;
    if (depth < 5 || f.DevGetPort(slots.devices[0], &h) != GC_ERR_SUCCESS)
        return;
    slots.ports[0] = h;
    char id[128];
    size_t size = sizeof id;
    if (depth < 6 || f.DevGetDataStreamID(slots.devices[0], 0, id, &size) != GC_ERR_SUCCESS ||
        f.DevOpenDataStream(slots.devices[0], id, &h) != GC_ERR_SUCCESS)
        return;
    slots.streams[0] = h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const gentlcalls::Functions f = LinkedFunctions();
    static gentlcalls::Memory* memory = new gentlcalls::Memory(64, 4096);
    static gentlcalls::Slots* slots = new gentlcalls::Slots;
    static const gentlcalls::Targets targets = [] {
        gentlcalls::Targets t;
        t.interfaceId = kInterface;
        t.deviceId = kDevice;
        t.throwingTLInfo = {1001, 1002};
        return t;
    }();
    gentlcalls::CallDriver driver(f, *slots, *memory, targets);
    InputSource in(data, size);
    OpenDown(f, *slots, static_cast<uint8_t>(in.Byte() % 7));
    while (in.More()) {
        const uint32_t call = in.Byte() % gentlcalls::CallDriver::kCalls;
        const GC_ERROR answer = driver.Call(call, in);
        CheckGuards(gentlcalls::CallDriver::Name(call));
        if (answer == GC_ERR_SUCCESS || call == kGetLastError)
            continue;
        // The failure is the thread's last error (unless the library is not initialized any more, when
        // the question itself fails).  Only asking for the last error leaves it as it was.
        GC_ERROR last = GC_ERR_SUCCESS;
        size_t textSize = 0;
        if (f.GCGetLastError(&last, nullptr, &textSize) == GC_ERR_SUCCESS && last != answer) {
            std::fprintf(stderr, "%s answered %d, the last error is %d\n", gentlcalls::CallDriver::Name(call),
                         static_cast<int>(answer), static_cast<int>(last));
            __builtin_trap();
        }
    }
    // Whatever the sequence did, the library closes, and the next input starts afresh.
    const GC_ERROR closed = f.GCCloseLib();
    if (closed != GC_ERR_SUCCESS && closed != GC_ERR_NOT_INITIALIZED)
        __builtin_trap();
    // The library's threads have ended with the close: a body that a fault ended is counted by now.
    CheckGuards("GCCloseLib");
    slots->Clear();
    memory->Reset();
    return 0;
}
