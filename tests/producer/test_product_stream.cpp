// ctest-labels: tsan
// The product's data stream against an emulated sensor: containers copied into the oldest buffers, the
// new-frame and buffers-discarded events, the frame-id gap rule, the engine's failures (a failed copy, an
// oversized container, a failed size call, a step of the engine or of the acquisition thread that runs out
// of memory) and that every buffer stays in a queue and every frame goes back through them, the
// composite fill by flow, an idle engine that never spins, the stop from each engine state, and stop
// against delivery and flush against queue under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/LargePages.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "tests/gentl/AssertionRecord.h"
#include "tests/gentl/FailingAllocation.h"
#include "tests/producer/ProductStreamFixture.h"
#include "tests/support/MemoryMappings.h"
#include "vezer_izov/modules/ThreadStepHook.h"
#include "vezer_izov/runtime/GenTLEvent.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::Bytes;
using producer_test::OutputLines;
using producer_test::ProductStreamFixture;
using producer_test::ScopedLogLevelForTest;

constexpr uint32_t kTag = 0x7A6F7161;
constexpr uint32_t kChunkCrcId = 0x43523332;
constexpr uint32_t kChunkTimestampId = 0x4E545054;
constexpr uint32_t kChunkOvertriggerId = 0x4F565452;
constexpr uint64_t kLostFrameCountAddress = 0x50000000;
constexpr uint64_t kEventNotificationAddress = 0x50000004;

class ProductStream : public ProductStreamFixture {
protected:
    uint32_t ReadRegister(uint64_t at)
    {
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(stream->ReadPort(at, &value, &size), GC_ERR_SUCCESS) << LastErrorText();
        return value;
    }
    void WriteRegister(uint64_t at, uint32_t value)
    {
        size_t size = sizeof value;
        EXPECT_EQ(stream->WritePort(at, &value, &size), GC_ERR_SUCCESS) << LastErrorText();
    }
    size_t ModuleEventsQueued() { return dynamic_cast<GenTLModuleEvent&>(*module_event).GetNumInQueue(); }
    // The sensor sends `scans` scans for this acquisition.
    void SensorStart(uint64_t scans, double rate = 25)
    {
        emulator->setFrameRate(rate);
        emulator->setScanLimit(scans);
        ASSERT_TRUE(shared->SetAcquisitionStart().Succeeded());
    }
    void SensorStop() { shared->SetAcquisitionStop(); }
    // Whether a container of `size` bytes at `data` parses, carries a correct CRC chunk and the id.
    static void ExpectContainer(const uint8_t* data, uint64_t size, uint64_t id)
    {
        ASSERT_GE(size, 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "GNDC");
        GenDCDecoder decoder;
        ASSERT_TRUE(decoder.Parse(data, static_cast<uint32_t>(size)));
        EXPECT_TRUE(GenDCScanDecoderListener::CrcMatches(decoder, data, size));
        EXPECT_EQ(decoder.GetId(), id);
    }
    void ExpectNewFramePacket(const Bytes& p)
    {
        ASSERT_EQ(p.size(), 8u);
        EXPECT_EQ(LE32(p, 0), kTag);
        EXPECT_EQ(LE32(p, 4), GenTLDataStreamQV::kEventNewFrame);
    }
    void ExpectDiscardedPacket(const Bytes& p, uint32_t device, uint32_t producer)
    {
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(LE32(p, 0), kTag);
        EXPECT_EQ(LE32(p, 4), GenTLDataStreamQV::kEventBuffersDiscarded);
        EXPECT_EQ(LE32(p, 8), device);
        EXPECT_EQ(LE32(p, 12), producer);
    }
    // Stops the framework's acquisition from another thread, failing the test when it does not return.
    void StopWithin()
    {
        auto stop = std::async(std::launch::async, [&] { return Stop(); });
        ASSERT_EQ(stop.wait_for(kDeadline), std::future_status::ready) << "the stop did not return";
        EXPECT_EQ(stop.get(), GC_ERR_SUCCESS);
    }
};

