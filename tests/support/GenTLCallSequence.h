#pragma once
// Calls of the exported GenTL functions chosen by a source of numbers, on handles shared by every
// caller: what a consumer with several threads (a UI, acquisition threads, a user closing things) may do
// in any order.  Each call may answer any GenTL code; the producer must never abort, hang, touch memory
// it was not given, or leak, and no call may end at the exports' exception barrier.  Memory handed to the
// producer is always the caller's own and as large as the size passed with it; blocks for announcements are
// handed out once per round, so that memory a stream may still write into is never given to another buffer
// before the library has been closed.
//
// Used by the multi-threaded stress program (numbers from a seeded generator) and the call-sequence fuzz
// target (numbers from the fuzzer's input).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"

namespace gentlcalls {

// The 64 functions, loaded from a producer or linked.
struct Functions {
#define ORT_GENTL_CALLS_POINTER(name, params, args) P##name name = nullptr;
    GENTL_FUNCTION_TABLE(ORT_GENTL_CALLS_POINTER)
#undef ORT_GENTL_CALLS_POINTER
};

// Numbers that choose the calls and their arguments.
class Source {
public:
    virtual ~Source() = default;
    // A value in [0, bound); bound > 0.
    virtual uint64_t Below(uint64_t bound) = 0;
    // Any 64-bit value.
    virtual uint64_t Any() = 0;
};

// A seeded generator (splitmix64): the same seed gives the same sequence of choices.
class SeededSource : public Source {
public:
    explicit SeededSource(uint64_t seed) : state_(seed) {}
    uint64_t Any() override
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t bound) override { return Any() % bound; }

private:
    uint64_t state_;
};

// Blocks of the caller's memory for announcements: small ones, and a few of a scan's full size (whose
// pages are touched only where the producer writes).  A block goes to one announcement per round; Reset
// only while nothing is announced (the library is closed).
class Memory {
public:
    Memory(size_t blocks, size_t blockSize, size_t largeBlocks = 0, size_t largeBlockSize = 0)
        : small_(blocks, blockSize), large_(largeBlocks, largeBlockSize)
    {
    }
    size_t BlockSize() const { return small_.size; }
    // 0 when there are no large blocks.
    size_t LargeBlockSize() const { return large_.count != 0 ? large_.size : 0; }
    // A block not handed out this round, or null when none is left.
    uint8_t* Take(bool large = false) { return (large ? large_ : small_).Take(); }
    void Reset()
    {
        small_.next.store(0);
        large_.next.store(0);
    }

private:
    struct Pool {
        Pool(size_t n, size_t blockSize)
            : count(n), size(blockSize), storage(n != 0 ? new uint8_t[n * blockSize] : nullptr)
        {
        }
        uint8_t* Take()
        {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            return i < count ? storage.get() + i * size : nullptr;
        }
        size_t count;
        size_t size;
        std::unique_ptr<uint8_t[]> storage;
        std::atomic<size_t> next{0};
    };
    Pool small_;
    Pool large_;
};

// What to open: the interface (null: the first listed) and the device by id.
struct Targets {
    const char* interfaceId = nullptr;
    const char* deviceId = nullptr;
    // Remote device registers worth reading and writing (the acquisition start, for example), with the
    // value a write of 4 bytes there usually carries.
    std::vector<std::pair<uint64_t, uint32_t>> remoteRegisters;
    // The remote device's PayloadSize register, which a consumer reads before it starts (0: none).
    uint64_t payloadSizeAddress = 0;
    // Local device registers worth writing (the connection-status update, for example), with the value a
    // write of 4 bytes there usually carries.
    std::vector<std::pair<uint64_t, uint32_t>> localRegisters;
    // Remote device text registers worth writing (a settings text, for example), with the text.
    std::vector<std::pair<uint64_t, std::string>> remoteTexts;
    // The remote device's user-set selector and load registers (0: none).
    uint64_t userSetSelectorAddress = 0;
    uint64_t userSetLoadAddress = 0;
    // Custom TL information commands the producer answers by throwing on purpose: never asked.
    std::vector<int32_t> throwingTLInfo;
    // Event waits may be GENTL_INFINITE: only where another thread ends them (a kill or a close).
    bool infiniteWaits = false;
};

