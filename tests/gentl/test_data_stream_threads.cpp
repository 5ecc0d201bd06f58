// ctest-labels: tsan
// The data stream while the consumer takes buffers out of the output queue on another thread and the
// acquisition thread fills it: queueing, flushes, stops and deliveries interleave, and every buffer still
// ends in exactly one place.  Each run is bounded to a few seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/gentl/BufferTestSupport.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestDataStream.h"
#include "vezer_izov/modules/GenTLDataStream.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

TEST(DataStreamThreads, QueueAndFlushWhileTheConsumerTakesBuffers)
{
    ScopedAssertionHandler counting(CountingHandler);
    ScopedBranding branding(new TestBranding);
    SmartPointer<TestDataStream> stream(
        new TestDataStream(SmartPointer<StreamTag>(new TestStreamTag("DEV9", "0"))));
    stream->FinishConstruction();
    ASSERT_EQ(stream->Open(), GC_ERR_SUCCESS);
    std::vector<uint8_t> memory(16 * 128);
    std::vector<SmartPointer<GenTLBuffer>> buffers;
    for (int i = 0; i < 16; ++i) {
        SmartPointer<GenTLBuffer> b;
        ASSERT_EQ(stream->AnnounceBuffer(memory.data() + i * 128, 128, nullptr, b), GC_ERR_SUCCESS);
        b->Open();
        buffers.push_back(b);
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> delivered{0};
    std::thread consumer([&] {
        S_EVENT_NEW_BUFFER item;
        while (!done.load()) {
            size_t size = sizeof item;
            if (stream->GetNewBufferEvent()->GetEventData(&item, &size, 5) == GC_ERR_SUCCESS)
                delivered.fetch_add(1);
        }
    });

    // At least 5000 rounds, and on until the consumer has taken some buffers (it may not have been
    // scheduled at all while a fast machine ran the rounds); the deadline only bounds a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0;
         (round < 5000 || delivered.load() < 20) && std::chrono::steady_clock::now() < deadline; ++round) {
        for (auto& b : buffers) {
            // Only this thread queues: a buffer seen idle stays idle until it is queued here.
            if (b->IsQueued())
                continue;
            ASSERT_EQ(stream->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        if (round % 7 == 0) {
            ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
        }
        if (round % 11 == 0) {
            ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
        }
        if (round % 13 == 0) {
            ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        }
    }
    done = true;
    consumer.join();

    // Quiet now: what is queued and not waiting in the input queue is exactly what the output queue holds.
    const std::vector<GenTLBuffer*> input = stream->InputQueue();
    size_t awaiting = 0;
    for (auto& b : buffers) {
        const bool waiting = std::find(input.begin(), input.end(), b.Get()) != input.end();
        if (waiting) {
            EXPECT_TRUE(b->IsQueued());
        } else if (b->IsQueued()) {
            ++awaiting;
        }
    }
    EXPECT_EQ(stream->GetNewBufferEvent()->GetNumInQueue(), awaiting);
    EXPECT_GT(delivered.load(), 0u);
    EXPECT_EQ(g_assertions_seen.load(), 0) << g_last_assertion;

    for (auto& b : buffers)
        b->Close();
    stream->Close();
    for (auto& b : buffers)
        EXPECT_FALSE(b->IsQueued());
}

// A stream whose engine fills buffers by itself as fast as the acquisition thread takes them.
class StreamThreads : public testing::Test {
protected:
    StreamThreads() : counting_(CountingHandler), branding_(new TestBranding), memory_(kBuffers * 64)
    {
        stream_ = SmartPointer<TestDataStream>(
            new TestDataStream(SmartPointer<StreamTag>(new TestStreamTag("DEV8", "0"))));
        stream_->FinishConstruction();
        EXPECT_EQ(stream_->Open(), GC_ERR_SUCCESS);
        stream_->payload_size = 64;
        stream_->auto_fill = true;
        for (int i = 0; i < kBuffers; ++i) {
            SmartPointer<GenTLBuffer> b;
            EXPECT_EQ(stream_->AnnounceBuffer(memory_.data() + i * 64, 64, nullptr, b), GC_ERR_SUCCESS);
            b->Open();
            buffers_.push_back(b);
        }
    }
    ~StreamThreads() override
    {
        for (auto& b : buffers_)
            b->Close();
        stream_->Close();
        for (auto& b : buffers_)
            EXPECT_FALSE(b->IsQueued() || b->IsScheduled());
        EXPECT_EQ(g_assertions_seen.load(), 0) << g_last_assertion;
    }

    void SetMode(uint32_t mode, uint32_t aux)
    {
        size_t size = 4;
        ASSERT_EQ(stream_->WritePort(0x10000008, &mode, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->WritePort(0x20000010, &aux, &size), GC_ERR_SUCCESS);
    }
    // Takes buffers out of the output queue and queues them again until told to stop.
    std::thread Consumer(std::atomic<bool>& done, std::atomic<uint64_t>& taken, bool requeue = true)
    {
        return std::thread([this, &done, &taken, requeue] {
            S_EVENT_NEW_BUFFER item;
            while (!done.load()) {
                size_t size = sizeof item;
                if (stream_->GetNewBufferEvent()->GetEventData(&item, &size, 2) != GC_ERR_SUCCESS)
                    continue;
                taken.fetch_add(1);
                // A flush or stop on the other thread may have taken the buffer back meanwhile.
                if (requeue) {
                    const GC_ERROR r = stream_->QueueBuffer(item.BufferHandle);
                    EXPECT_TRUE(r == GC_ERR_SUCCESS || r == GC_ERR_RESOURCE_IN_USE) << r;
                }
            }
        });
    }
    // Quiet (stopped, consumer ended): every buffer is idle, waiting in the input queue or awaiting
    // delivery, and the output queue holds exactly the last ones.
    void CheckPlaces()
    {
        const std::vector<GenTLBuffer*> input = stream_->InputQueue();
        size_t awaiting = 0;
        for (auto& b : buffers_) {
            EXPECT_FALSE(b->IsScheduled());
            const auto count = std::count(input.begin(), input.end(), b.Get());
            EXPECT_LE(count, 1);
            if (count == 1) {
                EXPECT_TRUE(b->IsQueued());
            } else if (b->IsQueued()) {
                ++awaiting;
            }
        }
        EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), awaiting);
    }
    static bool Within(std::chrono::steady_clock::time_point deadline)
    {
        return std::chrono::steady_clock::now() < deadline;
    }

    static constexpr int kBuffers = 8;
    ScopedAssertionHandler counting_;
    ScopedBranding branding_;
    std::vector<uint8_t> memory_;
    SmartPointer<TestDataStream> stream_;
    std::vector<SmartPointer<GenTLBuffer>> buffers_;
};

TEST_F(StreamThreads, EveryFlushWhileTheThreadPushes)
{
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        SetMode(mode, mode == 0 ? 0 : 2);
        std::atomic<bool> done{false};
        std::atomic<uint64_t> taken{0};
        std::thread consumer = Consumer(done, taken);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        int starts = 0;
        for (int round = 0; Within(deadline) && round < 2000; ++round) {
            const ACQ_QUEUE_TYPE op = static_cast<ACQ_QUEUE_TYPE>(round % 5);
            if (!stream_->GetStreamInfo().acquisition_started) {
                ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
                ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
                ++starts;
            }
            ASSERT_EQ(stream_->FlushQueue(op), GC_ERR_SUCCESS);
            if (round % 3 == 0) {
                ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
            }
        }
        if (stream_->GetStreamInfo().acquisition_started) {
            ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        }
        done = true;
        consumer.join();
        CheckPlaces();
        EXPECT_GT(starts, 1);
        EXPECT_GT(taken.load(), 0u);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    }
}