TEST_F(ProductStream, DeliversEachContainerIntoTheOldestBuffer)
{
    const uint64_t payload = ReadPayloadSize();
    ASSERT_GT(payload, 0u);
    for (int i = 0; i < 3; ++i) {
        auto b = Announce(payload);
        ASSERT_TRUE(b);
        ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    }
    RegisterModuleEvent();
    ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
    SensorStart(3);

    uint64_t copied = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        GenTLBuffer* b = NextDelivered();
        ASSERT_EQ(b, buffers[i].Get()) << "not the oldest buffer";
        EXPECT_EQ(Info<size_t>(b, BUFFER_INFO_PAYLOADTYPE), 11u);
        const auto filled = Info<size_t>(b, BUFFER_INFO_SIZE_FILLED);
        EXPECT_EQ(Info<size_t>(b, BUFFER_INFO_DATA_SIZE), filled);
        EXPECT_FALSE(Info<bool8_t>(b, BUFFER_INFO_IS_INCOMPLETE));
        const auto id = Info<uint64_t>(b, BUFFER_INFO_FRAMEID);
        EXPECT_EQ(id, seam.Delivered().at(i));
        ExpectContainer(static_cast<const uint8_t*>(b->GetBase()), filled, id);
        copied += filled;
        ExpectNewFramePacket(NextPacket());
    }
    // One copy per frame, straight into the buffer.
    EXPECT_EQ(stream->CopiedBytes(), copied);
    EXPECT_EQ(stream->DeliveredContainers(), 3u);
    EXPECT_EQ(ModuleEventsQueued(), 0u) << "a buffers-discarded event without a gap or a drop";
    SensorStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
    EXPECT_EQ(shared->ProducerDroppedFrames(), 0);
}

TEST_F(ProductStream, AFrameWithoutAFreeBufferIsGivenBackCountedAndAnnounced)
{
    struct Case {
        uint32_t notification;
        bool announced;
    };
    const Case cases[] = {{1, true}, {0, false}, {7, true}};
    const uint64_t payload = ReadPayloadSize();
    auto b = Announce(payload);
    ASSERT_TRUE(b);
    RegisterModuleEvent();
    ScopedLogLevelForTest level(kLogLevelAlways);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notification);
        OutputLines out;
        WriteRegister(kEventNotificationAddress, c.notification);
        EXPECT_EQ(ReadRegister(kEventNotificationAddress), c.notification != 0 ? 1u : 0u);
        ASSERT_EQ(Queue(b), GC_ERR_SUCCESS) << LastErrorText();
        ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
        const size_t before = seam.DeliveredCount();
        SensorStart(2);
        ASSERT_EQ(NextDelivered(), b.Get());
        ASSERT_TRUE(Eventually([&] { return stream->GetEngineCounter(kEngineCounterUnderruns) == 1; }));
        const std::vector<uint64_t> ids = seam.Delivered();
        ASSERT_EQ(ids.size(), before + 2);
        EXPECT_EQ(seam.Released().back(), ids.back()) << "the dropped frame was not given back";
        EXPECT_EQ(shared->ProducerDroppedFrames(), 1);

        ExpectNewFramePacket(NextPacket());
        ExpectNewFramePacket(NextPacket());
        if (c.announced) {
            ExpectDiscardedPacket(NextPacket(), static_cast<uint32_t>(shared->LostFramesTotal()), 1);
            EXPECT_EQ(out.CountContaining("Buffers discarded Event: device:0 producer: 1"), 1u);
        } else {
            EXPECT_EQ(ModuleEventsQueued(), 0u);
            EXPECT_EQ(out.CountContaining("Buffers discarded Event"), 0u);
        }
        // The lost frame count goes on counting either way.
        EXPECT_EQ(ReadRegister(kLostFrameCountAddress), 1u);
        SensorStop();
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
    }
}

struct Chunk {
    uint32_t id;
    uint32_t length;
    uint64_t at; // first byte of its data, from the container start
};