// The handles callers share.  Any slot may hold a handle another caller has closed.
struct Slots {
    static constexpr size_t kModules = 2;
    static constexpr size_t kBuffers = 16;
    static constexpr size_t kEvents = 6;
    std::atomic<void*> system{nullptr};
    std::atomic<void*> interfaces[kModules] = {};
    std::atomic<void*> devices[kModules] = {};
    std::atomic<void*> ports[kModules] = {};
    std::atomic<void*> streams[kModules] = {};
    std::atomic<void*> buffers[kBuffers] = {};
    std::atomic<void*> events[kEvents] = {};

    void Clear()
    {
        system = nullptr;
        for (size_t i = 0; i < kModules; ++i)
            interfaces[i] = devices[i] = ports[i] = streams[i] = nullptr;
        for (auto& b : buffers)
            b = nullptr;
        for (auto& e : events)
            e = nullptr;
    }
};

// The calls.  Name() names each for reports.
class CallDriver {
public:
    CallDriver(const Functions& f, Slots& slots, Memory& memory, const Targets& targets)
        : f_(f), s_(slots), memory_(memory), targets_(targets)
    {
    }

    // What this driver's calls came to, for a program's report.
    struct Tally {
        uint64_t infiniteWaits = 0;        // event waits without end
        uint64_t infiniteWaitsAborted = 0; // of which a kill or a close ended (the others got data or failed)
        uint64_t largeAnnounced = 0;       // buffers of a scan's full size announced
    };
    Tally tally;

    static constexpr uint32_t kCalls = 44;
    static const char* Name(uint32_t call)
    {
        static const char* const kNames[kCalls] = {"GCInitLib/GCCloseLib",
                                                   "TLOpen",
                                                   "TLClose",
                                                   "TLUpdateInterfaceList",
                                                   "TLOpenInterface",
                                                   "IFClose",
                                                   "IFUpdateDeviceList",
                                                   "IFOpenDevice",
                                                   "DevClose",
                                                   "DevGetPort",
                                                   "DevOpenDataStream",
                                                   "DSClose",
                                                   "GCReadPort",
                                                   "GCWritePort",
                                                   "GCReadPortStacked",
                                                   "GCWritePortStacked",
                                                   "DSAnnounceBuffer",
                                                   "DSAllocAndAnnounceBuffer",
                                                   "DSAnnounceCompositeBuffer",
                                                   "DSQueueBuffer",
                                                   "DSFlushQueue",
                                                   "DSRevokeBuffer",
                                                   "DSStartAcquisition",
                                                   "DSStopAcquisition",
                                                   "GCRegisterEvent",
                                                   "GCUnregisterEvent",
                                                   "EventGetData",
                                                   "EventKill",
                                                   "EventFlush",
                                                   "EventGetInfo/EventGetDataInfo",
                                                   "DSGetBufferInfo",
                                                   "DSGetBufferInfoStacked",
                                                   "DSGetBufferPartInfo",
                                                   "DSGetBufferSegmentInfo",
                                                   "DSGetBufferChunkData",
                                                   "DSGetBufferID",
                                                   "module info",
                                                   "list entries",
                                                   "port info",
                                                   "parents",
                                                   "GCGetLastError",
                                                   "flows",
                                                   "device open by a listed id",
                                                   "the registers worth writing"};
        static const char* const kPathNames[kSensorPaths] = {
            "the local device's connection-status update", "DevGetPort of an open device",
            "UserSetLoad through the remote port", "a settings text through the remote port"};
        if (call < kCalls)
            return kNames[call];
        return call - kCalls < kSensorPaths ? kPathNames[call - kCalls] : "?";
    }

    // Calls that wait for the sensor while it does not answer, or for a module's lock that such a call
    // holds: a program that freezes its sensor makes each of them on the devices and ports open then
    // (the first slot that holds one).  Numbered from 0; Name(kCalls + path) names each.
    static constexpr uint32_t kSensorPaths = 4;
    GC_ERROR SensorPath(uint32_t path, Source& in)
    {
        void* handle = nullptr;
        const size_t i = Held(s_.devices);
        switch (path % kSensorPaths) {
        case 0:
            return LocalRegisterWrite(in, s_.devices[i].load());
        case 1: {
            const GC_ERROR r = f_.DevGetPort(s_.devices[i].load(), &handle);
            if (r == GC_ERR_SUCCESS)
                s_.ports[i] = handle;
            return r;
        }
        case 2:
            return UserSetLoad(in, s_.ports[Held(s_.ports)].load());
        default:
            return RemoteTextWrite(in, s_.ports[Held(s_.ports)].load());
        }
    }

