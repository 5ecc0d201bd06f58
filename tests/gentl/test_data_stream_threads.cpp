// ctest-labels: tsan
// The data stream while the consumer takes buffers out of the output queue on another thread: queueing,
// flushes and deliveries interleave, and every buffer still ends in exactly one place.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    for (int round = 0; (round < 5000 || delivered.load() < 20) && std::chrono::steady_clock::now() < deadline;
         ++round) {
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

} // namespace