uint64_t Le(const uint8_t* p, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// The chunks of a GenDC container's chunk part, walked as a consumer's chunk reader walks them: from the
// end of the part backwards, each chunk's id and length standing in the 8 bytes after its data.  Stops
// at the first chunk of id 0 (padding) or where a length does not fit.
std::vector<Chunk> ChunksOf(const uint8_t* c, uint64_t size)
{
    std::vector<Chunk> chunks;
    if (size < 56)
        return chunks;
    const uint64_t components = Le(c + 52, 4);
    for (uint64_t i = 0; i < components && 56 + 8 * i + 8 <= size; ++i) {
        const uint64_t component = Le(c + 56 + 8 * i, 8);
        if (component + 56 > size)
            continue;
        const uint64_t part = Le(c + component + 48, 8); // its first part
        if (part + 48 > size || Le(c + part, 2) != 0x4000)
            continue;
        const uint64_t begin = Le(c + part + 32, 8);
        const uint64_t length = Le(c + part + 24, 8);
        if (begin > size || length > size - begin)
            return chunks;
        uint64_t end = begin + length;
        while (end - begin >= 8) {
            const uint32_t id = static_cast<uint32_t>(Le(c + end - 8, 4));
            const uint32_t bytes = static_cast<uint32_t>(Le(c + end - 4, 4));
            if (id == 0 || bytes > end - 8 - begin)
                break;
            end -= 8 + bytes;
            chunks.push_back({id, bytes, end});
        }
    }
    return chunks;
}

uint64_t SteadyNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// No chunk port of a consumer's engine binds to a GenDC buffer, so the chunks are read by hand here.
TEST_F(ProductStream, EachDeliveredContainerCarriesTheTimestampOvertriggerAndCrcChunks)
{
    const uint64_t payload = ReadPayloadSize();
    for (int i = 0; i < 3; ++i) {
        auto b = Announce(payload);
        ASSERT_TRUE(b);
        ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
    uint64_t earliest = SteadyNs();
    SensorStart(3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        GenTLBuffer* b = NextDelivered();
        ASSERT_NE(b, nullptr);
        const uint64_t latest = SteadyNs();
        const auto* c = static_cast<const uint8_t*>(b->GetBase());
        const auto filled = Info<size_t>(b, BUFFER_INFO_SIZE_FILLED);
        const std::vector<Chunk> chunks = ChunksOf(c, filled);
        ASSERT_EQ(chunks.size(), 3u);
        const uint32_t order[] = {kChunkCrcId, kChunkTimestampId, kChunkOvertriggerId}; // from the end
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(chunks[k].id, order[k]) << k;
            EXPECT_EQ(chunks[k].length, 8u) << k;
        }
        // The CRC chunk is the container's last and covers every byte before its value.
        EXPECT_EQ(chunks[0].at + 16, filled);
        EXPECT_EQ(Le(c + chunks[0].at, 8), crc32c(c, static_cast<uint32_t>(chunks[0].at)));
        // The time stamp is the sensor's send time, also written into the descriptor's components.
        const uint64_t sent = Le(c + chunks[1].at, 8);
        EXPECT_GE(sent, earliest);
        EXPECT_LE(sent, latest);
        EXPECT_EQ(sent, Le(c + 88 + 24, 8));
        earliest = sent;
        // No trigger came while a scan was under way.
        EXPECT_EQ(Le(c + chunks[2].at, 8), 0u);
    }
    SensorStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
}

TEST(FrameIdGapRule, GapsAsATable)
{
    constexpr uint64_t kRestart = ~uint64_t{0};
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
        int gaps;
    };
    const Case cases[] = {
        {"repeated and next ids", {5, 6, 6, 7}, 0},
        {"a jump", {5, 8}, 1},
        {"a step back", {9, 3}, 1},
        {"the first frame after a restart", {5, kRestart, 9, kRestart, 2}, 0},
        {"a restart then a jump", {5, kRestart, 9, 11}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameIdGap gap;
        int gaps = 0;
        for (uint64_t id : c.ids) {
            if (id == kRestart)
                gap.Restart();
            else
                gaps += gap.Next(id) ? 1 : 0;
        }
        EXPECT_EQ(gaps, c.gaps);
    }
}

TEST_F(ProductStream, AFrameIdGapFromTheSensorIsAnnounced)
{
    const uint64_t payload = ReadPayloadSize();
    for (int i = 0; i < 3; ++i) {
        auto b = Announce(payload);
        ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    }
    RegisterModuleEvent();
    ASSERT_EQ(Start(), GC_ERR_SUCCESS);
    SensorStart(1);
    ASSERT_NE(NextDelivered(), nullptr);
    SensorStop();
    // The engine runs on: the next acquisition's first frame comes after a gap.
    emulator->injectIdGap(3);
    SensorStart(1);
    ASSERT_NE(NextDelivered(), nullptr);
    const std::vector<uint64_t> ids = seam.Delivered();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NE(ids[1], ids[0] + 1) << "the emulator sent no gap";
    ExpectNewFramePacket(NextPacket());
    ExpectDiscardedPacket(NextPacket(), static_cast<uint32_t>(shared->LostFramesTotal()), 0);
    ExpectNewFramePacket(NextPacket());
    EXPECT_EQ(ModuleEventsQueued(), 0u);
    SensorStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
}

TEST_F(ProductStream, AFailedCopyDeliversNothingAndKeepsTheBufferFirstInLine)
{
    const uint64_t payload = ReadPayloadSize();
    auto first = Announce(payload);
    auto second = Announce(payload);
    ASSERT_EQ(Queue(first), GC_ERR_SUCCESS);
    ASSERT_EQ(Queue(second), GC_ERR_SUCCESS);
    RegisterModuleEvent();
    OutputLines out;
    ScopedLogLevelForTest level(kLogLevelError);
    ASSERT_EQ(Start(), GC_ERR_SUCCESS);
    seam.Fail("FrameGetRawData", -1);
    SensorStart(1);
    ExpectNewFramePacket(NextPacket());
    ExpectDiscardedPacket(NextPacket(), static_cast<uint32_t>(shared->LostFramesTotal()), 1);
    const uint64_t failed_id = seam.Delivered().at(0);
    EXPECT_EQ(seam.Released(), std::vector<uint64_t>{failed_id});
    EXPECT_EQ(out.CountContaining("could not be copied"), 1u);
    EXPECT_EQ(stream->GetEngineCounter(kEngineCounterWaiting), 2u);
    EXPECT_EQ(stream->DeliveredContainers(), 0u);

    seam.Pass("FrameGetRawData");
    SensorStop();
    SensorStart(1);
    GenTLBuffer* b = NextDelivered();
    ASSERT_EQ(b, first.Get()) << "the buffer of the failed copy is not first in line";
    EXPECT_EQ(Info<uint64_t>(b, BUFFER_INFO_FRAMEID), seam.Delivered().at(1));
    EXPECT_EQ(shared->ProducerDroppedFrames(), 1);
    EXPECT_EQ(ReadRegister(kLostFrameCountAddress), 1u);
    SensorStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
}

TEST_F(ProductStream, AnOversizedContainerOrAFailedSizeCallStopsTheEngineButKeepsEveryBuffer)
{
    const uint64_t real_payload = ReadPayloadSize();
    struct Case {
        const char* name;
        bool oversized;
    };
    for (const Case c : {Case{"oversized container", true}, Case{"failed size call", false}}) {
        SCOPED_TRACE(c.name);
        uint64_t size = real_payload;
        if (c.oversized) {
            SetInteger("PayloadSize", "1024");
            size = ReadPayloadSize();
            ASSERT_EQ(size, 1024u);
        } else {
            seam.Fail("FrameGetDataSizeBytes", -1);
        }
        auto a = Announce(size);
        auto b = Announce(size);
        ASSERT_EQ(Queue(a), GC_ERR_SUCCESS);
        ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
        OutputLines out;
        ScopedLogLevelForTest level(kLogLevelError);
        ASSERT_EQ(Start(), GC_ERR_SUCCESS);
        const size_t released_before = seam.Released().size();
        const uint64_t delivered_before = stream->DeliveredContainers();
        SensorStart(3);
        ASSERT_TRUE(Eventually([&] { return stream->EngineEnded(); })) << "the engine went on";
        ASSERT_TRUE(Eventually([&] { return seam.Released().size() > released_before; }));
        EXPECT_EQ(out.CountContaining("Insufficient buffer, stopping acquisition"), 1u);
        EXPECT_EQ(stream->DeliveredContainers(), delivered_before);
        SensorStop();
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
        EXPECT_EQ(stream->InputQueue().size(), 2u) << "a buffer was lost to the failure";
        ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        EXPECT_EQ(Revoke(a), GC_ERR_SUCCESS) << LastErrorText();
        EXPECT_EQ(Revoke(b), GC_ERR_SUCCESS) << LastErrorText();

        // A stop and a start acquire again.
        seam.Pass("FrameGetDataSizeBytes");
        SetInteger("PayloadSize", std::to_string(real_payload));
        ASSERT_EQ(ReadPayloadSize(), real_payload);
        auto good = Announce(real_payload);
        ASSERT_EQ(Queue(good), GC_ERR_SUCCESS);
        ASSERT_EQ(Start(), GC_ERR_SUCCESS);
        SensorStart(1);
        EXPECT_EQ(NextDelivered(), good.Get());
        SensorStop();
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
        ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        EXPECT_EQ(Revoke(good), GC_ERR_SUCCESS) << LastErrorText();
    }
}

// Every allocation of every other step of one of the stream's threads fails, or of every step after the
// first: the hook runs on that thread before and after each of its steps.
std::atomic<ThreadStep> g_failing_thread{ThreadStep::EngineFrame};
std::atomic<bool> g_every_step{false};
std::atomic<int> g_steps{0};
std::atomic<int> g_failed_steps{0};

void FailEveryOtherStep(ThreadStep step, bool before)
{
    if (step != g_failing_thread.load())
        return;
    if (before) {
        gentl_test::t_failed_allocations = 0;
        const int n = g_steps.load();
        gentl_test::t_fail_every = g_every_step.load() ? n > 0 : n % 2 == 1;
        return;
    }
    gentl_test::t_fail_every = false;
    if (gentl_test::t_failed_allocations > 0)
        g_failed_steps.fetch_add(1);
    g_steps.fetch_add(1);
}

class FailingSteps {
public:
    FailingSteps(ThreadStep thread, bool every_step)
    {
        g_failing_thread.store(thread);
        g_every_step.store(every_step);
        g_steps.store(0);
        g_failed_steps.store(0);
        SetThreadStepHookForTests(&FailEveryOtherStep);
    }
    ~FailingSteps() { SetThreadStepHookForTests(nullptr); }
    FailingSteps(const FailingSteps&) = delete;
    FailingSteps& operator=(const FailingSteps&) = delete;
};

// A step of the engine or of the acquisition thread that fails after it took a buffer (and, on the
// engine, a frame) puts the buffer back first in line and the frame back to the SDK: the buffers are all
// in the acquisition when it stops, flush, queue and revoke as any other, and the process holds no frame
// of the failed steps (it may hold only ten).
TEST_F(ProductStream, AStepThatFailsAfterTakingABufferOrAFrameGivesBothBack)
{
    constexpr uint32_t kBuffers = 3;
    const uint64_t payload = ReadPayloadSize();
    const std::vector<uint64_t> flows = stream->GetFlowSizes();
    ASSERT_EQ(flows.size(), 2u);
    struct Case {
        const char* name;
        ThreadStep thread;
        // The engine's failing steps allocate in the copy by flow, after clean steps that deliver.  The
        // acquisition thread's, in the newest-only mode, for the delivery (refused) and for sending the
        // buffer back to the engine, on every step after the first: enough of them that the engine's
        // queue has to grow during one.
        bool composite;
        uint32_t handling_mode;
        bool every_step;
        int steps;
        int failing_steps;
    };
    const Case cases[] = {
        {"engine", ThreadStep::EngineFrame, true, BUFHMODE_OLDEST_FIRST, false, 6, 3},
        {"acquisition", ThreadStep::AcquisitionBuffer, false, BUFHMODE_NEWEST_ONLY, true, 150, 149},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t held_before = FrameRegistry::Instance().Count();
        OutputLines out;
        ScopedLogLevelForTest level(kLogLevelError);
        WriteRegister(0x10000008, c.handling_mode);
        std::vector<GenTLCore::SmartPointer<GenTLBuffer>> own;
        for (uint32_t i = 0; i < kBuffers; ++i) {
            own.push_back(c.composite ? AnnounceComposite(flows) : Announce(payload));
            ASSERT_EQ(Queue(own.back()), GC_ERR_SUCCESS);
        }
        FailingSteps failing(c.thread, c.every_step);
        ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
        for (int step = 0; step < c.steps; ++step) {
            SensorStop();
            SensorStart(1);
            if (!Eventually([&] { return g_steps.load() == step + 1; })) {
                // The engine's counters tell a scan it dropped for want of a buffer from one that never came.
                ADD_FAILURE() << "step " << step << " never came: frames taken "
                              << stream->GetEngineCounter(kEngineCounterStarted)
                              << ", dropped for want of a buffer "
                              << stream->GetEngineCounter(kEngineCounterUnderruns) << ", buffers waiting "
                              << stream->GetEngineCounter(kEngineCounterWaiting);
                break;
            }
            // The one frame of the step is back with the SDK once the step is over.
            EXPECT_TRUE(Eventually([&] { return FrameRegistry::Instance().Count() == held_before; }))
                << "a frame is still held after step " << step;
            // The consumer takes what the oldest-first mode delivers, and queues it again.
            if (c.handling_mode == BUFHMODE_OLDEST_FIRST && step % 2 == 0) {
                GenTLBuffer* delivered = NextDelivered();
                ASSERT_NE(delivered, nullptr) << "step " << step;
                ASSERT_EQ(stream->QueueBuffer(BufferToHandle(delivered)), GC_ERR_SUCCESS);
            }
        }
        EXPECT_EQ(g_failed_steps.load(), c.failing_steps) << "a failing step allocated nothing";
        SensorStop();
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
        // No buffer was lost to a failed step: each is still queued, in the input queue or the output
        // queue, and flushes, queues and revokes as any other.
        EXPECT_EQ(stream->InputQueue().size() + stream->GetNewBufferEvent()->GetNumInQueue(), kBuffers);
        ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (auto& b : own) {
            EXPECT_EQ(Queue(b), GC_ERR_SUCCESS) << LastErrorText();
            ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
            EXPECT_EQ(Revoke(b), GC_ERR_SUCCESS) << LastErrorText();
        }
        EXPECT_TRUE(Eventually([&] { return FrameRegistry::Instance().Count() == held_before; }));
    }
}

TEST_F(ProductStream, ACompositeBufferIsFilledByFlow)
{
    ReadPayloadSize();
    const std::vector<uint64_t> flows = stream->GetFlowSizes();
    ASSERT_EQ(flows.size(), 2u);
    OutputLines out;
    ScopedLogLevelForTest level(kLogLevelAlways);
    auto b = AnnounceComposite(flows);
    ASSERT_TRUE(b);
    EXPECT_EQ(out.CountContaining("[BDataStream] Create Bufferwith segments:2"), 1u);
    ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
    SensorStart(1);
    ASSERT_EQ(NextDelivered(), b.Get());
    const auto results = b->GetSegmentResults();
    ASSERT_EQ(results.size(), 2u);
    const auto& segments = b->Segments();
    const auto* descriptor = static_cast<const uint8_t*>(segments[0].ptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor), 4), "GNDC");
    EXPECT_GT(results[0].size_filled, 0u);
    EXPECT_GT(results[1].size_filled, 0u);
    EXPECT_EQ(Info<size_t>(b.Get(), BUFFER_INFO_SIZE_FILLED),
              results[0].size_filled + results[1].size_filled);
    // Put back together, the two segments are the container the sensor sent.
    Bytes whole(descriptor, descriptor + results[0].size_filled);
    const auto* data = static_cast<const uint8_t*>(segments[1].ptr);
    whole.insert(whole.end(), data, data + results[1].size_filled);
    ExpectContainer(whole.data(), whole.size(), seam.Delivered().at(0));
    SensorStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
}