    // One call chosen by the source.  Returns its index (see Name) and its answer.
    uint32_t Step(Source& in, GC_ERROR& answer)
    {
        const uint32_t call = static_cast<uint32_t>(in.Below(kCalls));
        answer = Call(call, in);
        return call;
    }

    // One call of the given index, its arguments from the source.
    GC_ERROR Call(uint32_t call, Source& in)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        uint8_t out[256];
        size_t size = 0;
        void* handle = nullptr;
        switch (call) {
        case 0:
            // Closing the library is rare: it ends everything the others do.
            return in.Below(48) == 0 ? f_.GCCloseLib() : f_.GCInitLib();
        case 1: {
            const GC_ERROR r = f_.TLOpen(&handle);
            if (r == GC_ERR_SUCCESS)
                s_.system = handle;
            return r;
        }
        case 2:
            // Closes are rarer than opens, so that the sequences reach the streams often.
            if (in.Below(3) != 0)
                return Call(1, in);
            return f_.TLClose(s_.system.load());
        case 3: {
            bool8_t changed = 0;
            return f_.TLUpdateInterfaceList(Pick(in, s_.system), &changed, in.Below(20));
        }
        case 4: {
            std::string id = InterfaceId(in);
            auto& slot = s_.interfaces[in.Below(Slots::kModules)];
            const GC_ERROR r = f_.TLOpenInterface(s_.system.load(), id.c_str(), &handle);
            if (r == GC_ERR_SUCCESS)
                slot = handle;
            return r;
        }
        case 5:
            if (in.Below(3) != 0)
                return Call(4, in);
            return f_.IFClose(Any(in, s_.interfaces));
        case 6: {
            bool8_t changed = 0;
            return f_.IFUpdateDeviceList(Any(in, s_.interfaces), &changed, in.Below(20));
        }
        case 7: {
            auto& slot = s_.devices[in.Below(Slots::kModules)];
            const DEVICE_ACCESS_FLAGS access =
                in.Below(8) == 0 ? static_cast<DEVICE_ACCESS_FLAGS>(in.Below(6)) : DEVICE_ACCESS_CONTROL;
            const GC_ERROR r = f_.IFOpenDevice(Any(in, s_.interfaces), targets_.deviceId, access, &handle);
            if (r == GC_ERR_SUCCESS)
                slot = handle;
            return r;
        }
        case 8:
            if (in.Below(3) != 0)
                return Call(7, in);
            return f_.DevClose(Any(in, s_.devices));
        case 9: {
            const size_t i = in.Below(Slots::kModules);
            const GC_ERROR r = f_.DevGetPort(s_.devices[i].load(), &handle);
            if (r == GC_ERR_SUCCESS)
                s_.ports[i] = handle;
            return r;
        }
        case 10: {
            const size_t i = in.Below(Slots::kModules);
            void* dev = s_.devices[i].load();
            char id[128];
            size = in.Below(8) == 0 ? in.Below(sizeof id) : sizeof id;
            GC_ERROR r = f_.DevGetDataStreamID(dev, static_cast<uint32_t>(in.Below(3) == 0 ? in.Below(3) : 0),
                                               id, &size);
            if (r != GC_ERR_SUCCESS)
                return r;
            r = f_.DevOpenDataStream(dev, id, &handle);
            if (r == GC_ERR_SUCCESS)
                s_.streams[i] = handle;
            return r;
        }
        case 11:
            if (in.Below(3) != 0)
                return Call(10, in);
            return f_.DSClose(Any(in, s_.streams));
        case 12:
        case 13:
            return PortAccess(in, call == 13);
        case 14:
        case 15:
            return StackedPortAccess(in, call == 15);
        case 16: {
            // Now and then a block of a scan's full size, as a consumer announces for a real sensor.
            const bool large = memory_.LargeBlockSize() != 0 && in.Below(2) == 0;
            uint8_t* block = memory_.Take(large);
            if (block == nullptr)
                return GC_ERR_SUCCESS; // no memory left this round: nothing to call
            const size_t bytes = BufferSize(in, large ? memory_.LargeBlockSize() : memory_.BlockSize());
            const GC_ERROR r = f_.DSAnnounceBuffer(Any(in, s_.streams), block, bytes,
                                                   reinterpret_cast<void*>(in.Any()), &handle);
            if (r == GC_ERR_SUCCESS)
                s_.buffers[in.Below(Slots::kBuffers)] = handle;
            tally.largeAnnounced += r == GC_ERR_SUCCESS && large && bytes == memory_.LargeBlockSize();
            return r;
        }
        case 17: {
            const size_t bytes =
                memory_.LargeBlockSize() != 0 && in.Below(8) == 0 ? memory_.LargeBlockSize() : BufferSize(in);
            const GC_ERROR r = f_.DSAllocAndAnnounceBuffer(Any(in, s_.streams), bytes, nullptr, &handle);
            if (r == GC_ERR_SUCCESS)
                s_.buffers[in.Below(Slots::kBuffers)] = handle;
            tally.largeAnnounced +=
                r == GC_ERR_SUCCESS && memory_.LargeBlockSize() != 0 && bytes == memory_.LargeBlockSize();
            return r;
        }
        case 18: {
            void* segments[3] = {};
            size_t sizes[3] = {};
            const size_t n = in.Below(4);
            for (size_t i = 0; i < n; ++i) {
                segments[i] = memory_.Take();
                if (segments[i] == nullptr)
                    return GC_ERR_SUCCESS;
                sizes[i] = BufferSize(in);
            }
            const GC_ERROR r =
                f_.DSAnnounceCompositeBuffer(Any(in, s_.streams), n, segments, sizes, nullptr, &handle);
            if (r == GC_ERR_SUCCESS)
                s_.buffers[in.Below(Slots::kBuffers)] = handle;
            return r;
        }
        case 19:
            return f_.DSQueueBuffer(Any(in, s_.streams), Any(in, s_.buffers));
        case 20:
            return f_.DSFlushQueue(Any(in, s_.streams), static_cast<ACQ_QUEUE_TYPE>(in.Below(6)));
        case 21: {
            void* base = nullptr;
            void* priv = nullptr;
            return f_.DSRevokeBuffer(Any(in, s_.streams), Any(in, s_.buffers), in.Below(2) ? &base : nullptr,
                                     in.Below(2) ? &priv : nullptr);
        }
        case 22: {
            const uint64_t count = in.Below(3) == 0 ? 1 + in.Below(8) : GENTL_INFINITE;
            return f_.DSStartAcquisition(Any(in, s_.streams), static_cast<ACQ_START_FLAGS>(in.Below(8) == 0),
                                         count);
        }
        case 23:
            return f_.DSStopAcquisition(Any(in, s_.streams), static_cast<ACQ_STOP_FLAGS>(in.Below(2)));
        case 24: {
            void* source = EventSource(in);
            const GC_ERROR r = f_.GCRegisterEvent(source, EventType(in), &handle);
            if (r == GC_ERR_SUCCESS)
                s_.events[in.Below(Slots::kEvents)] = handle;
            return r;
        }
        case 25:
            return f_.GCUnregisterEvent(EventSource(in), EventType(in));
        case 26: {
            size = in.Below(6) == 0 ? in.Below(sizeof out + 1) : sizeof out;
            void* buffer = in.Below(8) == 0 ? nullptr : out;
            void* evt = Any(in, s_.events);
            // A wait without end returns when data comes, or when another thread kills the event or
            // closes what it belongs to.
            const uint64_t timeout =
                targets_.infiniteWaits && in.Below(32) == 0 ? GENTL_INFINITE : in.Below(15);
            const GC_ERROR r = f_.EventGetData(evt, buffer, &size, timeout);
            if (timeout == GENTL_INFINITE) {
                ++tally.infiniteWaits;
                tally.infiniteWaitsAborted += r == GC_ERR_ABORT;
            }
            return r;
        }
        case 27:
            return f_.EventKill(Any(in, s_.events));
        case 28:
            return f_.EventFlush(Any(in, s_.events));
        case 29: {
            size = in.Below(sizeof out + 1);
            void* evt = Any(in, s_.events);
            if (in.Below(2) == 0)
                return f_.EventGetInfo(evt, static_cast<EVENT_INFO_CMD>(InfoCommand(in)), &type, out, &size);
            uint8_t data[64] = {};
            const size_t dataSize = in.Below(sizeof data + 1);
            return f_.EventGetDataInfo(evt, data, dataSize, static_cast<EVENT_DATA_INFO_CMD>(InfoCommand(in)),
                                       &type, out, &size);
        }
        case 30: {
            size = in.Below(4) == 0 ? in.Below(sizeof out + 1) : sizeof out;
            return f_.DSGetBufferInfo(Any(in, s_.streams), Any(in, s_.buffers),
                                      static_cast<BUFFER_INFO_CMD>(InfoCommand(in)), &type,
                                      in.Below(8) == 0 ? nullptr : out, &size);
        }
        case 31: {
            DS_BUFFER_INFO_STACKED entries[4];
            uint8_t room[4][32];
            const size_t n = in.Below(5);
            for (size_t i = 0; i < n; ++i) {
                entries[i].iInfoCmd = static_cast<BUFFER_INFO_CMD>(InfoCommand(in));
                entries[i].iType = INFO_DATATYPE_UNKNOWN;
                entries[i].pBuffer = in.Below(8) == 0 ? nullptr : room[i];
                entries[i].iSize = in.Below(sizeof room[i] + 1);
                entries[i].iResult = GC_ERR_SUCCESS;
            }
            return f_.DSGetBufferInfoStacked(Any(in, s_.streams), Any(in, s_.buffers),
                                             n == 0 ? nullptr : entries, n);
        }
        case 32: {
            void* ds = Any(in, s_.streams);
            void* buf = Any(in, s_.buffers);
            uint32_t parts = 0;
            if (in.Below(2) == 0)
                return f_.DSGetNumBufferParts(ds, buf, &parts);
            size = in.Below(sizeof out + 1);
            return f_.DSGetBufferPartInfo(ds, buf, static_cast<uint32_t>(in.Below(3)),
                                          static_cast<BUFFER_PART_INFO_CMD>(InfoCommand(in)), &type, out,
                                          &size);
        }
        case 33: {
            void* ds = Any(in, s_.streams);
            void* buf = Any(in, s_.buffers);
            uint32_t segments = 0;
            if (in.Below(2) == 0)
                return f_.DSGetNumBufferSegments(ds, buf, &segments);
            size = in.Below(sizeof out + 1);
            return f_.DSGetBufferSegmentInfo(ds, buf, static_cast<uint32_t>(in.Below(3)),
                                             static_cast<SEGMENT_INFO_CMD>(InfoCommand(in)), &type, out,
                                             &size);
        }
        case 34: {
            SINGLE_CHUNK_DATA chunks[4];
            size_t n = in.Below(5);
            return f_.DSGetBufferChunkData(Any(in, s_.streams), Any(in, s_.buffers),
                                           n == 0 ? nullptr : chunks, &n);
        }
        case 35: {
            const GC_ERROR r =
                f_.DSGetBufferID(Any(in, s_.streams), static_cast<uint32_t>(in.Below(20)), &handle);
            if (r == GC_ERR_SUCCESS && in.Below(2) == 0)
                s_.buffers[in.Below(Slots::kBuffers)] = handle;
            return r;
        }
        case 36:
            return ModuleInfo(in);
        case 37:
            return ListEntries(in);
        case 38:
            return PortInfo(in);
        case 39: {
            switch (in.Below(3)) {
            case 0:
                return f_.IFGetParentTL(Any(in, s_.interfaces), &handle);
            case 1:
                return f_.DevGetParentIF(Any(in, s_.devices), &handle);
            default:
                return f_.DSGetParentDev(Any(in, s_.streams), &handle);
            }
        }
        case 40: {
            GC_ERROR code = 0;
            char text[256];
            size = in.Below(sizeof text + 1);
            return f_.GCGetLastError(&code, in.Below(4) == 0 ? nullptr : text, &size);
        }
        case 41: {
            void* ds = Any(in, s_.streams);
            uint32_t flows = 0;
            if (in.Below(2) == 0)
                return f_.DSGetNumFlows(ds, &flows);
            size = in.Below(sizeof out + 1);
            return f_.DSGetFlowInfo(ds, static_cast<uint32_t>(in.Below(3)),
                                    static_cast<FLOW_INFO_CMD>(InfoCommand(in)), &type, out, &size);
        }
        case 42: {
            // The device by the id its interface lists (the test producer lists its one device).
            void* itf = Any(in, s_.interfaces);
            char id[256];
            size = sizeof id;
            GC_ERROR r = f_.IFGetDeviceID(itf, static_cast<uint32_t>(in.Below(2)), id, &size);
            if (r != GC_ERR_SUCCESS)
                return r;
            r = f_.IFOpenDevice(itf, id, DEVICE_ACCESS_CONTROL, &handle);
            if (r == GC_ERR_SUCCESS)
                s_.devices[in.Below(Slots::kModules)] = handle;
            return r;
        }
        default: {
            if (targets_.remoteRegisters.empty())
                return PortAccess(in, true);
            // Now and then one of the writes that reach the sensor in more than one command, or that
            // wait for the device's lock.
            if (!targets_.localRegisters.empty() && in.Below(8) == 0)
                return LocalRegisterWrite(in, Any(in, s_.devices));
            if (targets_.userSetLoadAddress != 0 && in.Below(8) == 0)
                return UserSetLoad(in, Any(in, s_.ports));
            if (!targets_.remoteTexts.empty() && in.Below(16) == 0)
                return RemoteTextWrite(in, Any(in, s_.ports));
            const auto& reg = targets_.remoteRegisters[in.Below(targets_.remoteRegisters.size())];
            uint32_t value = reg.second;
            size = sizeof value;
            return f_.GCWritePort(Any(in, s_.ports), reg.first, &value, &size);
        }
        }
    }