// Queueing on the consumer thread races the acquisition thread's own re-queueing of displaced buffers
// (newest only) and of the auxiliary buffers; stops land in the middle of overwrites.
TEST_F(StreamThreads, StopDuringOverwritesAndQueueRacingTheThread)
{
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        SetMode(mode, 3);
        std::atomic<bool> done{false};
        std::atomic<uint64_t> taken{0};
        std::thread consumer = Consumer(done, taken);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        uint64_t acquired = 0;
        for (int round = 0; Within(deadline) && round < 500; ++round) {
            ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
            ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
            // Let some blocks through, then stop wherever the thread is.
            const uint64_t target = stream_->GetStreamInfo().num_underrun + 3;
            while (stream_->GetStreamInfo().num_underrun < target && Within(deadline))
                std::this_thread::yield();
            acquired += stream_->GetStreamInfo().num_acquired;
            ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
            EXPECT_EQ(stream_->EngineInputSize(), 0u);
        }
        done = true;
        consumer.join();
        CheckPlaces();
        EXPECT_GT(acquired, 0u);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    }
}

// A consumer blocked in GetEventData during an acquisition is released by EventKill, and only that wait
// ends; counters read during the acquisition never go backwards.
TEST_F(StreamThreads, KillAWaitingConsumerAndPollCounters)
{
    SetMode(BUFHMODE_OLDEST_FIRST, 0);
    // One buffer for a start the consumer never feeds: the consumer below waits on an empty queue.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(buffers_[0].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    S_EVENT_NEW_BUFFER item;
    size_t size = sizeof item;
    ASSERT_EQ(stream_->GetNewBufferEvent()->GetEventData(&item, &size, 5000), GC_ERR_SUCCESS);
    std::atomic<int> result{1};
    std::thread waiter([&] {
        S_EVENT_NEW_BUFFER own;
        size_t own_size = sizeof own;
        result = stream_->GetNewBufferEvent()->GetEventData(&own, &own_size, GENTL_INFINITE);
    });
    ASSERT_EQ(stream_->GetNewBufferEvent()->Kill(), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result.load(), GC_ERR_ABORT);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    // Counters polled while the thread runs in newest-only mode with a fast consumer.
    SetMode(BUFHMODE_NEWEST_ONLY, 1);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> taken{0};
    std::thread consumer = Consumer(done, taken);
    uint64_t last_underrun = 0;
    uint64_t last_started = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (Within(deadline) && (last_underrun == 0 || taken.load() < 10)) {
        uint64_t value = 0;
        size_t value_size = sizeof value;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_NUM_UNDERRUN, &type, &value, &value_size),
                  GC_ERR_SUCCESS);
        EXPECT_GE(value, last_underrun);
        last_underrun = value;
        value_size = sizeof value;
        ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_NUM_STARTED, &type, &value, &value_size),
                  GC_ERR_SUCCESS);
        EXPECT_GE(value, last_started);
        last_started = value;
        value_size = sizeof value;
        ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_NUM_DELIVERED, &type, &value, &value_size),
                  GC_ERR_SUCCESS);
        uint8_t grabbing = 0;
        value_size = 1;
        ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_IS_GRABBING, &type, &grabbing, &value_size),
                  GC_ERR_SUCCESS);
        EXPECT_EQ(grabbing, 1);
    }
    done = true;
    consumer.join();
    EXPECT_GT(last_started, 0u);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    CheckPlaces();
}

} // namespace