TEST_F(ProductStream, AnIdleEngineMakesNoPassAndStopsAtOnceFromEachState)
{
    const uint64_t payload = ReadPayloadSize();
    auto a = Announce(payload);
    auto b = Announce(payload);

    // Started, the sensor not acquiring: one pass, then the engine blocks.
    ASSERT_EQ(Queue(a), GC_ERR_SUCCESS);
    ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    ASSERT_EQ(Start(), GC_ERR_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return stream->EnginePasses() >= 1; }));
    const uint64_t passes = stream->EnginePasses();
    for (int i = 0; i < 20; ++i)
        ReadRegister(kLostFrameCountAddress); // a sensor round trip each
    EXPECT_EQ(stream->EnginePasses(), passes) << "the idle engine polled";
    StopWithin();

    // Started and the sensor acquiring, no frame yet.
    ASSERT_EQ(Start(), GC_ERR_SUCCESS);
    emulator->setFrameRate(0.5);
    emulator->setScanLimit(0);
    ASSERT_TRUE(shared->SetAcquisitionStart().Succeeded());
    StopWithin();
    SensorStop();
    ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);

    // Handling a frame: the stop waits for that frame only.
    ASSERT_EQ(Queue(a), GC_ERR_SUCCESS);
    ASSERT_EQ(Start(), GC_ERR_SUCCESS);
    seam.Hold("FrameGetRawData");
    SensorStart(1);
    ASSERT_TRUE(seam.WaitForCall("FrameGetRawData", kDeadline));
    auto stop = std::async(std::launch::async, [&] { return Stop(); });
    seam.Unhold();
    ASSERT_EQ(stop.wait_for(kDeadline), std::future_status::ready) << "the stop did not return";
    EXPECT_EQ(stop.get(), GC_ERR_SUCCESS);
    SensorStop();
}