private:
    // A write of one of the local device's registers worth writing, on `device` as its port.
    GC_ERROR LocalRegisterWrite(Source& in, void* device)
    {
        if (targets_.localRegisters.empty())
            return PortAccess(in, true);
        const auto& reg = targets_.localRegisters[in.Below(targets_.localRegisters.size())];
        uint32_t value = reg.second;
        size_t size = sizeof value;
        return f_.GCWritePort(device, reg.first, &value, &size);
    }
    // The first of `slots` that holds a handle (the first when none does).
    template <size_t N> static size_t Held(std::atomic<void*> (&slots)[N])
    {
        for (size_t i = 0; i < N; ++i)
            if (slots[i].load() != nullptr)
                return i;
        return 0;
    }
    // A user set chosen (now and then) and loaded through `port`.
    GC_ERROR UserSetLoad(Source& in, void* port)
    {
        if (targets_.userSetLoadAddress == 0)
            return PortAccess(in, true);
        uint32_t value = 0;
        size_t size = sizeof value;
        if (targets_.userSetSelectorAddress != 0 && in.Below(4) == 0) {
            value = static_cast<uint32_t>(in.Below(2));
            f_.GCWritePort(port, targets_.userSetSelectorAddress, &value, &size);
            size = sizeof value;
        }
        value = 1;
        return f_.GCWritePort(port, targets_.userSetLoadAddress, &value, &size);
    }
    // One of the remote text registers worth writing through `port`, its text whole with the terminating
    // zero.
    GC_ERROR RemoteTextWrite(Source& in, void* port)
    {
        if (targets_.remoteTexts.empty())
            return PortAccess(in, true);
        const auto& text = targets_.remoteTexts[in.Below(targets_.remoteTexts.size())];
        size_t size = text.second.size() + 1;
        return f_.GCWritePort(port, text.first, text.second.c_str(), &size);
    }

    // A slot's handle, now and then a value that was never a handle.
    void* Pick(Source& in, std::atomic<void*>& slot)
    {
        if (in.Below(64) == 0)
            return NotAHandle(in);
        return slot.load();
    }
    template <size_t N> void* Any(Source& in, std::atomic<void*> (&slots)[N])
    {
        if (in.Below(64) == 0)
            return NotAHandle(in);
        return slots[in.Below(N)].load();
    }
    // Handles of another kind, or none at all.
    void* NotAHandle(Source& in)
    {
        static int notPooled = 0;
        switch (in.Below(4)) {
        case 0:
            return nullptr;
        case 1:
            return &notPooled;
        case 2:
            return s_.system.load();
        default:
            return s_.streams[0].load();
        }
    }
    // Any module's handle: the ones that have a port.
    void* AnyPort(Source& in) { return AnyOfFirstKinds(in, 6); }
    // The same less buffers, which fire no event of their own.
    void* EventSource(Source& in) { return AnyOfFirstKinds(in, 5); }
    // A handle of one of the first `kinds` kinds: system, interface, device, remote port, stream, buffer.
    void* AnyOfFirstKinds(Source& in, uint64_t kinds)
    {
        switch (in.Below(kinds)) {
        case 0:
            return Pick(in, s_.system);
        case 1:
            return Any(in, s_.interfaces);
        case 2:
            return Any(in, s_.devices);
        case 3:
            return Any(in, s_.ports);
        case 4:
            return Any(in, s_.streams);
        default:
            return Any(in, s_.buffers);
        }
    }
    EVENT_TYPE EventType(Source& in)
    {
        static const EVENT_TYPE kTypes[] = {EVENT_NEW_BUFFER,
                                            EVENT_NEW_BUFFER,
                                            EVENT_MODULE,
                                            EVENT_ERROR,
                                            EVENT_REMOTE_DEVICE,
                                            static_cast<EVENT_TYPE>(2),
                                            static_cast<EVENT_TYPE>(1000)};
        return kTypes[in.Below(sizeof kTypes / sizeof kTypes[0])];
    }
    // Mostly the standard commands, sometimes a custom one or any value.
    int32_t InfoCommand(Source& in)
    {
        switch (in.Below(8)) {
        case 0:
            return static_cast<int32_t>(1000 + in.Below(40));
        case 1:
            return static_cast<int32_t>(in.Any());
        default:
            return static_cast<int32_t>(in.Below(48));
        }
    }
    size_t BufferSize(Source& in) { return BufferSize(in, memory_.BlockSize()); }
    size_t BufferSize(Source& in, size_t block)
    {
        switch (in.Below(4)) {
        case 0:
            return in.Below(block + 1);
        case 1:
            return block / 2;
        default:
            return block;
        }
    }
    std::string InterfaceId(Source& in)
    {
        if (targets_.interfaceId != nullptr && in.Below(2) == 0)
            return targets_.interfaceId;
        char id[256];
        size_t size = sizeof id;
        if (f_.TLGetInterfaceID(s_.system.load(), static_cast<uint32_t>(in.Below(2)), id, &size) !=
            GC_ERR_SUCCESS)
            return in.Below(2) == 0 ? "" : "no such interface";
        return std::string(id);
    }
    uint64_t Address(Source& in, bool remote)
    {
        static const uint64_t kAddresses[] = {0x0,   0x4,   0x8,   0x10,  0x40,   0x100,  0x108,  0x200,
                                              0x280, 0x284, 0x300, 0x400, 0x1000, 0x2000, 0x10000};
        if (remote && !targets_.remoteRegisters.empty() && in.Below(2) == 0)
            return targets_.remoteRegisters[in.Below(targets_.remoteRegisters.size())].first;
        switch (in.Below(8)) {
        case 0:
            return in.Any();
        case 1:
            return 0x50000000ull + 4 * in.Below(32);
        default:
            return kAddresses[in.Below(sizeof kAddresses / sizeof kAddresses[0])] + 4 * in.Below(3);
        }
    }
    GC_ERROR PortAccess(Source& in, bool write)
    {
        uint8_t bytes[64];
        for (auto& b : bytes)
            b = static_cast<uint8_t>(in.Below(4) == 0 ? in.Any() : 0);
        // A write of 4 bytes carries a small number, the way registers are used.
        if (write)
            bytes[0] = static_cast<uint8_t>(in.Below(4));
        size_t size = in.Below(4) == 0 ? in.Below(sizeof bytes + 1) : 4;
        void* port = AnyPort(in);
        const uint64_t address = Address(in, port == s_.ports[0].load() || port == s_.ports[1].load());
        void* buffer = in.Below(32) == 0 ? nullptr : bytes;
        return write ? f_.GCWritePort(port, address, buffer, &size)
                     : f_.GCReadPort(port, address, buffer, &size);
    }
    GC_ERROR StackedPortAccess(Source& in, bool write)
    {
        PORT_REGISTER_STACK_ENTRY entries[4];
        uint8_t room[4][16] = {};
        size_t n = in.Below(5);
        for (size_t i = 0; i < n; ++i) {
            entries[i].Address = Address(in, true);
            entries[i].pBuffer = room[i];
            entries[i].Size = in.Below(sizeof room[i] + 1);
        }
        void* port = AnyPort(in);
        return write ? f_.GCWritePortStacked(port, n == 0 ? nullptr : entries, &n)
                     : f_.GCReadPortStacked(port, n == 0 ? nullptr : entries, &n);
    }
    GC_ERROR ModuleInfo(Source& in)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        uint8_t out[256];
        size_t size = in.Below(4) == 0 ? in.Below(sizeof out + 1) : sizeof out;
        void* buffer = in.Below(8) == 0 ? nullptr : out;
        int32_t cmd = InfoCommand(in);
        const uint64_t module = in.Below(5);
        if (module < 2)
            for (const int32_t throwing : targets_.throwingTLInfo)
                if (cmd == throwing)
                    cmd = TL_INFO_ID;
        switch (module) {
        case 0:
            return f_.GCGetInfo(static_cast<TL_INFO_CMD>(cmd), &type, buffer, &size);
        case 1:
            return f_.TLGetInfo(Pick(in, s_.system), static_cast<TL_INFO_CMD>(cmd), &type, buffer, &size);
        case 2:
            return f_.IFGetInfo(Any(in, s_.interfaces), static_cast<INTERFACE_INFO_CMD>(cmd), &type, buffer,
                                &size);
        case 3:
            return f_.DevGetInfo(Any(in, s_.devices), static_cast<DEVICE_INFO_CMD>(cmd), &type, buffer,
                                 &size);
        default:
            return f_.DSGetInfo(Any(in, s_.streams), static_cast<STREAM_INFO_CMD>(cmd), &type, buffer, &size);
        }
    }
    GC_ERROR ListEntries(Source& in)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char out[256];
        size_t size = in.Below(4) == 0 ? in.Below(sizeof out + 1) : sizeof out;
        uint32_t n = 0;
        const uint32_t index = static_cast<uint32_t>(in.Below(3));
        switch (in.Below(8)) {
        case 0:
            return f_.TLGetNumInterfaces(Pick(in, s_.system), &n);
        case 1:
            return f_.TLGetInterfaceID(Pick(in, s_.system), index, out, &size);
        case 2: {
            const std::string id = InterfaceId(in);
            return f_.TLGetInterfaceInfo(Pick(in, s_.system), id.c_str(),
                                         static_cast<INTERFACE_INFO_CMD>(InfoCommand(in)), &type, out, &size);
        }
        case 3:
            return f_.IFGetNumDevices(Any(in, s_.interfaces), &n);
        case 4:
            return f_.IFGetDeviceID(Any(in, s_.interfaces), index, out, &size);
        case 5:
            return f_.IFGetDeviceInfo(Any(in, s_.interfaces), targets_.deviceId,
                                      static_cast<DEVICE_INFO_CMD>(InfoCommand(in)), &type, out, &size);
        case 6:
            return f_.DevGetNumDataStreams(Any(in, s_.devices), &n);
        default:
            return f_.DevGetDataStreamID(Any(in, s_.devices), index, out, &size);
        }
    }
    GC_ERROR PortInfo(Source& in)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char out[512];
        size_t size = in.Below(4) == 0 ? in.Below(sizeof out + 1) : sizeof out;
        uint32_t n = 0;
        void* port = AnyPort(in);
        switch (in.Below(4)) {
        case 0:
            return f_.GCGetPortURL(port, in.Below(8) == 0 ? nullptr : out, &size);
        case 1:
            return f_.GCGetNumPortURLs(port, &n);
        case 2:
            return f_.GCGetPortURLInfo(port, static_cast<uint32_t>(in.Below(3)),
                                       static_cast<URL_INFO_CMD>(InfoCommand(in)), &type, out, &size);
        default:
            return f_.GCGetPortInfo(port, static_cast<PORT_INFO_CMD>(InfoCommand(in)), &type, out, &size);
        }
    }

    const Functions& f_;
    Slots& s_;
    Memory& memory_;
    const Targets& targets_;
};

} // namespace gentlcalls