TEST_F(ProductStream, AfterAStopWaitBufferAnswersStoppedAndTheInputQueueComesBackFirst)
{
    const uint64_t payload = ReadPayloadSize();
    auto filled = Announce(payload);
    auto waiting = Announce(payload);
    // The engine alone, as the framework drives it, without the framework's acquisition thread.
    for (auto& b : {filled, waiting}) {
        b->SetQueued(true);
        b->SetScheduled(true);
    }
    ASSERT_TRUE(stream->StartEngine());
    stream->QueueBufferToEngine(filled.Get());
    stream->QueueBufferToEngine(waiting.Get());
    SensorStart(1);
    ASSERT_TRUE(Eventually([&] { return stream->DeliveredContainers() == 1; }));
    stream->StopEngine();
    GenTLBuffer* acquired = nullptr;
    EXPECT_EQ(stream->WaitBuffer(acquired), WAITBUF_STOPPED);
    EXPECT_EQ(acquired, nullptr);
    std::vector<GenTLBuffer*> released;
    stream->ReleaseEngineBuffers(released);
    EXPECT_EQ(released, (std::vector<GenTLBuffer*>{waiting.Get(), filled.Get()}));
    SensorStop();
    for (auto& b : {filled, waiting}) {
        b->SetScheduled(false);
        b->SetQueued(false);
    }
}

// A buffer of its own memory that the system cannot give: the product's buffer is dropped quietly, the
// announcement answers GC_ERR_OUT_OF_MEMORY, and the stream goes on announcing.
TEST_F(ProductStream, OwnBufferTheSystemCannotGiveIsRefusedAndTheStreamGoesOn)
{
    GenTLCore::SmartPointer<GenTLBuffer> refused;
    EXPECT_EQ(stream->AllocAndAnnounceBuffer(uint64_t{1} << 62, nullptr, refused), GC_ERR_OUT_OF_MEMORY);
    EXPECT_FALSE(refused);
    EXPECT_EQ(stream->NumAnnounced(), 0u);
    const uint64_t payload = ReadPayloadSize();
    ASSERT_GT(payload, 0u);
    EXPECT_TRUE(Announce(payload));
    EXPECT_EQ(stream->NumAnnounced(), 1u);
}

TEST_F(ProductStream, StartIsRefusedBeforeThePayloadSizeWasRead)
{
    auto b = Announce(4096);
    ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->GetPayloadSize(), 0u);
    EXPECT_NE(Start(), GC_ERR_SUCCESS);
    EXPECT_EQ(LastError().text,
              "StartAcquisition: the reported stream payload size is zero, nothing to be acquired");
}

TEST_F(ProductStream, TheStartMakesTheProducersOwnBufferMemoryPresentAndLeavesTheConsumersAlone)
{
    // Larger than the scans, so that the own memory spans several large pages.
    constexpr size_t kSize = size_t{6} << 20;
    ReadPayloadSize();
    auto own = Announce(kSize);
    ASSERT_TRUE(own);
    void* consumer_memory = platform::MapZeroedPages(kSize);
    ASSERT_NE(consumer_memory, nullptr);
    SmartPointer<GenTLBuffer> consumer;
    ASSERT_EQ(stream->AnnounceBuffer(consumer_memory, kSize, nullptr, consumer), GC_ERR_SUCCESS);
    consumer->Open();
    buffers.push_back(consumer);
    ASSERT_EQ(Queue(own), GC_ERR_SUCCESS);
    ASSERT_EQ(Queue(consumer), GC_ERR_SUCCESS);
    EXPECT_EQ(testmaps::residentPages(own->GetBase(), kSize).present, 0u) << "announcing touched the memory";

    // Without this, the first scans copied into a fresh buffer would each pay a fault per page.
    ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
    const testmaps::Residency present = testmaps::residentPages(own->GetBase(), kSize);
    EXPECT_EQ(present.present, present.pages);
    EXPECT_EQ(testmaps::residentPages(consumer_memory, kSize).present, 0u)
        << "the consumer's memory was touched";
    EXPECT_EQ(static_cast<const uint8_t*>(own->GetBase())[kSize - 1], 0);
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
    ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    ASSERT_EQ(Revoke(consumer), GC_ERR_SUCCESS) << LastErrorText();
    platform::UnmapPages(consumer_memory, kSize);
}

TEST_F(ProductStream, OpenSetsTheEnginePriorityAndSurvivesAFailedStatisticsReset)
{
    int32_t policy = -1;
    int32_t priority = -1;
    ASSERT_TRUE(stream->GetEngineThreadPriority(policy, priority));
    EXPECT_EQ(policy, 0);
    EXPECT_EQ(priority, 2);

    stream->Close();
    seam.Fail("WriteData ResetStreamStatistics", -3);
    OutputLines out;
    ScopedLogLevelForTest level(kLogLevelWarning);
    ASSERT_EQ(stream->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(
        out.CountContaining("Failed to reset device stream statistics (ResetStreamStatistics), error: -3"),
        1u);
    EXPECT_EQ(shared->LostFramesTotal(), 0);
}

int g_streamAssertions = 0;
void CountStreamAssertion(const char* condition, const char* source, int line)
{
    gentl_test::RecordAssertion(condition, source, line);
    ++g_streamAssertions;
}

TEST_F(ProductStream, TagAndUnknownRegisters)
{
    gentl_test::ExpectAssertion("Unexpected data stream alternative ID key", "MatchesAlternativeKey");
    gentl_test::ExpectAssertion("Unknown custom register", "ReadCustomUInt32");
    gentl_test::ExpectAssertion("Unknown custom register", "WriteCustomUInt32");
    const StreamTagQV tag("DEV_Q1");
    EXPECT_EQ(tag.GetID(), "DEV_Q1");
    EXPECT_EQ(tag.GetIDSuffix(), "0");
    EXPECT_EQ(tag.GetDisplayName(), "Primary data stream of the device");

    const AssertionHandler previous = SetAssertionHandler(&CountStreamAssertion);
    g_streamAssertions = 0;
    EXPECT_FALSE(tag.MatchesAlternativeKey("stream", "0"));
    uint32_t value = 0;
    EXPECT_EQ(stream->ReadCustomUInt32(14003, value), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the data stream custom uint32 register to be read");
    EXPECT_EQ(stream->WriteCustomUInt32(14001, 1), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the data stream custom uint32 register to be written");
    EXPECT_EQ(g_streamAssertions, 3);
    SetAssertionHandler(previous);
}

// The consumer re-queues every delivered buffer while frames flow; the acquisition stops in the middle of
// deliveries, and flushes race with queueing.
TEST_F(ProductStream, StopAgainstDeliveryAndFlushAgainstQueue)
{
    const uint64_t payload = ReadPayloadSize();
    for (int i = 0; i < 4; ++i)
        Announce(payload);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (auto& b : buffers) {
            if (!b->IsQueued()) {
                ASSERT_EQ(Queue(b), GC_ERR_SUCCESS) << LastErrorText();
            }
        }
        ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
        SensorStart(0, 0);
        const uint64_t delivered_before = stream->DeliveredContainers();
        std::atomic<bool> done{false};
        std::atomic<int> deliveries{0};
        std::thread consumer([&] {
            while (!done.load()) {
                GenTLBuffer* b = NextDelivered(50);
                if (b == nullptr)
                    continue;
                deliveries.fetch_add(1);
                stream->QueueBuffer(BufferToHandle(b));
            }
        });
        std::thread flusher([&] {
            while (!done.load()) {
                const uint64_t flushed_at = stream->DeliveredContainers();
                stream->FlushQueue(ACQ_QUEUE_OUTPUT_DISCARD);
                // The discarded buffers are idle again: queue them (a queued one is refused).
                for (auto& b : buffers)
                    stream->QueueBuffer(BufferToHandle(b.Get()));
                // The next flush waits for two more deliveries.  Flushing without a pause, the flusher
                // took the output queue's lock again at once, and on a loaded machine it could discard
                // every delivery before the consumer's wait came back with one.
                Eventually([&] { return done.load() || stream->DeliveredContainers() >= flushed_at + 2; });
            }
        });
        EXPECT_TRUE(Eventually([&] {
            return deliveries.load() >= 3 && stream->DeliveredContainers() - delivered_before >= 10;
        })) << deliveries.load()
            << " taken by the consumer, " << stream->DeliveredContainers() - delivered_before << " delivered";
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
        done = true;
        consumer.join();
        flusher.join();
        SensorStop();
        ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (auto& b : buffers)
            EXPECT_FALSE(b->IsQueued() || b->IsScheduled()) << "a buffer stayed with the stream";
    }
}

} // namespace
